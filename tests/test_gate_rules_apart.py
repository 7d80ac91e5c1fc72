"""Gate rules for constructs yosys 0.23 and Icarus 11 read apart, each backed by a simulation:
the gate text in Icarus against yosys's netlist of it (read_verilog -sv; proc; write_verilog),
every input vector applied in an order in which one input bit changes at a time, so a stale
read shows. Refused texts show a difference (or a tool that cannot read them); the ordinary
forms next to them stay admitted and show none."""

import json
import pathlib
import shutil
import subprocess
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarnis.sec.closed_loop import _gate_policy as gp

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "bundle_counter"
NOT_ALLOWED = " is not allowed in a proposed gate: "
COMB_ORDER = "a combinational block reading t before writing it" + NOT_ALLOWED
MODULE_VAR = "a module-level variable declared with a value that is not a constant" + NOT_ALLOWED
CASE_ITEM = "a case item that differs from its selector in sign or width"
UNIQUE = "a unique or priority case without a default that leaves selector values uncovered" + NOT_ALLOWED


def ports(ins, outs):
    return ", ".join([f"input [{w - 1}:0] {n}" for n, w in ins] + [f"output reg [{w - 1}:0] {n}" for n, w in outs])


def read_apart(tmp_path, text, ins, outs, top="m", latches=True, optimize=False):
    """The vectors where Icarus's reading of `text` and yosys's netlist differ (0/1 against 0/1,
    or x on one side only), as "inputs source netlist" lines; or the tool that cannot read it.
    Without `latches`, "latch" for a netlist that holds one: simulated, a latch whose data and
    enable change at once races in the netlist's simulation (the harness's race, not a reading).
    With `optimize`, the netlist is the one yosys's `opt` leaves, as the engines read it."""
    d = tmp_path / f"sim{len(list(tmp_path.iterdir()))}"
    d.mkdir()
    (d / "src.sv").write_text(text)
    y = subprocess.run(["yosys", "-q", "-p", f"read_verilog -sv src.sv; hierarchy -top {top}; proc; flatten; "
                        + ("opt; " if optimize else "opt_clean; ")
                        + ("" if latches else "select -assert-none t:$dlatch t:$adlatch t:$dlatchsr; ")
                        + f"rename {top} net_{top}; write_verilog -noattr net.v"],
                       cwd=d, capture_output=True, text=True, timeout=60)
    if y.returncode:
        return "latch" if "Assertion failed" in y.stderr else "yosys: " + y.stderr.strip()
    iw, ow = sum(w for _, w in ins), sum(w for _, w in outs)

    def conns(bus, lo=0, parts=()):
        out = []
        for n, w in parts:
            out.append(f".{n}({bus}[{lo + w - 1}:{lo}])")
            lo += w
        return out
    src = ", ".join(conns("iv", parts=ins) + conns("so", parts=outs))
    net = ", ".join(conns("iv", parts=ins) + conns("no", parts=outs))
    (d / "tb.v").write_text(
        f"module tb; reg [{iw - 1}:0] iv; wire [{ow - 1}:0] so, no; integer s;\n"
        f"{top} a({src}); net_{top} b({net});\n"
        f"initial begin #1; for (s = 0; s < {1 << iw}; s = s + 1) begin iv = s ^ (s >> 1); #1;\n"
        '  if (so !== no) $display("D %b %b %b", iv, so, no); end end\nendmodule\n')
    c = subprocess.run(["iverilog", "-g2012", "-o", "sim", "tb.v", "src.sv", "net.v"], cwd=d, capture_output=True,
                       text=True, timeout=60)
    if c.returncode:
        return "iverilog: " + (c.stdout + c.stderr).strip()
    r = subprocess.run(["vvp", "-n", "sim"], cwd=d, capture_output=True, text=True, timeout=60)
    # An undriven output is z in the netlist where the source leaves it x: alike.
    return [line[2:] for line in r.stdout.splitlines()
            if line.startswith("D ") and len(set(p.replace("z", "x") for p in line.split()[2:])) > 1]


# ---- the new rules: each minimal text is refused and reads apart -------------------------------------

# name: (inputs, outputs, module body, the refusal's start)
APART = {
    # Icarus does not wake the block for its own write: y reads the last run's t.
    "comb_reads_before_writing": (
        [("a", 3), ("b", 3)], [("y", 4)],
        "reg [3:0] t;\nalways @* begin y = (a == 3'd5) ? t + b : a + b; t = a; end", COMB_ORDER),
    # A bit written, then the whole read: to Icarus the other bits are the last run's.
    "comb_reads_a_partial_write": (
        [("a", 3)], [("y", 3)], "reg [2:0] t;\nalways @* begin t[0] = a[0]; y = t; t[2:1] = a[2:1]; end", COMB_ORDER),
    # Icarus sets a module's variable once, at time zero; yosys reads an assignment.
    "module_logic_with_a_value": ([("d", 4)], [("y", 4)], "logic [3:0] n = d + 4'd1;\nalways @* y = n;", MODULE_VAR),
    "module_int_with_a_value": ([("d", 4)], [("y", 4)], "int n = d;\nalways @* y = n[3:0];", MODULE_VAR),
    "generate_bit_with_a_value": (
        [("d", 4)], [("y", 4)], "if (1) begin : g\n  bit [3:0] n = d + 4'd1;\n  always @* y = n;\nend", MODULE_VAR),
    # Icarus sets v before any block waits, and nothing changes it: k's block never runs.
    "comb_block_reading_only_a_constant_variable": (
        [("a", 2)], [("y", 2)], "logic v = 1'd1;\nreg [1:0] k;\nalways @* k = {v, ~v};\nalways @* y = k ^ a;",
        "a combinational block that reads no signal"),
    # A constant select outside a's range is a constant x to Icarus: the block never runs
    # (t stays x where the netlist drives 00x).
    "comb_block_reading_only_outside_a_signal": (
        [("a", 3)], [("y", 3)], "reg [2:0] t;\nalways @* t = a[3];\nalways @* y = t ^ a;",
        "a constant select outside the declared range (a[...]) in a combinational block"),
    # Icarus folds the comparison with a constant x to x and drops a[0] from the block's @* too:
    # the block never runs (y stays x where the netlist drives a value).
    "comb_block_comparing_with_a_select_outside_a_signal": (
        [("a", 2)], [("y", 2)], "always @* begin\n  if (a[2] >= a[0]) y = 2'd0;\n  else y = 2'd0;\nend",
        "a constant select outside the declared range (a[...]) in a combinational block"),
    # Icarus folds the condition to 0 and leaves a out of the block's @*: the block never runs.
    "condition_shifting_out_every_bit": (
        [("a", 3)], [("y", 3)], "always @* y = (a[1:0] >> 2) ? 3'd7 : 3'd2;",
        "a condition that shifts out every bit of its operand"),
    # -K at its own 3 bits is 111 to yosys; the language widens it to 4 first (1111): never 7.
    "case_item_narrower_than_another": (
        [("a", 3)], [("y", 2)],
        "localparam signed [2:0] K = 1;\nalways @* case (a) -K: y = 1; 4'd0: y = 2; default: y = 0; endcase",
        CASE_ITEM),
    # Plain case matches an x digit only to x (Icarus); yosys leaves the output x.
    "case_item_with_x_digits": (
        [("a", 4)], [("y", 1)], "always @* case (a) 4'b1x00: y = 1; default: y = 0; endcase",
        "a case item with x or z digits"),
    "casez_item_with_x_digits": (
        [("a", 3)], [("y", 1)], "always @* casez (a) 3'bx01: y = 1; default: y = 0; endcase",
        "a case item with x or z digits"),
    # yosys reads a unique case as full: an uncovered value gives x, which engines take as don't-care.
    "unique_case_uncovered": (
        [("a", 2)], [("y", 1)], "always @* begin y = 0; unique case (a) 2'd0: y = 1; 2'd1: y = 0; endcase end",
        UNIQUE),
    "priority_case_uncovered": (
        [("a", 2)], [("y", 1)], "always @* begin y = 0; priority case (a) 2'd0: y = 1; 2'd3: y = 0; endcase end",
        UNIQUE),
    # yosys reads unique as parallel: a = 0 matches all three items, and the netlist gives the
    # second's value (2) where Icarus takes the first (1).
    "unique_casez_overlapping_items": (
        [("a", 2)], [("y", 2)],
        "always @* unique casez (a[1:0]) 2'b0?: y = 1; 2'b?0: y = 2; 2'd0: y = 3; default: y = 0; endcase",
        "a unique case whose items may match one selector value twice"),
    # The language evaluates -3'sd1 at the 6-bit input's width (111111); yosys folds it at its
    # own 3 bits and zero-extends the unsigned OR (000111).
    "call_argument_with_a_negated_constant": (
        [("a", 3)], [("y", 6)],
        "function [5:0] f(input [5:0] p); f = p; endfunction\nalways @* y = f(a[0] | -3'sd1);",
        "a call argument with an operation on constants whose value depends on its width"),
    # The same for a carry out of the constants' width: 3'd4 << 1 is 8 at 6 bits, 0 at 3.
    "call_argument_with_a_constant_carry": (
        [("a", 3)], [("y", 6)],
        "function [5:0] f(input [5:0] p); f = p; endfunction\nalways @* y = f(a | (3'd4 << 1));",
        "a call argument with an operation on constants whose value depends on its width"),
    # In procedural code Icarus keeps a select of every bit of a signed name signed as a shift
    # amount: p = 2'b10 shifts by -2 (000) where yosys shifts by 2 (100).
    "signed_whole_select_as_shift_amount_in_a_function": (
        [("a", 2)], [("y", 3)],
        "function [2:0] f(input signed [1:0] p);\n  f = 3'd1 << p[1:0];\nendfunction\nalways @* y = f(a);",
        "a select of every bit of signed p as a shift amount"),
    "signed_whole_select_as_shift_amount_in_a_block": (
        [("a", 2), ("c", 1)], [("y", 7)],
        "wire signed [1:0] s = a;\nalways @* if (c) y = (s >> s[0 +: 2]); else y = 0;",
        "a select of every bit of signed s as a shift amount"),
    # Icarus folds a shift by at least the width it is evaluated at to 0 and drops the names in
    # its operand from @*: a block whose every read folds never runs (y stays x), while yosys
    # drives the constant. Here the operand is one bit and the context t's 8.
    "every_read_shifted_out_in_an_assignment": (
        [("a", 3)], [("y", 8)], "reg [7:0] t;\nalways @* begin t = ((a && 3'd5) << 59); y = t; end",
        "a combinational block whose only reads a shift moves out"),
    # The same through `<=`, and with an operand the case rules do not size: a0 + a0 is one bit
    # at t's one bit, so shifting it by 1 leaves 0 and the block never runs (t stays x).
    "every_read_shifted_out_in_a_nonblocking_assignment": (
        [("a0", 1)], [("t2", 1)], "always @* t2 <= ((a0 + a0) << 1);",
        "a combinational block whose only reads a shift moves out"),
    "every_read_shifted_out_of_a_difference": (
        [("a", 2), ("b", 2)], [("y", 2)], "always @* y = ((a & b) - 1'b1) << 2;",
        "a combinational block whose only reads a shift moves out"),
    # Under `!` and `&&` the operand keeps its own width: 3 bits shifted by 3.
    "every_read_shifted_out_under_a_negation": (
        [("a", 3)], [("y", 2)], "always @* if (!(a >> 3)) y = 2'd1; else y = 2'd2;",
        "a combinational block whose only reads a shift moves out"),
    # The same in a task's argument: -4'sd1 at the 6-bit input's width is 111111, at its own 4
    # bits, zero-extended through the unsigned XOR, 001111.
    "task_argument_with_a_negated_constant": (
        [("a", 1)], [("y", 6)],
        "task tk(input [5:0] p, output [5:0] z); z = p; endtask\nalways @* tk(a ^ -4'sd1, y);",
        "a call argument with an operation on constants whose value depends on its width"),
    # A task's argument evaluates at its own width; `>>>` of an unsigned value shifts in zeros.
    "every_read_shifted_out_in_a_task_argument": (
        [("a", 3)], [("y", 3)],
        "reg [2:0] k;\ntask tk(input [2:0] p, output [2:0] q); q = p | 3'd1; endtask\n"
        "always @* begin tk((a >>> 5), k); y = k; end",
        "a combinational block whose only reads a shift moves out"),
    "every_read_shifted_out_under_a_logical_and": (
        [("a", 3)], [("y", 2)], "always @* y = ((a >> 3) && 1'b1) ? 2'd1 : 2'd2;",
        "a combinational block whose only reads a shift moves out"),
    # h is x for good (a[-1] carried through the sum): Icarus never runs a block reading only it
    # (y stays x), yosys drives 1.
    "block_reading_only_a_net_x_for_good": (
        [("a", 2)], [("y", 2)],
        "wire [2:0] h;\nassign h = a[0 -: 2] + a[0];\nalways @* if (h[0]) y = 2'd1; else y = 2'd1;",
        "a combinational block that reads only names driven from a select outside a range"),
    # The same through a variable another block writes.
    "block_reading_only_a_variable_x_for_good": (
        [("a", 2)], [("y", 2)],
        "reg [2:0] k;\nalways @* k = a + a[0 -: 2];\nalways @* if (k[1]) y = 2'd1; else y = 2'd1;",
        "a combinational block that reads only names driven from a select outside a range"),
    # A select that a signal moves: s is 0 or -1, so a[s * 2 -: 2] reads a[0:-1] or a[-2:-3],
    # outside a's range every time, and t is x for good; Icarus never runs the block reading
    # only t (y stays x), yosys drives 1.
    "block_reading_only_a_signal_select_always_outside": (
        [("a", 2), ("c", 1)], [("y", 2)],
        "wire signed s = c;\nreg [1:0] t;\nalways @* t = a[s * 2 -: 2] + 2'd0;\n"
        "always @* if (t[0]) y = 2'd1; else y = 2'd1;",
        "a combinational block that reads only names driven from a select outside a range"),
    # The same select outside a's range only while c is 0 (a[0:-1]): t is x from the start until
    # c is 1, and Icarus has not run the block reading only t by then.
    "block_reading_only_a_signal_select_outside_at_first": (
        [("a", 2), ("c", 1)], [("y", 2)],
        "wire [1:0] t = a[c -: 2] + 2'd0;\nalways @* if (t[0]) y = 2'd1; else y = 2'd1;",
        "a combinational block that reads only names driven from a select outside a range"),
    # An x reaching a casex selector (here a[2] of a 2-bit a): Icarus takes it as a wildcard and
    # matches 2'd0 (y = a[1]); yosys folds the comparison to no match (y = a[0]).
    "x_reaching_a_casex_selector": (
        [("a", 2)], [("y", 1)],
        "wire [1:0] w = {1'b0, a[2]};\nalways @* begin\n  y = a[0];\n  casex (w)\n    2'd0: y = a[1];\n"
        "    2'd1: y = a[1];\n  endcase\nend",
        "casex" + NOT_ALLOWED),
    # Icarus folds a constant condition and leaves the names of the arm or branch it never takes
    # out of the block's @*: a block reading only there never runs (y stays x), yosys drives 2.
    "comb_block_reading_only_an_untaken_arm": (
        [("a", 3)], [("y", 3)], "always @* y = 2'h0 ? a : 3'd2;",
        "a combinational block whose only reads sit in a branch a constant condition never takes"),
    "comb_block_reading_only_an_untaken_branch": (
        [("a", 3)], [("y", 3)], "localparam P = 0;\nalways @* if (P) y = a; else y = 3'd2;",
        "a combinational block whose only reads sit in a branch a constant condition never takes"),
}


@pytest.mark.parametrize("name", APART)
def test_a_construct_the_tools_read_apart_is_refused(tmp_path, name):
    ins, outs, body, refusal = APART[name]
    text = f"module m({ports(ins, outs)});\n{body}\nendmodule\n"
    why = gp.check_text(text, tmp_path, gate=True)
    assert why is not None and why.startswith(refusal), why
    assert read_apart(tmp_path, text, ins, outs), "the tools read it alike"


ADD8 = "module add8(input [7:0] p, output [7:0] s);\nassign s = p;\nendmodule\n"
SIGNED_PORT = "a signed expression at an input port that may be wider"
BITS = "$bits of a signal outside procedural code"
CALLED_SELECT = "a constant select outside the declared range (p[...]) in tk, which a combinational block calls"

# name: (inputs, outputs, whole text, the refusal's start)
APART_TEXTS = {
    "signed_cast_at_a_wider_port": (
        [("b", 3)], [("y", 8)],
        ADD8 + "module m(input [2:0] b, output [7:0] y);\nadd8 u(.p($signed(b[1:0])), .s(y));\nendmodule\n",
        SIGNED_PORT),
    "cast_of_a_name_at_a_port": (
        [("b", 2)], [("y", 8)],
        ADD8 + "module m(input [1:0] b, output [7:0] y);\nadd8 u(.p($signed(b)), .s(y));\nendmodule\n",
        "a cast of a name connected to a port"),
    "inverted_signed_cast_at_a_wider_port": (
        [("b", 2)], [("y", 8)],
        ADD8 + "module m(input [1:0] b, output [7:0] y);\nadd8 u(.p(~$signed(b)), .s(y));\nendmodule\n",
        SIGNED_PORT),
    "signed_function_result_at_a_wider_port": (
        [("b", 2)], [("y", 8)],
        ADD8 + "module m(input [1:0] b, output [7:0] y);\nfunction signed [1:0] f(input [1:0] x); f = x; endfunction\n"
        "add8 u(.p(f(b)), .s(y));\nendmodule\n",
        SIGNED_PORT),
    "negated_signed_net_at_a_wider_port_by_place": (
        [("b", 2)], [("y", 8)],
        ADD8 + "module m(input [1:0] b, output [7:0] y);\nwire signed [1:0] n = b;\nadd8 u(-n, y);\nendmodule\n",
        SIGNED_PORT),
    "signed_shift_at_a_wider_port": (
        [("b", 2)], [("y", 8)],
        ADD8 + "module m(input [1:0] b, output [7:0] y);\nwire signed [1:0] n = b;\nadd8 u(.p(n >>> 1), .s(y));\n"
        "endmodule\n",
        SIGNED_PORT),
    "bits_of_a_signal_in_a_localparam": (
        [("a", 2)], [("y", 8)],
        "module m(input [1:0] a, output [7:0] y);\nlocalparam W = $bits(a);\nassign y = W + a;\nendmodule\n",
        BITS),
    "bits_of_a_signal_in_a_generate_condition": (
        [("a", 2)], [("y", 2)],
        "module m(input [1:0] a, output [1:0] y);\ngenerate if ($bits(a) == 2) begin : g\n  assign y = a;\n"
        "end else begin : h\n  assign y = ~a;\nend endgenerate\nendmodule\n",
        BITS),
    "bits_of_a_signal_in_a_parameter_past_one": (
        [("a", 2)], [("y", 8)],
        "module m(input [1:0] a, output [7:0] y);\nparameter W = $clog2($bits(a)) + 4;\nassign y = W + a;\n"
        "endmodule\n",
        BITS),
    "bits_of_a_net_in_a_declaration_range": (
        [("a", 2)], [("y", 2)],
        "module m(input [1:0] a, output [1:0] y);\nwire [1:0] w = a;\nwire [$bits(w)-1:0] d = w;\nassign y = d;\n"
        "endmodule\n",
        BITS),
    # Icarus widens $bits unsigned beside a signed operand, yosys signed: a = -1 gives 5 and 1.
    "bits_beside_a_signed_operand": (
        [("a", 2)], [("y", 4)],
        "module m(input signed [1:0] a, output reg [3:0] y);\nalways @* y = a + $bits(a);\nendmodule\n",
        "$bits outside $unsigned(...)"),
    "bits_of_a_parameter_as_an_untyped_parameter": (
        [("a", 2)], [("y", 4)],
        "module m(input signed [1:0] a, output [3:0] y);\nlocalparam [2:0] K = 3'd1;\nlocalparam B = $bits(K);\n"
        "assign y = a + B;\nendmodule\n",
        "$bits outside $unsigned(...)"),
    # Icarus sizes the operation at the port apart from yosys: a = 1 gives 0011 and 1111.
    "fill_inside_an_operation_at_a_wider_port": (
        [("a", 2)], [("y", 4)],
        "module sub(input [3:0] p, output [3:0] s);\nassign s = p;\nendmodule\n"
        "module m(input [1:0] a, output [3:0] y);\nsub u(.p('0 ^ ~a), .s(y));\nendmodule\n",
        "'0 inside an expression at a port"),
    "select_outside_its_range_in_a_task_a_block_calls": (
        [("a", 3)], [("y", 2)],
        "module m(input [2:0] a, output reg [1:0] y);\ntask tk(input [2:0] p, output [2:0] q); q = p[5] - p; endtask\n"
        "reg [2:0] k;\nalways @* tk(a, k);\nalways @* if (k) y = 2'd1; else y = 2'd1;\nendmodule\n",
        CALLED_SELECT),
    "shift_out_of_a_port_declared_in_the_body": (
        [("a", 8)], [("y", 3)],
        "module m(a, y);\ninput [7:0] a;\noutput reg [2:0] y;\nalways @* y = a >> 55;\nendmodule\n",
        "a combinational block whose only reads a shift moves out (a)"),
    "conditional_shifted_out_under_a_nonblocking_write": (
        [("a", 5), ("b", 1)], [("y", 3)],
        "module m(input [4:0] a, input b, output reg [2:0] y);\nalways @* y <= ((a ? b : a) << 8);\nendmodule\n",
        "a combinational block whose only reads a shift moves out ((a ? b : a))"),
    "block_reading_a_two_state_variable_beside_a_shifted_out_read": (
        [("a", 1)], [("y", 1)],
        "module m(input a, output reg y);\nint v;\nalways @* v = a;\nalways @* begin y = a << 1; y = y + v; end\n"
        "endmodule\n",
        "a combinational block that reads only two-state variables (v)"),
    "reads_only_in_an_if_branch_never_taken": (
        [("a", 2)], [("y", 3)],
        "module m(input [1:0] a, output reg [2:0] y);\nalways @* begin y = 5; if (1'h0) y = a; end\nendmodule\n",
        "a combinational block whose only reads sit in a branch a constant condition never takes (a)"),
    "reads_only_in_a_conditional_arm_never_taken": (
        [("a", 2)], [("y", 3)],
        "module m(input [1:0] a, output reg [2:0] y);\nlocalparam P = 0;\nalways @* y = (P == 0) ? 3'd5 : a + 1;\n"
        "endmodule\n",
        "a combinational block whose only reads sit in a branch a constant condition never takes (a)"),
    "two_state_variable_given_a_modulo": (
        [("a", 2)], [("y", 8)],
        "module m(input [1:0] a, output [7:0] y);\nint v;\nalways @* v = 8'd100 % a;\nassign y = v;\nendmodule\n",
        "a two-state variable (v) given a value that may be x (%)"),
    "two_state_variable_given_a_select_by_a_signal": (
        [("a", 2)], [("y", 8)],
        "module m(input [1:0] a, output [7:0] y);\nbyte v;\nalways @* v = a ^ a[a];\nassign y = v;\nendmodule\n",
        "a two-state variable (v) given a value that may be x (a)"),
    "fill_of_ones_inside_an_operation": (
        [("a", 2)], [("y", 4)],
        "module m(input [1:0] a, output [3:0] y);\nwire [3:0] h = (a == 2'd3) ? (3 ^ '1) : ~'1;\nassign y = h;\n"
        "endmodule\n",
        "'1 inside an expression"),
    "negated_constant_in_a_task_argument": (
        [("a", 2)], [("y", 5)],
        "module m(input [1:0] a, output reg [4:0] y);\ntask tk(input [4:0] p, output [4:0] q); q = p; endtask\n"
        "always @* tk((-2'sd1 ^ a), y);\nendmodule\n",
        "a call argument with an operation on constants whose value depends on its width (tk("),
    "negated_signed_constant_beside_a_signal_argument": (
        [("a", 1)], [("y", 1)],
        "module m(input a, output y);\nfunction f(input [1:0] p, input q); f = p[1] ^ q; endfunction\n"
        "assign y = f(-1'sd1, a);\nendmodule\n",
        "a call argument with an operation on constants whose value depends on its width (f(-1'sd1, a))"),
    "implicit_net_shifted_out_in_a_task_argument": (
        [("a", 1)], [("y", 4)],
        "module m(input a, output reg [3:0] y);\ntask tk(input [3:0] p, output [3:0] q); q = p + 1; endtask\n"
        "assign n = a ^ 1'b1;\nalways @* tk((n >> 6), y);\nendmodule\n",
        "a combinational block whose only reads a shift moves out (n)"),
    "block_reading_only_an_instance_output_fed_from_outside_a_range": (
        [("a", 2)], [("y", 3)],
        "module s(input [1:0] p, output [1:0] q);\nassign q = p + 2'd1;\nendmodule\n"
        "module m(input [1:0] a, output reg [2:0] y);\nwire [1:0] w;\ns u (.p(a[2] - a[0]), .q(w));\n"
        "always @* begin y = w; y[0] = 1'b1; end\nendmodule\n",
        "a combinational block that reads only names driven from a select outside a range (w)"),
    "block_reading_only_a_two_state_variable": (
        [("a", 2)], [("y", 6)],
        "module m(input [1:0] a, output reg [5:0] y);\nshortint v;\nalways @* v = a;\nalways @* y = v + 1;\nendmodule\n",
        "a combinational block that reads only two-state variables (v)"),
    # Icarus works n out from v's first 0 before the block waits (0 & x is 0): at a = 00 nothing
    # changes, and y stays x where the netlist drives 0001.
    "block_reading_only_a_net_driven_from_a_two_state_variable": (
        [("a", 2)], [("y", 4)],
        "module m(input [1:0] a, output reg [3:0] y);\nint unsigned v;\nalways @* v = a;\nwire [3:0] n = v & a;\n"
        "always @(n or v) y = n + 1;\nendmodule\n",
        "a combinational block that reads only two-state variables and nets driven from them (n)"),
    "block_reading_only_an_assigned_net_from_a_two_state_variable": (
        [("a", 2)], [("y", 4)],
        "module m(input [1:0] a, output reg [3:0] y);\nint v;\nalways @* v = a;\nwire [3:0] n;\nassign n = v;\n"
        "always @* y = n + 1;\nendmodule\n",
        "a combinational block that reads only two-state variables and nets driven from them (n)"),
}


@pytest.mark.parametrize("name", APART_TEXTS)
def test_an_instance_connection_or_constant_the_tools_read_apart_is_refused(tmp_path, name):
    """Icarus pads a signed expression other than a name with zeros to a wider port where yosys
    extends its sign; it reads $bits of a signal in a constant or a body net's range as 0, and $bits as unsigned where yosys reads it signed; a task's out-of-range select
    leaves its output x for good, so a block reading only that never runs in Icarus; nor does a
    block reading only a two-state variable (0 from the start) run until it changes. Ports
    declared in the body are sized as in the header."""
    ins, outs, text, refusal = APART_TEXTS[name]
    why = gp.check_text(text, tmp_path, gate=True)
    assert why is not None and why.startswith(refusal), why
    assert read_apart(tmp_path, text, ins, outs), "the tools read it alike"


ALIKE_TEXTS = {
    "signed_name_at_a_wider_port": (
        [("b", 2)], [("y", 8)],
        ADD8 + "module m(input [1:0] b, output [7:0] y);\nwire signed [1:0] n = b;\nadd8 u(.p(n), .s(y));\nendmodule\n"),
    "unsigned_sum_at_a_wider_port": (
        [("b", 2)], [("y", 8)],
        ADD8 + "module m(input [1:0] b, output [7:0] y);\nadd8 u(.p(b + 1), .s(y));\nendmodule\n"),
    "signed_cast_at_a_port_as_wide": (
        [("b", 3)], [("y", 8)],
        "module sub(input [1:0] p, output [7:0] s);\nassign s = p;\nendmodule\n"
        "module m(input [2:0] b, output [7:0] y);\nsub u(.p($signed(b[2:1])), .s(y));\nendmodule\n"),
    "signed_output_into_a_wider_net": (
        [("b", 2)], [("y", 8)],
        "module sub(input [1:0] p, output signed [1:0] s);\nassign s = p;\nendmodule\n"
        "module m(input [1:0] b, output [7:0] y);\nwire [7:0] w;\nsub u(.p(~b), .s(w));\nassign y = w;\nendmodule\n"),
    "conditional_shifted_within_the_target": (
        [("a", 5), ("b", 1)], [("y", 8)],
        "module m(input [4:0] a, input b, output reg [7:0] y);\nalways @* y <= ((a ? b : a) << 3);\nendmodule\n"),
    "reads_in_the_branch_a_constant_condition_takes": (
        [("a", 2)], [("y", 3)],
        "module m(input [1:0] a, output reg [2:0] y);\nlocalparam P = 0;\n"
        "always @* if (P == 0) y = a; else y = 3'd5;\nendmodule\n"),
    "fills_as_whole_values": (
        [("a", 2)], [("y", 4), ("z", 4)],
        "module m(input [1:0] a, output reg [3:0] y, output [3:0] z);\nassign z = '1;\n"
        "always @* begin y = '1; if (a[0]) y = '0; end\nendmodule\n"),
    "two_state_variable_beside_a_four_state_read": (
        [("a", 2)], [("y", 6)],
        "module m(input [1:0] a, output reg [5:0] y);\nint v;\nassign v = a;\nalways @* y = v + a;\nendmodule\n"),
    "bits_of_a_signal_in_procedural_code": (
        [("a", 2)], [("y", 8)],
        "module m(input signed [1:0] a, output reg [7:0] y);\nwire [1:0] w = ~a;\n"
        "always @* y = $unsigned($bits(w)) + a;\nendmodule\n"),
    "bits_of_a_parameter_in_a_range": (
        [("a", 2)], [("y", 3)],
        "module m(input signed [1:0] a, output [2:0] y);\nlocalparam [1:0] K = 2'd1;\nwire [$bits(K):0] w = a;\n"
        "assign y = w;\nendmodule\n"),
}


@pytest.mark.parametrize("name", ALIKE_TEXTS)
def test_the_connections_and_constants_next_to_them_are_admitted_and_read_alike(tmp_path, name):
    ins, outs, text = ALIKE_TEXTS[name]
    assert gp.check_text(text, tmp_path, gate=True) is None
    assert read_apart(tmp_path, text, ins, outs) == []


# ---- ordinary forms next to them: admitted, and read alike -------------------------------------------

ALIKE = {
    # A constant condition with a read in the branch it takes, or beside it: the block runs.
    "constant_conditions_beside_reads": (
        [("a", 3), ("b", 3)], [("y", 3), ("z", 3)],
        "localparam P = 0;\nalways @* y = P ? a : b;\nalways @* begin z = a; if (P) z = b; end"),
    "default_then_conditional_updates": (
        [("a", 3), ("b", 3)], [("y", 3)], "always @* begin y = 3'd0; if (a[0]) y = b; if (a[1]) y = y ^ a; end"),
    "loop_accumulates_from_a_start": (
        [("a", 4)], [("y", 3)], "integer i;\nalways @* begin y = 3'd0; for (i = 0; i < 4; i = i + 1) y = y + a[i]; end"),
    "temporaries_in_order": (
        [("a", 2), ("b", 2), ("s", 1)], [("y", 3)],
        "reg [2:0] t;\nalways @* begin t = a + b; if (s) t = t + 1; y = t; end"),
    "whole_write_then_a_bit": (
        [("a", 3), ("b", 1)], [("y", 3)], "reg [2:0] t;\nalways @* begin t = a; t[1] = b; y = t; end"),
    "condition_shifting_within_the_operand": (
        [("a", 3), ("b", 3)], [("y", 3)], "always @* begin y = (a >> 2) ? b : 3'd2; if (b << 2) y = y + 1; end"),
    "net_declared_with_a_value": ([("a", 3), ("b", 3)], [("y", 3)], "wire [2:0] w = a + b;\nalways @* y = w;"),
    "variables_with_constant_values": (
        [("a", 3)], [("y", 3)],
        "localparam P = 2;\nreg [2:0] r = 3'd5;\ninteger k = P + 1;\nbit [2:0] q = {1'b0, 2'b11};\n"
        "always @* y = a;"),
    "case_with_integer_items": (
        [("a", 3)], [("y", 2)], "always @* case (a) 0: y = 1; 1, 2: y = 2; 7: y = 3; default: y = 0; endcase"),
    "case_on_a_concatenation": (
        [("a", 2), ("b", 2)], [("y", 2)],
        "always @* case ({a, b[0]}) 3'd0: y = 1; 3'b101: y = 2; 6: y = 3; default: y = 0; endcase"),
    "casez_patterns": (
        [("a", 4)], [("y", 2)],
        "always @* casez (a) 4'b1???: y = 1; 4'b01??: y = 2; 2'b?1: y = 3; default: y = 0; endcase"),
    "casez_patterns_with_z_digits": (
        [("a", 3)], [("y", 2)], "always @* casez (a) 3'b1z?: y = 1; 3'bz01: y = 2; default: y = 0; endcase"),
    "reverse_case": (
        [("a", 3)], [("y", 2)], "always @* case (1'b1) a[2]: y = 2; a[1]: y = 1; default: y = 0; endcase"),
    "reverse_case_of_comparisons": (
        [("a", 3), ("b", 2)], [("y", 2)],
        "always @* case (1'b1) a == 3'd5: y = 2; a > {1'b0, b}: y = 1; b[0] && a[0]: y = 3; default: y = 0; endcase"),
    "signed_selector_signed_items": (
        [("a", 3)], [("y", 2)],
        "wire signed [2:0] s = a;\nalways @* case (s) -1: y = 1; -4: y = 2; 3'sd3: y = 3; default: y = 0; endcase"),
    "unique_case_covering_every_value": (
        [("a", 2)], [("y", 2)], "always @* unique case (a) 0: y = 1; 1: y = 2; 2: y = 3; 3: y = 0; endcase"),
    "priority_case_with_a_default": (
        [("a", 2)], [("y", 2)], "always @* priority case (a) 0: y = 1; 1: y = 2; default: y = 0; endcase"),
    # Disjoint unique items (z and ? digits as wildcards); overlap under priority, which yosys
    # does not read as parallel.
    "unique_casez_disjoint_items": (
        [("a", 3)], [("y", 2)],
        "always @* unique casez (a) 3'b1??: y = 1; 3'b01?: y = 2; 3'b00z: y = 3; default: y = 0; endcase"),
    "priority_casez_overlapping_items": (
        [("a", 3)], [("y", 2)],
        "always @* priority casez (a) 3'b1??: y = 1; 3'b?1?: y = 2; 3'd6: y = 3; default: y = 0; endcase"),
    # A select that a signal moves within the range: t changes, and the reader runs.
    "block_reading_only_a_signal_select_within_range": (
        [("a", 4), ("i", 1)], [("y", 2)],
        "reg [1:0] t;\nalways @* t = a[i * 2 +: 2] + 2'd1;\nalways @* if (t[0]) y = 2'd1; else y = 2'd2;"),
    # Call arguments with constants that keep their value at any width, or self-determined.
    "call_arguments_with_constants": (
        [("a", 3)], [("y", 6), ("z", 6)],
        "function [5:0] f(input [5:0] p); f = p; endfunction\n"
        "always @* begin y = f(a | 3'sd7) ^ f(a + (3'd1 + 3'd2)); z = f({a, -3'd1}) ^ f(-a); end"),
    # Shifts the target's width keeps: 3-bit a and b shifted by 3 and 6 into 8 bits.
    "shifts_within_the_target_width": (
        [("a", 3), ("b", 3)], [("y", 8), ("z", 8)],
        "always @* y = (a << 3) + (b << 6);\nalways @* z = c_of(a) ? (b << 7) : 8'd0;\n"
        "function c_of(input [2:0] p); c_of = p[0]; endfunction"),
    # A `<=` target's width joins the context as an `=` target's does; a comparison does not.
    "nonblocking_shifts_within_the_target_width": (
        [("a", 2), ("b", 2)], [("y", 8), ("z", 3)],
        "always @* y <= (a << 2) | ((a + b) << 5);\nalways @* z <= ((a & b) - 1'b1) << 2;"),
    # The same selects read alike in a continuous assignment, as part of the bits, or unsigned.
    "signed_selects_and_shifts": (
        [("a", 3)], [("y", 8), ("z", 8)],
        "wire signed [2:0] s = a;\nwire [7:0] w = s >> s[2:0];\n"
        "always @* begin y = s[2:0] + 8'd1 + (8'd200 >> s[1:0]); z = w ^ (8'd1 << $unsigned(s)) ^ (8'd7 >> {s[2:0]}); end"),
}


@pytest.mark.parametrize("name", ALIKE)
def test_the_ordinary_forms_next_to_them_are_admitted_and_read_alike(tmp_path, name):
    ins, outs, body = ALIKE[name]
    text = f"module m({ports(ins, outs)});\n{body}\nendmodule\n"
    assert gp.check_text(text, tmp_path, gate=True) is None
    assert read_apart(tmp_path, text, ins, outs) == []


def test_a_latch_of_its_own_reads_alike_but_is_refused_as_no_proof_takes_it(tmp_path):
    ins, outs = [("d", 2), ("e", 1)], [("y", 2)]
    text = f"module m({ports(ins, outs)});\nalways_latch if (e) y = d;\nendmodule\n"
    why = gp.check_text(text, tmp_path, gate=True)
    assert why.startswith("always_latch is not allowed in a proposed gate: ") and "(not yet shown to read alike: " in why
    assert read_apart(tmp_path, text, ins, outs) == []


def test_a_variable_declared_with_a_value_in_the_port_list_must_be_constant(tmp_path):
    head = "module m(input clk, input [3:0] d, output reg [3:0] q = {}, output wire [3:0] w = d);\n"
    tail = "always @(posedge clk) q <= d;\nendmodule\n"
    assert gp.check_text(head.format("4'd0") + tail, tmp_path, gate=True) is None
    why = gp.check_text(head.format("d + 4'd1") + tail, tmp_path, gate=True)
    assert why.startswith(MODULE_VAR) and why.endswith("(line 1)"), why


@pytest.mark.parametrize("selector, items, refusal", [
    # Operators whose value depends on the width they are evaluated at.
    ("a + b", "0", "a case selector the rules cannot size"),
    ("~a", "4'd0", "a case selector the rules cannot size"),
    # A negative item against an unsigned selector; wider than the selector; a signed signal.
    ("a", "-1", CASE_ITEM),
    ("a", "5'd16", CASE_ITEM),
    ("a", "s", CASE_ITEM),
    ("s", "8'hff", CASE_ITEM),
    ("a", "b + 1", CASE_ITEM),
    ("a", "4'sb1?00", CASE_ITEM),
])
def test_case_selectors_and_items_the_rules_cannot_match_are_refused(tmp_path, selector, items, refusal):
    text = (f"module m(input [3:0] a, input [3:0] b, output reg y);\nwire signed [3:0] s = b;\n"
            f"always @* casez ({selector}) {items}: y = 1; default: y = 0; endcase\nendmodule\n")
    why = gp.check_text(text, tmp_path, gate=True)
    assert why is not None and why.startswith(refusal), why


@pytest.mark.parametrize("items", [
    # Items that cannot be shown apart under unique: overlapping values and patterns, a signal.
    "2'sd0: y = 1; 2'bzz: y = 2; 2'd0: y = 3;",
    "4'b1???: y = 1; 4'b?1??: y = 2;",
    "4'd3: y = 1; 4'b00?1: y = 2;",
    "4'd3: y = 1; 3, 4: y = 2;",
    "b: y = 1; 4'd0: y = 2;",
])
def test_a_unique_case_whose_items_may_overlap_is_refused(tmp_path, items):
    text = (f"module m(input [3:0] a, input [3:0] b, output reg [1:0] y);\n"
            f"always @* unique casez (a) {items} default: y = 0; endcase\nendmodule\n")
    why = gp.check_text(text, tmp_path, gate=True)
    assert why is not None and why.startswith("a unique case whose items may match one selector value twice"), why


# ---- generated: whatever case statements and block orders the rules admit read alike -----------------

SELECTORS = ["a", "a[2:0]", "{a[1:0], b[0]}", "s", "b", "$signed(a[2:0])", "a + b", "~a", "-a", "a & b", "1'b1",
             "a != b"]
ITEMS = ["0", "1", "-1", "7", "15", "16", "3'd7", "3'sd3", "-3'sd1", "3'sb111", "4'd15", "4'sd7", "-4'sd8",
         "5'd16", "2'b11", "2'sb11", "K", "-K", "~K", "K + 1", "U", "-U", "~U", "b", "c", "$signed(b)", "~b",
         "b + 1", "8'hff", "4'b1?0?", "2'b?1", "3'bx01", "4'b1z0x", "{1'b1, b[0]}", "b == 3", "a > b",
         "a[0] && b[1]", "a == b | a[1]"]
STATEMENTS = ["t = a + b;", "u = t ^ b;", "y = u + t;", "y = t;", "if (a[0]) t = b;", "if (b[1]) u = a; else u = b;",
              "t = t + 1;", "u[0] = a[1];", "y = a;", "y = (a[1:0] >> 2) ? 3'd1 : 3'd2;", "if (b << 2) y = t;", "case (b[1:0]) 2'd0: t = a; default: t = b; endcase"]


def case_module(kw, selector, items):
    labels = " ".join(f"{item}: y = 2'd{i % 3 + 1};" for i, item in enumerate(items))
    return ("module m(input [3:0] a, input [2:0] b, output reg [1:0] y);\n"
            "localparam signed [2:0] K = 1;\nlocalparam [2:0] U = 1;\nwire signed [3:0] s = a;\nwire signed [2:0] c = b;\n"
            f"always @* begin y = 2'd0; {kw} ({selector}) {labels} default: y = 2'd0; endcase end\nendmodule\n")


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(kw=st.sampled_from(["case", "casez", "unique case", "unique casez", "priority casez"]),
       selector=st.sampled_from(SELECTORS),
       items=st.lists(st.sampled_from(ITEMS), min_size=1, max_size=3, unique=True))
def test_every_case_the_rules_admit_reads_alike(tmp_path, kw, selector, items):
    text = case_module(kw, selector, items)
    if gp.check_text(text, tmp_path, gate=True) is None:
        assert read_apart(tmp_path, text, [("a", 4), ("b", 3)], [("y", 2)]) == [], text


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(body=st.lists(st.sampled_from(STATEMENTS), min_size=1, max_size=5))
def test_every_combinational_block_the_rules_admit_reads_alike(tmp_path, body):
    text = ("module m(input [2:0] a, input [2:0] b, output reg [2:0] y);\nreg [2:0] t, u;\n"
            f"always @* begin {' '.join(body)} end\nendmodule\n")
    if gp.check_text(text, tmp_path, gate=True) is None:
        assert read_apart(tmp_path, text, [("a", 3), ("b", 3)], [("y", 3)], latches=False) in ([], "latch"), text


SHIFTED = ["a", "a + b", "(a & b) - 1'b1", "a <= b", "~a", "c ? a : b", "a * b", "{a, c}", "-(a | b)", "a ~^ b",
           "$signed(a) + b", "a[1] ^ b"]


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(operand=st.sampled_from(SHIFTED), op=st.sampled_from(["<<", ">>", "<<<", ">>>"]), amount=st.integers(0, 5),
       context=st.sampled_from(["{}", "({}) + c", "{{{}}}", "!({})", "c ? ({}) : 2'd0"]),
       assign=st.sampled_from(["=", "<="]), width=st.integers(1, 4))
def test_every_shift_the_rules_admit_in_a_block_reads_alike(tmp_path, operand, op, amount, context, assign, width):
    # Icarus folds a shift by at least the width it is evaluated at and drops the names it
    # folded from @*: where that leaves a block no read, it never runs.
    expr = context.format(f"({operand}) {op} {amount}")
    text = (f"module m(input [1:0] a, input [1:0] b, input c, output reg [{width - 1}:0] y);\n"
            f"always @* y {assign} {expr};\nendmodule\n")
    if gp.check_text(text, tmp_path, gate=True) is None:
        assert read_apart(tmp_path, text, [("a", 2), ("b", 2), ("c", 1)], [("y", width)]) == [], text


def test_generated_texts_reach_both_verdicts(tmp_path):
    # The properties above are vacuous unless the pools hold texts of both kinds.
    cases = [case_module("case", "a", ["0", "7"]), case_module("case", "a", ["-K"])]
    assert [gp.check_text(t, tmp_path, gate=True) is None for t in cases] == [True, False]
    blocks = ["t = a + b; y = t;", "y = t; t = a + b;"]
    texts = [f"module m(input [2:0] a, b, output reg [2:0] y);\nreg [2:0] t;\nalways @* begin {b} end\nendmodule\n"
             for b in blocks]
    assert [gp.check_text(t, tmp_path, gate=True) is None for t in texts] == [True, False]


# ---- rules a later layer used to stand behind: the rules refuse each, for its own reason -------------

# name: (module text, inputs, outputs, the refusal's start, what the tools show)
LATER = {
    # yosys folds an arithmetic shift by 2**31 - 1 wrongly; the value reaches it by position.
    "positional_override_into_arithmetic_shift": (
        "module m(input [3:0] a, output [4:0] y);\nsh #(32'h7fff_ffff) u(.i({1'b1, a}), .o(y));\nendmodule\n"
        "module sh #(parameter N = 1) (input [4:0] i, output [4:0] o);\nassign o = $signed(i) >>> N;\nendmodule\n",
        [("a", 4)], [("y", 5)], "a parameter value a shift takes as its amount", "apart"),
    # Reads only what it wrote: Icarus never runs it, yosys drives the constant.
    "comb_block_reading_only_its_own_writes": (
        "module m(input [3:0] a, output [3:0] y);\nreg [3:0] t, v;\nalways @* begin t = 4'd3; v = t; end\n"
        "assign y = v ^ a;\nendmodule\n", [("a", 4)], [("y", 4)], "a combinational block that reads no signal",
        "apart"),
    # -3 made unsigned at 32 bits by 5'd1, then halved: Icarus keeps the sign (all ones).
    "mixed_sign_step_with_a_negative_operand": (
        "module m(input [3:0] a, output [31:0] y);\nlocalparam P = (-3 + 5'd1) / 2;\nassign y = P ^ a;\nendmodule\n",
        [("a", 4)], [("y", 32)], "a constant that loses bits at its width (-3 + 5'd1)", "apart"),
    # Icarus does not compile a function's output argument.
    "function_with_an_output_argument": (
        "module m(input [3:0] a, output reg [3:0] y);\nreg [3:0] z;\n"
        "function [3:0] f(input [3:0] x, output [3:0] o); begin o = x; f = x + 1; end endfunction\n"
        "always @* y = f(a, z);\nendmodule\n", [("a", 4)], [("y", 4)], "a function with an output argument (f)",
        "iverilog"),
    # An edge and levels in one list: Icarus runs the block on every change, yosys refuses it.
    "edge_and_levels_naming_every_read": (
        "module m(input clk, input [2:0] a, output reg [2:0] y);\nalways @(posedge clk or a) y <= a;\nendmodule\n",
        [("clk", 1), ("a", 3)], [("y", 3)], "an event list that does not name every signal its block reads", "yosys"),
}


@pytest.mark.parametrize("name", LATER)
def test_the_rules_themselves_refuse_what_a_later_layer_caught(tmp_path, name):
    text, ins, outs, refusal, shown = LATER[name]
    why = gp.check_text(text, tmp_path, gate=True)
    assert why is not None and why.startswith(refusal), why
    got = read_apart(tmp_path, text, ins, outs)
    if shown == "apart":
        assert isinstance(got, list) and got, got
    else:
        assert isinstance(got, str) and got.startswith(shown), got


# ---- instance connections of values that may be signed -------------------------------------------

CONNECTED = ("module sub(input [5:0] p, output [5:0] q);\nassign q = p;\nendmodule\n"
             "module m(input [2:0] a, input [1:0] c, output [5:0] y);\n"
             "function signed [2:0] f(input [2:0] v); f = v; endfunction\nwire signed [2:0] s = a;\n"
             "sub u(.p({}), .q(y));\nendmodule\n")


@pytest.mark.parametrize("expr, admitted", [
    # yosys sign-extends these to the wider port; Icarus 11 pads them with zeros.
    ("c[0] ? s : s", False), ("~s", False), ("-s", False), ("s << c", False), ("s & s", False), ("f(a)", False),
    # Icarus keeps a select of every bit of s signed and sign-extends it; yosys zero-extends.
    ("s[2:0]", False), ("(s[0 +: 3])", False),
    # Read alike: a name, a narrower select.
    ("s", True), ("s[1:0]", True),
])
def test_an_instance_connection_of_a_value_that_may_be_signed(tmp_path, expr, admitted):
    text = CONNECTED.replace("{}", expr)
    why = gp.check_text(text, tmp_path, gate=True)
    got = read_apart(tmp_path, text, [("a", 3), ("c", 2)], [("y", 6)])
    if admitted:
        assert why is None and got == [], (why, got)
    else:
        assert why is not None and why.startswith(SIGNED_PORT), why
        assert isinstance(got, list) and got, got


# ---- a syntax error: yosys's words at every entry point ----------------------------------------------

HEAD = "module top(input clk, input [3:0] a, input [3:0] b, output reg [4:0] y);\n"
GOLD = HEAD + "always @* y = a + b;\nendmodule\n"
SYNTAX = "a syntax error (yosys: syntax error, unexpected ';')" + NOT_ALLOWED


def test_a_syntax_error_reaches_every_entry_point_in_yosys_words(tmp_path, monkeypatch):
    import tarnis.sec.closed_loop.pentrove as pv
    import tarnis.sec.closed_loop.sorvane as sorvane
    import tarnis.sec.closed_loop.tiskel as tk
    from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv
    from tarnis.sv.ebmc import run_ebmc
    body = "wire [4:0] s;\nassign s = a - ;\nalways @* y = s;"
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(GOLD)
    gate.write_text(HEAD + body + "\nendmodule\n")
    reason = gp.check_file(gate, tmp_path, gate=True)
    assert reason == SYNTAX + "write text yosys reads (line 3)"
    assert gp.check_text(gate.read_text(), tmp_path, gate=True) == reason
    # Not only text the rules stop at: a constant they cannot work out, too.
    assert gp.check_text(HEAD + "localparam P = 3 + ;\nendmodule\n", tmp_path, gate=True).startswith(SYNTAX)
    names = dict(gold_module="top", gate_module="top")
    got = {}
    got["_run_yosys_equiv"] = pv._run_yosys_equiv(str(gold), str(gate), "top", "top").detail
    got["verify_combo_equiv"] = verify_combo_equiv(gold_path=gold, gate_path=gate, **names, timeout_sec=60).detail
    got["run_tiskel"] = tk.run_tiskel(gold_path=str(gold), gate_path=str(gate), **names, timeout_sec=60)["detail"]
    got["referee"] = gp.simulation_referee(str(gold), str(gate), "top", "top")["reason"]
    got["run_ebmc"] = run_ebmc([str(gold), str(gate)], top_module="top", bound=2, mode="bmc").detail
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.block_memory",
                        types.SimpleNamespace(record_success=lambda **kw: None, record_refutation=lambda **kw: None))
    o = sorvane.run_yosys_equiv_verification(
        sig={"gold_sv": gold.name}, iter_bundle=tmp_path, inputs_dir=tmp_path / "in", gold_for_verify=gold,
        gate_for_verify=gate, **names, deps_for_verify=[], timeout_sec=60, bound=3, ports=[], iteration_index=1,
        parent_run_id="run-1",
        proposal=types.SimpleNamespace(transformation_class=types.SimpleNamespace(value="structural"),
                                       claimed_area_delta_pct=-5.0),
        gold_cells_pre=20, gate_cells_pre=15, obs=types.SimpleNamespace(emit=lambda *a, **kw: None),
        verify_sec_fn=lambda **kw: types.SimpleNamespace(proved=1, refuted=0), log_fn=None)
    got["cascade"] = o["outcome_reason"]
    for entry, detail in got.items():
        assert "syntax error, unexpected ';'" in detail, (entry, detail)
    # Bundle preparation refuses the proposed gate with the same words.
    bundle = tmp_path / "bundle"
    shutil.copytree(EXAMPLE, bundle)
    sig = json.loads((bundle / "signature.json").read_text())
    proposed = ("module counter_top_gate(input clk, input rst, input en, output reg [7:0] count, output at_max);\n"
                "assign at_max = count - ;\nendmodule\n")
    with pytest.raises(ValueError, match=r"proposed gate refused: a syntax error \(yosys: syntax error, unexpected ';'\)"):
        sorvane.prepare_iteration_bundle(sig=sig, inputs_dir=bundle, work_dir=tmp_path / "w", iteration_index=0,
                                         proposed_gate_text=proposed)


def test_a_refusal_of_text_yosys_reads_keeps_the_rules_reason(tmp_path):
    why = gp.check_text(HEAD + "always @* begin y = a; @(b) y = a + b; end\nendmodule\n", tmp_path, gate=True)
    assert why.startswith("an event control (@) inside a statement"), why
    why = gp.check_text(HEAD + "always @* begin helper(y); end\nendmodule\n", tmp_path, gate=True)
    assert why.startswith("text the rules do not read (helper"), why


def test_a_200_line_gate_is_checked_within_10_ms(tmp_path):
    lines = ["module g(input clk, input [7:0] a, input [7:0] b, input [1:0] s, output reg [7:0] y);",
             "function [7:0] mix(input [7:0] x, input [7:0] z);",
             "  begin",
             "    mix = (x << 1) ^ (z >> 2);",
             "  end",
             "endfunction"]
    for i in range(24):
        lines += [f"reg [7:0] t{i}, r{i};",
                  "always @* begin",
                  f"  t{i} = mix(a, b);",
                  f"  if (s[0]) t{i} = t{i} + 8'd{i};",
                  f"  case (s) 2'd0: t{i} = t{i} ^ 8'h5a; 2'd3: t{i} = ~t{i}; default: ; endcase",
                  "end",
                  f"always @(posedge clk) r{i} <= t{i};",
                  f"wire [7:0] w{i} = r{i} ^ a;"]
    lines += ["always @* y = w0 ^ w23;", "endmodule"]
    text = "\n".join(lines) + "\n"
    assert text.count("\n") == 200
    assert gp.check_text(text, tmp_path, gate=True) is None
    best = min(_timed(lambda: gp.check_text(text, tmp_path, gate=True)) for _ in range(20))
    assert best < 0.010, best


def _timed(f):
    import time
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


# ---- size casts N'(...): admitted with a decimal width, read alike; the forms the tools read apart --------

CAST = "a cast N'(...)" + NOT_ALLOWED
CAST_AFTER_UNARY = "a cast N'(...) right after a unary operator"
SIGNED_CAST = "a cast N'(...) of a value that may be signed"


@pytest.mark.parametrize("body, refusal, shown", [
    # yosys 0.23 takes the unary operator into the width: |4'(a) is (|4)'(a), a's bit 0.
    ("assign y = |4'(a);", CAST_AFTER_UNARY, "apart"),
    ("assign y = b + (^4'(a));", CAST_AFTER_UNARY, "apart"),
    # ... and ~4'(a) a negative width, which it refuses.
    ("assign y = ~4'(a);", CAST_AFTER_UNARY, "yosys"),
    # A cast keeps its operand's sign: yosys 0.23 sizes a signed one apart in a wider context.
    ("assign y = 2'($signed(a[1:0]) - 1) >> 1;", SIGNED_CAST, "apart"),
    ("assign y = {7'd0, 1'($signed(1'(a)) >>> 1) >> 1};", SIGNED_CAST, "apart"),
    # yosys 0.23 drops the item before a cast of a constant in a concatenation.
    ("assign y = {a[0], 4'('h1)};", "a cast N'(...) of a constant", "apart"),
    # Casts to a sign or a type: Icarus 11 has no such syntax.
    ("assign y = signed'(a);", CAST, "iverilog"),
    ("assign y = unsigned'(a);", CAST, "iverilog"),
])
def test_a_cast_the_tools_read_apart_or_reject_is_refused(tmp_path, body, refusal, shown):
    ins, outs = [("a", 4), ("b", 4)], [("y", 8)]
    text = f"module m({ports(ins, outs)});\n{body}\nendmodule\n".replace("output reg", "output")
    why = gp.check_text(text, tmp_path, gate=True)
    assert why is not None and why.startswith(refusal), why
    got = read_apart(tmp_path, text, ins, outs)
    if shown == "apart":
        assert isinstance(got, list) and got, got
    else:
        assert isinstance(got, str) and got.startswith(shown), got


CAST_OPERANDS = ["a", "b", "a + b", "a - b", "a * b", "$signed(a)", "$signed(a) - b", "~a", "a << 2", "{a, b[0]}",
                 "b + 'h1", "b | 3'd5", "{b, 1'b1}", "a[0] ? 1 : 2"]


@st.composite
def cast_expressions(draw, depth=0):
    """An expression over 4-bit a, b with size casts in the places code puts them."""
    width = draw(st.integers(1, 9))
    inner = (draw(st.sampled_from(CAST_OPERANDS)) if depth > 0 or draw(st.booleans())
             else draw(cast_expressions(depth=depth + 1)))
    cast = f"{width}'({inner})"
    shape = draw(st.sampled_from(["@", "@ >> 1", "@ + b", "b - @", "b | @", "{@, a[1:0]}", "(@ == 3'd0)",
                                  "$signed(@) >>> 1", "(a[0] ? @ : b)", "~(@)", "@ << a[1:0]", "{2{@}}", "!(@ >> 3)",
                                  "{a[0], @}", "{b, @, 1'b1}", "{2{a[1], @}}"]))
    return shape.replace("@", cast)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(expr=cast_expressions(), width=st.integers(1, 9), block=st.booleans())
def test_every_size_cast_the_rules_admit_reads_alike(tmp_path, expr, width, block):
    ins, outs = [("a", 4), ("b", 4)], [("y", width)]
    text = (f"module m({ports(ins, outs)});\n" + (f"always @* y = {expr};" if block else
            f"wire [{width - 1}:0] w = {expr};\nalways @* y = w;") + "\nendmodule\n")
    why = gp.check_text(text, tmp_path, gate=True)
    if why is None:
        assert read_apart(tmp_path, text, ins, outs) == [], text
    else:
        # A folded shift (`!(3'(a) >> 3)` never runs in Icarus), a cast of a constant or of a value
        # that may be signed: nothing else refuses these.
        assert why.startswith(("a combinational block whose only reads a shift moves out", SIGNED_CAST,
                               "a cast N'(...) of a constant")), (why, text)


# ---- rules refusing ordinary code: a text each refuses that the tools read apart ----------------------

# name: (inputs, outputs, module body, the refusal's start, whether the netlist is yosys's optimized one)
NEEDED = {
    # The block reads z before the task writes it: Icarus reads the last run's z (the block's own
    # write does not wake it), yosys this run's.
    "task_writing_a_module_variable": (
        [("a", 4), ("b", 4)], [("y", 8)],
        "reg [7:0] z;\ntask set(input [3:0] v); z = v + 1; endtask\nalways @* begin y = z + 1; set(a ^ b); end",
        "task set writing z, which is not its own variable", False),
    # g's value is -1: yosys folds the inlined shift by it as a shift right by 1 (8'h08), Icarus
    # shifts by 2**32 - 1 (0).
    "shift_by_a_functions_value": (
        [("b", 4)], [("y", 8)], "function integer g(input [3:0] p); g = -1; endfunction\nalways @* y = 8'h10 << g(b);",
        "a shift by a function's value", True),
    # A wide amount that is a constant through a wire: yosys folds the arithmetic shift by
    # 2**31 - 1 to 5'h01, Icarus gives all ones.
    "arithmetic_shift_by_a_wide_signal": (
        [("a", 4)], [("y", 5)], "wire [31:0] s = 32'h7fff_ffff;\nalways @* y = $signed({1'b1, a}) >>> s;",
        "an arithmetic shift by a signal that is no select of at most 30 bits", True),
}


@pytest.mark.parametrize("name", NEEDED)
def test_a_rule_refusing_ordinary_code_has_a_text_the_tools_read_apart(tmp_path, name):
    ins, outs, body, refusal, optimize = NEEDED[name]
    text = f"module m({ports(ins, outs)});\n{body}\nendmodule\n"
    why = gp.check_text(text, tmp_path, gate=True)
    assert why is not None and why.startswith(refusal), why
    got = read_apart(tmp_path, text, ins, outs, optimize=optimize)
    assert isinstance(got, list) and got, got


# ---- an asynchronous branch that loads a signal --------------------------------------------------

ASYNC_HEAD = "module m(input clk, input rst, input [3:0] a, output reg [3:0] q);\nlocalparam R = 4'd5;\n"


@pytest.mark.parametrize("body, cell", [
    # yosys builds a flip-flop that follows a while rst is held ($aldff); Icarus takes a at rst's
    # edge only, so a change of a during the reset reads apart.
    ("always @(posedge clk or posedge rst) if (rst) q <= a; else q <= a + 4'd1;", "$aldff"),
    ("always @(posedge clk or posedge rst) begin if (rst) q <= a ^ R; else q <= a; end", "$aldff"),
    # The branch the control's level takes is the else here: a loads while rst is low.
    ("always @(posedge clk or negedge rst) if (rst) q <= 4'd3; else q <= a;", "$aldff"),
    # A constant reset or set is the same value at the edge and while held: admitted.
    ("always @(posedge clk or posedge rst) if (rst) q <= 4'd0; else q <= a;", "$adff"),
    ("always @(posedge clk or negedge rst) begin if (!rst) begin q <= R; end else q <= a; end", "$adff"),
])
def test_an_asynchronous_branch_gives_only_constants(tmp_path, body, cell):
    text = ASYNC_HEAD + body + "\nendmodule\n"
    why = gp.check_text(text, tmp_path, gate=True)
    if cell == "$aldff":
        assert why is not None and why.startswith("an asynchronous branch giving a value that is not a constant"), why
    else:
        assert why is None, why
    (tmp_path / "a.v").write_text(text)
    y = subprocess.run(["yosys", "-q", "-p", f"read_verilog -sv a.v; proc; opt_clean; select -assert-count 1 t:{cell}"],
                       cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert y.returncode == 0, y.stderr
