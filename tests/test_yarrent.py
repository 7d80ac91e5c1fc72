"""dispatch_proposer: routing, progress lines, events, halt reasons and the fleet heartbeat.

The backends are replaced by recording fakes here (module attributes looked up at each call);
the real LLM proposer runs once on the default path with the scripted model client and yosys.
The heartbeat is driven by a virtual clock: its 30 s waits end when a test grants a period."""

import json
import pathlib
import shutil
import sys
import threading
import time
import types

import pytest

import tarnis.sec.closed_loop._nivlock as N
import tarnis.sec.closed_loop._proposer as P
import tarnis.sec.closed_loop._yarrent as Y
from tarnis.model_client import _backoff
from tarnis.sec.closed_loop import parallel_proposer

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
HEARTBEAT = "tarnis-proposer-heartbeat"
TC = P.TransformationClass


def proposal(cls=TC.STRUCTURAL, delta=-10.0, gate="module g; endmodule"):
    return P.TransformationProposal(transformation_class=cls, gate_sv=gate, rationale="r",
                                    claimed_area_delta_pct=delta, target_module="counter_top")


class Calls:
    """Recording fakes for every backend, plus the progress and event callbacks."""

    def __init__(self):
        self.lines, self.events, self.backend_calls = [], [], []
        self.propose_result = P.ProposalRunResult(target_module="counter_top", proposals=[], halt_reason="ok")
        self.fleet_result = ([], [])
        self.fleet_hook = None
        self.parallel_result = types.SimpleNamespace(proposals=(), halt_reason="ok")

    def log(self, line):
        self.lines.append(line)

    def emit(self, name, **kw):
        self.events.append((name, kw))

    def propose(self, **kw):
        self.backend_calls.append(("propose", kw))
        return self.propose_result

    def fleet(self, **kw):
        self.backend_calls.append(("fleet", kw))
        if self.fleet_hook:
            return self.fleet_hook(**kw)
        return self.fleet_result

    def parallel(self, **kw):
        self.backend_calls.append(("parallel", kw))
        return self.parallel_result


@pytest.fixture
def calls(monkeypatch):
    c = Calls()
    monkeypatch.setattr(P, "propose_transformations", c.propose)
    monkeypatch.setattr(N, "spawn_claude_fleet", c.fleet)
    monkeypatch.setattr(parallel_proposer, "propose_in_parallel", c.parallel)
    return c


@pytest.fixture
def bundle(tmp_path):
    dst = tmp_path / "bundle_counter"
    shutil.copytree(EXAMPLES / "bundle_counter", dst)
    return dst


def heartbeat_threads():
    return [t for t in threading.enumerate() if t.name == HEARTBEAT]


def dispatch(calls, bundle, **over):
    kw = dict(proposer_backend="default", max_proposals=3, bundle_path=bundle,
              sig=json.loads((bundle / "signature.json").read_text()), target_module="counter_top",
              model="anthropic/m", proposer_timeout_sec=60, proposer_mode="full", parallel_proposer_count=1,
              parallel_proposer_models=None, toggle_activity=None, run_id="run-7", emit_fn=calls.emit,
              log_fn=calls.log)
    kw.update(over)
    return Y.dispatch_proposer(**kw)


# ---- argument checks ----------------------------------------------------------------------

@pytest.mark.parametrize("name,value", [
    ("proposer_backend", None), ("target_module", b"x"), ("model", 3), ("proposer_mode", None), ("run_id", 1),
    ("sig", [("gold_sv", "x")]), ("parallel_proposer_models", ["m"]), ("toggle_activity", ()),
    ("prior_failures", {}), ("max_proposals", "3"), ("proposer_timeout_sec", None),
    ("parallel_proposer_count", "2"),
])
def test_wrong_argument_types_raise_before_any_work(calls, bundle, name, value):
    with pytest.raises(TypeError, match=rf"^{name} must be"):
        dispatch(calls, bundle, **{name: value})
    assert calls.lines == [] and calls.backend_calls == []


def test_every_argument_is_keyword_only(calls, bundle):
    with pytest.raises(TypeError):
        Y.dispatch_proposer("default")
    with pytest.raises(TypeError):  # all but prior_failures are required
        Y.dispatch_proposer(proposer_backend="default", max_proposals=0)


def test_float_counts_are_cut_to_integers(calls, bundle):
    dispatch(calls, bundle, max_proposals=2.9, proposer_timeout_sec=30.5)
    (_, kw), = calls.backend_calls
    assert (kw["max_proposals"], kw["timeout_sec"]) == (2, 30)
    assert type(kw["max_proposals"]) is int


@pytest.mark.parametrize("huge", [1e308, float("inf"), 10**30])
def test_a_huge_proposer_time_out_is_a_week(calls, bundle, huge):
    dispatch(calls, bundle, proposer_timeout_sec=huge)
    (_, kw), = calls.backend_calls
    assert kw["timeout_sec"] == 7 * 24 * 3600


# ---- routing ------------------------------------------------------------------------------

@pytest.mark.parametrize("backend", ["claude-agent", "local", "default", ""])
def test_zero_budget_returns_at_once_whatever_the_backend(calls, bundle, backend):
    (bundle / "counter_top.sv").unlink()  # no file is read
    r = dispatch(calls, bundle, proposer_backend=backend, max_proposals=0, parallel_proposer_count=5)
    assert (r.target_module, r.proposals, r.halt_reason, r.halt_reason_class) == ("counter_top", [], "zero_budget", "")
    assert calls.lines == ["  No LLM proposals requested (abc_only preset)"]
    assert calls.backend_calls == [] and calls.events == [] and not heartbeat_threads()


def test_negative_budget_is_no_zero_budget(calls, bundle):
    r = dispatch(calls, bundle, max_proposals=-1)
    assert r is calls.propose_result
    assert calls.backend_calls[0][1]["max_proposals"] == -1


@pytest.mark.parametrize("model,used", [
    ("claude-sonnet-4-20250514", "ollama/deepseek-coder-v2"),
    ("anthropic/claude-sonnet-4-20250514", "anthropic/claude-sonnet-4-20250514"),
    ("openai/gpt-4o", "openai/gpt-4o"),
])
def test_local_backend_swaps_only_the_default_hosted_model(calls, bundle, model, used):
    calls.propose_result = P.ProposalRunResult(target_module="counter_top", proposals=[proposal(), proposal()],
                                               halt_reason="diff_apply_fallback: x")
    r = dispatch(calls, bundle, proposer_backend="local", model=model, parallel_proposer_count=4,
                 toggle_activity=[{"signal": "a"}], prior_failures=[{"prior_outcome": "fail"}])
    assert r is calls.propose_result
    (kind, kw), = calls.backend_calls
    assert kind == "propose"
    assert kw == {"bundle_path": bundle, "target_module": "counter_top", "model": used, "max_proposals": 3,
                  "timeout_sec": 60, "proposer_mode": "full", "toggle_activity": [{"signal": "a"}]}
    assert calls.lines == [f"  Phase 2: LOCAL proposer ({used}, RTL stays on-machine)...",
                           "  Local proposer: 2 proposals, halt=diff_apply_fallback: x"]
    assert calls.events == []


@pytest.mark.parametrize("backend,count,route", [
    ("LOCAL", 1, "propose"), ("claude_agent", 1, "propose"), ("", 0, "propose"), ("default", -1, "propose"),
    ("Local", 2, "parallel"), ("claude-agent", 5, "fleet"), ("other", 5, "parallel"),
])
def test_backend_names_are_compared_exactly(calls, bundle, backend, count, route):
    dispatch(calls, bundle, proposer_backend=backend, parallel_proposer_count=count)
    assert [k for k, _ in calls.backend_calls] == [route]


def test_parallel_backend_passes_its_settings_and_builds_the_result(calls, bundle):
    ps = (proposal(delta=-3.0), proposal(delta=-9.0))
    calls.parallel_result = types.SimpleNamespace(proposals=ps, halt_reason="branch_failed")
    r = dispatch(calls, bundle, parallel_proposer_count=3, parallel_proposer_models=("a/m1", "b/m2"),
                 toggle_activity=[], prior_failures=[])
    (kind, kw), = calls.backend_calls
    assert kw == {"bundle_path": bundle, "target_module": "counter_top", "K": 3, "models": ("a/m1", "b/m2"),
                  "timeout_sec": 60, "max_proposals_per_branch": 3}
    assert type(r.proposals) is list and r.proposals == list(ps)
    assert (r.halt_reason, r.halt_reason_class, r.raw_llm_text, r.stage_timings) == ("branch_failed", "", "", {})
    assert calls.lines == [] and calls.events == []


def test_default_backend_lines_and_prior_attempts(calls, bundle):
    calls.propose_result = P.ProposalRunResult(
        target_module="counter_top", halt_reason="ok",
        proposals=[proposal(TC.IMPL_SWAP, -12.5), proposal(TC.PARAMETERIZATION, 3), proposal(delta=-0.04)])
    prior = [{"prior_outcome": "fail", "outcome_reason": "x", "analyst_explanation": ""}]
    r = dispatch(calls, bundle, model="openai/o1", max_proposals=4, proposer_mode="diff", prior_failures=prior)
    assert r is calls.propose_result
    (_, kw), = calls.backend_calls
    assert kw["prior_attempts"] is prior and kw["model"] == "openai/o1" and kw["proposer_mode"] == "diff"
    assert calls.lines == [
        "  Phase 2: LLM proposer (openai/o1, 4 proposals, mode=diff)...",
        "  Proposer: 3 proposals, halt=ok",
        "    [0] impl_swap: -12.5% claimed",
        "    [1] parameterization: +3.0% claimed",
        "    [2] structural: -0.0% claimed",
    ]


@pytest.mark.parametrize("backend,lines", [
    ("default", []), ("local", ["  Phase 2: LOCAL proposer (anthropic/m, RTL stays on-machine)..."])])
def test_proposer_import_failure_and_the_progress_line(calls, bundle, monkeypatch, backend, lines):
    monkeypatch.delattr(P, "propose_transformations")
    with pytest.raises(ImportError, match="cannot import name 'propose_transformations'"):
        dispatch(calls, bundle, proposer_backend=backend)
    assert calls.lines == lines


def test_each_backend_module_is_imported_only_on_its_path(calls, bundle, monkeypatch):
    for name in ("tarnis.sec.closed_loop._nivlock", "tarnis.sec.closed_loop.parallel_proposer",
                 "tarnis.security.path_sanitizer"):
        monkeypatch.setitem(sys.modules, name, None)
    assert dispatch(calls, bundle, max_proposals=0).halt_reason == "zero_budget"
    assert dispatch(calls, bundle, proposer_backend="local") is calls.propose_result
    assert dispatch(calls, bundle) is calls.propose_result
    for backend, count in (("claude-agent", 1), ("default", 2)):
        with pytest.raises(ImportError):
            dispatch(calls, bundle, proposer_backend=backend, parallel_proposer_count=count)
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop._proposer", None)
    with pytest.raises(ImportError):  # every request needs the proposal records
        dispatch(calls, bundle, max_proposals=0)


# ---- fleet path ---------------------------------------------------------------------------

def test_fleet_path_reads_the_gold_and_emits_one_event_per_proposal(calls, bundle):
    ps = [proposal(TC.STRUCTURAL, -20.0), proposal(TC.IMPL_SWAP, -5)]
    calls.fleet_result = (ps, ["ProposerAuthenticationError: bad key"])
    r = dispatch(calls, bundle, proposer_backend="claude-agent", parallel_proposer_count=5, max_proposals=2.5,
                 proposer_timeout_sec=45)
    (kind, kw), = calls.backend_calls
    assert kind == "fleet"
    assert kw == {"gold_text": (bundle / "counter_top.sv").read_text(), "sig": kw["sig"], "max_proposals": 2,
                  "timeout_sec": 45, "target_module": "counter_top"}
    assert r.proposals is ps
    assert (r.halt_reason, r.halt_reason_class) == ("ok", "")
    assert calls.lines == ["  Phase 2: Claude subagent fleet..."]
    assert calls.events == [
        ("transformation_proposed", {"run_subtype": "theorem_proving", "payload": {
            "iteration_index": 0, "parent_run_id": "run-7", "transformation_class": "structural",
            "claimed_area_delta_pct": -20.0}}),
        ("transformation_proposed", {"run_subtype": "theorem_proving", "payload": {
            "iteration_index": 1, "parent_run_id": "run-7", "transformation_class": "impl_swap",
            "claimed_area_delta_pct": -5}}),
    ]
    assert list(calls.events[0][1]["payload"]) == ["iteration_index", "parent_run_id", "transformation_class",
                                                   "claimed_area_delta_pct"]
    assert not heartbeat_threads()


@pytest.mark.parametrize("fleet,halt,cls", [
    (([], ["ProposerAuthenticationError: 401 Unauthorized", "second"]),
     "AuthenticationError: ProposerAuthenticationError: 401 Unauthorized", "auth"),
    (([], []), "fleet_no_proposals", ""),
])
def test_fleet_halt_reasons(calls, bundle, fleet, halt, cls):
    calls.fleet_result = fleet
    r = dispatch(calls, bundle, proposer_backend="claude-agent")
    assert (r.proposals, r.halt_reason, r.halt_reason_class) == ([], halt, cls)
    assert calls.events == []


@pytest.mark.parametrize("gold,exc", [("../outside.sv", ValueError), ("/etc/hostname", ValueError),
                                      ("missing.sv", FileNotFoundError), (None, KeyError)])
def test_fleet_gold_is_confined_to_the_bundle(calls, bundle, gold, exc):
    (bundle.parent / "outside.sv").write_text("module secret; endmodule\n")
    sig = json.loads((bundle / "signature.json").read_text())
    if gold is None:
        del sig["gold_sv"]
    else:
        sig["gold_sv"] = gold
    with pytest.raises(exc):
        dispatch(calls, bundle, proposer_backend="claude-agent", sig=sig)
    assert calls.backend_calls == [] and calls.lines == [] and not heartbeat_threads()


@pytest.mark.parametrize("result,exc", [(([], [], []), ValueError), (None, TypeError), ("ab", AttributeError)])
def test_fleet_result_must_be_a_pair(calls, bundle, result, exc):
    calls.fleet_result = result
    with pytest.raises(exc):
        dispatch(calls, bundle, proposer_backend="claude-agent")
    assert calls.events == [] and not heartbeat_threads()


# ---- the heartbeat ------------------------------------------------------------------------

_RealEvent = threading.Event


class VirtualClock:
    """time.monotonic for the call; a heartbeat period passes only when the test grants one."""

    def __init__(self):
        self.now = 5000.0
        self.grants = threading.Semaphore(0)

    def monotonic(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = VirtualClock()

    class StopEvent(_RealEvent):
        def wait(self, timeout=None):
            if timeout != 30:
                return super().wait(timeout)
            while not super().wait(0.002):
                if c.grants.acquire(blocking=False):
                    return False
            return True

    monkeypatch.setattr(threading, "Event", StopEvent)
    monkeypatch.setattr(time, "monotonic", c.monotonic)
    return c


def wait_for(cond, limit=5.0):
    end = time.perf_counter() + limit
    while not cond():
        assert time.perf_counter() < end, "condition not reached"
        time.sleep(0.002)


def run_periods(clock, calls, seconds):
    """Let `seconds` of virtual time pass in 30 s periods, waiting for each heartbeat line."""
    start = len(calls.lines)
    for k in range(int(seconds // 30)):
        clock.now += 30
        clock.grants.release()
        wait_for(lambda: len(calls.lines) >= start + k + 1)
    clock.now += seconds % 30


def test_heartbeat_writes_whole_seconds_every_period(calls, bundle, clock):
    def fleet(**kw):
        assert len(heartbeat_threads()) == 1 and heartbeat_threads()[0].daemon
        run_periods(clock, calls, 95)
        return [], []

    calls.fleet_hook = fleet
    dispatch(calls, bundle, proposer_backend="claude-agent")
    assert calls.lines == ["  Phase 2: Claude subagent fleet...",
                           "  [heartbeat] proposer running... 30s elapsed",
                           "  [heartbeat] proposer running... 60s elapsed",
                           "  [heartbeat] proposer running... 90s elapsed"]
    assert not heartbeat_threads()


def test_heartbeat_rounds_elapsed_seconds(calls, bundle, clock):
    def fleet(**kw):
        clock.now += 29.5  # round half to even: 30
        clock.grants.release()
        wait_for(lambda: len(calls.lines) == 2)
        clock.now += 30.6  # 60.1
        clock.grants.release()
        wait_for(lambda: len(calls.lines) == 3)
        return [], []

    calls.fleet_hook = fleet
    dispatch(calls, bundle, proposer_backend="claude-agent")
    assert [line.split("... ")[1] for line in calls.lines[1:]] == ["30s elapsed", "60s elapsed"]


def test_short_fleet_writes_no_heartbeat(calls, bundle):
    dispatch(calls, bundle, proposer_backend="claude-agent")
    assert calls.lines == ["  Phase 2: Claude subagent fleet..."]
    assert not heartbeat_threads()


def test_heartbeat_log_error_ends_the_heartbeat_and_reaches_nobody(calls, bundle, clock, monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", hooked.append)
    attempts = []

    def log(line):
        if "[heartbeat]" in line:
            attempts.append(line)
            raise RuntimeError("progress sink closed")
        calls.lines.append(line)

    def fleet(**kw):
        clock.now += 30
        clock.grants.release()
        wait_for(lambda: attempts and not heartbeat_threads())  # the heartbeat ended by itself
        clock.grants.release()  # another period: nobody is left to write
        time.sleep(0.05)
        return [proposal()], []

    calls.fleet_hook = fleet
    r = dispatch(calls, bundle, proposer_backend="claude-agent", log_fn=log)
    assert r.halt_reason == "ok" and len(calls.events) == 1
    assert attempts == ["  [heartbeat] proposer running... 30s elapsed"]
    assert hooked == []


def test_heartbeat_join_is_bounded_while_a_line_is_being_written(calls, bundle, clock):
    entered, release = _RealEvent(), _RealEvent()

    def log(line):
        calls.lines.append(line)
        if "[heartbeat]" in line:
            entered.set()
            release.wait(5)

    def fleet(**kw):
        clock.now += 30
        clock.grants.release()
        assert entered.wait(5)
        return [proposal()], []

    calls.fleet_hook = fleet
    t0 = time.perf_counter()
    r = dispatch(calls, bundle, proposer_backend="claude-agent", log_fn=log)
    assert time.perf_counter() - t0 < 1.5
    assert r.halt_reason == "ok"
    assert len(heartbeat_threads()) == 1  # still inside log_fn: it finishes that line, then ends
    release.set()
    wait_for(lambda: not heartbeat_threads())
    assert calls.lines.count("  [heartbeat] proposer running... 30s elapsed") == 1


class Interrupt(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("failure", [RuntimeError("runner broke"), Interrupt(), ValueError("TARNIS_FLEET_SIZE")])
def test_failing_fleet_stops_the_heartbeat_and_reaches_the_caller(calls, bundle, clock, failure):
    def fleet(**kw):
        assert heartbeat_threads()
        run_periods(clock, calls, 30)
        raise failure

    calls.fleet_hook = fleet
    before = set(threading.enumerate())
    with pytest.raises(type(failure)) as info:
        dispatch(calls, bundle, proposer_backend="claude-agent")
    assert info.value is failure
    assert set(threading.enumerate()) <= before
    assert calls.events == []
    assert len(calls.lines) == 2


def test_emit_error_after_the_fleet_keeps_earlier_events(calls, bundle):
    calls.fleet_result = ([proposal(), proposal(), proposal()], [])

    def emit(name, **kw):
        calls.events.append(kw["payload"]["iteration_index"])
        if len(calls.events) == 2:
            raise RuntimeError("event sink full")

    with pytest.raises(RuntimeError, match="event sink full"):
        dispatch(calls, bundle, proposer_backend="claude-agent", emit_fn=emit)
    assert calls.events == [0, 1] and not heartbeat_threads()


def test_log_error_before_the_fleet_starts_no_heartbeat(calls, bundle):
    def log(line):
        raise OSError("closed")

    with pytest.raises(OSError):
        dispatch(calls, bundle, proposer_backend="claude-agent", log_fn=log)
    assert calls.backend_calls == [] and not heartbeat_threads()


def test_concurrent_fleet_requests_on_several_threads(calls, bundle):
    """The fleet waits with the GIL released: four 0.3 s fleets on four threads overlap."""
    def fleet(**kw):
        time.sleep(0.3)
        return [proposal(delta=-float(len(kw["target_module"])))], []

    calls.fleet_hook = fleet
    results, errors = [], []

    def worker(i):
        try:
            results.append(dispatch(calls, bundle, proposer_backend="claude-agent", run_id=f"r{i}"))
        except BaseException as exc:  # surfaced by the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert errors == [] and len(results) == 4
    assert time.perf_counter() - t0 < 1.0
    assert sorted(e[1]["payload"]["parent_run_id"] for e in calls.events) == ["r0", "r1", "r2", "r3"]
    assert not heartbeat_threads()


# ---- the real LLM proposer on the default path --------------------------------------------

@pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys not installed")
def test_default_path_end_to_end_with_the_scripted_model(bundle):
    _backoff.reset()
    gold = (EXAMPLES / "bundle_counter" / "counter_top.sv").read_text()
    gate = gold.replace('`include "counter_defs.vh"', "").replace("module counter_top", "module counter_top_gate").replace("`COUNTER_STEP", "1'b1")
    answer = {"proposals": [{"transformation_class": "structural", "transformation_description": "d",
                             "gate_sv": gate, "rationale": "r", "claimed_area_delta_pct": -4,
                             "target_module": "counter_top"}]}
    _backoff.script("```json\n" + json.dumps(answer) + "\n```")
    lines = []
    try:
        r = Y.dispatch_proposer(proposer_backend="default", max_proposals=1, bundle_path=bundle,
                                sig={"gold_sv": "counter_top.sv"}, target_module="counter_top", model="anthropic/m",
                                proposer_timeout_sec=60, proposer_mode="full", parallel_proposer_count=0,
                                parallel_proposer_models=None, toggle_activity=None, run_id="r",
                                emit_fn=None, log_fn=lines.append,
                                prior_failures=[{"prior_outcome": "fail", "outcome_reason": "cells_up",
                                                 "analyst_explanation": "too wide"}])
        user_prompt = _backoff.calls[0]["user_prompt"]
    finally:
        _backoff.reset()
    assert r.halt_reason == "ok" and [p.gate_sv for p in r.proposals] == [gate]
    assert "cells_up" in user_prompt
    assert lines[1:] == ["  Proposer: 1 proposals, halt=ok", "    [0] structural: -4.0% claimed"]


def test_an_interrupt_inside_the_stop_still_stops_the_heartbeat(calls, bundle, monkeypatch):
    # A pending Ctrl-C may surface inside Event.set before the flag is set; the heartbeat must
    # still stop, and the interrupt reach the caller.
    class InterruptedOnce(_RealEvent):
        hit = False

        def set(self):
            if not InterruptedOnce.hit:
                InterruptedOnce.hit = True
                raise KeyboardInterrupt
            super().set()

    def make_event():
        # Only the call's stop event: threading's own events (a thread's start) stay real.
        if sys._getframe(1).f_globals.get("__name__") == "threading":
            return _RealEvent()
        return InterruptedOnce()

    monkeypatch.setattr(threading, "Event", make_event)
    calls.fleet_result = ([], [])
    with pytest.raises(KeyboardInterrupt):
        dispatch(calls, bundle, proposer_backend="claude-agent")
    assert InterruptedOnce.hit
    end = time.monotonic() + 2
    while heartbeat_threads() and time.monotonic() < end:
        time.sleep(0.01)
    assert not heartbeat_threads()
