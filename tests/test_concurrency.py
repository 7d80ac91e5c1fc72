"""Many threads of one host starting tools (ours and `subprocess`) and opening process pools at
once: every launch starts, also while the host changes its environment, every pool shuts down
(or raises its error) and leaves no temporary folder, and a tool started in a pool's worker sees
none of the worker's pipes."""

import multiprocessing
import os
import pathlib
import subprocess
import tempfile
import time
from concurrent.futures.process import BrokenProcessPool

import pytest

from fake_tools import churn_environment, fake_program, run_threads

import tarnis.sec.closed_loop.sorvane as sv
import tarnis.sec.closed_loop.tiskel as tk
from tarnis.sec.closed_loop import pentrove as pv
from tarnis.sec.closed_loop.pentrove import EngineVerdict as EV

GATE = """module alu_gate(input clk, input [3:0] a, output [3:0] s);
  assign s = a + 4'd1;
  p0: assert property (s == a + 4'd1);
  p1: assert property (s == 4'd1 + a);
endmodule
"""


def capture(work):
    sv.capture_ebmc_subprocess(miter_path="m.sv", gold_path="g.sv", gate_path="t.sv", work_dir=str(work), mode="bmc",
                               bound=1, top_module="miter", reset_expr="rst", timeout_sec=60, label="t")
    return (work / "ebmc_t.stdout").read_text().split()


# Per-property tasks in the pool's workers (module level: the workers import them by name). One
# works in a temporary folder, as the host's EBMC wrapper does; the other starts a tool with our
# launcher, which lists its shell's descriptors.
def temp_folder_task(gold, gate, name, *rest):
    with tempfile.TemporaryDirectory(prefix="tarnis_standin_"):
        time.sleep(0.05)
    return name, [EV(f"ebmc_bmc[{name}]", "PROVED", "", 0.0)]


def listing_task(gold, gate, name, *rest):
    work = pathlib.Path(gate).parent / f"w_{os.getpid()}"
    work.mkdir(exist_ok=True)
    fds = capture(work)
    return name, [EV(f"ebmc_bmc[{name}]", "PROVED", " ".join(sorted(fds, key=int)), 0.0)]


@pytest.fixture
def tools(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    fake_program(bin_dir, "yosys", "exit 1\n")
    # Run (not exec'd) from bash, `ls` lists the shell's own descriptors: 0-2 and its script's 255.
    fake_program(bin_dir, "ebmc", "ls /proc/$$/fd\n")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(pv, "_verify_single_property", listing_task)
    monkeypatch.setattr(pv, "_run_yosys_equiv", lambda *a, **kw: EV("yosys_equiv", "PROVED", "", 0.0))
    return bin_dir


def test_our_launches_hold_while_the_host_changes_its_environment(tools, tmp_path):
    # A child that read the live environment array after the caller had let go of the GIL could
    # be handed one that setenv had just freed: execve failed with EFAULT.
    (tmp_path / "capture").mkdir()
    work = [(None, churn_environment)]
    work += [("inherited environment", lambda: tk._extract_ports(tmp_path / "none.v", "m"))] * 3
    work += [("own environment", lambda: capture(tmp_path / "capture"))]
    assert run_threads(work, 1.5) == []


def test_launches_and_pools_from_many_threads_at_once(tools, tmp_path):
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(GATE.replace("alu_gate", "alu"))
    gate.write_text(GATE)
    (tmp_path / "capture").mkdir()
    fd_lists = set()

    def ours():
        assert tk._extract_ports(tmp_path / "none.v", "m") is None
        fd_lists.add(" ".join(sorted(capture(tmp_path / "capture"), key=int)))

    def pool():
        r = pv.verify_properties_parallel(gold_path=gold, gate_path=gate, gold_module="alu", gate_module="alu_gate",
                                          max_workers=2)
        assert r.aggregate_verdict == "PROVED"
        fd_lists.update(v.detail for v in r.engine_verdicts[:-1])

    work = [("ours", ours)] * 3 + [("subprocess", lambda: subprocess.run(["true"], check=True))] * 2
    work += [("pool", pool)] * 2
    assert run_threads(work, 3) == []
    # Every tool, started here or in a pool's worker, saw only the standard descriptors: a tool
    # holding a worker's queues or exit-notice pipe keeps the pool from seeing that worker end.
    assert fd_lists == {"0 1 2 255"}


# A breaking pool's own manager thread may die of a race with a submit in the executor itself
# ("dictionary changed size during iteration"); the call still closes the pool by its workers.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_pools_from_many_threads_never_hang_while_the_host_changes_its_environment(tools, tmp_path, monkeypatch):
    # When a worker's start failed (Python's spawn read the live environment), the pool broke and
    # a worker it started meanwhile was never told to end, so shutdown(wait=True) waited for it
    # forever. Workers now start from a copy of the environment and the churn breaks none (the
    # pentrove pool tests demand every verdict); should a pool still break, every call must end:
    # proved, or with the broken pool's error (also where the executor's own machinery failed to
    # start a worker: that error is its cause), or the OSError of a pool that could not open. The
    # workers a broken pool kills mid-task leave no temporary folder behind.
    monkeypatch.setattr(pv, "_verify_single_property", temp_folder_task)
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setenv("TMPDIR", str(root))
    monkeypatch.setattr(tempfile, "tempdir", None)
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(GATE.replace("alu_gate", "alu"))
    gate.write_text(GATE.replace("  p1:", "  p2: assert property (s == a + 4'd1);\n  p1:"))
    outcomes = []

    def pool():
        try:
            r = pv.verify_properties_parallel(gold_path=gold, gate_path=gate, gold_module="alu",
                                              gate_module="alu_gate", max_workers=3)
        except (BrokenProcessPool, OSError) as e:
            outcomes.append(type(e).__name__)
            return
        outcomes.append(r.aggregate_verdict)
        assert [v.verdict for v in r.engine_verdicts] == ["PROVED"] * 4

    assert run_threads([(None, churn_environment)] + [("pool", pool)] * 6, 4) == []
    assert multiprocessing.active_children() == []
    assert list(root.iterdir()) == []
    # How many calls the churn breaks depends on the machine's speed; once it stops, a call proves.
    pool()
    assert outcomes[-1] == "PROVED", outcomes
