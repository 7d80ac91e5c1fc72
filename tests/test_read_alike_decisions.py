"""Decisions a one-line edit could undo without any other test noticing: each is shown with a
gold/gate pair that yosys proves equal while Icarus simulates the gate differently, so that
only the decision stands between the pair and a proof. The gate rules refuse each gate with
its own reason; and where the simulation cannot confirm a proof (it cannot read a design, or
differs only where a design is x) the entry points withhold it, not only on a refutation."""

import shutil
import subprocess
import types

import pytest

from tarnis.sec.closed_loop import _gate_policy as gp
from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")

PORTS = "(input clk, input [3:0] a, b, output reg [4:0] y)"
NOT_ALLOWED = " is not allowed in a proposed gate: "
EVENT_LIST = "an event list that does not name every signal its block reads" + NOT_ALLOWED
SHIFT_AMOUNT = "a constant shift amount that is negative, 2**31 or more, or unknown" + NOT_ALLOWED

# name: (gold body, text before the gate's module, gate body, refusal start, its line in the
# gate file, input steps (a, b) applied in turn, after which Icarus shows the gate apart).
DECISIONS = {
    # Icarus defines __ICARUS__ before it reads a file: behind `ifndef on it, STEP is defined for
    # yosys only, and Icarus reads the gate's sum without its "+ 1". Taken for an include guard,
    # the header would make STEP a macro every tool reads alike.
    "icarus_macro_is_no_include_guard": (
        "always @* y = a + 5'd1;", "`ifndef __ICARUS__\n`define __ICARUS__\n`define STEP + 5'd1\n`endif\n",
        "always @* y = a `STEP;", "macro `STEP" + NOT_ALLOWED, 6, [(3, 0)]),
    # 2**31 as a step of a constant: a 32-bit signed integer to yosys (-2**31, so the amount is
    # -2 and the shift turns left), a value without lost bits to Icarus (2).
    "shift_amount_through_2_31": (
        "always @* y = {a[2:0], 2'b00};", "", "always @* y = {1'b1, a} >> ((2147483647 + 1) / 1073741824);",
        SHIFT_AMOUNT, 2, [(11, 0)]),
    # (the same 2**31: not above 5 to yosys, so no shift; above it to Icarus, one step)
    "shift_amount_compares_2_31": (
        "always @* y = {1'b1, a};", "", "always @* y = {1'b1, a} >> ((2147483647 + 1) > 5);",
        SHIFT_AMOUNT, 2, [(11, 0)]),
    # yosys folds the call and reads 2**32 - 1 as -1 (one step left); Icarus shifts every bit out.
    "shift_by_a_functions_value": (
        "always @* y = {a, 1'b0};", "",
        "function [31:0] amt(input x);\namt = 32'hffff_ffff;\nendfunction\nalways @* y = {1'b1, a} >> amt(1'b0);",
        "a shift by a function's value" + NOT_ALLOWED, 5, [(11, 0)]),
    # yosys folds an arithmetic shift wrongly once amount plus width pass 2**31: 00001, where
    # Icarus shifts the sign bit into every place (11111).
    "arithmetic_shift_past_2_30": (
        "always @* y = {4'b0000, a[0] | 1'b1};", "", "always @* y = $signed({1'b1, a}) >>> 32'h7fff_ffff;",
        "a constant shift amount that is negative, 2**30 or more for >>>, or unknown" + NOT_ALLOWED, 2, [(1, 0)]),
    # b follows the ternary's ":", where a block's name would stand after "begin :": Icarus runs
    # the block only when a changes.
    "name_after_a_colon_is_read": (
        "always @* y = a[0] ? a : b;", "", "always @(a) y = a[0] ? a : b;", EVENT_LIST, 2, [(0, 0), (0, 5)]),
    # a[0] wakes the block on that bit only: a change of a's other bits is missed.
    "selected_item_names_one_bit": (
        "always @* y = a + b;", "", "always @(a[0] or b) y = a + b;", EVENT_LIST, 2, [(0, 0), (2, 0)]),
}


def write_pair(folder, name):
    gold_body, lead, gate_body = DECISIONS[name][:3]
    folder.mkdir(parents=True, exist_ok=True)
    gold, gate = folder / "gold.v", folder / "gate.v"
    gold.write_text(f"module top{PORTS};\n{gold_body}\nendmodule\n")
    gate.write_text(f"{lead}module g{PORTS};\n{gate_body}\nendmodule\n")
    return gold, gate


def yosys_proves_equal(gold, gate, folder):
    """Whether yosys, reading both texts, proves the outputs equal for every input."""
    script = (f"read_verilog -sv {gold}; read_verilog -sv {gate}; proc; opt_clean; "
              "miter -equiv -flatten -make_outputs top g tarnis_m; hierarchy -top tarnis_m; "
              "sat -verify -prove trigger 0 tarnis_m")
    run = subprocess.run(["yosys", "-q", "-p", script], cwd=folder, capture_output=True, text=True, timeout=60)
    return run.returncode == 0


def icarus_outputs(gold, gate, folder, steps):
    """(gold's y, gate's y) as Icarus prints them after the input steps."""
    drive = "".join(f"    #1 a = 4'd{a}; b = 4'd{b};\n" for a, b in steps)
    (folder / "tb.v").write_text(
        "module tb;\n  reg clk = 0;\n  reg [3:0] a = 0, b = 0;\n  wire [4:0] y_gold, y_gate;\n"
        "  top gold(.clk(clk), .a(a), .b(b), .y(y_gold));\n  g gate(.clk(clk), .a(a), .b(b), .y(y_gate));\n"
        f"  initial begin\n{drive}    #1 $display(\"%b %b\", y_gold, y_gate);\n  end\nendmodule\n")
    img = folder / "sim.out"
    subprocess.run(["iverilog", "-g2012", "-o", str(img), str(folder / "tb.v"), str(gold), str(gate)], cwd=folder,
                   check=True, capture_output=True, timeout=60)
    out = subprocess.run(["vvp", "-n", str(img)], cwd=folder, check=True, capture_output=True, text=True,
                         timeout=60).stdout
    return tuple(out.split()[-2:])


@pytest.mark.parametrize("name", DECISIONS)
def test_each_decision_refuses_a_gate_yosys_proves_and_icarus_reads_apart(tmp_path, name):
    gold, gate = write_pair(tmp_path, name)
    start, line, steps = DECISIONS[name][3:]
    # The pair: equal as yosys reads it, apart as Icarus simulates it.
    assert yosys_proves_equal(gold, gate, tmp_path)
    y_gold, y_gate = icarus_outputs(gold, gate, tmp_path, steps)
    assert y_gold != y_gate
    # Refused with the reason and line a model can act on, by the rules and by an entry point
    # before any engine runs; the gold, the same logic written plainly, passes the same rules.
    got = gp.check_file(gate, tmp_path, gate=True)
    assert got is not None and got.startswith(start) and got.endswith(f" (line {line})"), got
    assert gp.check_file(gold, tmp_path, gate=True) is None
    r = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module="top", gate_module="g", timeout_sec=60)
    assert (r.proved, r.detail) == (False, "design refused: gate_path: " + got)


# Kept: the same headers under a guard of the file's own name, and amounts whose every step
# stays below 2**31 (the refusals above come from the decisions, not from the constructs).
@pytest.mark.parametrize("lead, body", [
    ("`ifndef DEFS_VH\n`define DEFS_VH\n`define STEP 5'd1\n`endif\n", "always @* y = a + `STEP;"),
    ("", "always @* y = {1'b1, a} >> ((2147483647 - 1) / 1073741823);"),
    ("", "always @* y = {1'b1, a} >> ((2147483647 + 0) > 5);"),
    ("", "always @(a) begin : name_after_begin y = a + a; end"),
    ("", "always @(a or b) y = a[0] ? a : b;"),
])
def test_the_same_constructs_within_the_decisions_are_kept(tmp_path, lead, body):
    gate = tmp_path / "gate.v"
    gate.write_text(f"{lead}module g{PORTS};\n{body}\nendmodule\n")
    assert gp.check_file(gate, tmp_path, gate=True) is None


# The keywords only a simulator runs, one each: their reason says so. Any other keyword a gate
# may not hold is refused too, for another reason; that one must not stand in for these.
SIMULATOR_ONLY = {
    "force": "initial force y = 5'd0;",
    "release": "initial release y;",
    "deassign": "initial deassign y;",
    "wait": "always @* begin wait (a[0]); y = a + b; end",
    "fork": "always @* fork y = a + b;",
    "join": "always @* begin y = a + b; end join",
    "join_any": "always @* begin y = a + b; end join_any",
    "join_none": "always @* begin y = a + b; end join_none",
    "specify": "specify\n(a => y) = 1;",
    "endspecify": "endspecify",
    "specparam": "specparam d = 1;",
    "event": "event e;",
    "defparam": "defparam u.N = 2;",
}


@pytest.mark.parametrize("word", SIMULATOR_ONLY)
def test_simulator_only_keywords_are_refused_for_that_reason(tmp_path, word):
    text = f"module g{PORTS};\nalways @* y = a + b;\n{SIMULATOR_ONLY[word]}\nendmodule\n"
    got = gp.check_text(text, tmp_path, gate=True)
    assert got == f"{word}{NOT_ALLOWED}only a simulator runs it; write the logic as hardware (line 3)"


# Pairs yosys proves equal and the simulation cannot confirm: Icarus refuses to compile a
# procedural assignment to a net (unreadable), or reads a division by zero as x and takes both
# branches (a difference where the gate is x: no refutation).
COMB = "module top(input [3:0] a, input [3:0] b, output [4:0] y);\n{}\nendmodule\n"
SUM = COMB.format("assign y = a + b;")
UNCONFIRMED = {
    "unreadable": (COMB.format("always_comb y = b + a;"), "the simulator cannot read the gate design: iverilog: "),
    "differs": (COMB.format("wire [3:0] t = a / 4'd0;\nassign y = (t[0] | !t[0]) ? a + b : a - b;"),
                "simulation of the source texts differs: "),
}


@pytest.mark.parametrize("verdict", UNCONFIRMED)
def test_the_host_check_withholds_a_proof_the_referee_does_not_confirm(tmp_path, verdict):
    gate_text, reason = UNCONFIRMED[verdict]
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(SUM)
    gate.write_text(gate_text)
    r = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top", timeout_sec=60)
    # The SAT miter proved what yosys reads; only the referee's answer withholds the proof, and
    # withholding refutes nothing.
    assert r.sat_verdict == "PROVED", r.detail
    assert (r.proved, r.refuted, r.method) == (False, False, "simulation_referee"), r.detail
    assert r.detail.startswith(reason), r.detail


@pytest.mark.parametrize("verdict", [*UNCONFIRMED, "agree"])
def test_the_cascade_withholds_an_acceptance_the_referee_does_not_confirm(tmp_path, monkeypatch, verdict):
    # The combinational check is made to prove without consulting the referee, and the
    # confirmation proves too: the cascade's own referee is all that stands before acceptance.
    import tarnis.sec.closed_loop.sorvane as sorvane
    import tarnis.sec.closed_loop.yosys_equiv as host_equiv
    from sorvane.sorvane_support import install_block_memory, run_cascade
    gate_text, reason = UNCONFIRMED.get(verdict, (COMB.format("assign y = b + a;"), None))
    (tmp_path / "gold.v").write_text(SUM)
    (tmp_path / "gate.v").write_text(gate_text)
    install_block_memory(monkeypatch)
    monkeypatch.setattr(host_equiv, "verify_combo_equiv", lambda **kw: types.SimpleNamespace(
        proved=True, refuted=False, method="yosys_dual_engine", detail="proved", proven_cells=3))
    r, _ = run_cascade(sorvane, tmp_path, {"gold_sv": "gold.v"},
                       verify_sec_fn=lambda **kw: types.SimpleNamespace(proved=1, refuted=0))
    if reason is None:
        assert r["outcome"] == "accepted", r
    else:
        assert (r["outcome"], r["outcome_reason"].startswith("not accepted: " + reason)) == ("inconclusive", True), r


@pytest.mark.parametrize("amount, refused", [
    ("k", True),         # 32 bits wide: yosys's opt finds it constant and folds the shift as above
    ("k[30:0]", True),
    ("k[4:0]", False),   # below 2**30 whatever yosys finds it to be
    ("k[3]", False),
])
def test_an_arithmetic_shift_by_a_signal_takes_only_a_narrow_select(tmp_path, amount, refused):
    gate = tmp_path / "gate.v"
    gate.write_text(f"module g{PORTS};\nwire [31:0] k = 32'h7fff_ffff;\n"
                    f"always @* y = $signed({{1'b1, a}}) >>> {amount};\nendmodule\n")
    got = gp.check_file(gate, tmp_path, gate=True)
    if refused:
        assert got == "an arithmetic shift by a signal that is no select of at most 30 bits" + NOT_ALLOWED + \
            "shift by a select such as s[4:0] (line 3)"
    else:
        assert got is None
    if amount == "k":
        # What the refusal keeps out: after opt, yosys reads the shift as 00001, Icarus as 11111.
        run = subprocess.run(["yosys", "-q", "-p", f"read_verilog -sv {gate}; proc; opt; sat -set a 0 -prove y 5'b00001"],
                             cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("value, refused", [("32'h7fff_ffff", True), ("32'h3fff_ffff", False)])
def test_a_parameter_an_instance_passes_to_an_arithmetic_shift_stays_below_2_30(tmp_path, value, refused):
    gate = tmp_path / "gate.v"
    gate.write_text("module sh #(parameter S = 2) (input [3:0] a, output [4:0] y);\n"
                    "assign y = $signed({1'b1, a}) >>> S;\nendmodule\n"
                    f"module g(input [3:0] a, output [4:0] y);\nsh #(.S({value})) u(.a(a), .y(y));\nendmodule\n")
    got = gp.check_file(gate, tmp_path, gate=True)
    assert (got is not None) == refused, got
    if refused:
        assert got.startswith("a parameter value a shift takes as its amount that is negative, 2**30 or more for >>>")
        assert got.endswith(" (line 5)")
