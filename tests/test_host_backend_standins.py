"""The host stand-ins behind the proposer backends: the task runner and the parallel proposer."""

import json
import pathlib
import shutil
import threading
import time

import pytest

import tarnis.sec.closed_loop._proposer as P
from tarnis.model_client import _backoff
from tarnis.sec.closed_loop import parallel_proposer
from tarnis.smart_orchestrator import OrchestratorConfig, run_subagents

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def no_runner_threads():
    return not [t for t in threading.enumerate() if t.name.startswith("tarnis-subagent")]


def wait_until(cond, limit=5.0):
    end = time.perf_counter() + limit
    while not cond() and time.perf_counter() < end:
        time.sleep(0.01)
    return cond()


# ---- task runner --------------------------------------------------------------------------

def test_runner_bounds_its_workers_and_reports_in_task_order():
    active, peak, lock = [0], [0], threading.Lock()

    def task(i, pause):
        def run():
            with lock:
                active[0] += 1
                peak[0] = max(peak[0], active[0])
            time.sleep(pause)
            with lock:
                active[0] -= 1
            return ("agent", [i])
        return run

    tasks = [(f"a{i}", task(i, 0.05 * (5 - i))) for i in range(5)]
    out = run_subagents(tasks, OrchestratorConfig(max_workers=2, timeout_sec=10))
    assert peak[0] == 2
    assert [r.agent_id for r in out.results] == ["a0", "a1", "a2", "a3", "a4"]
    assert [r.result for r in out.results] == [("agent", [i]) for i in range(5)]
    assert all(r.success and r.error is None for r in out.results)
    assert (out.early_exit, out.cancelled_count) == (False, 0)
    assert no_runner_threads()


def test_failed_task_is_a_record_named_by_its_exception():
    class ProposerAuthenticationError(Exception):
        pass

    def auth():
        raise ProposerAuthenticationError("401 Unauthorized")

    def key():
        return {}["gate_sv"]

    out = run_subagents([("x", auth), ("y", key)], OrchestratorConfig(max_workers=2, timeout_sec=10))
    assert [(r.success, r.result, r.error) for r in out.results] == [
        (False, None, "ProposerAuthenticationError: 401 Unauthorized"), (False, None, "KeyError: 'gate_sv'")]


def test_per_task_timeout_gives_a_failed_record():
    release = threading.Event()
    out = run_subagents([("slow", lambda: release.wait(5)), ("quick", lambda: ("q", []))],
                        OrchestratorConfig(max_workers=2, timeout_sec=0.2))
    release.set()
    assert [(r.agent_id, r.success) for r in out.results] == [("slow", False), ("quick", True)]
    assert out.results[0].error.startswith("TimeoutError: ")
    assert wait_until(no_runner_threads)


def test_good_enough_stops_the_tasks_not_yet_finished():
    started, release = [], threading.Event()

    def task(name, pause, found):
        def run():
            started.append(name)
            if pause:
                release.wait(5)
            return (name, ["p"] if found else [])
        return run

    tasks = [("a", task("a", True, True)), ("b", task("b", False, True)), ("c", task("c", False, True)),
             ("d", task("d", False, True))]
    out = run_subagents(tasks, OrchestratorConfig(max_workers=2, timeout_sec=10,
                                                  good_enough=lambda r: r is not None and len(r[1]) > 0))
    release.set()
    assert out.early_exit and out.cancelled_count == 3  # "a" still running, "c" and "d" never started
    assert [r.agent_id for r in out.results] == ["b"]
    assert sorted(started) == ["a", "b"]
    assert wait_until(no_runner_threads)


def test_interrupt_in_a_task_reaches_the_caller():
    def interrupted():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        run_subagents([("k", interrupted)], OrchestratorConfig(max_workers=1, timeout_sec=10))
    assert wait_until(no_runner_threads)


@pytest.mark.parametrize("config,exc", [(OrchestratorConfig(max_workers=0), ValueError),
                                        (OrchestratorConfig(mode="batch"), ValueError)])
def test_runner_refuses_unusable_configurations(config, exc):
    with pytest.raises(exc):
        run_subagents([("a", lambda: None)], config)


def test_empty_task_list_needs_no_workers():
    out = run_subagents([], OrchestratorConfig(max_workers=0))
    assert (out.results, out.early_exit, out.cancelled_count) == ([], False, 0)


# ---- parallel proposer --------------------------------------------------------------------

@pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys not installed")
def test_parallel_proposer_merges_branches_through_the_scripted_client(tmp_path):
    bundle = tmp_path / "absdiff"
    shutil.copytree(EXAMPLES / "bundle_absdiff", bundle)
    gold = (bundle / "absdiff.v").read_text()

    def reply(delta, tag):
        gate = gold.replace("endmodule", f"// {tag}\nendmodule")
        return "```json\n" + json.dumps({"proposals": [{"transformation_class": "structural", "gate_sv": gate,
                                                        "rationale": tag, "claimed_area_delta_pct": delta,
                                                        "target_module": "absdiff"}]}) + "\n```"

    _backoff.reset()
    _backoff.script(reply(-2, "one"), reply(-9, "two"), reply(-2, "one"))
    try:
        run = parallel_proposer.propose_in_parallel(bundle_path=bundle, target_module="absdiff", K=3,
                                                    models=("a/m1", "b/m2"), timeout_sec=30,
                                                    max_proposals_per_branch=1)
        models = [c["primary_model"] for c in _backoff.calls]
    finally:
        _backoff.reset()
    assert models == ["a/m1", "b/m2", "a/m1"]
    assert [p.rationale.split()[-1] for p in run.proposals] == ["two", "one"]  # ranked, the duplicate dropped
    assert all(isinstance(p, P.TransformationProposal) for p in run.proposals)
    assert run.halt_reason == "ok"
