"""The main job's proposal step: one request through the default path (scripted model) and the
fleet path (fake agent), every proposal verified, no wrong gate accepted, nothing left behind."""

import glob
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

import tarnis.sec.closed_loop.sorvane as sorvane
import tarnis.sec.closed_loop.tiskel as tiskel

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
DRIVER = EXAMPLES / "propose_example.py"


def load_driver(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    driver = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(driver)
    return driver


@pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys not installed")
def test_propose_example(capsys, monkeypatch, tmp_path):
    # A private temporary folder: another run on the machine cannot add folders to the one the
    # clean-up check looks at.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    driver = load_driver(DRIVER)
    env_before = dict(os.environ)
    threads_before = set(threading.enumerate())
    pattern = os.path.join(tempfile.gettempdir(), "tarnis_propose_example_*")
    assert tempfile.gettempdir() == str(tmp_path)
    folders_before = set(glob.glob(pattern))
    assert driver.main([]) == 0
    out = capsys.readouterr().out
    default, fleet = out.split("== proposal request, agent-fleet path")
    assert "the model is SCRIPTED" in default and "the claude agent is FAKE" in fleet
    assert "  proposer: Proposer: 2 proposals, halt=ok" in default
    assert default.count("final verdict:") == 2
    assert "Fleet: 2 proposals from 5 agents" in fleet
    assert fleet.count("event transformation_proposed (theorem_proving): proposal ") == 2
    fleet_1, fleet_2 = fleet.split("gate 2 (")[0], fleet.split("gate 2 (")[1]
    # No smaller than the gold: the area gate stops it.
    assert "final verdict: REJECTED, decided by area gate (yosys cell count)" in fleet_1
    assert "SAT miter counterexample" in fleet_2 and "final verdict: REFUTED" in fleet_2
    assert "fleet path proposal 2    wrong       refuted" in out
    assert dict(os.environ) == env_before
    assert set(threading.enumerate()) <= threads_before
    assert set(glob.glob(pattern)) <= folders_before


def fake_cascade(**kwargs):
    return {"outcome": "inconclusive", "outcome_reason": "faked: no engine ran", "measured_delta_pct": None}


def fake_cascade_accepting(**kwargs):
    return {"outcome": "accepted", "outcome_reason": "faked: accepted", "measured_delta_pct": None}


def fake_pdr_proving(**kwargs):
    return {"proved": True, "refuted": False, "elapsed": 0.0, "detail": "faked proof"}


def fake_pdr_undecided(**kwargs):
    return {"proved": False, "refuted": False, "elapsed": 0.0, "detail": "faked: undecided"}


@pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys not installed")
@pytest.mark.parametrize("driver_name", ["verify_example.py", "propose_example.py"])
@pytest.mark.parametrize("cascade, pdr", [(fake_cascade, fake_pdr_proving), (fake_cascade_accepting, fake_pdr_undecided)],
                         ids=["pdr_proves", "cascade_accepts"])
def test_a_wrong_gate_proved_by_any_engine_fails_the_driver(driver_name, cascade, pdr, monkeypatch, capsys):
    # Every engine "proves" every gate it sees: the known-wrong gates must fail both drivers.
    monkeypatch.setattr(sorvane, "run_yosys_equiv_verification", cascade)
    monkeypatch.setattr(tiskel, "run_tiskel", pdr)
    assert load_driver(EXAMPLES / driver_name).main([]) == 1
    out = capsys.readouterr().out
    assert "FAILED: known-wrong gate(s) accepted" in out
    assert re.search(r"  wrong +accepted  ", out)


@pytest.mark.parametrize("driver_name", ["verify_example.py", "propose_example.py"])
@pytest.mark.parametrize("args, status, text", [
    (["bundle_counter", "--only", "x"], 2, "unrecognized arguments: bundle_counter --only x"),
    (["--help"], 0, "usage: examples/"),
])
def test_the_drivers_refuse_arguments_they_do_not_take(driver_name, args, status, text):
    # Nothing runs: a driver that ignored its arguments would verify every bundle and exit 0.
    r = subprocess.run([sys.executable, str(EXAMPLES / driver_name), *args], capture_output=True, text=True,
                       timeout=60)
    assert (r.returncode, r.stdout.count("==")) == (status, 0)
    assert text in r.stdout + r.stderr
