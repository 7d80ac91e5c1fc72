"""The main job (scripts/run, host/tarnis_run.py) as a user reads it: every built module listed,
intake on a copy of the example, each gate ending on its final verdict and deciding engine, one
word on the stand-ins, and a closing summary table whose verdicts are the expected ones."""

import contextlib
import importlib.util
import io
import os
import pathlib
import re
import shutil
import subprocess
import time
from types import SimpleNamespace

import pytest

import tarnis.sec.closed_loop.sorvane as sorvane
import tarnis_run

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "bundle_counter"
needs_yosys = pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys not installed")


def load_driver(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "examples" / f"{name}.py")
    driver = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(driver)
    return driver


@pytest.fixture(scope="module")
def job():
    """One run of the whole job (about 20 s), shared by the checks below."""
    before = sorted(p.name for p in EXAMPLE.rglob("*"))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = tarnis_run.main([])
    return SimpleNamespace(status=status, out=out.getvalue(), example_before=before)


def summary_rows(out):
    """The summary table as {gate: (expected, verdict, engine)}."""
    table = out.split("== summary\n")[1].splitlines()
    rows = {}
    for line in table[1:]:
        if line.startswith("total time:"):
            break
        gate, expected, verdict, engine, _ = re.split(r"\s{2,}", line.strip())
        rows[gate] = (expected, verdict, engine)
    return rows


@needs_yosys
def test_summary_table_gives_each_gate_its_expected_verdict(job):
    assert job.status == 0
    assert summary_rows(job.out) == {
        "bundle_counter gate 1": ("equivalent", "accepted", "PDR (tiskel)"),
        "bundle_counter gate 2": ("wrong", "refuted", "yosys SAT miter, PDR (tiskel)"),
        "bundle_absdiff gate 1": ("equivalent", "accepted", "yosys equiv + SAT miter, EBMC stand-in"),
        "bundle_absdiff gate 2": ("wrong", "refuted", "yosys SAT miter"),
        "default path proposal 1": ("wrong", "refuted", "yosys SAT miter, PDR (tiskel)"),
        "default path proposal 2": ("equivalent", "accepted", "PDR (tiskel)"),
        "fleet path proposal 1": ("equivalent", "rejected", "area gate (yosys cell count)"),
        "fleet path proposal 2": ("wrong", "refuted", "yosys SAT miter, PDR (tiskel)"),
    }
    assert re.search(r"\ntotal time: \d+\.\d s\n$", job.out)


@needs_yosys
def test_each_gate_ends_on_its_verdict_and_the_output_reads_plainly(job):
    gates = re.split(r"\n(?=gate \d+ \(|== )", job.out)
    gate_blocks = [b for b in gates if b.startswith("gate ")]
    assert len(gate_blocks) == 8
    for block in gate_blocks:
        assert re.fullmatch(r"  final verdict: [A-Z]+, (decided by .+|no engine decided) \[\d+\.\d s\]",
                            block.rstrip("\n").splitlines()[-1]), block
    # Stand-ins and advisory gates are named once, before any verdict that depends on them.
    assert job.out.count("== engines") == 1
    assert job.out.index("stand-in: EBMC") < job.out.index("EBMC PROVED")
    assert "Lean tiebreaker: inconclusive, falling through (Lean is not installed here)" in job.out
    assert "delay gate (advisory): would reject" in job.out
    # No raw Python dicts, no escaped JSON of the agents' answers, no step number without context.
    assert "{'" not in job.out and "\\n" not in job.out and "Phase 2" not in job.out
    assert "agent answer (47 chars): I found nothing worth changing in this design." in job.out


@needs_yosys
def test_announced_steps_show_their_result_and_refutations_their_trace(job):
    lines = job.out.splitlines()
    dsec = [i for i, line in enumerate(lines) if line.endswith("trying ABC dsec (unbounded sequential equiv)")]
    assert dsec
    for i in dsec:
        assert lines[i + 1].startswith("    cascade: ABC dsec "), lines[i + 1]
    blocks = [b for b in re.split(r"\n(?=gate \d+ \(|== )", job.out) if b.startswith("gate ")]
    refuted = [b for b in blocks if "final verdict: REFUTED" in b]
    assert len(refuted) == 4
    for block in refuted:
        # The start, then the cycle, the inputs and both outputs, right above the verdict; the
        # trace is not repeated in the reason.
        assert re.search(r"\n  counterexample \((from reset, rst=1 held in cycle 0|no registers)\):\n"
                         r"    cycle \d+: inputs \((?:cycle 0|cycles 0\.\.\d+)\) .+; \w+: gold \d+'[bh][0-9a-f]+, "
                         r"gate \d+'[bh][0-9a-f]+\n  final verdict: REFUTED", block), block
        assert block.count("cycle 0: inputs (cycle 0) ") + block.count(": inputs (cycles 0..") == 1


@needs_yosys
def test_a_trace_by_cycles_leaves_the_clock_out(job):
    # One cycle is one rising edge: "clk 0,0,0,0" would read as a clock that never toggles.
    traces = re.findall(r"^    (cycle \d+: inputs .*)$", job.out, re.MULTILINE)
    assert traces
    assert not [t for t in traces if re.search(r"(\) |; )clk ", t)], traces


@needs_yosys
def test_main_job_runs_intake_on_a_copy_of_the_example(job):
    out = job.out
    assert "tarnis.sec.closed_loop.corbisk: load_signature" in out
    assert "sibling module files the gold instantiates: limit_detect.v" in out
    assert "gold flattened by yosys into _work/_gold_elab/gold_elab.v" in out
    assert "1 structural pattern(s) found; proposer_hints now holds 1 record(s)" in out
    assert sorted(p.name for p in EXAMPLE.rglob("*")) == job.example_before  # the example stays clean


def test_module_list_names_every_installed_module():
    installed = pathlib.Path(sorvane.__file__).parent
    built = {p.name.split(".")[0] for p in installed.glob("*.so")}
    assert built == set(tarnis_run.MODULES)


@pytest.mark.parametrize("args, status, text", [
    (["--help"], 0, "usage: scripts/run"),
    (["-h"], 0, "examples/verify_example.py"),
    (["--bogus"], 2, "unrecognized arguments: --bogus"),
])
def test_scripts_run_options_answer_before_set_up_and_build(args, status, text):
    t0 = time.monotonic()
    r = subprocess.run([str(ROOT / "scripts" / "run"), *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == status
    assert text in r.stdout + r.stderr
    assert "[setup]" not in r.stdout + r.stderr and "[build]" not in r.stdout + r.stderr
    assert time.monotonic() - t0 < 10


# ---- the final verdict: only a proof accepts, and a refutation is never outvoted ------------------

VERIFY = load_driver("verify_example")


def trace(proved=(), refuted=()):
    t = VERIFY.CascadeTrace()
    t.proved, t.refuted = list(proved), list(refuted)
    return t


PDR_PROVED, PDR_REFUTED, PDR_UNDECIDED = ({"proved": p, "refuted": r} for p, r in
                                          ((True, False), (False, True), (False, False)))


@pytest.mark.parametrize("outcome, proved, refuted, pdr, verdict, engine", [
    ("accepted", ["yosys equiv + SAT miter"], [], None, "accepted", "yosys equiv + SAT miter"),
    ("accepted_single_engine", ["EBMC stand-in k-induction"], [], None, "accepted", "EBMC stand-in k-induction"),
    ("inconclusive", [], [], PDR_PROVED, "accepted", "PDR (tiskel)"),
    ("inconclusive", [], [], PDR_UNDECIDED, "inconclusive", "none"),
    ("inconclusive", [], ["yosys SAT miter"], PDR_REFUTED, "refuted", "yosys SAT miter, PDR (tiskel)"),
    # An engine that proved while the cascade still ended inconclusive (the obligation gate
    # refused its proof) accepts nothing.
    ("inconclusive", ["ABC dsec"], [], None, "inconclusive", "none"),
    ("inconclusive", ["ABC dsec"], [], PDR_UNDECIDED, "inconclusive", "none"),
    ("inconclusive", [], ["yosys SAT miter"], PDR_PROVED, "errored", None),
    ("accepted", ["yosys equiv + SAT miter"], [], PDR_REFUTED, "errored", None),
    ("errored", [], [], None, "errored", "equivalence cascade"),
])
def test_decide(outcome, proved, refuted, pdr, verdict, engine):
    got_verdict, got_engine = VERIFY.decide(outcome, trace(proved, refuted), pdr)
    assert got_verdict == verdict
    if engine is None:
        assert got_engine.startswith("engines disagree:")
    else:
        assert got_engine == engine


@pytest.mark.parametrize("line, proved, refuted", [
    ("  [engine] ABC dsec proved equivalence", ["ABC dsec"], []),
    # dsec compares from the initial values and gives no trace: no refutation.
    ("  [engine] ABC dsec: NOT equivalent", [], []),
    ("  [engine] ABC dsec compared from the initial values (no reset applied, no trace): no refutation", [], []),
    ("  [engine] EBMC k-induction trace: counterexample (from reset): cycle 2: a=1; y: gold 0, gate 1", [], []),
    ("  [engine] EBMC k-induction closed the gap", ["EBMC stand-in k-induction"], []),
    ("  [engine] EBMC k-induction refuted", [], ["EBMC stand-in k-induction"]),
    ("  [engine] EBMC k-induction also inconclusive", [], []),
])
def test_cascade_log_lines_name_their_engine(line, proved, refuted, capsys):
    t = VERIFY.CascadeTrace()
    t.log(line)
    assert (t.proved, t.refuted) == (proved, refuted)
    assert capsys.readouterr().out.startswith("    cascade: ")


def test_engine_banner_says_which_tools_it_finds(monkeypatch, capsys):
    driver = load_driver("verify_example")
    # Without the SymbiYosys launcher on PATH the PDR engine is missing, not "real".
    path = [d for d in os.environ["PATH"].split(os.pathsep) if not (pathlib.Path(d) / "sby").exists()]
    monkeypatch.setenv("PATH", os.pathsep.join(path))
    driver.print_engines()
    out = capsys.readouterr().out
    assert "missing: SymbiYosys with ABC pdr: PDR (tiskel), proving sequential gates from reset: " \
           "sby not found on PATH" in out
    assert "real: SymbiYosys" not in out
    monkeypatch.setenv("PATH", os.pathsep.join([str(ROOT / "scripts" / "bin")] + path))
    driver.print_engines()
    out = capsys.readouterr().out
    assert "real: SymbiYosys with ABC pdr" in out and "sby not found" not in out
    assert ("real: yosys (equivalence" in out) == (shutil.which("yosys") is not None)
