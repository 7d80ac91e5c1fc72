"""spawn_claude_fleet with the host task runner stand-in and the fake `claude` program; and the
dispatcher's fleet path end to end on the example bundle."""

import json
import logging
import math
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import types

import pytest

import tarnis.sec.closed_loop._nivlock as N
import tarnis.sec.closed_loop._proposer as P
import tarnis.sec.closed_loop._yarrent as Y
import tarnis.sec.closed_loop.wembrol as W

sys.path.insert(0, str(pathlib.Path(__file__).parent / "fakes"))
import fake_claude  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
TC = P.TransformationClass

ROLES = [
    ("proposer-conservative", "Focus on safe, minimal optimizations. preserve_datapath mode."),
    ("proposer-aggressive", "Maximize area reduction. Try bold restructuring."),
    ("proposer-specialist", "Look for XOR sharing, arithmetic sharing, encoding swaps."),
    ("proposer-cross-branch", "Find shared subexpressions across if/else branches."),
    ("proposer-narrowing", "Narrow register widths where value range permits."),
]
FLEET_PROMPT = "Optimize this RTL for area reduction. "
SEQ_HINT = "Sequential block. Try: encoding swap, pointer narrowing, register sharing."

GOLD = "module m(input a, input b, output y);\n    assign y = a & b;\nendmodule\n"


def gate(tag):
    return f"module m_gate(input a, input b, output y); /* {tag} */ assign y = a & b; endmodule"


def answer(**obj):
    return "Here you go:\n```json\n" + json.dumps(obj) + "\n```\n"


@pytest.fixture
def agent(tmp_path, monkeypatch):
    """The fake agent first on PATH, with a home that has no agent configuration at all."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(W, "FALLBACK_CLAUDE_CONFIG_DIR", str(tmp_path / "no_fallback"))
    monkeypatch.delenv("TARNIS_MULTISHOT", raising=False)
    monkeypatch.delenv("TARNIS_FLEET_SIZE", raising=False)
    return fake_claude.install(tmp_path, monkeypatch)


@pytest.fixture
def runner(monkeypatch):
    """Records what the fleet hands to the host task runner, then runs the real stand-in."""
    seen = types.SimpleNamespace(tasks=None, config=None, calls=0)
    real_config, real_run = N.OrchestratorConfig, N.run_subagents

    def config(**kw):
        seen.config_kw = kw
        return real_config(**kw)

    def run(tasks, cfg):
        seen.calls += 1
        seen.tasks, seen.config = list(tasks), cfg
        return real_run(tasks, cfg)

    monkeypatch.setattr(N, "OrchestratorConfig", config)
    monkeypatch.setattr(N, "run_subagents", run)
    return seen


def fleet_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "tarnis.nivlock"]


def prompts_of(agent):
    return sorted(r["argv"][r["argv"].index("-p") + 1] for r in agent.runs())


def spawn(gold=GOLD, sig=None, max_proposals=3, timeout_sec=20, target="m"):
    return N.spawn_claude_fleet(gold, {"clock_port": "clk"} if sig is None else sig, max_proposals, timeout_sec, target)


# ---- roles, prompts and the runner configuration -------------------------------------------

def test_default_fleet_is_five_roles_with_multishot(agent, runner, caplog):
    caplog.set_level(logging.INFO, logger="tarnis.nivlock")
    for i, (aid, hint) in enumerate(ROLES):
        agent.match(hint, stdout=answer(gate_sv=gate(aid), transformation_class="impl_swap",
                                        claimed_area_delta_pct=-(i + 1) * 2.5, rationale=aid))
    proposals, auth = spawn(timeout_sec=20.9)
    assert auth == [] and type(proposals) is list
    assert [p.rationale for p in proposals] == [aid for aid, _ in ROLES]  # runner order, not finish order
    p = proposals[0]
    assert (p.target_module, p.gate_sv, p.transformation_class, p.claimed_area_delta_pct, p.proof_invariants) == \
        ("m", gate("proposer-conservative"), TC.IMPL_SWAP, -2.5, ())
    assert [aid for aid, _ in runner.tasks] == [aid for aid, _ in ROLES]
    assert runner.config_kw == {"max_workers": 3, "mode": "stream_first", "timeout_sec": 30, "good_enough": None}
    for aid, hint in ROLES:
        assert any(f"{FLEET_PROMPT}{SEQ_HINT}\n\n## AGENT ROLE: {hint}" in p for p in prompts_of(agent))
    for run in agent.runs():  # one full-module request of one proposal per agent, with the agent time-out
        assert "--max-turns" in run["argv"]
    assert fleet_lines(caplog) == (
        [("INFO", "Claude subagent fleet (5 agents, zero API cost)...")]
        + [("INFO", f"  [{aid}] impl_swap: {-(i + 1) * 2.5:+.1f}%") for i, (aid, _) in enumerate(ROLES)]
        + [("INFO", "Fleet: 5 proposals from 5 agents")])


@pytest.mark.parametrize("multishot,max_proposals,size,agents,workers,predicate", [
    ("0", 2, None, 2, 2, True), ("0", 7, None, 3, 3, True), ("true", 1, None, 1, 1, True),
    ("1 ", 2, None, 2, 2, True), (None, 1, "8", 5, 3, False), (None, 3, "-2", 3, 3, False),
    (None, 3, " +2 ", 2, 2, False), ("0", 2, "4", 4, 3, True), ("0", -1, None, 4, 3, True),
])
def test_multishot_and_fleet_size_select_a_prefix_of_the_roles(agent, runner, monkeypatch, multishot,
                                                               max_proposals, size, agents, workers, predicate):
    if multishot is not None:
        monkeypatch.setenv("TARNIS_MULTISHOT", multishot)
    if size is not None:
        monkeypatch.setenv("TARNIS_FLEET_SIZE", size)
    spawn(max_proposals=max_proposals)
    assert [aid for aid, _ in runner.tasks] == [aid for aid, _ in ROLES[:agents]]
    assert runner.config_kw["max_workers"] == workers
    assert (runner.config_kw["good_enough"] is not None) == predicate
    assert len(agent.runs()) == agents


def test_fleet_size_zero_runs_nothing(agent, runner, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="tarnis.nivlock")
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "0")
    assert spawn() == ([], [])
    assert runner.tasks == [] and runner.config_kw["max_workers"] == 0
    assert [m for _, m in fleet_lines(caplog)] == ["Claude subagent fleet (0 agents, zero API cost)...",
                                                   "Fleet: 0 proposals from 0 agents"]


@pytest.mark.parametrize("size", ["abc", "2.0", ""])
def test_fleet_size_that_is_no_integer_raises_before_any_agent(agent, runner, monkeypatch, size):
    monkeypatch.setenv("TARNIS_FLEET_SIZE", size)
    with pytest.raises(ValueError):
        spawn()
    assert runner.calls == 0 and agent.runs() == []


@pytest.mark.parametrize("huge", [2**63 - 1, 10**30, 1e308, math.inf])
def test_a_huge_time_out_is_a_week_not_an_immediate_time_out(agent, runner, monkeypatch, huge):
    # The runner's time-out is the agent's plus ten; near 2**63 a machine-integer sum once
    # wrapped negative and timed every agent out before it started.
    agent.reply(stdout=json.dumps({"gate_sv": "module m_gate; endmodule", "claimed_area_delta_pct": -1}))
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "1")
    proposals, auth = spawn(timeout_sec=huge)
    assert runner.config_kw["timeout_sec"] == 7 * 24 * 3600 + 10
    assert len(proposals) == 1 and auth == []


def test_good_enough_predicate(agent, runner, monkeypatch):
    monkeypatch.setenv("TARNIS_MULTISHOT", "0")
    spawn()
    ok = runner.config_kw["good_enough"]
    assert (ok(None), ok(("a", [])), ok(("a", [object()]))) == (False, False, True)


@pytest.mark.parametrize("sig,head", [({}, FLEET_PROMPT), ({"clock_port": ""}, FLEET_PROMPT),
                                      ({"clock_port": None}, FLEET_PROMPT), ({"clock_port": "clk"}, FLEET_PROMPT + SEQ_HINT)])
def test_sequential_hint_follows_the_clock_port(agent, monkeypatch, sig, head):
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "1")
    spawn(sig=sig)
    (prompt,) = prompts_of(agent)
    assert head + "\n\n## AGENT ROLE: " + ROLES[0][1] in prompt


def test_blank_gold_takes_the_generative_route(agent, monkeypatch):
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "1")
    block = "module m_gate(input a, input b, output y); assign y = a & b; endmodule"
    agent.reply(stdout="```verilog\n" + block + "\n```\n")
    (p,), auth = spawn(gold="  \n")
    assert prompts_of(agent) == [FLEET_PROMPT + SEQ_HINT + "\n\n## AGENT ROLE: " + ROLES[0][1]]
    assert (p.gate_sv, p.transformation_class, p.claimed_area_delta_pct, p.rationale) == \
        (block, TC.STRUCTURAL, 0.0, "generated from spec")


@pytest.mark.parametrize("obj,cls,delta,rationale", [
    ({"transformation_class": "generic"}, TC.STRUCTURAL, -5.0, ""),
    ({"transformation_class": "IMPL_SWAP"}, TC.STRUCTURAL, -5.0, ""),
    ({}, TC.STRUCTURAL, -5.0, ""),  # the parser's own default "generic"
    ({"transformation_class": ["x"], "claimed_area_delta_pct": "-12.5", "rationale": "why"}, TC.STRUCTURAL, -12.5, "why"),
    ({"transformation_class": "parameterization", "claimed_area_delta_pct": 3}, TC.PARAMETERIZATION, 3.0, ""),
])
def test_answer_maps_become_proposal_records(agent, monkeypatch, obj, cls, delta, rationale):
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "1")
    agent.reply(stdout=answer(gate_sv=gate("x"), **obj))
    (p,), _ = spawn()
    assert (p.transformation_class, p.claimed_area_delta_pct, p.rationale) == (cls, delta, rationale)


def test_missing_keys_of_an_answer_map_take_their_defaults(agent, monkeypatch):
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "2")

    def claude_propose(**kw):
        if "bold" in kw["system_prompt"]:
            return [{"rationale": "no gate"}]  # a map without gate_sv fails its task
        assert (kw["max_proposals"], kw["timeout_sec"], sorted(kw)) == \
            (1, 7, ["gold_sv", "max_proposals", "sig", "system_prompt", "timeout_sec"])
        return [{"gate_sv": "g1"}, {"gate_sv": "g2", "transformation_class": "impl_swap"}]

    monkeypatch.setattr(W, "claude_propose", claude_propose)
    proposals, auth = spawn(timeout_sec=7.5)
    assert [(p.gate_sv, p.transformation_class, p.claimed_area_delta_pct, p.rationale) for p in proposals] == \
        [("g1", TC.STRUCTURAL, -5.0, ""), ("g2", TC.IMPL_SWAP, -5.0, "")]


# ---- failures and the gathering rules ------------------------------------------------------

def test_auth_error_empty_answer_and_raising_agent(agent, runner, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="tarnis.nivlock")
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "4")
    agent.match(ROLES[0][1], stdout=answer(gate_sv=gate("ok"), transformation_class="structural",
                                           claimed_area_delta_pct=-8))
    agent.match(ROLES[1][1], stderr="Error: Invalid API key\n", exit=1)
    agent.match(ROLES[2][1], stdout="")  # answers nothing
    agent.match(ROLES[3][1], stdout=answer(gate_sv=gate("bad"), claimed_area_delta_pct=None))  # parser raises
    proposals, auth = spawn()
    assert [p.gate_sv for p in proposals] == [gate("ok")]
    assert auth == ["ProposerAuthenticationError: Error: Invalid API key"]
    lines = fleet_lines(caplog)
    assert lines[1] == ("INFO", "  [proposer-conservative] structural: -8.0%")
    (warning,) = [m for lvl, m in lines if lvl == "WARNING"]
    assert warning.startswith("  [proposer-cross-branch] failed: TypeError: ")
    assert lines[-1] == ("INFO", "Fleet: 1 proposals from 4 agents")
    assert len(lines) == 4


def test_good_enough_early_exit_cancels_the_rest(agent, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="tarnis.nivlock")
    monkeypatch.setenv("TARNIS_MULTISHOT", "0")
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "5")
    agent.reply(stdout=answer(gate_sv=gate("slow")), sleep=0.6)
    agent.match(ROLES[0][1], stdout=answer(gate_sv=gate("fast"), claimed_area_delta_pct=-3))
    before = set(threading.enumerate())
    t0 = time.perf_counter()
    proposals, auth = spawn(max_proposals=1)
    assert time.perf_counter() - t0 < 0.5
    assert [p.gate_sv for p in proposals] == [gate("fast")]
    assert ("INFO", "  Fleet: early exit \u2014 good-enough proposal found, 4 agents cancelled") in fleet_lines(caplog)
    assert fleet_lines(caplog)[-1] == ("INFO", "Fleet: 1 proposals from 5 agents")
    # The two agents already running end by themselves; the two queued ones never start.
    deadline = time.perf_counter() + 5
    while set(threading.enumerate()) - before and time.perf_counter() < deadline:
        time.sleep(0.02)
    assert not set(threading.enumerate()) - before
    assert len(agent.runs()) == 3


def outcome(*records, early_exit=False, cancelled_count=0):
    return types.SimpleNamespace(results=list(records), early_exit=early_exit, cancelled_count=cancelled_count)


def rec(agent_id, success, result=None, error=None):
    return types.SimpleNamespace(agent_id=agent_id, success=success, result=result, error=error)


def test_gathering_by_the_runner_records(agent, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger="tarnis.nivlock")
    p1 = P.TransformationProposal(TC.IMPL_SWAP, "g", "r", -1.25, "m")
    out = outcome(rec("a", True, ("from-result", [p1])), rec("b", True, ("b", [])),
                  rec("c", False, None, "ProposerAuthenticationError: expired token"),
                  rec("d", False, None, ""), rec("e", False, None, None), rec("f", True, None, "RuntimeError: lost"),
                  rec("g", False, None, "authenticationerror: lower case"), early_exit=True, cancelled_count=2)
    monkeypatch.setattr(N, "run_subagents", lambda tasks, cfg: out)
    proposals, auth = spawn()
    assert proposals == [p1] and auth == ["ProposerAuthenticationError: expired token"]
    assert fleet_lines(caplog)[1:] == [
        ("INFO", "  [from-result] impl_swap: -1.2%"),
        ("WARNING", "  [f] failed: RuntimeError: lost"),
        ("WARNING", "  [g] failed: authenticationerror: lower case"),
        ("INFO", "  Fleet: early exit \u2014 good-enough proposal found, 2 agents cancelled"),
        ("INFO", "Fleet: 1 proposals from 5 agents"),
    ]


@pytest.mark.parametrize("result,exc", [(("a", [], []), ValueError), (7, TypeError)])
def test_successful_record_whose_result_is_no_pair_raises(agent, monkeypatch, result, exc):
    monkeypatch.setattr(N, "run_subagents", lambda tasks, cfg: outcome(rec("a", True, result)))
    with pytest.raises(exc):
        spawn()


def test_runner_failure_reaches_the_caller(agent, monkeypatch):
    def boom(tasks, cfg):
        raise RuntimeError("pool exhausted")

    monkeypatch.setattr(N, "run_subagents", boom)
    with pytest.raises(RuntimeError, match="pool exhausted"):
        spawn()


@pytest.mark.parametrize("args,name", [
    ((b"g", {}, 1, 1, "m"), "gold_text"), (("g", [], 1, 1, "m"), "sig"), (("g", {}, "1", 1, "m"), "max_proposals"),
    (("g", {}, 1, None, "m"), "timeout_sec"), (("g", {}, 1, 1, None), "target_module"),
])
def test_argument_types(agent, args, name):
    with pytest.raises(TypeError, match=rf"^{name} must be"):
        N.spawn_claude_fleet(*args)
    assert agent.runs() == []


def test_module_needs_the_host_task_runner():
    code = ("import sys; sys.modules['tarnis.smart_orchestrator'] = None\n"
            "try:\n import tarnis.sec.closed_loop._nivlock\nexcept ImportError as e: print('refused')\n")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "host"))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.stdout.strip() == "refused", out.stderr


# ---- the dispatcher's fleet path, end to end -------------------------------------------------

def test_dispatcher_fleet_path_on_the_example_bundle(agent, tmp_path, monkeypatch):
    bundle = tmp_path / "bundle_counter"
    shutil.copytree(EXAMPLES / "bundle_counter", bundle)
    home = pathlib.Path(os.environ["HOME"])
    (home / ".claude").mkdir()
    (home / ".claude" / ".credentials.json").write_bytes(b'{"token": "t"}')
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "3")
    agent.match(ROLES[0][1], stdout=answer(gate_sv=gate("c"), transformation_class="structural",
                                           claimed_area_delta_pct=-20))
    agent.match(ROLES[1][1], stdout=answer(gate_sv=gate("a"), transformation_class="impl_swap",
                                           claimed_area_delta_pct="-7.5"))
    agent.match(ROLES[2][1], stderr="HTTP 401 Unauthorized\n", exit=1)
    lines, events = [], []
    before = set(threading.enumerate())
    r = Y.dispatch_proposer(proposer_backend="claude-agent", max_proposals=2, bundle_path=bundle,
                            sig=json.loads((bundle / "signature.json").read_text()), target_module="counter_top",
                            model="m", proposer_timeout_sec=30, proposer_mode="full", parallel_proposer_count=0,
                            parallel_proposer_models=None, toggle_activity=None, run_id="run-1",
                            emit_fn=lambda name, **kw: events.append((name, kw)), log_fn=lines.append)
    assert [p.gate_sv for p in r.proposals] == [gate("c"), gate("a")]
    assert {p.target_module for p in r.proposals} == {"counter_top"}
    assert (r.halt_reason, r.halt_reason_class) == ("ok", "")
    assert lines == ["  Phase 2: Claude subagent fleet..."]
    assert [e[1]["payload"] for e in events] == [
        {"iteration_index": 0, "parent_run_id": "run-1", "transformation_class": "structural",
         "claimed_area_delta_pct": -20.0},
        {"iteration_index": 1, "parent_run_id": "run-1", "transformation_class": "impl_swap",
         "claimed_area_delta_pct": -7.5}]
    runs = agent.runs()
    assert len(runs) == 3
    gold = (bundle / "counter_top.sv").read_text()
    assert all("counter_top" in r["argv"][r["argv"].index("-p") + 1] for r in runs) and "module counter_top" in gold
    # Every run saw a private copy of the credentials; none is left behind.
    assert all(agent.config_bytes(run) == b'{"token": "t"}' for run in runs)
    assert all(run["config_dir"].startswith(str(scratch)) for run in runs)
    assert list(scratch.iterdir()) == []
    assert set(threading.enumerate()) <= before


def test_dispatcher_fleet_path_with_only_auth_failures(agent, tmp_path):
    bundle = tmp_path / "b"
    shutil.copytree(EXAMPLES / "bundle_absdiff", bundle)
    agent.reply(stderr="authentication_error: key revoked\n", exit=1)
    r = Y.dispatch_proposer(proposer_backend="claude-agent", max_proposals=1, bundle_path=bundle,
                            sig=json.loads((bundle / "signature.json").read_text()), target_module="absdiff",
                            model="m", proposer_timeout_sec=30, proposer_mode="full", parallel_proposer_count=0,
                            parallel_proposer_models=None, toggle_activity=None, run_id="r",
                            emit_fn=None, log_fn=lambda line: None)
    assert r.proposals == []
    assert (r.halt_reason, r.halt_reason_class) == (
        "AuthenticationError: ProposerAuthenticationError: authentication_error: key revoked", "auth")


def fleet_request(bundle, **over):
    kw = dict(proposer_backend="claude-agent", max_proposals=1, bundle_path=bundle,
              sig=json.loads((bundle / "signature.json").read_text()), target_module="absdiff", model="m",
              proposer_timeout_sec=30, proposer_mode="full", parallel_proposer_count=0,
              parallel_proposer_models=None, toggle_activity=None, run_id="r", emit_fn=lambda name, **kw: None,
              log_fn=lambda line: None)
    kw.update(over)
    return Y.dispatch_proposer(**kw)


def test_concurrent_dispatches_through_the_real_fleet(agent, tmp_path, monkeypatch):
    """Three requests on three threads, each a fleet of two agents that take 0.4 s: the waits
    overlap because every wait (runner, agent child) runs with the GIL released."""
    bundle = tmp_path / "b"
    shutil.copytree(EXAMPLES / "bundle_absdiff", bundle)
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "2")
    agent.reply(stdout=answer(gate_sv=gate("x")), sleep=0.4)
    before = set(threading.enumerate())
    results, errors = [], []

    def worker():
        try:
            results.append(fleet_request(bundle))
        except BaseException as exc:  # surfaced by the assertion below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(3)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    elapsed = time.perf_counter() - t0
    assert errors == [] and [len(r.proposals) for r in results] == [2, 2, 2]
    assert elapsed < 1.1, elapsed  # one request after another would take 3 x 0.4 s at least
    assert len(agent.runs()) == 6
    assert set(threading.enumerate()) <= before


def test_interrupt_in_an_agent_task_reaches_the_dispatcher(agent, tmp_path, monkeypatch):
    bundle = tmp_path / "b"
    shutil.copytree(EXAMPLES / "bundle_absdiff", bundle)
    monkeypatch.setenv("TARNIS_FLEET_SIZE", "1")

    def interrupted(**kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(W, "claude_propose", interrupted)
    before = set(threading.enumerate())
    with pytest.raises(KeyboardInterrupt):
        fleet_request(bundle)
    deadline = time.perf_counter() + 5
    while set(threading.enumerate()) - before and time.perf_counter() < deadline:
        time.sleep(0.01)
    assert not set(threading.enumerate()) - before
