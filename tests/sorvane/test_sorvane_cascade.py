"""The equivalence cascade: decision table, payloads, result map and block memory, with a
scripted combinational result; the real-tool pair table lives in test_sorvane_pairs.py."""

import os
import pathlib
import sys
import types

import pytest

from sorvane_support import Obs, install_block_memory, run_cascade, write

GATE = "module top(input a, output y); assign y = a; endmodule\n"


@pytest.fixture
def bundle(tmp_path):
    b = tmp_path / "iter_4_bundle"
    write(b / "top.v", GATE)
    write(b / "gate.v", GATE)
    return b


@pytest.fixture
def combo(monkeypatch):
    """Scripted combinational check and obligation gate."""
    state = {"yeq": None, "consent": True, "gate_calls": [], "combo_calls": []}
    mod = types.ModuleType("tarnis.sec.closed_loop.yosys_equiv")

    def verify_combo_equiv(**kw):
        state["combo_calls"].append(kw)
        return state["yeq"]
    mod.verify_combo_equiv = verify_combo_equiv
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.yosys_equiv", mod)

    og = types.ModuleType("tarnis.sec.closed_loop.obligation_gate")

    def gate_acceptance(**kw):
        state["gate_calls"].append(kw)
        return state["consent"], types.SimpleNamespace(
            to_ledger_entry=lambda: {"gate": kw["property_name"]}, assumption_detail=state.get("detail", ""))
    og.gate_acceptance = gate_acceptance
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.obligation_gate", og)
    return state


def make_gate_wrong(bundle):
    """A refutation of the combinational check stands only where simulation shows it."""
    write(bundle / "gate.v", GATE.replace("assign y = a;", "assign y = ~a;"))


def yeq(proved=False, refuted=False, method="yosys_dual_engine", detail="d", cells=12):
    return types.SimpleNamespace(proved=proved, refuted=refuted, method=method, detail=detail, proven_cells=cells)


def confirm(proved=False, refuted=False, exc=None):
    def fn(**kw):
        if exc:
            raise exc
        return types.SimpleNamespace(proved=proved, refuted=refuted)
    return fn


SIG = {"gold_sv": "top.v"}


@pytest.mark.parametrize("y,conf,consent,outcome,reason,gate_prop", [
    (yeq(True), confirm(True), True, "accepted",
     "yosys combo equiv proved (12 cells, yosys_dual_engine) + EBMC PROVED", "yosys_ebmc_combo_equivalence"),
    (yeq(True), confirm(refuted=True), True, "errored",
     "ENGINE DISAGREEMENT: yosys PROVED but EBMC REFUTED \u2014 investigate before shipping", None),
    (yeq(True), confirm(True, True), True, "errored",
     "ENGINE DISAGREEMENT: yosys PROVED but EBMC REFUTED \u2014 investigate before shipping", None),
    (yeq(True), confirm(exc=TimeoutError("slow")), True, "accepted_single_engine",
     "yosys dual-engine proved (equiv + SAT miter) + EBMC timeout_or_error. Single-engine only: EBMC did not "
     "independently confirm.", "yosys_dual_engine_equivalence"),
    (yeq(True), None, True, "accepted_single_engine",
     "yosys dual-engine proved (equiv + SAT miter) + EBMC timeout_or_error. Single-engine only: EBMC did not "
     "independently confirm.", "yosys_dual_engine_equivalence"),
    (yeq(True, method="yosys_sat_miter", cells=None), confirm(), True, "accepted_single_engine",
     "yosys equiv_induct proved (None cells, yosys_sat_miter). EBMC confirmatory: INCONCLUSIVE. Single-engine only: "
     "dual-engine confirmation required for full acceptance.", "yosys_single_engine_equivalence"),
    (yeq(True), confirm(True), False, "inconclusive", "yosys+EBMC combo proved but obligation not discharged",
     "yosys_ebmc_combo_equivalence"),
    (yeq(True), confirm(), False, "inconclusive", "yosys dual-engine proved but obligation not discharged",
     "yosys_dual_engine_equivalence"),
    (yeq(True, method=""), confirm(), False, "inconclusive",
     "yosys single-engine proved but obligation not discharged", "yosys_single_engine_equivalence"),
    (yeq(refuted=True, detail="cex at a=1"), confirm(True), True, "inconclusive",
     "yosys combo equiv refuted: cex at a=1", None),
    # A combinational result claiming both runs as proved (events, confirmation, gate), but its
    # acceptance is withheld; refused or refuted, the row's own text stands.
    (yeq(True, True), confirm(True), True, "inconclusive",
     "not accepted: yosys combinational check reported both PROVED and REFUTED", "yosys_ebmc_combo_equivalence"),
    (yeq(True, True), confirm(), True, "inconclusive",
     "not accepted: yosys combinational check reported both PROVED and REFUTED", "yosys_dual_engine_equivalence"),
    (yeq(True, True), confirm(), False, "inconclusive", "yosys dual-engine proved but obligation not discharged",
     "yosys_dual_engine_equivalence"),
    (yeq(True, True), confirm(refuted=True), True, "errored",
     "ENGINE DISAGREEMENT: yosys PROVED but EBMC REFUTED \u2014 investigate before shipping", None),
])
def test_decision_table(sorvane, bundle, combo, monkeypatch, y, conf, consent, outcome, reason, gate_prop):
    install_block_memory(monkeypatch)
    if y.refuted and not y.proved:
        make_gate_wrong(bundle)
    combo.update(yeq=y, consent=consent)
    r, args = run_cascade(sorvane, bundle, SIG, verify_sec_fn=conf)
    assert (r["outcome"], r["outcome_reason"]) == (outcome, reason)
    assert [c["property_name"] for c in combo["gate_calls"]] == ([gate_prop] if gate_prop else [])
    assert all(c["engine_verdict"] == "PROVED" for c in combo["gate_calls"])
    n_gate = 1 if gate_prop else 0
    assert r["proof_obligations"][:n_gate] == [{"gate": gate_prop}] * n_gate
    assert len(r["obligations"]) == n_gate + len(r["property_verdicts"])
    if y.proved:
        assert r["property_verdicts"]["combo_equiv"] == "PROVED" and "ebmc_confirmatory" in r["property_verdicts"]


def test_payloads_and_result_map(sorvane, bundle, combo, monkeypatch):
    install_block_memory(monkeypatch)
    combo.update(yeq=yeq(True, detail={"raw": 1}))
    seen = {}

    def conf(**kw):
        seen.update(kw)
        return types.SimpleNamespace(proved=True, refuted=False)
    obs = Obs()
    r, args = run_cascade(sorvane, bundle, SIG, verify_sec_fn=conf, obs=obs, bound=3, iteration_index=4.9)
    assert list(combo["combo_calls"][0]) == ["gold_path", "gate_path", "gold_module", "gate_module", "timeout_sec"]
    assert combo["combo_calls"][0]["gold_path"] == bundle.resolve() / "top.v"
    assert list(seen) == ["gold_sv", "gate_v", "gold_module", "gate_module", "ports", "mode", "bound", "clock_port",
                          "reset_port", "reset_active_low", "timeout_sec", "work_dir", "dep_files"]
    assert (seen["mode"], seen["bound"], seen["timeout_sec"], seen["work_dir"]) == ("bmc", 3, 60, bundle / "_sec_work")
    (n1, k1), (n2, k2) = obs.events
    assert n1 == n2 == "verify_attempt" and k1["run_subtype"] == k2["run_subtype"] == "theorem_proving"
    p1, p2 = k1["payload"], k2["payload"]
    assert list(p1) == ["iteration_index", "parent_run_id", "engine", "bound", "elapsed_sec", "result", "detail",
                        "diagnostic_class"]
    assert (p1["iteration_index"], p1["engine"], p1["bound"], p1["result"], p1["detail"], p1["diagnostic_class"]) == (
        4, "yosys_dual_engine", 0, "PASS", {"raw": 1}, "yosys_combo_equiv")
    assert list(p2) == ["iteration_index", "parent_run_id", "engine", "bound", "result", "elapsed_sec",
                        "diagnostic_class", "detail"]
    assert p2["elapsed_sec"] == round(p2["elapsed_sec"], 2) and p2["bound"] == 3
    assert p2["detail"] == "EBMC 60s confirmatory on combo block: PROVED"
    assert list(r) == ["iteration_index", "outcome", "outcome_reason", "transformation_class", "claimed_area_delta_pct",
                       "bridges_used", "property_verdicts", "proof_obligations", "obligations", "gold_cells",
                       "gate_cells", "measured_delta_pct"]
    assert r["property_verdicts"] == {"combo_equiv": "PROVED", "ebmc_confirmatory": "PROVED"}
    assert [o.property_name for o in r["obligations"][1:]] == ["combo_equiv", "ebmc_confirmatory"]
    assert [o.engine_name for o in r["obligations"][1:]] == ["yosys_dual_engine", "ebmc_bmc_confirmatory"]
    assert (r["gold_cells"], r["gate_cells"], r["measured_delta_pct"], r["bridges_used"]) == (20, 15, -25.0, [])
    assert (r["transformation_class"], r["claimed_area_delta_pct"]) == ("structural", -5.0)
    r2, _ = run_cascade(sorvane, bundle, SIG, verify_sec_fn=conf, bound=32)
    assert r2["property_verdicts"]["ebmc_confirmatory"] == "PROVED"


@pytest.mark.parametrize("outcome_case,gold,gate,expect", [
    ("accepted", 200, 150, ("success", -25.0)), ("accepted", 0, 5, None), ("accepted", None, 5, None),
    ("single", 3, 2, None), ("errored", 7, 8, "refutation"), ("inconclusive", 100, 100, "refutation")])
def test_block_memory(sorvane, bundle, combo, monkeypatch, outcome_case, gold, gate, expect):
    calls = install_block_memory(monkeypatch)
    conf = {"accepted": confirm(True), "single": confirm(), "errored": confirm(refuted=True),
            "inconclusive": confirm()}[outcome_case]
    combo.update(yeq=yeq(refuted=outcome_case == "inconclusive", proved=outcome_case != "inconclusive"))
    r, args = run_cascade(sorvane, bundle, SIG, verify_sec_fn=conf, gold_cells_pre=gold, gate_cells_pre=gate)
    if expect is None:
        assert calls == []
    elif expect[0] == "success":
        assert calls == [("success", {"block_path": str(args["inputs_dir"] / "top.v"), "transformation_class": "structural",
                                      "measured_delta_pct": -25.0, "gold_cells": 200, "gate_cells": 150,
                                      "engine": "yosys_equiv", "elapsed_seconds": calls[0][1]["elapsed_seconds"]})]
    else:
        assert [c[0] for c in calls] == ["refutation"]
        assert list(calls[0][1]) == ["block_path", "transformation_class", "claimed_delta_pct", "refutation_reason",
                                     "elapsed_seconds"]
        assert calls[0][1]["refutation_reason"] == r["outcome_reason"][:500]
    expected_delta = round((gate - gold) / gold * 100.0, 2) if gold and gate else None
    assert r["measured_delta_pct"] == expected_delta


def test_block_memory_failure_and_long_reason(sorvane, bundle, combo, monkeypatch, capsys):
    install_block_memory(monkeypatch, fail=RuntimeError("disk full"))
    make_gate_wrong(bundle)
    combo.update(yeq=yeq(refuted=True, detail="x" * 700))
    r, _ = run_cascade(sorvane, bundle, SIG)
    assert capsys.readouterr().err == "[tarnis] block_memory write-back failed: RuntimeError: disk full\n"
    assert r["outcome"] == "inconclusive" and len(r["outcome_reason"]) == 727
    calls = install_block_memory(monkeypatch)
    run_cascade(sorvane, bundle, SIG)
    assert len(calls[0][1]["refutation_reason"]) == 500


def test_refuted_combo_runs_nothing_else(sorvane, bundle, combo, monkeypatch):
    install_block_memory(monkeypatch)
    make_gate_wrong(bundle)
    combo.update(yeq=yeq(refuted=True, method=None))
    called = []
    obs = Obs()
    logs = []
    r, _ = run_cascade(sorvane, bundle, SIG, obs=obs, verify_sec_fn=lambda **k: called.append(1), log_fn=logs.append)
    assert called == [] and len(obs.events) == 1 and logs == []
    assert r["property_verdicts"] == {"combo_equiv": "REFUTED"}
    assert [(o.property_name, o.engine_verdict, o.engine_name) for o in r["obligations"]] == [
        ("combo_equiv", "REFUTED", "yosys_equiv")]


def test_gold_copy_that_is_gate_v_is_never_accepted(sorvane, bundle, combo, monkeypatch):
    # Not an error for the caller: the call runs as usual and its acceptance is withheld.
    install_block_memory(monkeypatch)
    combo.update(yeq=yeq(True))
    obs, logs = Obs(), []
    r, _ = run_cascade(sorvane, bundle, {"gold_sv": "gate.v"}, obs=obs, log_fn=logs.append)
    assert (r["outcome"], r["outcome_reason"]) == ("inconclusive", "not accepted: gold copy and gate.v are the same file")
    assert len(obs.events) == 2 and len(combo["gate_calls"]) == 1
    assert logs == ["  [engine] not accepting: gold copy and gate.v are the same file"]


def test_errors_reach_the_caller(sorvane, bundle, combo, monkeypatch):
    install_block_memory(monkeypatch)
    combo.update(yeq=yeq(True))
    with pytest.raises(KeyError):
        run_cascade(sorvane, bundle, {}, gold_for_verify=None)
    with pytest.raises(ValueError):
        run_cascade(sorvane, bundle, {"gold_sv": "../../etc/passwd"}, gold_for_verify=None)

    class BadObs:
        def emit(self, *a, **k):
            raise RuntimeError("observer down")
    with pytest.raises(RuntimeError, match="observer down"):
        run_cascade(sorvane, bundle, SIG, obs=BadObs())
    combo["consent"] = None
    og = sys.modules["tarnis.sec.closed_loop.obligation_gate"]
    monkeypatch.setattr(og, "gate_acceptance", lambda **kw: (True,))
    with pytest.raises(ValueError):
        run_cascade(sorvane, bundle, SIG, verify_sec_fn=confirm(True))
    combo.update(yeq=yeq(True, method=5))
    monkeypatch.setattr(og, "gate_acceptance", lambda **kw: (True, types.SimpleNamespace(to_ledger_entry=dict)))
    with pytest.raises(TypeError):
        run_cascade(sorvane, bundle, SIG, verify_sec_fn=confirm(True))
    with pytest.raises(TypeError, match="ports"):
        run_cascade(sorvane, bundle, SIG, ports=())
    for bad, kind in ((None, "NoneType"), (types.SimpleNamespace(emit="not callable"), "SimpleNamespace")):
        with pytest.raises(TypeError, match=f"^obs must be an observer with an emit method, not {kind}$"):
            run_cascade(sorvane, bundle, SIG, obs=bad)
    with pytest.raises(TypeError):
        sorvane.run_yosys_equiv_verification(SIG)


def test_cascade_helpers_through_the_fallback(sorvane, bundle, combo, monkeypatch):
    """Inconclusive check: the Lean step (scripted), k-induction and dsec lines."""
    install_block_memory(monkeypatch)
    combo.update(yeq=yeq(method="", detail="open"))
    lean = types.ModuleType("tarnis.lean_tiebreak")
    lean_answer = {}
    lean.auto_theorem = lambda gold, gate, width: types.SimpleNamespace(**lean_answer)
    monkeypatch.setitem(sys.modules, "tarnis.lean_tiebreak", lean)
    monkeypatch.setenv("PATH", "/nonexistent")  # no yosys, no ABC: both later steps end quietly
    logs = []
    # No arithmetic operator: no Lean line at all.
    r, _ = run_cascade(sorvane, bundle, SIG, log_fn=logs.append)
    assert logs == [] and r["outcome"] == "inconclusive" and r["outcome_reason"] == "yosys combo equiv inconclusive: open"
    assert [o.engine_name for o in r["obligations"]] == ["yosys_equiv"]
    write(bundle / "gate.v", "module top(input a, output y); assign y = a; endmodule // note\n")
    lean_answer.update(proved=True, theorem_source="theorem t : True := trivial", refuted=False, counterexample="")
    r, _ = run_cascade(sorvane, bundle, SIG, log_fn=logs.append)
    assert logs == ["  [engine] arithmetic detected, trying Lean tiebreaker",
                    "  [engine] Lean tiebreaker: PROVED (hint only, not accepting)"]
    assert r["outcome"] == "inconclusive" and "HINT ONLY \u2014 not acceptance evidence" in r["outcome_reason"]
    assert (bundle / "_sec_work" / "lean_proof.lean").read_text() == "theorem t : True := trivial"
    logs.clear()
    lean_answer.update(proved=False, refuted=True, counterexample=7)
    r, _ = run_cascade(sorvane, bundle, SIG, log_fn=logs.append)
    assert logs == ["  [engine] arithmetic detected, trying Lean tiebreaker", "  [engine] Lean tiebreaker: REFUTED"]
    assert r["outcome_reason"] == "Lean auto_theorem refuted: 7. Optimization may be unsound."
    logs.clear()
    monkeypatch.setitem(sys.modules, "tarnis.lean_tiebreak", None)
    monkeypatch.setitem(sys.modules, "tarnis.sv.ebmc", None)
    r, _ = run_cascade(sorvane, bundle, SIG, log_fn=logs.append)
    assert logs[0].startswith("  [engine] Lean tiebreaker error: ")
    assert logs[1].startswith("  [engine] EBMC fallback error: ") and len(logs) == 2
    assert r["outcome"] == "inconclusive"


def test_relative_paths_reach_the_engines_joined_to_the_callers_directory(sorvane, bundle, combo, monkeypatch):
    # The engines run in folders of their own: what they are handed must not depend on theirs.
    calls = install_block_memory(monkeypatch)
    make_gate_wrong(bundle)
    combo.update(yeq=yeq(refuted=True))
    monkeypatch.chdir(bundle.parent)
    r, _ = run_cascade(sorvane, pathlib.Path(bundle.name), SIG, inputs_dir="in",
                       gold_for_verify=f"{bundle.name}/top.v", gate_for_verify=f"{bundle.name}/gate.v",
                       verify_sec_fn=confirm())
    assert r["outcome"] == "inconclusive"
    (call,) = combo["combo_calls"]
    assert os.fspath(call["gate_path"]) == str(bundle / "gate.v")
    assert os.fspath(call["gold_path"]) == str(bundle.resolve() / "top.v")
    assert calls[0][1]["block_path"] == str(bundle.parent / "in" / "top.v")


def test_a_refutation_no_simulation_shows_is_withheld(sorvane, bundle, combo, monkeypatch):
    # yosys reads the shift by a negative constant as a >> 1; Icarus, as the language does, as 0:
    # the gate, 0 everywhere, simulates alike on every vector.
    install_block_memory(monkeypatch)
    write(bundle / "top.v", "module top(input [7:0] a, output [7:0] y);\nassign y = a << -1;\nendmodule\n")
    write(bundle / "gate.v", "module top(input [7:0] a, output [7:0] y);\nassign y = 8'd0;\nendmodule\n")
    combo.update(yeq=yeq(refuted=True, method=None, detail="cex at a=4"))
    obs = Obs()
    r, _ = run_cascade(sorvane, bundle, SIG, obs=obs)
    read_apart = "yosys and the simulator read the pair apart on output y: "
    assert r["outcome"] == "inconclusive"
    assert r["outcome_reason"].startswith("yosys combo equiv inconclusive: " + read_apart), r["outcome_reason"]
    assert r["property_verdicts"]["combo_equiv"] == "INCONCLUSIVE"
    payload = obs.events[0][1]["payload"]
    # The event reports the check's own detail; the reason says why its refutation does not stand.
    assert (payload["result"], payload["detail"], payload["diagnostic_class"]) == (
        "INCONCLUSIVE", "cex at a=4", "yosys_combo_inconclusive")
