"""The main job's proposal step: one request through the default path (scripted model) and the
fleet path (fake agent), every proposal verified, no wrong gate accepted, nothing left behind."""

import glob
import importlib.util
import os
import pathlib
import shutil
import tempfile
import threading

import pytest

DRIVER = pathlib.Path(__file__).resolve().parents[1] / "examples" / "propose_example.py"


@pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys not installed")
def test_propose_example(capsys):
    spec = importlib.util.spec_from_file_location("propose_example", DRIVER)
    driver = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(driver)
    env_before = dict(os.environ)
    threads_before = set(threading.enumerate())
    pattern = os.path.join(tempfile.gettempdir(), "tarnis_propose_example_*")
    # Other runs on the machine may hold folders of their own: only this call's must be gone.
    folders_before = set(glob.glob(pattern))
    assert driver.main([]) == 0
    out = capsys.readouterr().out
    default, fleet = out.split("== proposal request, agent-fleet path")
    assert "the model is SCRIPTED" in default and "the claude agent is FAKE" in fleet
    assert "  Proposer: 2 proposals, halt=ok" in default
    assert default.count("verdict for proposal") == 2
    assert "Fleet: 2 proposals from 5 agents" in fleet
    assert fleet.count("event transformation_proposed (theorem_proving)") == 2
    assert "verdict for proposal 1: rejected" in fleet  # no smaller than the gold: the area gate stops it
    assert "verdict for proposal 2: inconclusive (known wrong gate)" in fleet
    assert "SAT miter counterexample" in fleet
    assert dict(os.environ) == env_before
    assert set(threading.enumerate()) <= threads_before
    assert set(glob.glob(pattern)) <= folders_before
