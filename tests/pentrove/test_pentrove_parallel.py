import concurrent.futures
from concurrent.futures.process import BrokenProcessPool
import multiprocessing
import multiprocessing.resource_tracker
import multiprocessing.spawn
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import pytest
from fake_tools import alive, churn_environment, python_child_env, run_threads

import tarnis.sv.ebmc as host_sv_ebmc
from tarnis.sec.closed_loop import pentrove as pv
from tarnis.sec.closed_loop.pentrove import EngineVerdict as EV

needs_yosys = pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys is not installed")

GOLD = textwrap.dedent("""\
    module alu(input clk, input reset_n, input [3:0] a, output reg [3:0] q, output [3:0] s);
      assign s = a + 4'd1;
      always @(posedge clk) if (!reset_n) q <= 0; else q <= a;
    endmodule
    """)
GATE = textwrap.dedent("""\
    module alu_gate(input clk, input reset_n, input [3:0] a, output reg [3:0] q, output [3:0] s);
      assign s = 4'd1 + a;
      always @(posedge clk) if (!reset_n) q <= 0; else q <= a;
      p_sum: assert property (s == a + 4'd1);
      p_bad: assert property (s == a);
    /*
    p_ghost: assert property (s == a);
    */
    endmodule
    """)


def write_pair(tmp_path, gate_text=GATE):
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(GOLD)
    gate.write_text(gate_text)
    return gold, gate


def labels(n):
    return "".join(f"  p{i}: assert property (s == a + 4'd1);\n" for i in range(n))


# Tasks that replace `_verify_single_property`: module-level, so the workers import them by name.
def pid_task(gold, gate, name, bound, timeout, reset, combo):
    time.sleep(0.3)
    detail = "|".join(map(str, (os.getpid(), gold, gate, bound, timeout, reset, combo)))
    return name, [EV(f"ebmc_bmc[{name}]", "PROVED", detail, 0.3)]


class TaskEscape(BaseException):
    pass


def escaping_task(gold, gate, name, *rest):
    if name.endswith(".p1"):
        raise TaskEscape("worker gave up")
    return name, [EV(f"ebmc_bmc[{name}]", "PROVED")]


def leave_temp_folder():
    """A folder the worker would remove at the end of its task, as the host's EBMC wrapper does."""
    return tempfile.mkdtemp(prefix="tarnis_standin_")


def dying_task(gold, gate, name, *rest):
    if name.endswith(".p1"):
        leave_temp_folder()
        os._exit(3)  # the worker dies without a word: the pool breaks
    return name, [EV(f"ebmc_bmc[{name}]", "PROVED")]


def hanging_task(gold, gate, name, *rest):
    leave_temp_folder()
    with open(os.path.join(os.path.dirname(gate), f"pid_{os.getpid()}"), "w"):
        pass
    time.sleep(120)


def task_with_a_tool(gold, gate, name, *rest):
    """Waits on a tool it started in a session of its own, as the host's wrappers start theirs."""
    tool = subprocess.Popen(["sleep", "300"], start_new_session=True)
    with open(os.path.join(os.path.dirname(gate), f"tool_{tool.pid}"), "w"):
        pass
    tool.wait(timeout=250)


def dying_beside_a_tool(gold, gate, name, *rest):
    if name.endswith(".p1"):
        folder = os.path.dirname(gate)
        deadline = time.monotonic() + 30
        while len([f for f in os.listdir(folder) if f.startswith("tool_")]) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)  # until the others run their tools
        os._exit(3)
    task_with_a_tool(gold, gate, name)


def started(_):
    return os.getpid()


def loaded_start_allowance():
    """A worker start allowance for tests whose workers must all start before the pool's budget
    runs out: four times what two spawned workers take to start and import this module now (at
    least 4 s), so a loaded machine gets the room it needs and an idle one stays quick."""
    t0 = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn")) as pool:
        list(pool.map(started, range(4)))
    return round(max(4.0, 4 * (time.monotonic() - t0)), 1)


def run(gold, gate, **kw):
    args = dict(gold_path=gold, gate_path=gate, gold_module="alu", gate_module="alu_gate")
    args.update(kw)
    return pv.verify_properties_parallel(**args)


@pytest.fixture
def yosys_calls(monkeypatch):
    calls = []

    def fake(*args, **kw):
        calls.append((args, kw))
        return EV("yosys_equiv", "PROVED", "equiv_simple + equiv_status PASSED", 0.1)

    monkeypatch.setattr(pv, "_run_yosys_equiv", fake)
    return calls


@pytest.fixture
def pool_spy(monkeypatch):
    opened = []
    real = concurrent.futures.ProcessPoolExecutor

    def spy(*args, **kw):
        opened.append(kw)
        return real(*args, **kw)

    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", spy)
    return opened


@needs_yosys
def test_real_pool_with_the_ebmc_stand_in(tmp_path, pool_spy):
    gold, gate = write_pair(tmp_path)
    r = run(gold, gate, ebmc_bound=4)
    got = {v.engine: v.verdict for v in r.engine_verdicts}
    assert got == {
        "ebmc_bmc[alu_gate.p_sum]": "PROVED",
        "ebmc_kinduction[alu_gate.p_sum]": "PROVED",
        "ebmc_bmc[alu_gate.p_bad]": "REFUTED",  # no k-induction after a refutation
        "ebmc[alu_gate.p_ghost]": "ERROR",  # listed from the comment, absent from the design
        "yosys_equiv": "PROVED",  # a pipeline stage with a synchronous reset
    }
    assert r.engine_verdicts[-1].engine == "yosys_equiv"
    assert "p_ghost" in next(v.detail for v in r.engine_verdicts if v.verdict == "ERROR")
    assert r.aggregate_verdict == "REFUTED" and not r.all_proved
    assert [o.property_name for o in r.obligations] == ["multi_" + v.engine for v in r.engine_verdicts]
    assert pool_spy[0]["max_workers"] == 3
    assert pool_spy[0]["mp_context"].get_start_method() == "spawn"
    assert multiprocessing.active_children() == []
    assert sorted(os.listdir(tmp_path)) == ["gate.v", "gold.v"]


@needs_yosys
@pytest.mark.parametrize("gold_text, cause", [
    (None, "the gold design file is missing: {gold}"),
    ("\n", "the gold design file is empty: {gold}"),
    (GOLD.replace("module alu(", "module alu_old("), "the gold design {gold} defines no module alu"),
], ids=["missing", "empty", "other module"])
def test_a_gold_that_cannot_be_read_is_named_in_the_log(tmp_path, caplog, gold_text, cause):
    gold, gate = write_pair(tmp_path, GATE.replace("  p_bad: assert property (s == a);\n", labels(1)))
    if gold_text is None:
        gold.unlink()
    else:
        gold.write_text(gold_text)
    with caplog.at_level("WARNING", logger="tarnis.pentrove"):
        r = run(gold, gate, ebmc_bound=3)
    # Result and texts stay: the gate's own assertions keep their verdicts, the pair is unproved.
    assert r.aggregate_verdict == "INCONCLUSIVE" and not r.all_proved
    assert r.engine_verdicts[-1].engine == "yosys_equiv" and r.engine_verdicts[-1].verdict == "ERROR"
    assert [m for m in caplog.messages if m.startswith("verify_properties_parallel: ")] == [
        "verify_properties_parallel: " + cause.format(gold=gold) + "; the equivalence of the pair is not checked "
        "(the per-property verdicts are the gate's own assertions)"]


@pytest.mark.parametrize("n, max_workers, size", [(2, 4, 2), (6, 4, 4), (3, 2.7, 2)])
def test_tasks_run_in_other_processes(tmp_path, monkeypatch, yosys_calls, pool_spy, n, max_workers, size):
    gold, gate = write_pair(tmp_path, GATE.replace("  p_sum", labels(n) + "//").replace("  p_bad", "//")
                            .replace("p_ghost", "//"))
    monkeypatch.setattr(pv, "_verify_single_property", pid_task)
    r = run(gold, gate, max_workers=max_workers, reset_port="rst", reset_active_low=False, ebmc_bound=7.5,
            ebmc_timeout_sec=60, deps=[])
    entries = r.engine_verdicts[:-1]
    assert sorted(v.engine for v in entries) == sorted(f"ebmc_bmc[alu_gate.p{i}]" for i in range(n))
    pids = {int(v.detail.split("|")[0]) for v in entries}
    assert os.getpid() not in pids and len(pids) == size
    assert {tuple(v.detail.split("|")[1:]) for v in entries} == {(str(gold), str(gate), "7", "60", "rst", "False")}
    assert pool_spy[0]["max_workers"] == size
    assert r.aggregate_verdict == "PROVED" and len(r.obligations) == n + 1
    assert yosys_calls == [((gold, gate, "alu", "alu_gate"), {"deps": []})]
    assert multiprocessing.active_children() == []


def test_an_error_escaping_a_task_closes_the_pool_and_returns_nothing(tmp_path, monkeypatch, yosys_calls):
    gold, gate = write_pair(tmp_path, GATE.replace("  p_sum", labels(4) + "//"))
    monkeypatch.setattr(pv, "_verify_single_property", escaping_task)
    with pytest.raises(TaskEscape, match="worker gave up"):
        run(gold, gate)
    assert yosys_calls == []
    assert multiprocessing.active_children() == []


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """A system temporary folder of the test's own, for this process and the workers it starts."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setenv("TMPDIR", str(root))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return root


@pytest.mark.parametrize("task, start_sec, error, message", [
    (dying_task, 60.0, BrokenProcessPool, "terminated abruptly"),
    # A start allowance measured under the machine's load now, so both workers start in time.
    (hanging_task, None, TimeoutError, None),
])
def test_a_dead_worker_or_a_late_pool_raises_and_leaves_nothing(tmp_path, temp_root, monkeypatch, yosys_calls, task,
                                                                 start_sec, error, message):
    gold, gate = write_pair(tmp_path, GATE.replace("  p_sum", labels(3) + "//").replace("  p_bad", "//")
                            .replace("p_ghost", "//"))
    monkeypatch.setattr(pv, "_verify_single_property", task)
    # Three tasks on two workers: two waves of one second (combinational) plus the start allowance.
    if start_sec is None:
        start_sec = loaded_start_allowance()
        message = rf"^no result within the pool's time budget \({re.escape(str(2 * (1.0 + start_sec)))} s\)$"
    monkeypatch.setattr(pv, "_WORKER_START_SEC", start_sec)
    t0 = time.monotonic()
    with pytest.raises(error, match=message):
        run(gold, gate, max_workers=2, ebmc_timeout_sec=1, is_combo=True)
    # Well short of the hanging task's 120 s and the dying one's budget (122 s), with room for the
    # budget, the kill and the bounded reaping (5 s each) on a loaded machine.
    assert time.monotonic() - t0 < 40 + 2 * start_sec
    # No yosys check ran, no worker is left, and the folders of killed workers are gone.
    assert yosys_calls == []
    assert multiprocessing.active_children() == []
    pids = [int(p.name[4:]) for p in tmp_path.glob("pid_*")]
    assert (len(pids) == 2) == (task is hanging_task)
    assert not any(alive(p) for p in pids)
    assert os.listdir(temp_root) == []


@pytest.mark.parametrize("task, workers, error", [
    # The budget runs out: this pool kills the workers. A start allowance measured under the
    # machine's load now, so both start their tools; the third task never starts.
    (task_with_a_tool, 2, TimeoutError),
    # Another worker dies once two tools run: the pool breaks (whether or not the executor saw the
    # death: it misses one of a worker it did not watch yet) and the others are killed.
    (dying_beside_a_tool, 3, BrokenProcessPool),
])
def test_a_killed_worker_takes_the_tools_it_started_with_it(tmp_path, temp_root, monkeypatch, yosys_calls, task,
                                                            workers, error):
    # A worker killed mid-task would leave its tool running with no one left to time it out.
    gold, gate = write_pair(tmp_path, GATE.replace("  p_sum", labels(3) + "//").replace("  p_bad", "//")
                            .replace("p_ghost", "//"))
    monkeypatch.setattr(pv, "_verify_single_property", task)
    monkeypatch.setattr(pv, "_WORKER_START_SEC", loaded_start_allowance() if error is TimeoutError else 60.0)
    with pytest.raises(error):
        run(gold, gate, ebmc_timeout_sec=1, is_combo=True, max_workers=workers)
    tools = [int(p.name[5:]) for p in tmp_path.glob("tool_*")]
    assert len(tools) == 2
    assert not any(alive(p) for p in tools)
    assert multiprocessing.active_children() == [] and os.listdir(temp_root) == []


# A host EBMC wrapper whose process is killed while it checks one property (as the kernel's
# out-of-memory killer would); the others prove.
FAKE_EBMC = """\
import os, signal, tempfile, types

def run_ebmc(designs, *, property_name, mode, **kw):
    with open(os.path.join(os.path.dirname(designs[1]), "pid_" + str(os.getpid())), "w"):
        pass
    with tempfile.TemporaryDirectory(prefix="tarnis_standin_"):
        if property_name.endswith(".p1"):
            os.kill(os.getpid(), signal.SIGKILL)
        return types.SimpleNamespace(proved=True, refuted=False)
"""


def test_a_worker_killed_in_the_host_wrapper_reaches_the_caller(tmp_path, temp_root, monkeypatch, yosys_calls):
    host = tmp_path / "host"
    (host / "tarnis" / "sv").mkdir(parents=True)
    (host / "tarnis" / "sv" / "ebmc.py").write_text(FAKE_EBMC)
    # The workers take this process's import path: the fake wrapper is found before the host's.
    monkeypatch.setattr(sys, "path", [str(host)] + sys.path)
    gold, gate = write_pair(tmp_path, GATE.replace("  p_sum", labels(4) + "//").replace("  p_bad", "//")
                            .replace("p_ghost", "//"))
    t0 = time.monotonic()
    with pytest.raises(BrokenProcessPool):
        run(gold, gate, max_workers=2)
    assert time.monotonic() - t0 < 60
    assert yosys_calls == []
    assert multiprocessing.active_children() == []
    pids = [int(p.name[4:]) for p in tmp_path.glob("pid_*")]
    assert pids and not any(alive(p) for p in pids)
    assert os.listdir(temp_root) == []


def test_records_cross_a_real_pool_by_value():
    ctx = multiprocessing.get_context("spawn")
    v = EV("ebmc_bmc[m.p]", "PROVED", "d", 1.25)
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=ctx) as pool:
        back = pool.submit(pv.EngineVerdict, "ebmc_bmc[m.p]", "PROVED", "d", 1.25).result()
        res = pool.submit(pv.PentroveResult, (v,), "INCONCLUSIVE", True).result()
        # The task itself is found by module path and name in the worker.
        name, verdicts = pool.submit(pv._verify_single_property, "/no/gold.v", "/no/gate.v", "m.p", 5, 10,
                                     None, True).result()
    assert back == v and type(back) is pv.EngineVerdict
    assert res == pv.PentroveResult((v,), "INCONCLUSIVE", True) and res.summary == "INCONCLUSIVE (ebmc_bmc[m.p]: PROVED)"
    assert name == "m.p" and [(x.engine, x.verdict) for x in verdicts] == [("ebmc_bmc[m.p]", "INCONCLUSIVE")]


@pytest.mark.parametrize("text", ["", "  p_one: assert property (s == a + 4'd1);\n"])
def test_fewer_than_two_labels_fall_back_to_the_whole_design_check(tmp_path, monkeypatch, text):
    gold, gate = write_pair(tmp_path, GATE.replace("  p_sum", text + "//").replace("  p_bad", "//")
                            .replace("p_ghost", "//"))
    seen = []
    monkeypatch.setattr(pv, "verify_with_all_engines", lambda **kw: seen.append(kw) or "whole")
    assert run(str(gold), gate, ebmc_bound=8.2, is_combo=0, deps=None, clock_port="ck", max_workers=0) == "whole"
    kw = seen[0]
    assert list(kw) == ["gold_path", "gate_path", "gold_module", "gate_module", "clock_port", "reset_port",
                        "reset_active_low", "ebmc_bound", "ebmc_timeout_sec", "is_combo", "deps"]
    assert (kw["gold_path"], kw["ebmc_bound"], kw["is_combo"], kw["clock_port"]) == (gold, 8, False, "ck")


def test_pool_errors_and_argument_checks(tmp_path, yosys_calls):
    gold, gate = write_pair(tmp_path)
    with pytest.raises(ValueError, match="max_workers"):
        run(gold, gate, max_workers=0)
    with pytest.raises(FileNotFoundError):
        run(gold, tmp_path / "missing.v")
    with pytest.raises(TypeError, match="max_workers"):
        run(gold, gate, max_workers="4")
    with pytest.raises(TypeError, match="deps"):
        run(gold, gate, deps=("x",))
    assert yosys_calls == []


# ---- one task, in this process, with a scripted EBMC wrapper ---------------------------------

class FakeRunEbmc:
    def __init__(self, bmc="P", kind="P"):
        self.replies = {"bmc": bmc, "k_induction": kind}
        self.calls = []

    def __call__(self, designs, **kw):
        self.calls.append((designs, kw))
        reply = self.replies[kw["mode"]]
        if isinstance(reply, BaseException):
            raise reply
        return types.SimpleNamespace(proved=reply == "P", refuted=reply == "R")


@pytest.mark.parametrize("bmc, kind, combo, expected", [
    ("R", "P", False, [("ebmc_bmc[m.p]", "REFUTED")]),
    ("P", "P", True, [("ebmc_bmc[m.p]", "PROVED")]),
    ("I", "P", True, [("ebmc_bmc[m.p]", "INCONCLUSIVE")]),
    ("P", "R", False, [("ebmc_bmc[m.p]", "PROVED"), ("ebmc_kinduction[m.p]", "INCONCLUSIVE")]),
    ("I", "P", False, [("ebmc_bmc[m.p]", "INCONCLUSIVE"), ("ebmc_kinduction[m.p]", "PROVED")]),
    (RuntimeError("e" * 500), "P", False, [("ebmc[m.p]", "ERROR")]),
    ("P", OSError("k"), False, [("ebmc_bmc[m.p]", "PROVED"), ("ebmc[m.p]", "ERROR")]),
])
def test_single_property_task(monkeypatch, bmc, kind, combo, expected):
    fake = FakeRunEbmc(bmc, kind)
    monkeypatch.setattr(host_sv_ebmc, "run_ebmc", fake)
    name, verdicts = pv._verify_single_property("g.v", "t.v", "m.p", 8, 30, None if combo else "!rst", combo)
    assert name == "m.p" and [(v.engine, v.verdict) for v in verdicts] == expected
    for v in verdicts:
        if v.verdict == "ERROR":
            assert v.elapsed_sec == 0.0 and v.detail in ("e" * 200, "k")
        else:
            assert v.detail == "" and v.elapsed_sec > 0
    designs, kw = fake.calls[0]
    assert designs == ["g.v", "t.v"]
    assert list(kw.items()) == [("top_module", "sec_miter"), ("bound", 8), ("mode", "bmc"),
                                ("reset_expr", None if combo else "!rst"), ("timeout_sec", 30),
                                ("property_name", "m.p")]
    assert all(c[1]["bound"] == 8 for c in fake.calls)


def test_single_property_task_lets_interrupts_through(monkeypatch):
    monkeypatch.setattr(host_sv_ebmc, "run_ebmc", FakeRunEbmc(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        pv._verify_single_property("g.v", "t.v", "m.p", 8, 30, None, True)
    monkeypatch.delattr(host_sv_ebmc, "run_ebmc")
    (_, [v]) = pv._verify_single_property("g.v", "t.v", "m.p", 8, 30, None, True)
    assert (v.engine, v.verdict) == ("ebmc[m.p]", "ERROR") and "run_ebmc" in v.detail


@pytest.mark.parametrize("error", [ValueError("bad value(s) in fds_to_keep"), OSError("handle is closed")])
def test_a_worker_that_cannot_start_is_a_broken_pool(tmp_path, temp_root, monkeypatch, yosys_calls, error):
    # The executor's machinery fails as the race left it; the caller sees the broken pool.
    def fail(*args, **kw):
        raise error

    monkeypatch.setattr(pv, "_launch_pool_worker", fail)
    gold, gate = write_pair(tmp_path)
    with pytest.raises(BrokenProcessPool, match="the worker pool broke while its tasks went in: ") as exc:
        run(gold, gate)
    assert exc.value.__cause__ is error
    assert yosys_calls == [] and multiprocessing.active_children() == []
    assert os.listdir(temp_root) == []



@pytest.mark.parametrize("program, path_entry, cause, message", [
    # The start itself reports a failed exec (Python's spawn left a dead worker for the pool to find).
    ("no_python", None, FileNotFoundError, r"FileNotFoundError: .*no_python"),
    # A worker that ends before reading start data larger than a pipe holds: the start must see
    # the broken pipe, not wait on a write no one will read.
    ("/bin/true", "/no/" + "x" * 200_000, BrokenPipeError, r"BrokenPipeError: .*did not take its start data"),
], ids=["exec fails", "ends unread"])
def test_a_worker_whose_start_fails_is_a_broken_pool(tmp_path, temp_root, monkeypatch, yosys_calls, program,
                                                     path_entry, cause, message):
    # The tracker the pool uses is started by the real interpreter, whichever test runs first.
    multiprocessing.resource_tracker.ensure_running()
    monkeypatch.setattr(multiprocessing.spawn, "get_executable", lambda: str(tmp_path / program))
    if path_entry:
        monkeypatch.syspath_prepend(path_entry)  # the workers are sent the import path
    gold, gate = write_pair(tmp_path)
    outcome = []

    def call():
        try:
            run(gold, gate)
        except BaseException as e:  # noqa: BLE001 - checked below
            outcome.append(e)

    t = threading.Thread(target=call, daemon=True)
    t.start()
    t.join(60)
    assert not t.is_alive(), "the start hung"
    assert isinstance(outcome[0], BrokenProcessPool), outcome
    assert re.search("tasks went in: " + message, str(outcome[0])), str(outcome[0])[:500]
    assert isinstance(outcome[0].__cause__, cause)
    assert yosys_calls == [] and multiprocessing.active_children() == []
    assert os.listdir(temp_root) == []


# ---- how workers start -----------------------------------------------------------------------

HOST = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "host")
# The full minute: TARNIS_POOL_STRESS_SEC=60. The default still broke about a third of
# the calls when workers started from the live environment.
STRESS_SEC = float(os.environ.get("TARNIS_POOL_STRESS_SEC", "10"))


def env_task(gold, gate, name, *rest):
    """Works in a temporary folder, as the host's EBMC wrapper does, and names its worker and the
    variables it started with."""
    with tempfile.TemporaryDirectory(prefix="tarnis_standin_"):
        time.sleep(0.05)
    seen = [os.environ.get(k, "-") for k in ("TARNIS_EARLY", "TARNIS_LATE")]
    return name, [EV(f"ebmc_bmc[{name}]", "PROVED", "|".join([str(os.getpid())] + seen), 0.05)]


def test_calls_keep_their_verdicts_while_the_host_changes_its_environment(tmp_path, temp_root, monkeypatch,
                                                                         yosys_calls):
    # A worker started from the live environment while another thread set or removed a variable
    # could fail its exec: the pool broke and the call raised BrokenProcessPool.
    monkeypatch.setattr(pv, "_verify_single_property", env_task)
    gold, gate = write_pair(tmp_path, GATE.replace("p_ghost", "//"))
    pids = []

    def call():
        r = run(gold, gate, max_workers=2)
        got = [(v.engine, v.verdict) for v in r.engine_verdicts]
        assert sorted(got[:-1]) == [("ebmc_bmc[alu_gate.p_bad]", "PROVED"), ("ebmc_bmc[alu_gate.p_sum]", "PROVED")]
        assert got[-1] == ("yosys_equiv", "PROVED") and r.aggregate_verdict == "PROVED"
        pids.extend(int(v.detail.split("|")[0]) for v in r.engine_verdicts[:-1])

    def launch():
        subprocess.run(["true"], env={"PATH": os.defpath}, check=True)

    work = [(None, churn_environment)] + [("pool", call)] * 6 + [("launch", launch)] * 2
    assert run_threads(work, STRESS_SEC) == []
    assert multiprocessing.active_children() == []
    assert pids and not any(alive(p) for p in set(pids))
    assert os.listdir(temp_root) == []  # no tarnis_pool_* or tarnis_standin_* folder left


def test_workers_start_from_the_environment_the_call_began_with(tmp_path, monkeypatch, yosys_calls):
    monkeypatch.setattr(pv, "_verify_single_property", env_task)
    monkeypatch.setenv("TARNIS_EARLY", "early")
    monkeypatch.delenv("TARNIS_LATE", raising=False)
    real = pv._launch_pool_worker

    def launch_late(popen, process, start_env):
        os.environ["TARNIS_LATE"] = "late"  # another thread's change, just before this worker starts
        real(popen, process, start_env)

    monkeypatch.setattr(pv, "_launch_pool_worker", launch_late)
    gold, gate = write_pair(tmp_path, GATE.replace("  p_sum", labels(3) + "//").replace("  p_bad", "//")
                            .replace("p_ghost", "//"))
    try:
        r = run(gold, gate, max_workers=3)
    finally:
        os.environ.pop("TARNIS_LATE", None)
    assert {v.detail.split("|", 1)[1] for v in r.engine_verdicts[:-1]} == {"early|-"}
    assert len({v.detail.split("|")[0] for v in r.engine_verdicts[:-1]}) == 3


# A host script, run from a file and from standard input. It defines nothing the workers could use
# and runs no guard: the workers must not load it.
HOST_SCRIPT = """\
import sys
from tarnis.sec.closed_loop import pentrove as pv
r = pv.verify_properties_parallel(gold_path=sys.argv[1], gate_path=sys.argv[2], gold_module="alu",
                                  gate_module="alu_gate", ebmc_bound=4)
print(r.aggregate_verdict, sorted((v.engine, v.verdict) for v in r.engine_verdicts))
"""


@needs_yosys
def test_a_host_script_on_standard_input_gets_the_same_verdict_as_from_a_file(tmp_path):
    # Python's spawn had every worker load the caller's main module: one read from standard input
    # ("<stdin>") broke every worker with FileNotFoundError, and one from a file ran again.
    gold, gate = write_pair(tmp_path)
    script = tmp_path / "host_script.py"
    script.write_text(HOST_SCRIPT)
    env = python_child_env(HOST)
    out = {}
    for how, args, given in [("file", [str(script)], None), ("stdin", ["-"], HOST_SCRIPT)]:
        p = subprocess.run([sys.executable, *args, str(gold), str(gate)], input=given, env=env, cwd=tmp_path,
                           capture_output=True, text=True, timeout=120)
        assert p.returncode == 0, (how, p.stderr[-2000:])
        out[how] = p.stdout
    assert out["stdin"] == out["file"] == (
        "REFUTED [('ebmc[alu_gate.p_ghost]', 'ERROR'), ('ebmc_bmc[alu_gate.p_bad]', 'REFUTED'), "
        "('ebmc_bmc[alu_gate.p_sum]', 'PROVED'), ('ebmc_kinduction[alu_gate.p_sum]', 'PROVED'), "
        "('yosys_equiv', 'PROVED')]\n")


REFUSING_SCRIPT = """\
import multiprocessing.util, sys

def refuse(*args, **kw):
    raise AssertionError("started from the live environment: " + repr(args[1]))

multiprocessing.util.spawnv_passfds = refuse
""" + HOST_SCRIPT


@needs_yosys
def test_no_process_of_the_pool_starts_from_the_live_environment(tmp_path):
    # In a fresh interpreter the first pool also starts multiprocessing's resource tracker, which
    # Python starts from the live environment (its failed start kept the pool from opening).
    gold, gate = write_pair(tmp_path)
    p = subprocess.run([sys.executable, "-c", REFUSING_SCRIPT, str(gold), str(gate)], env=python_child_env(HOST),
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    assert p.stdout.startswith("REFUTED ")
