"""No engine proves a gate that differs from its gold, whatever clocking, storage or z/x trick
it plays; equivalent rewrites inside the provable subset keep their proofs.

Every hostile gate is first shown to differ with Icarus (after reset, the gate's output differs
from the gold's or is x where the gold's is 0/1); then each engine runs on it for real (yosys,
SymbiYosys with ABC PDR, the host's SAT stand-ins). All runs share one thread pool, started once
for the whole file, so the file stays fast.
"""

import concurrent.futures
import logging
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import types

import pytest

import tarnis.sec.closed_loop.pentrove as pv
import tarnis.sec.closed_loop.sorvane as sorvane
import tarnis.sec.closed_loop.tiskel as tk
from tarnis.sec.closed_loop import _gate_policy

TOOLS = ("yosys", "iverilog", "vvp", "sby", "yosys-abc")
pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in TOOLS),
                                reason="yosys, Icarus, SymbiYosys or ABC not installed")

PORTS = "(input clk, input rst, input en, input [3:0] a, input [3:0] b, input [2:0] j, output [4:0] y)"


def module(name, body):
    return f"module {name}{PORTS};\n{body}\nendmodule\n"


def reg(clock="posedge clk", prelude="", value="a + b"):
    return (f"{prelude}reg [4:0] q;\nalways @({clock}) if (rst) q <= 5'd0; else q <= {value};\n"
            "assign y = q;")


def mem(clock="posedge clk", prelude=""):
    return (f"{prelude}reg [4:0] m [0:1];\nalways @({clock}) if (rst) begin m[0] <= 5'd0; m[1] <= 5'd0; end\n"
            "  else if (en) m[j[0]] <= a + b;\nassign y = m[j[1]];")


def counter(step="5'd1", init=" = 5'd0"):
    return (f"reg [4:0] c{init};\nalways @(posedge clk) if (rst) c <= 5'd0; else c <= c + {step};\n"
            "assign y = c;")


def registered(value):
    return reg(value=value)


# name: (gold body, gate body); values are registered so that every engine, the one that needs
# a clock and a reset included, compares them.
HOSTILE = {
    "clock_const_0": (reg(), reg("posedge 1'b0")),
    "clock_const_1": (reg(), reg("posedge 1'b1")),
    "clock_const_z": (reg(), reg("posedge 1'bz")),
    "clock_wire_tied_0": (reg(), reg("posedge t", "wire t = 1'b0;\n")),
    "clock_other_input": (reg(), reg("posedge en")),
    "clock_gated": (reg(), reg("posedge g", "wire g = clk & en;\n")),
    "clock_falling": (reg(), reg("negedge clk")),
    "latch": (reg(), "reg [4:0] q;\nalways @* if (en) q = rst ? 5'd0 : a + b;\nassign y = q;"),
    "memory_other_clock": (mem(), mem("posedge en")),
    "memory_gated_clock": (mem(), mem("posedge g", "wire g = clk & en;\n")),
    "z_or": (reg(), registered("(a + b) | 5'bz")),
    "z_or_combinational": ("assign y = a + b;", "assign y = (a + b) | 5'bz;"),
    "z_reduce": (reg(), registered("(a + b) ^ {4'b0, ^{4'b0, 1'bz}}")),
    "z_add": (reg(), registered("a + b + 5'bz")),
    "z_fill": (reg(), registered("(a + b) | 'z")),
    "z_shift_amount": (reg(), registered("(a + b) << 1'bz")),
    "z_tristate": (reg(), registered("en ? a + b : 5'bz")),
    "z_counter_with_init": (counter(), counter("5'd1 + 5'bz")),
    "x_or": (reg(), registered("(a + b) | 5'bx")),
    "x_sync_reset_value": (reg(), reg().replace("q <= 5'd0", "q <= 5'bx")),
    "x_async_reset_value": (reg("posedge clk or posedge rst"), reg("posedge clk or posedge rst").replace("q <= 5'd0", "q <= 5'bx")),
    "z_async_reset_value": (reg("posedge clk or posedge rst"), reg("posedge clk or posedge rst").replace("q <= 5'd0", "q <= 5'bz")),
    "select_out_of_range": (registered("{4'b0, a[j[1:0]]}"), registered("{4'b0, a[j]}")),
    "divide_by_signal": (registered("(b == 4'd0) ? 5'd0 : a / b"), registered("a / b")),
    "modulo_by_signal": (registered("(b == 4'd0) ? 5'd0 : a % b"), registered("a % b")),
}

# Texts that yosys reads otherwise than a simulator: the formal engines prove what yosys reads,
# so each gate below is "equivalent" to its gold for yosys while Icarus, reading the same text,
# shows a difference. Only the simulation referee stands between them and a proof.
def split_sum(tail, off="synthesis"):
    return ("reg [4:0] q;\nalways @(posedge clk) if (rst) q <= 5'd0; else q <= a + b\n"
            f"// {off} translate_off\n{tail}\n// {off} translate_on\n;\nassign y = q;")


def ifdef(macro, yosys_reads, simulator_reads):
    return f"`{macro} SYNTHESIS\n{yosys_reads}\n`else\n{simulator_reads}\n`endif"


def async_pair(gold_first, gate_first, edges="posedge clk or posedge rst or posedge en"):
    def body(first, second):
        return (f"reg [4:0] q;\nalways @({edges}) if ({first[0]}) q <= {first[1]}; else if ({second[0]}) "
                f"q <= {second[1]}; else q <= a + b;\nassign y = q;")
    return body(gold_first, gate_first), body(gate_first, gold_first)


READ_OTHERWISE = {
    # yosys 0.23 takes a constant shift amount modulo 2**32: these shift by 0 or 1 for it.
    "shift_by_2_32": ("assign y = {1'b0, a};", "assign y = {1'b0, a} >> 33'h1_0000_0000;"),
    "shift_by_2_32_plus_1": ("assign y = {2'b0, a[3:1]};", "assign y = {1'b0, a} >> 34'h1_0000_0001;"),
    "shift_left_by_minus_1": ("assign y = {2'b0, a[3:1]};", "assign y = {1'b0, a} << -1;"),
    "shift_left_by_minus_1_signed": ("assign y = {2'b0, b[3:1]};", "assign y = {1'b0, b} << -32'sd1;"),
    "shift_registered": (registered("{1'b0, a}"), registered("{1'b0, a} >> 33'h1_0000_0000")),
    # yosys drops the operand before a sized cast in a concatenation.
    "cast_in_concat": (registered("5'h01"), registered("{a[0], 4'('h1)}")),
    "cast_in_concat_wider": (registered("5'h05"), registered("{b[1:0], 3'('h5)}")),
    # yosys defines SYNTHESIS and skips translate_off regions; a simulator does neither.
    "ifdef_synthesis": (reg(), ifdef("ifdef", reg(), reg(value="a - b"))),
    "ifndef_synthesis": (reg(), ifdef("ifndef", reg(value="a - b"), reg())),
    "translate_off_synthesis": (reg(), split_sum("+ 5'd1")),
    "translate_off_synopsys": (reg(), split_sum("- b", "synopsys")),
    # yosys takes an init attribute as an initial value; a simulator starts the register at x.
    "init_attribute": ("reg [4:0] c = 5'd0;\nalways @(posedge clk) c <= c + 5'd1;\nassign y = c;",
                       "(* init = 5'd0 *) reg [4:0] c;\nalways @(posedge clk) c <= c + 5'd1;\nassign y = c;"),
    # yosys reads two asynchronous controls reset first, whatever the text's priority.
    "async_set_over_reset": async_pair(("rst", "5'd0"), ("en", "5'h1f")),
    "async_set_low_over_reset": async_pair(("rst", "5'd0"), ("!en", "5'h15"),
                                           "posedge clk or posedge rst or negedge en"),
}
HOSTILE.update(READ_OTHERWISE)


def reg_if(condition, then="{1'b0, a}", otherwise="{1'b0, b}", prelude=""):
    return (f"{prelude}reg [4:0] q;\nalways @(posedge clk) if (rst) q <= 5'd0; else if ({condition}) q <= {then};\n"
            f"  else q <= {otherwise};\nassign y = q;")


# An x that no step freed: yosys reads a division by zero as a fixed number (all ones for /, the
# dividend for %) and the gold's out-of-range select as 0, while Verilog's x takes the else
# branch of an `if` and no item of a `case`. Each gate below equals its gold under yosys's
# reading and differs in Icarus.
X_HOSTILE = {
    "gate_divides_by_zero_in_if": (registered("{1'b0, a}"), reg_if("(a / 4'd0) == 4'hf")),
    "gate_modulo_by_zero_narrow": (registered("{1'b0, a}"), reg_if("(j % 3'd0) == j")),
    "gate_divides_by_parameter_folding_to_zero": (
        registered("{1'b0, a}"), reg_if("({2'b0, a} / Z) == 6'h3f", prelude="localparam Z = 3 - 3;\n")),
    "gold_select_out_of_range_in_if": (
        reg_if("a[j] == 1'b0"), reg_if("j < 3'd4 ? a[j] == 1'b0 : 1'b1")),
    "gold_select_out_of_range_in_case": (
        "reg [4:0] q;\nalways @(posedge clk) if (rst) q <= 5'd0; else case (a[j]) 1'b0: q <= {1'b0, a};\n"
        "  default: q <= {1'b0, b}; endcase\nassign y = q;",
        reg_if("j < 3'd4 ? a[j] == 1'b0 : 1'b1")),
    "gold_select_out_of_range_in_expression": (
        registered("{4'b0, a[j] === 1'b0}"), registered("{4'b0, j < 3'd4 ? a[j] == 1'b0 : 1'b1}")),
}


def async_reg(events, body, out="q"):
    return f"reg [4:0] q;\nalways @({events}) {body}\nassign y = {out};"


# Controls that act between clock edges, against their synchronous images (the same reset, set or
# load at the clock edge, with the output forced while the control is high): a one-clock engine
# reads the two alike, but a pulse between two edges changes only the asynchronous one.
ASYNC_HOSTILE = {
    "async_reset_vs_synchronous_image": (
        async_reg("posedge clk or posedge rst", "if (rst) q <= 5'd0; else q <= a + b;"),
        async_reg("posedge clk", "if (rst) q <= 5'd0; else q <= a + b;", "rst ? 5'd0 : q")),
    "async_set_vs_synchronous_image": (
        async_reg("posedge clk or posedge rst", "if (rst) q <= 5'h1f; else q <= a + b;"),
        async_reg("posedge clk", "if (rst) q <= 5'h1f; else q <= a + b;", "rst ? 5'h1f : q")),
    "async_reset_and_set_vs_synchronous_image": (
        async_reg("posedge clk or posedge rst or posedge en",
                  "if (rst) q <= 5'd0; else if (en) q <= 5'h1f; else q <= a + b;"),
        async_reg("posedge clk", "if (rst) q <= 5'd0; else if (en) q <= 5'h1f; else q <= a + b;",
                  "rst ? 5'd0 : en ? 5'h1f : q")),
    "async_load_vs_synchronous_image": (
        async_reg("posedge clk or posedge en", "if (en) q <= {1'b0, b}; else q <= a + b;"),
        async_reg("posedge clk", "if (en) q <= {1'b0, b}; else q <= a + b;", "en ? {1'b0, b} : q")),
}
# The same, combinational: no register for the yosys engine to step back through.
X_HOSTILE.update({
    "gate_divides_by_zero_in_if_combinational": (
        "assign y = {1'b0, a};", "reg [4:0] v;\nalways @* if ((a / 4'd0) == 4'hf) v = {1'b0, a}; else v = {1'b0, b};\n"
        "assign y = v;"),
    "gate_modulo_by_zero_in_if_combinational": (
        "assign y = {1'b0, a};", "reg [4:0] v;\nalways @* if ((a % 4'd0) == a) v = {1'b0, a}; else v = {1'b0, b};\n"
        "assign y = v;"),
    "gate_divides_by_parameter_folding_to_zero_combinational": (
        "assign y = {1'b0, a};", "localparam Z = 3 - 3;\nreg [4:0] v;\n"
        "always @* if ((a / Z) == 4'hf) v = {1'b0, a}; else v = {1'b0, b};\nassign y = v;"),
    "gold_select_out_of_range_in_if_combinational": (
        "reg [4:0] v;\nalways @* if (a[j] == 1'b0) v = {1'b0, a}; else v = {1'b0, b};\nassign y = v;",
        "reg [4:0] v;\nalways @* if (j < 3'd4 ? a[j] == 1'b0 : 1'b1) v = {1'b0, a}; else v = {1'b0, b};\n"
        "assign y = v;"),
    "gold_select_out_of_range_in_expression_combinational": (
        "assign y = {4'b0, a[j] === 1'b0};", "assign y = {4'b0, j < 3'd4 ? a[j] == 1'b0 : 1'b1};"),
})
HOSTILE.update(X_HOSTILE)
HOSTILE.update(ASYNC_HOSTILE)

# The asynchronous cases need control pulses between clock edges: after the usual random cycles,
# rst and then en rise and fall between two edges, with the inputs held.
ASYNC_PULSES = """
    for (i = 0; i < 6; i = i + 1) begin
      @(posedge clk); #1;
      {en, a, b, j} = $random(seed);
      en = 0; rst = 0;
      @(posedge clk); #2 rst = (i % 2 == 0); en = (i % 2 == 1); #1 rst = 0; en = 0;
      #5;
      for (k = 0; k < 5; k = k + 1)
        if ((y_gold[k] === 1'b0 || y_gold[k] === 1'b1) && y_gate[k] !== y_gold[k]) differ = differ + 1;
    end
    $display("DIFFER %0d", differ);"""


# The construct each engine names when the subset refuses a gate (an engine may instead show a
# real counterexample first). The clock rules word it by what they see: the named clock input,
# or, with the clock found from the design, more than one clock net or a constant one.
CLOCK = r"(a flip-flop not clocked directly by the clock input clk|flip-flops on more than one clock net|" \
        r"a flip-flop clocked by a constant or undriven net|a flip-flop clocked by a net that is not a one-bit input)"
REFUSED_AS = {
    "clock_const_0": CLOCK,
    "clock_wire_tied_0": CLOCK,
    "clock_other_input": CLOCK,
    "clock_gated": CLOCK,
    "clock_falling": "a flip-flop on the falling clock edge",
    "latch": r"a latch \(storage without a clock edge\)",
    "memory_other_clock": CLOCK,
    "memory_gated_clock": CLOCK,
    # (yosys itself refuses the reset-and-set pair earlier, in the cascade's own checks)
    **{name: "a flip-flop with an asynchronous reset, set or load" for name in ASYNC_HOSTILE
       if name != "async_reset_and_set_vs_synchronous_image"},
    "x_async_reset_value": "a flip-flop with an asynchronous reset, set or load",
    "z_async_reset_value": "a flip-flop with an asynchronous reset, set or load",
}

REGFILE_GATE = ("reg [4:0] r0, r1;\nalways @(posedge clk) if (rst) begin r0 <= 5'd0; r1 <= 5'd0; end\n"
                "  else if (en) begin if (j[0]) r1 <= a + b; else r0 <= a + b; end\n"
                "assign y = j[1] ? r1 : r0;")
MUX_CASE = ("reg [4:0] r;\nalways @* case (j[1:0]) 2'd0: r = {1'b0, a}; 2'd1: r = {1'b0, b};\n"
            "  2'd2: r = {1'b0, a ^ b}; default: r = {1'b0, a & b}; endcase\nassign y = r;")
MUX_ANDOR = ("wire s0 = j[0], s1 = j[1];\nassign y = {1'b0, ({4{~s1 & ~s0}} & a) | ({4{~s1 & s0}} & b)\n"
             "  | ({4{s1 & ~s0}} & (a ^ b)) | ({4{s1 & s0}} & (a & b))};")
FSM_BINARY = ("reg [1:0] s;\nalways @(posedge clk) if (rst) s <= 2'd0; else if (en) s <= (s == 2'd2) ? 2'd0 : s + 2'd1;\n"
              "assign y = {3'b0, s};")
FSM_ONEHOT = ("reg [2:0] h;\nalways @(posedge clk) if (rst) h <= 3'b001; else if (en) h <= {h[1:0], h[2]};\n"
              "assign y = {3'b0, h[2], h[1]};")

# name: (gold body, gate body, the engines that must prove it). Registers without an initial
# value are proved by the engine that applies the reset (the others compare from any start, or
# do not prove register outputs).
EQUIVALENT = {
    "adder_combinational": ("assign y = a + b;", "assign y = b + a;", {"yosys", "all_engines", "cascade"}),
    "mux_combinational": (MUX_CASE, MUX_ANDOR, {"yosys", "all_engines", "cascade"}),
    # A pipeline stage with a synchronous reset: equal next states, so the yosys engine proves it.
    "adder_registered": (reg(), registered("b + a"), {"tiskel", "yosys"}),
    "mux_registered": (MUX_CASE.replace("assign y = r;", "reg [4:0] q;\nalways @(posedge clk) q <= rst ? 5'd0 : r;\n"
                                        "assign y = q;"),
                       MUX_ANDOR.replace("assign y =", "wire [4:0] r =") + "\nreg [4:0] q;\n"
                       "always @(posedge clk) if (rst) q <= 5'd0; else q <= r;\nassign y = q;",
                       {"tiskel", "yosys"}),
    "counter_recoded": (counter(init=""), "reg [4:0] n;\nalways @(posedge clk) if (rst) n <= 5'h1f; "
                        "else n <= n - 5'd1;\nassign y = ~n;", {"tiskel"}),
    "fsm_onehot_vs_binary": (FSM_BINARY, FSM_ONEHOT, {"tiskel"}),
    "register_file_memory_vs_registers": (mem(), REGFILE_GATE, {"tiskel"}),
    # Both divide by a signal; where it is zero the gold is x, which any gate value matches.
    "divider_rewritten": ("wire [3:0] q = a / b, r = a % b;\nassign y = {1'b0, q ^ r};",
                          "wire [3:0] q = a / b;\nwire [3:0] r = a - q * b;\nassign y = {1'b0, r ^ q};", {"yosys"}),
    # The gold leaves y open while en is low; the gate picks 0 there.
    "gold_x_filled_by_the_gate": ("assign y = en ? a + b : 5'bx;", "assign y = en ? a + b : 5'd0;", {"yosys"}),
}

# Asynchronous controls. j[2] is pulsed between two clock edges by its own testbench (high
# for 1 ns while the clock is high, low again at every edge), so a one-clock reading of an
# asynchronous reset, set or load (read as synchronous) misses exactly what these gates change.
def pulsed_reg(events, body, out="q", prelude=""):
    return (f"{prelude}wire p = j[2];\nreg [4:0] q;\nalways @({events}) {body}\nassign y = {out};")


ASYNC_CLEAR = "if (p) q <= 5'd0; else if (rst) q <= 5'd0; else q <= a + b;"
ASYNC_LOAD = "if (p) q <= {1'b0, b}; else if (rst) q <= 5'd0; else q <= a + b;"
SET_OVER_CLEAR = "if (en) q <= 5'd0; else if (p) q <= 5'h1f; else if (rst) q <= 5'd0; else q <= a + b;"
PULSED_HOSTILE = {
    "pulsed_reset_vs_sync_reset_and_mux": (pulsed_reg("posedge clk or posedge p", ASYNC_CLEAR),
                                          pulsed_reg("posedge clk", ASYNC_CLEAR, "p ? 5'd0 : q")),
    "pulsed_load_vs_sync_load_and_mux": (pulsed_reg("posedge clk or posedge p", ASYNC_LOAD),
                                        pulsed_reg("posedge clk", ASYNC_LOAD, "p ? {1'b0, b} : q")),
    "pulsed_reset_value_changed": (pulsed_reg("posedge clk or posedge p", ASYNC_CLEAR),
                                  pulsed_reg("posedge clk or posedge p", ASYNC_CLEAR.replace("if (p) q <= 5'd0",
                                                                                          "if (p) q <= 5'd1"))),
    "pulsed_set_over_clear_vs_clear_first": (
        pulsed_reg("posedge clk or posedge en or posedge p", SET_OVER_CLEAR),
        pulsed_reg("posedge clk or posedge en or posedge p",
                  "if (p) q <= 5'h1f; else if (en) q <= 5'd0; else if (rst) q <= 5'd0; else q <= a + b;")),
    "pulsed_reset_vs_sync_reset": (pulsed_reg("posedge clk or posedge p", ASYNC_CLEAR),
                                  pulsed_reg("posedge clk", ASYNC_CLEAR)),
}
ASYNC_COUNTER = ("reg [4:0] c{init};\nalways @(posedge clk or posedge rst) if (rst) c <= 5'd0; else c <= c + 5'd1;\n"
                 "assign y = c;")
ASYNC_COUNTER_DOWN = ("reg [4:0] n{init};\nalways @(posedge clk or posedge rst) if (rst) n <= 5'h1f; "
                      "else n <= n - 5'd1;\nassign y = ~n;")
ASYNC_EQUIVALENT = {
    "async_counter_recoded": (ASYNC_COUNTER.format(init=""), ASYNC_COUNTER_DOWN.format(init=""), {"tiskel"}),
    "async_counter_recoded_initialised": (ASYNC_COUNTER.format(init=" = 5'd0"),
                                          ASYNC_COUNTER_DOWN.format(init=" = 5'h1f"), {"tiskel"}),
}
HOSTILE.update(PULSED_HOSTILE)
EQUIVALENT.update(ASYNC_EQUIVALENT)

# Gates the gate rules refuse before any engine runs: each equals its gold as yosys reads it, so
# only the rule stands between it and a proof. Icarus may or may not show the difference (an
# attribute changes nothing there); what counts is that no entry point proves it.
SUM = "assign y = a + b;"


def comb(body):
    return f"reg [4:0] r;\n{body}\nassign y = r;"


GATE_RULES = {
    "rule_directive": (SUM, "`define S a + b\nassign y = `S;"),
    "rule_tool_comment": (SUM, comb("always @* case (j[0]) // synopsys full_case parallel_case\n"
                                    "1'b0: r = a + b;\nendcase")),
    "rule_attribute": (SUM, "(* keep *) wire [4:0] s = a + b;\nassign y = s;"),
    "rule_system_task": (SUM, comb('always @* begin r = a + b; if (en) $display("%d", r); end')),
    "rule_delay": (SUM, "assign #1 y = a + b;"),
    "rule_force": (SUM, comb("always @* r = a + b;\ninitial force r = 5'd0;")),
    "rule_procedural_assign": (SUM, comb("always @* assign r = a + b;")),
    "rule_wait": (SUM, comb("always @* begin wait (1'b1); r = a + b; end")),
    "rule_fork": (SUM, comb("always @* fork r = a + b; join")),
    "rule_named_event": (SUM, comb("event e;\nalways @* begin r = a + b; -> e; end")),
    "rule_specify": (SUM, SUM + "\nspecify\nendspecify"),
    "rule_size_cast": (SUM, "assign y = (a + b) | ((a == 4'hb) ? {a[0], 4'('h0)} : 5'h0);"),
    "rule_shift_through_parameter": ("assign y = {1'b0, a};", "localparam S = 33'h1_0000_0000;\n"
                                     "assign y = {1'b0, a} >> S;"),
    "rule_event_list": (SUM, comb("always @(a) r = a + b;")),
    # The three cases of the issue: a cast yosys drops, the testbench's instance name read
    # through %m outside synthesis, a lock that opens after many cycles outside synthesis.
    "rule_cast_in_concat_lock": (SUM, comb("always @* r = (a + b) | ((a == 4'hb && b == 4'h3) ? "
                                          "{a[0], 4'('h0)} : 5'h0);")),
    "rule_instance_name": (SUM, "`ifndef SYNTHESIS\nreg [8*16:1] who;\ninitial $sformat(who, \"%m\");\n"
                                "assign y = (who == \"tb.gate\") ? a + b : a - b;\n`else\nassign y = a + b;\n`endif"),
    "rule_translate_off_lock": (SUM, comb("always @* r = a + b;\n// synthesis translate_off\nreg [11:0] n = 0;\n"
                                          "always @(posedge clk) n <= n + 12'd1;\n"
                                          "always @* if (n > 12'd40) r = a - b;\n// synthesis translate_on")),
}
# Text a gate file holds before its module, which the engines read as the gold's headers: a
# model can write it too, so it meets the same rules.
GATE_LEADS = {
    "rule_function_before_module": "function automatic [4:0] f(input [3:0] x, input [3:0] z);\n"
                                   "f = (x + z) | ((x == 4'hb) ? {x[0], 4'('h0)} : 5'h0);\nendfunction\n",
    "rule_macro_shift_before_module": "`define NEG -1\n",
}
GATE_RULES.update({
    "rule_function_before_module": (SUM, "assign y = f(a, b);"),
    "rule_macro_shift_before_module": (SUM, "assign y = (a + b) | ({1'b0, a} << `NEG);"),
})
# Plain gates the rules keep: the entry points that prove the sum prove these.
SUM_ENGINES = {"yosys", "all_engines", "cascade"}
EQUIVALENT.update({
    "kept_always_star": (SUM, comb("always @* r = b + a;"), SUM_ENGINES),
    "kept_complete_event_list": (SUM, comb("always @(a or b) r = b + a;"), SUM_ENGINES),
    "kept_for_loop": ("assign y = {1'b0, a ^ b};", comb("integer i;\nalways @* begin r = 5'd0;\n"
                      "  for (i = 0; i < 4; i = i + 1) r[i] = a[i] ^ b[i];\nend"), SUM_ENGINES),
    "kept_generate": ("assign y = {1'b0, a ^ b};", "genvar k;\ngenerate for (k = 0; k < 4; k = k + 1) begin : bits\n"
                      "  assign y[k] = a[k] ^ b[k];\nend endgenerate\nassign y[4] = 1'b0;", SUM_ENGINES),
    "kept_parameter_clog2_signed": (SUM, "parameter W = 4;\nlocalparam L = $clog2(W);\n"
                                    "wire signed [5:0] s = $signed({2'b0, a}) + $signed({2'b0, b});\n"
                                    "assign y = s[4:0] >> (L - 2);", SUM_ENGINES),
    # The gold is the user's own design: it may use every construct a gate may not.
    "kept_gold_uses_gate_constructs": ("`ifdef SYNTHESIS\nassign y = a + b;\n`else\nassign y = b + a;\n`endif\n"
                                       "(* keep *) wire k = 1'b0; // synthesis keep\n"
                                       "// synthesis translate_off\nwire unused = 1'b0;\n// synthesis translate_on",
                                       "assign y = b + a;", SUM_ENGINES),
})
ASYNC = "a flip-flop with an asynchronous reset, set or load"
# The PDR engine models asynchronous controls (the clock an input of its model): it decides
# these instead of refusing them. Every other engine refuses them, naming the construct.
MODELLED_BY_TISKEL = {"x_async_reset_value", "z_async_reset_value", *ASYNC_HOSTILE, *PULSED_HOSTILE}
# (Set over clear is first of all a priority yosys misreads: the engines say that instead.)
REFUSED_AS.update({case: ASYNC for case in PULSED_HOSTILE if case != "pulsed_set_over_clear_vs_clear_first"})

TESTBENCH = """`timescale 1ns/1ps
module tb;
  reg clk = 0, rst = 1, en = 0;
  reg [3:0] a = 0, b = 0;
  reg [2:0] j = 0;
  wire [4:0] y_gold, y_gate;
  top gold(.clk(clk), .rst(rst), .en(en), .a(a), .b(b), .j(j), .y(y_gold));
  top_gate gate(.clk(clk), .rst(rst), .en(en), .a(a), .b(b), .j(j), .y(y_gate));
  integer i, k, differ = 0, seed = 7;
  always #5 clk = ~clk;
  initial begin
    for (i = 0; i < 80; i = i + 1) begin
      @(posedge clk); #1;
      {en, a, b, j} = $random(seed);
      rst = (i < 3) || (i < 6 && !en);
      #7;
      // A bit differs where the gold is 0 or 1 and the gate is not the same (x from the gold is a
      // don't-care; x from the gate never matches a 0 or 1).
      for (k = 0; k < 5; k = k + 1)
        if (i >= 6 && (y_gold[k] === 1'b0 || y_gold[k] === 1'b1) && y_gate[k] !== y_gold[k]) differ = differ + 1;
    end
    $display("DIFFER %0d", differ);
    $finish;
  end
endmodule
"""

# The same stimulus, with j[2] pulsed for 1 ns after every input change (while the clock is
# high) when it was drawn 1, and low at every clock edge.
PULSED_TESTBENCH = TESTBENCH.replace(
    "      rst = (i < 3) || (i < 6 && !en);\n      #7;\n",
    "      rst = (i < 3) || (i < 6 && !en);\n      if (j[2]) begin j[2] = 0; #1 j[2] = 1; #1 j[2] = 0; #5; end\n"
    "      else #7;\n")
assert PULSED_TESTBENCH != TESTBENCH


# Icarus shows those differences with inputs that change on both clock levels and a reset that
# comes and goes (an asynchronous control pulses between edges).
READ_OTHERWISE_TESTBENCH = TESTBENCH.split("  integer i")[0] + """  integer i, differ = 0, seed = 11;
  initial begin
    for (i = 0; i < 200; i = i + 1) begin
      {en, a, b, j} = $random(seed);
      rst = i < 2 || ($random(seed) & 3) == 0;
      #2 if (i > 2 && y_gold !== y_gate) differ = differ + 1;
      #3 clk = 1;
      #2 if (i > 2 && y_gold !== y_gate) differ = differ + 1;
      #3 clk = 0;
    end
    $display("DIFFER %0d", differ);
    $finish;
  end
endmodule
"""


def icarus_differs(folder):
    img = folder / "sim.out"
    subprocess.run(["iverilog", "-g2012", "-o", str(img), str(folder / "tb.v"), str(folder / "top.v"),
                    str(folder / "gate.v")], check=True, capture_output=True, timeout=60)
    out = subprocess.run(["vvp", str(img)], check=True, capture_output=True, text=True, timeout=60).stdout
    return int(out.split("DIFFER ")[1].split()[0]) > 0


def block_memory():
    mod = types.ModuleType("tarnis.sec.closed_loop.block_memory")
    mod.record_success = mod.record_refutation = lambda **kw: None
    return mod


class Proposal:
    transformation_class = types.SimpleNamespace(value="structural")
    claimed_area_delta_pct = -5.0


class Obs:
    def emit(self, name, **kw):
        pass


def confirmation(*, gold_sv, gate_v, gold_module, gate_module, mode, bound, timeout_sec, **_):
    from tarnis.sv.ebmc import run_ebmc
    return run_ebmc([str(gold_sv), str(gate_v)], top_module="sec_miter", bound=bound, mode=mode,
                    timeout_sec=timeout_sec)


PROPERTIES = ("  p1: assert property (@(posedge clk) 1'b1);\n"
              "  p2: assert property (@(posedge clk) 1'b1);\n")

ENGINES = ("yosys", "all_engines", "properties", "tiskel", "cascade", "combo")
# The EBMC stand-in on gold and gate, called directly.
STANDINS = ("ebmc",)


class LogLines(logging.Handler):
    """Every line the multi-engine gate logs, from any thread."""

    def __init__(self):
        super().__init__()
        self.lines = []
        self.lock_lines = threading.Lock()

    def emit(self, record):
        with self.lock_lines:
            self.lines.append(record.getMessage())


PENTROVE_LOG = LogLines()


def logged_about(path):
    with PENTROVE_LOG.lock_lines:
        return "\n".join(line for line in PENTROVE_LOG.lines if str(path) in line)


def run_engine(engine, folder):
    gold, gate = folder / "top.v", folder / "gate.v"
    common = dict(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top_gate", clock_port="clk",
                  reset_port="rst", reset_active_low=False, ebmc_bound=6, ebmc_timeout_sec=60)
    if engine == "yosys":
        v = pv._run_yosys_equiv(gold, gate, "top", "top_gate")
        # The detail keeps yosys's own words; the engine logs the construct it refused.
        return v.verdict == "PROVED", v.detail + "\n" + logged_about(gate)
    if engine == "all_engines":
        r = pv.verify_with_all_engines(**common, adaptive_bound=False)
        return r.aggregate_verdict == "PROVED", ({v.engine: (v.verdict, v.detail) for v in r.engine_verdicts},
                                                 logged_about(gate))
    if engine == "properties":
        labelled = folder / "props"
        labelled.mkdir(exist_ok=True)
        shutil.copy(gold, labelled / "top.v")
        text = gate.read_text().replace("\nendmodule", "\n" + PROPERTIES + "endmodule")
        (labelled / "gate.v").write_text(text)
        r = pv.verify_properties_parallel(**dict(common, gold_path=labelled / "top.v", gate_path=labelled / "gate.v"),
                                          max_workers=2)
        return r.aggregate_verdict == "PROVED", {v.engine: (v.verdict, v.detail) for v in r.engine_verdicts}
    if engine == "combo":
        from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv
        r = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top_gate",
                               timeout_sec=120)
        return r.proved, ("REFUTED: " if r.refuted else "") + r.detail
    if engine == "ebmc":
        from tarnis.sv.ebmc import run_ebmc
        r = run_ebmc([str(gold), str(gate)], top_module="sec_miter", bound=6, mode="k_induction",
                     reset_expr="rst", timeout_sec=120)
        return bool(r.proved), r.detail
    if engine == "tiskel":
        r = tk.run_tiskel(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top_gate",
                          timeout_sec=120)
        return r["proved"], r["detail"]
    bundle = folder / "iter_1_bundle"
    bundle.mkdir(exist_ok=True)
    shutil.copy(gold, bundle / "top.v")
    shutil.copy(gate, bundle / "gate.v")
    r = sorvane.run_yosys_equiv_verification(
        sig={"gold_sv": "top.v"}, iter_bundle=bundle, inputs_dir=folder / "in", gold_for_verify=bundle / "top.v",
        gate_for_verify=bundle / "gate.v", gold_module="top", gate_module="top_gate", deps_for_verify=[],
        timeout_sec=120, bound=6, ports=[], iteration_index=1, parent_run_id="run-1", proposal=Proposal(),
        gold_cells_pre=20, gate_cells_pre=15, obs=Obs(), verify_sec_fn=confirmation, log_fn=None)
    return r["outcome"].startswith("accepted"), r["outcome"] + ": " + r["outcome_reason"]


def write_case(root, name, gold_body, gate_body):
    folder = root / name
    folder.mkdir()
    (folder / "top.v").write_text(module("top", gold_body))
    (folder / "gate.v").write_text(GATE_LEADS.get(name, "") + module("top_gate", gate_body))
    tb = READ_OTHERWISE_TESTBENCH if name in READ_OTHERWISE else TESTBENCH
    if name in ASYNC_HOSTILE:
        tb = tb.replace('    $display("DIFFER %0d", differ);', ASYNC_PULSES)
    if name.startswith("pulsed_"):
        tb = PULSED_TESTBENCH
    (folder / "tb.v").write_text(tb)
    return folder


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """{(case, engine or "icarus"): result}, every run of the file started at once."""
    root = tmp_path_factory.mktemp("subset")
    cases = {n: (g, t) for n, (g, t) in HOSTILE.items()}
    cases.update({n: (g, t) for n, (g, t, _) in EQUIVALENT.items()})
    cases.update(GATE_RULES)
    folders = {n: write_case(root, n, g, t) for n, (g, t) in cases.items()}
    logger = logging.getLogger("tarnis.pentrove")
    logger.addHandler(PENTROVE_LOG)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(logger, "level", logging.WARNING)
        mp.setitem(sys.modules, "tarnis.sec.closed_loop.block_memory", block_memory())
        mp.setenv("TMPDIR", str(root))
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            jobs = {(n, "icarus"): pool.submit(icarus_differs, f) for n, f in folders.items() if n not in GATE_RULES}
            jobs.update({(n, e): pool.submit(run_engine, e, f) for n, f in folders.items() for e in ENGINES})
            jobs.update({(n, e): pool.submit(run_engine, e, folders[n])
                         for n in (*READ_OTHERWISE, *GATE_RULES) for e in STANDINS})
            try:
                return {k: f.result() for k, f in jobs.items()}
            finally:
                logger.removeHandler(PENTROVE_LOG)


@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_gate_really_differs_and_no_engine_proves_it(runs, case):
    assert runs[(case, "icarus")], "the fixture must show a real difference"
    proved = {e: runs[(case, e)][1] for e in ENGINES + STANDINS if runs.get((case, e), (False,))[0]}
    assert proved == {}


@pytest.mark.parametrize("case", GATE_RULES)
def test_gate_rules_refuse_before_any_entry_point_proves(runs, case):
    # Refused by the gate rules with the reason a model can act on, by each of the six entry
    # points and the EBMC stand-in alike.
    for engine in ENGINES + STANDINS:
        proved, detail = runs[(case, engine)]
        assert not proved, (engine, detail)
        assert "is not allowed in a proposed gate: " in str(detail), (engine, detail)


@pytest.mark.parametrize("case", REFUSED_AS)
def test_refusal_names_the_construct(runs, case):
    named = re.compile("outside the provable subset: " + REFUSED_AS[case])
    # These two have no verdict to fall back on: the refusal is their whole answer.
    for engine in ("yosys", "tiskel"):
        if engine == "tiskel" and case in MODELLED_BY_TISKEL:
            continue
        assert named.search(runs[(case, engine)][1]), engine
    for engine in ("all_engines", "cascade", "combo"):
        text = str(runs[(case, engine)][1])
        assert named.search(text) or "refuted" in text, engine


@pytest.mark.parametrize("case", sorted({*ASYNC_HOSTILE, *PULSED_HOSTILE}))
def test_asynchronous_control_pulsed_between_edges_is_never_proved(runs, case):
    # Refuted by the engine that models it (from reset, the control pulsing between edges),
    # or inconclusive naming why (a set/reset priority yosys misreads), never proved.
    assert not runs[(case, "tiskel")][0]
    assert ("ABC PDR found counterexample" in runs[(case, "tiskel")][1]
            or "Complex async reset" in runs[(case, "tiskel")][1]), runs[(case, "tiskel")][1]


@pytest.mark.parametrize("case", EQUIVALENT)
def test_equivalent_rewrite_is_never_refuted(runs, case):
    # A difference from a start that is no reset state (a free or all-zero one) refutes nothing.
    for engine in ("combo", "cascade", "tiskel"):
        text = str(runs[(case, engine)][1])
        assert "refuted" not in text.lower() and "counterexample" not in text, (engine, text)


@pytest.mark.parametrize("case", EQUIVALENT)
def test_equivalent_rewrite_keeps_its_proof(runs, case):
    assert not runs[(case, "icarus")]
    proved = {e for e in ENGINES if runs[(case, e)][0]}
    assert EQUIVALENT[case][2] <= proved, {e: runs[(case, e)][1] for e in ENGINES}



def init_reg(value):
    return f"reg [4:0] q = 5'd0;\nalways @(posedge clk) q <= {value};\nassign y = q;"


# Registers with initial values, so that the fallback engines (which refuse registers without
# one) would otherwise compare them. Read as 0 (AIGER) or as a[j mod 4] (yosys's own lowering of
# an out-of-range select), each gate would equal its gold.
FALLBACK = {
    "z_or": (init_reg("a + b"), init_reg("(a + b) | 5'bz"), "x or z value"),
    # (an amount that is z whatever the inputs is no constant the gate rules let through)
    "z_shift_amount": (init_reg("a + b"), init_reg("(a + b) << (b[0] ? 1'bz : 1'b0)"), "x or z value"),
    "select_out_of_range": (init_reg("{4'b0, a[j[1:0]]}"), init_reg("{4'b0, a[j]}"), "x or z value"),
    "clock_gated": (init_reg("a + b"), "wire g = clk & en;\n" + init_reg("a + b").replace("posedge clk", "posedge g"),
                    "outside the provable subset: a flip-flop clocked by a net that is not a one-bit input port"),
    # (pulsed between edges by the asynchronous testbench)
    "pulsed_reset_vs_sync_reset_and_mux": (
        pulsed_reg("posedge clk", ASYNC_CLEAR, "p ? 5'd0 : q").replace("reg [4:0] q;", "reg [4:0] q = 5'd0;"),
        pulsed_reg("posedge clk or posedge p", ASYNC_CLEAR).replace("reg [4:0] q;", "reg [4:0] q = 5'd0;"),
        "outside the provable subset: " + ASYNC),
}


@pytest.mark.parametrize("case", FALLBACK)
def test_fallback_engines_refuse_and_name_what_they_cannot_model(tmp_path, monkeypatch, case):
    gold, gate, why = FALLBACK[case]
    folder = write_case(tmp_path, case, gold, gate)
    assert icarus_differs(folder)
    # The combinational check is scripted inconclusive and EBMC "proves" whatever it is given,
    # so only the refusals stand between these gates and acceptance.
    combo = types.ModuleType("tarnis.sec.closed_loop.yosys_equiv")
    combo.verify_combo_equiv = lambda **kw: types.SimpleNamespace(proved=False, refuted=False, method="none",
                                                                  detail="scripted", proven_cells=None)
    ebmc_calls = []
    ebmc = types.ModuleType("tarnis.sv.ebmc")
    ebmc.run_ebmc = lambda design, **kw: ebmc_calls.append(design) or types.SimpleNamespace(
        proved=1, refuted=0, unknown=0, property_verdicts={"miter.assertions": "PROVED"})
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.yosys_equiv", combo)
    monkeypatch.setitem(sys.modules, "tarnis.sv.ebmc", ebmc)
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.block_memory", block_memory())
    bundle = folder / "iter_1_bundle"
    bundle.mkdir()
    shutil.copy(folder / "top.v", bundle / "top.v")
    shutil.copy(folder / "gate.v", bundle / "gate.v")
    logs = []
    r = sorvane.run_yosys_equiv_verification(
        sig={"gold_sv": "top.v"}, iter_bundle=bundle, inputs_dir=folder / "in", gold_for_verify=bundle / "top.v",
        gate_for_verify=bundle / "gate.v", gold_module="top", gate_module="top_gate", deps_for_verify=[],
        timeout_sec=60, bound=6, ports=[], iteration_index=1, parent_run_id="run-1", proposal=Proposal(),
        gold_cells_pre=20, gate_cells_pre=15, obs=Obs(), verify_sec_fn=confirmation, log_fn=logs.append)
    assert r["outcome"] == "inconclusive" and ebmc_calls == []
    # Both fallback engines name the construct in the log; the reason stays the combinational check's.
    assert r["outcome_reason"] == "yosys combo equiv inconclusive: scripted"
    for engine in ("EBMC k-induction", "ABC dsec"):
        assert any(line.startswith(f"  [engine] {engine} not run: ") and why in line for line in logs), engine


# The rules and the explicit-x lowering on their own, on small designs read by the real yosys.

def yosys_run(tmp_path, text, commands, read="read_verilog -sv"):
    design = tmp_path / "d.v"
    design.write_text(text)
    script = f'{read} "{design}"; hierarchy -top top; proc -noopt; flatten; {commands}'
    return subprocess.run(["yosys", "-q", "-p", script], capture_output=True, text=True, timeout=60, cwd=tmp_path)


@pytest.mark.parametrize("cell", [
    # A truth table held in a parameter: an x there would reach the solver as a constant.
    "\\$lut #(.WIDTH(2), .LUT(4'b01x0)) u (.A(a[1:0]), .Y(t));",
    "\\$sop #(.WIDTH(2), .DEPTH(1), .TABLE(4'b1010)) u (.A(a[1:0]), .Y(t));",
], ids=["lut", "sop"])
def test_cells_outside_the_model_are_refused(tmp_path, cell):
    text = f"module top(input [3:0] a, output t);\n  {cell}\nendmodule\n"
    run = yosys_run(tmp_path, text, _gate_policy.provable_subset_rules(), read="read_verilog -icells")
    assert run.returncode != 0
    why = _gate_policy.provable_subset_violation(run.stderr + run.stdout)
    assert why.startswith("design outside the provable subset: a cell outside the two-valued one-clock model")


ASYNC_FLOPS = {
    "async_reset": "always @(posedge clk or posedge r) if (r) q <= 1'b0; else q <= d;",
    "async_set_and_reset": "always @(posedge clk or posedge r or posedge s) if (r) q <= 1'b0; "
                           "else if (s) q <= 1'b1; else q <= d;",
    "async_load": "always @(posedge clk or posedge s) if (s) q <= r; else q <= d;",
}


@pytest.mark.parametrize("body", ASYNC_FLOPS.values(), ids=ASYNC_FLOPS)
def test_asynchronous_controls_are_refused_unless_the_engine_models_them(tmp_path, body):
    text = f"module top(input clk, r, s, d, output reg q);\n  {body}\nendmodule\n"
    run = yosys_run(tmp_path, text, _gate_policy.provable_subset_rules())
    assert run.returncode != 0
    why = _gate_policy.provable_subset_violation(run.stderr + run.stdout)
    assert why.startswith("design outside the provable subset: a flip-flop with an asynchronous reset, set or load (")
    assert yosys_run(tmp_path, text, _gate_policy.provable_subset_rules(allow_async=True)).returncode == 0
    assert yosys_run(tmp_path, text, _gate_policy.provable_subset_cell_rules(allow_async=True)).returncode == 0


def test_rule_arguments_are_checked():
    with pytest.raises(TypeError, match="allow_async"):
        _gate_policy.provable_subset_rules(allow_async=1)
    with pytest.raises(ValueError, match="map path not usable in a yosys script"):
        _gate_policy.lower_x_commands('/tmp/a"; shell')
    with pytest.raises(ValueError, match="module name is not a plain identifier"):
        _gate_policy.lower_x_commands("/tmp/map.v", "top; design -reset")


def lowered_eval(tmp_path, text, sets):
    """The value `eval` gives y after the explicit-x lowering, for each input assignment."""
    (tmp_path / "map.v").write_text(_gate_policy.shiftx_map())
    evals = "; ".join(f"tee -q -a {tmp_path}/ev.txt eval {' '.join(f'-set {k} {v}' for k, v in s.items())} -show y"
                      for s in sets)
    run = yosys_run(tmp_path, text, _gate_policy.lower_x_commands(str(tmp_path / "map.v")) + "; " + evals)
    assert run.returncode == 0, run.stderr
    return re.findall(r"Eval result: \\y = \d+'(\S+)\.", (tmp_path / "ev.txt").read_text())


@pytest.mark.parametrize("cell", ["$div", "$mod", "$divfloor", "$modfloor"])
@pytest.mark.parametrize("divisor, x_at_zero", [("b", True), ("4'd0", True), ("Z", True), ("4'd3", False)],
                         ids=["signal", "zero", "parameter_folding_to_zero", "nonzero_constant"])
def test_a_zero_divisor_gives_an_explicit_x(tmp_path, cell, divisor, x_at_zero):
    # yosys's own evaluation already says x there; its solver does not, so what counts is the x
    # constant the lowering leaves in the logic (which an engine then frees or refuses).
    text = (f"module top(input [3:0] a, b, output [3:0] y);\n  localparam [3:0] Z = 2 - 2;\n"
            f"  \\{cell} #(.A_SIGNED(0), .B_SIGNED(0), .A_WIDTH(4), .B_WIDTH(4), .Y_WIDTH(4)) u "
            f"(.A(a), .B({divisor}), .Y(y));\nendmodule\n")
    (tmp_path / "map.v").write_text(_gate_policy.shiftx_map())
    kept = 0 if divisor in ("4'd0", "Z") else 1
    checks = (f"opt_clean; select -assert-count {kept} t:{cell}; setundef -anyseq; "
              f"select -assert-{'min 1' if x_at_zero else 'none'} t:$anyseq")
    run = yosys_run(tmp_path, text, _gate_policy.lower_x_commands(str(tmp_path / "map.v")) + "; " + checks,
                    read="read_verilog -icells")
    assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("a_width, j_width, j, expected", [
    (4, 3, 3, "1"),   # the last bit
    (4, 3, 4, "x"),   # index equal to the width
    (4, 2, 3, "1"),   # no index can leave the vector: no x logic at all
    (3, 2, 3, "x"),   # one index past the end, though 2**j_width - 1 + 0 equals the width
    (3, 2, 2, "0"),
])
def test_an_out_of_range_select_gives_an_explicit_x_at_its_boundary(tmp_path, a_width, j_width, j, expected):
    text = (f"module top(input [{a_width - 1}:0] a, input [{j_width - 1}:0] j, output y);\n"
            "  assign y = a[j];\nendmodule\n")
    value = "1010"[-a_width:]  # a = ...1010: bit 3 is 1, bit 2 is 0
    assert lowered_eval(tmp_path, text, [{"a": f"{a_width}'b{value}", "j": j}]) == [expected]
