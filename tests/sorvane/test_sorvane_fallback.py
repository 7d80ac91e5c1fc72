"""Fallback engines after an inconclusive combinational check, with real yosys and ABC: miters and
AIGER files are made in the call, stale or empty files never decide, dsec's positional matching
is checked, and a refuting engine is never outvoted."""

import os
import shutil
import stat
import sys
import types

import pytest

from sorvane_support import NOT_ACCEPTED, install_block_memory, needs_yosys, run_cascade, write
from test_sorvane_pairs import HOLD, HOLD_ZERO, MOD200, MOD200_DEEP_BUG, MOD200_RECODED

pytestmark = needs_yosys

REG_XY = """module top(input clk, input a, input b, output reg x = 1'b0, output reg y = 1'b0);
  always @(posedge clk) begin x <= a & b; y <= a | b; end
endmodule
"""
# Outputs declared in the other order with the logic swapped: equal by position, not by name.
REG_YX_SWAPPED = """module top(input clk, input a, input b, output reg y = 1'b0, output reg x = 1'b0);
  always @(posedge clk) begin y <= a & b; x <= a | b; end
endmodule
"""


@pytest.fixture
def inconclusive_combo(monkeypatch):
    mod = types.ModuleType("tarnis.sec.closed_loop.yosys_equiv")
    mod.verify_combo_equiv = lambda **kw: types.SimpleNamespace(proved=False, refuted=False, method="none",
                                                                detail="scripted", proven_cells=None)
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.yosys_equiv", mod)
    install_block_memory(monkeypatch)


@pytest.fixture
def ebmc(monkeypatch):
    calls = []
    answer = {"proved": 0, "refuted": 0, "unknown": 1, "property_verdicts": {"miter.assertions": "INCONCLUSIVE"}}
    mod = types.ModuleType("tarnis.sv.ebmc")

    def run_ebmc(design, **kw):
        calls.append((design, kw, open(design).read()))
        return types.SimpleNamespace(**answer)
    mod.run_ebmc = run_ebmc
    monkeypatch.setitem(sys.modules, "tarnis.sv.ebmc", mod)
    return calls, answer


def make_bundle(tmp_path, gold, gate, name="iter_1_bundle"):
    b = tmp_path / name
    write(b / "top.v", gold)
    write(b / "gate.v", gate)
    return b


SIG = {"gold_sv": "top.v"}
UNINITIALISED = ("a register without an initial value, which the fallback engines would start at zero (it may "
                 "start anywhere, and they apply no reset)")


def test_kinduction_proof_accepts_single_engine_on_a_fresh_miter(sorvane, tmp_path, inconclusive_combo, ebmc):
    calls, answer = ebmc
    answer.update(proved=1, unknown=0, property_verdicts={"miter.assertions": "PROVED"})
    b = make_bundle(tmp_path, MOD200, MOD200_RECODED)
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append, timeout_sec=900)
    assert r["outcome"] == "accepted_single_engine"
    assert r["outcome_reason"] == ("yosys inconclusive but EBMC k-induction proved (1 properties, k=20). "
                                   "Single-engine (EBMC only).")
    assert logs == ["  [engine] yosys inconclusive, trying EBMC k-induction on miter",
                    "  [engine] EBMC k-induction closed the gap"]
    (design, kw, text), = calls
    assert design == b / "_sec_work" / "miter.sv" and "module miter" in text
    assert kw == {"top_module": "miter", "bound": 20, "mode": "k_induction", "timeout_sec": 300}
    assert [o.property_name for o in r["obligations"]] == ["combo_equiv"]


def test_stale_miter_never_decides(sorvane, tmp_path, inconclusive_combo, ebmc):
    calls, answer = ebmc
    answer.update(proved=1, unknown=0, property_verdicts={"p": "PROVED"})
    # The pair cannot be prepared (a register without an initial value), so no miter is built
    # in this call; a miter left behind must not be used instead.
    b = make_bundle(tmp_path, HOLD, HOLD_ZERO)
    write(b / "_sec_work" / "miter.sv", "module miter(input clk); always @* assert(1); endmodule\n")
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    assert calls == [] and r["outcome"] in NOT_ACCEPTED
    assert not (b / "_sec_work" / "miter.sv").exists()
    assert [line for line in logs if "k-induction" in line] == [
        "  [engine] EBMC k-induction not run: " + UNINITIALISED]


def test_kinduction_refutation_is_never_outvoted_by_dsec(sorvane, tmp_path, inconclusive_combo, ebmc):
    calls, answer = ebmc
    answer.update(refuted=2, unknown=0, property_verdicts={"p": "REFUTED"}, detail="counterexample (from reset): x")
    b = make_bundle(tmp_path, MOD200, MOD200_RECODED)
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    # The designs are alike: no simulation shows the refutation, so it does not stand, but no
    # later proof of what yosys reads counts either.
    assert logs[1].startswith("  [engine] EBMC k-induction refuted, but simulation of the source texts shows no "
                              "difference ("), logs
    del logs[1]
    assert logs == ["  [engine] yosys inconclusive, trying EBMC k-induction on miter",
                    "  [engine] trying ABC dsec (unbounded sequential equiv)",
                    "  [engine] ABC dsec proved equivalence",
                    "  [engine] ABC dsec proved, but EBMC k-induction refuted: not accepting"]
    # The proof is withheld: inconclusive ("errored" is yosys against the EBMC confirmation only).
    assert r["outcome"] == "inconclusive"
    assert r["outcome_reason"] == ("ENGINE DISAGREEMENT: EBMC k-induction REFUTED but ABC dsec PROVED \u2014 "
                                   "investigate before shipping")
    # The obligation gate is consulted as for any dsec proof.
    assert [o.property_name for o in r["obligations"]] == ["abc_dsec_equivalence", "combo_equiv"]


def test_kinduction_refutation_reason_holds_no_trace(sorvane, tmp_path, inconclusive_combo, ebmc):
    calls, answer = ebmc
    answer.update(refuted=2, unknown=0, property_verdicts={"p": "REFUTED"}, detail="counterexample (from reset): x")
    b = make_bundle(tmp_path, MOD200, MOD200_DEEP_BUG)
    r, _ = run_cascade(sorvane, b, SIG)
    assert (r["outcome"], r["outcome_reason"]) == (
        "inconclusive", "yosys inconclusive, EBMC refuted (2 properties). Optimization may be unsound.")


def test_lean_refutation_is_never_outvoted_by_kinduction(sorvane, tmp_path, inconclusive_combo, ebmc, monkeypatch):
    calls, answer = ebmc
    answer.update(proved=1, unknown=0, property_verdicts={"miter.assertions": "PROVED"})
    lean = types.ModuleType("tarnis.lean_tiebreak")
    lean.auto_theorem = lambda gold, gate, width: types.SimpleNamespace(proved=False, refuted=True,
                                                                        counterexample="c=199")
    monkeypatch.setitem(sys.modules, "tarnis.lean_tiebreak", lean)
    # The comment's "/" is what sends the pair to the Lean step.
    b = make_bundle(tmp_path, MOD200, MOD200_RECODED + "// wrap at 199\n")
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    # After a k-induction proof (here withheld) the ABC step does not run.
    assert logs == ["  [engine] arithmetic detected, trying Lean tiebreaker",
                    "  [engine] Lean tiebreaker: REFUTED",
                    "  [engine] yosys inconclusive, trying EBMC k-induction on miter",
                    "  [engine] EBMC k-induction closed the gap",
                    "  [engine] EBMC k-induction proved, but Lean auto_theorem refuted: not accepting"]
    assert len(calls) == 1
    assert r["outcome"] == "inconclusive"
    assert r["outcome_reason"] == ("ENGINE DISAGREEMENT: Lean auto_theorem REFUTED but EBMC k-induction PROVED "
                                   "\u2014 investigate before shipping")
    assert [o.property_name for o in r["obligations"]] == ["combo_equiv"]  # no gate call


def test_dsec_proof_needs_gate_consent(sorvane, tmp_path, inconclusive_combo, ebmc, monkeypatch):
    b = make_bundle(tmp_path, MOD200, MOD200_RECODED)
    r, _ = run_cascade(sorvane, b, SIG)
    assert r["outcome"] == "accepted"
    assert r["outcome_reason"] == ("yosys+EBMC inconclusive but ABC dsec proved sequential equivalence "
                                   "(unbounded). Dual-engine: ABC dsec.")
    assert [o.property_name for o in r["obligations"]] == ["abc_dsec_equivalence", "combo_equiv"]
    assert (b / "_sec_work" / "gold.aig").stat().st_size > 0
    og = types.ModuleType("tarnis.sec.closed_loop.obligation_gate")
    og.gate_acceptance = lambda **kw: (False, types.SimpleNamespace(assumption_detail="", to_ledger_entry=dict))
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.obligation_gate", og)
    r, _ = run_cascade(sorvane, b, SIG)
    assert (r["outcome"], r["outcome_reason"]) == ("inconclusive",
                                                   "ABC dsec proved but obligation gate rejected: undischarged")


def test_dsec_refuses_positional_matches(sorvane, tmp_path, inconclusive_combo, ebmc):
    b = make_bundle(tmp_path, REG_XY, REG_YX_SWAPPED)
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    assert r["outcome"] in NOT_ACCEPTED
    assert logs[-1] == "  [engine] ABC dsec inconclusive (gold and gate AIGER ports differ in name or order)"


def test_stale_aiger_files_never_decide(sorvane, tmp_path, inconclusive_combo, ebmc):
    # Identical AIGER files from an earlier call would read "equivalent"; this call's export
    # fails (a register without an initial value), so they must not be used.
    good = make_bundle(tmp_path, MOD200, MOD200, "earlier")
    run_cascade(sorvane, good, SIG)
    b = make_bundle(tmp_path, HOLD, HOLD_ZERO)
    (b / "_sec_work").mkdir()
    for name in ("gold.aig", "gate.aig"):
        (b / "_sec_work" / name).write_bytes((good / "_sec_work" / "gold.aig").read_bytes())
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    assert r["outcome"] in NOT_ACCEPTED
    # Every step the log announces is followed by its result.
    assert logs == ["  [engine] EBMC k-induction not run: " + UNINITIALISED,
                    "  [engine] trying ABC dsec (unbounded sequential equiv)",
                    "  [engine] ABC dsec not run: " + UNINITIALISED]
    # What the steps found goes to the log; the reason stays the combinational check's.
    assert r["outcome_reason"] == "yosys combo equiv inconclusive: scripted"
    assert not (b / "_sec_work" / "gold.aig").exists()


def test_empty_aiger_export_never_decides(sorvane, tmp_path, inconclusive_combo, ebmc, monkeypatch):
    # A yosys that "succeeds" but writes empty files, next to the real ABC.
    shim = tmp_path / "shim"
    shim.mkdir()
    fake = shim / "yosys"
    fake.write_text("#!/bin/bash\nfor last; do :; done\ntouch \"${last//\\\"/}\"\nexit 0\n")
    fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{shim}{os.pathsep}{os.environ['PATH']}")
    b = make_bundle(tmp_path, MOD200, MOD200_RECODED)
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    assert r["outcome"] in NOT_ACCEPTED
    assert not any("dsec proved" in line for line in logs)


def test_unsafe_paths_never_reach_abc(sorvane, tmp_path, inconclusive_combo, ebmc):
    b = make_bundle(tmp_path / "has blank", MOD200, MOD200_RECODED)
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    assert r["outcome"] in NOT_ACCEPTED
    assert any(line.startswith("  [engine] ABC dsec error: ") for line in logs)


def test_gold_and_gate_as_one_file_prove_nothing(sorvane, tmp_path, inconclusive_combo, ebmc):
    calls, answer = ebmc
    answer.update(proved=1, unknown=0, property_verdicts={"p": "PROVED"})
    b = make_bundle(tmp_path, MOD200, MOD200_RECODED)
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, gate_for_verify=b / "top.v", log_fn=logs.append)
    assert r["outcome"] in NOT_ACCEPTED and calls == []
    assert logs[-1] == "  [engine] ABC dsec inconclusive (gold and gate are the same file)"


POSEDGE = """module top(input clk, input clk2, input d, output reg q = 1'b0);
  always @(posedge clk) q <= d;
endmodule
"""


@pytest.mark.parametrize("gate,line", [
    # AIGER has one implicit clock: a falling edge or another clock port would read the same.
    (POSEDGE.replace("posedge clk", "negedge clk"),
     "  [engine] ABC dsec not run: design outside the provable subset: a flip-flop on the falling clock edge (top/"),
    (POSEDGE.replace("posedge clk", "posedge clk2"),
     "  [engine] ABC dsec inconclusive (gold and gate flip-flops use different clocks)"),
])
def test_clocking_differences_are_never_proved(sorvane, tmp_path, inconclusive_combo, ebmc, gate, line):
    calls, answer = ebmc
    answer.update(proved=1, unknown=0, property_verdicts={"p": "PROVED"})
    b = make_bundle(tmp_path, POSEDGE, gate)
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    assert r["outcome"] in NOT_ACCEPTED and calls == []  # no miter was built for k-induction
    assert logs[-1].startswith(line)


def test_dsec_difference_from_initial_values_is_no_refutation(sorvane, tmp_path, inconclusive_combo, ebmc):
    # dsec starts from the initial values and shows no trace: its "NOT EQUIVALENT" is reported,
    # as the result of the step the log announced, but refutes nothing.
    b = make_bundle(tmp_path, MOD200, MOD200_DEEP_BUG)
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    assert logs[-3:] == ["  [engine] trying ABC dsec (unbounded sequential equiv)",
                         "  [engine] ABC dsec: NOT equivalent",
                         "  [engine] ABC dsec compared from the initial values (no reset applied, no trace): "
                         "no refutation"]
    assert (r["outcome"], r["outcome_reason"]) == ("inconclusive", "yosys combo equiv inconclusive: scripted")


# An ALU whose gold divides (an x where the divisor is zero): the fallback engines refuse that
# gold, yet a gate that cannot be paired with it at all must be told so first.
ALU_DIV = """module top(input [3:0] a, input [3:0] b, input [1:0] op, output reg [3:0] y);
  always @* case (op) 2'd0: y = a + b; 2'd1: y = a / b; 2'd2: y = a & b; default: y = a | b; endcase
endmodule
"""
ALU = ALU_DIV.replace("a / b", "a - b")
X_GOLD = "the gold holds an x or z value"
NOT_RUN_CASES = [
    ("wider_output", ALU_DIV, ALU.replace("output reg [3:0] y", "output reg [4:0] y"),
     "output `y` is 4 bits wide in the gold and 5 bits in the gate"),
    ("missing_output", ALU_DIV, "module top(input [3:0] a, input [3:0] b, input [1:0] op);\nendmodule\n",
     "the gate has no output `y` (the gold's is 4 bits wide)"),
    ("extra_input", ALU, ALU.replace("input [1:0] op", "input [1:0] op, input c"),
     "the gate has an input `c` that the gold lacks"),
    ("renamed_module", ALU_DIV, ALU.replace("module top", "module alu5"),
     "the gate defines no module `top` (it defines `alu5`)"),
    ("gold_x_same_ports", ALU_DIV, ALU, X_GOLD),
    ("gate_x_only", ALU, ALU_DIV, "the gate holds an x or z value"),
]


@pytest.mark.parametrize("gold, gate, why", [c[1:] for c in NOT_RUN_CASES], ids=[c[0] for c in NOT_RUN_CASES])
def test_a_fallback_engine_not_run_names_the_real_cause(sorvane, tmp_path, inconclusive_combo, ebmc, gold, gate, why):
    b = make_bundle(tmp_path, gold, gate)
    logs = []
    r, _ = run_cascade(sorvane, b, SIG, log_fn=logs.append)
    assert r["outcome"] == "inconclusive" and r["outcome_reason"] == "yosys combo equiv inconclusive: scripted"
    not_run = [line for line in logs if " not run: " in line]
    assert not_run and all(line.split(" not run: ", 1)[1].startswith(why) for line in not_run), logs
    # The x sentence only where a netlist holds one.
    if why != X_GOLD:
        assert not any(X_GOLD in line for line in logs), logs


def test_a_port_reading_that_times_out_says_so(sorvane, tmp_path, inconclusive_combo, ebmc, monkeypatch):
    # yosys too slow for the port reading only (the one script that lists modules): the step's
    # own reason stays, and the time-out is named.
    real = shutil.which("yosys")
    shim = tmp_path / "shim"
    shim.mkdir()
    fake = shim / "yosys"
    fake.write_text(f"#!/bin/bash\ncase \"$*\" in *'; ls; '*) sleep 30;; esac\nexec '{real}' \"$@\"\n")
    fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{shim}{os.pathsep}{os.environ['PATH']}")
    b = make_bundle(tmp_path, ALU_DIV, ALU)
    logs = []
    run_cascade(sorvane, b, SIG, log_fn=logs.append, timeout_sec=2)
    assert ("  [engine] EBMC k-induction not run: " + X_GOLD) in " ".join(logs)
    assert any(line.endswith("; yosys timed out reading the gate for its ports (2 s)") for line in logs), logs
