"""Which differences from reset refute: the reset sequence must decide every register of both
designs, directly or through inputs and registers it already decided, whatever yosys makes of
the reset pins; state it leaves free never lets a difference refute."""

import shutil

import pytest

from fake_tools import referee, referee_pair_writer

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")

RESET = dict(clock="clk", reset="rst", reset_active_low=False)

# yosys folds `c == 11 -> 0` into the flip-flop's synchronous reset: its reset pin is
# `rst | (c == 11)`, not the reset input.
COUNTER = ("module top(input clk, input rst, output [3:0] y);\nreg [3:0] c;\n"
           "always @(posedge clk) if (rst) c <= 4'd0; {wrap}else c <= c + 4'd1;\nassign y = c;\nendmodule\n")
COUNTER_GOLD = COUNTER.format(wrap="")
COUNTER_WRAPS_AT_11 = COUNTER.format(wrap="else if (c == 4'd11) c <= 4'd0; ")

# Input and product registers without a reset, loaded every cycle; only the accumulator is reset.
MAC = ("module top(input clk, input rst, input [7:0] a, input [7:0] b, output [15:0] y);\n"
       "reg [7:0] ra, rb;\nreg [15:0] p, acc;\n"
       "always @(posedge clk) begin ra <= a; rb <= b; p <= {product}; end\n"
       "always @(posedge clk) if (rst) acc <= 16'd0; else acc <= acc + p;\nassign y = acc;\nendmodule\n")
MAC_GOLD = MAC.format(product="ra * rb")
MAC_DROPS_A_BIT = MAC.format(product="{1'b0, ra[6:0]} * rb")

# Constant next states in several branches: yosys makes them synchronous resets of their own.
FSM = ("module top(input clk, input rst, input go, input [3:0] d, output [1:0] y, output busy);\n"
       "localparam IDLE = 2'd0, RUN = 2'd1, DONE = 2'd2;\nreg [1:0] st;\nreg [3:0] cnt;\n"
       "always @(posedge clk)\n  if (rst) begin st <= IDLE; cnt <= 4'd0; end\n  else case (st)\n"
       "    IDLE: if (go) begin st <= RUN; cnt <= d; end\n"
       "    RUN: if (cnt == 4'd0) st <= DONE; else cnt <= cnt - 4'd1;\n"
       "    DONE: st <= {after_done};\n    default: st <= IDLE;\n  endcase\n"
       "assign y = st;\nassign busy = st == RUN;\nendmodule\n")
FSM_GOLD = FSM.format(after_done="IDLE")
FSM_STAYS_DONE = FSM.format(after_done="DONE")

# f is loaded during the reset from s while s still holds its start value: Icarus takes the
# else branch of `if (x)` and prints 0 from reset on, but f is as free as s was. s and g are
# loaded every cycle, so nothing is x once the reset sequence is over.
LOADED_FROM_FREE = ("module top(input clk, input rst, input [3:0] d, output [3:0] y);\nreg s, g, f;\n"
                    "always @(posedge clk) begin\n  s <= d[0];\n  g <= 1'b1;\n"
                    "  if (rst) begin {load} end\nend\nassign y = {{3'b000, f}};\nendmodule\n")
LOADED_GOLD = LOADED_FROM_FREE.format(load="f <= 1'b1;")
LOADED_FROM_S = LOADED_FROM_FREE.format(load="if (g) f <= f; else if (s) f <= 1'b1; else f <= 1'b0;")


@pytest.fixture
def pair(tmp_path):
    return referee_pair_writer(tmp_path)


@pytest.mark.parametrize("gold, gate", [
    (COUNTER_GOLD, COUNTER_WRAPS_AT_11),
    (MAC_GOLD, MAC_DROPS_A_BIT),
    (FSM_GOLD, FSM_STAYS_DONE),
], ids=["wrap counter", "pipeline", "fsm"])
def test_a_difference_from_state_the_reset_decides_refutes(pair, gold, gate):
    r = referee(*pair(gold, gate), **RESET)
    assert r["verdict"] == "refuted", r
    assert r["reason"].startswith("simulation of the source texts refutes equivalence from reset: "), r


def test_state_loaded_from_free_state_during_the_reset_is_not_decided(pair):
    r = referee(*pair(LOADED_GOLD, LOADED_FROM_S), **RESET)
    assert r["verdict"] == "differs", r
    assert r["reason"].endswith("(the reset leaves some state free, so the difference may come from it)"), r
    # Loaded from the reset value itself, the same register is decided: the gate is wrong.
    wrong = LOADED_FROM_FREE.format(load="f <= 1'b0;")
    assert referee(*pair(LOADED_GOLD, wrong), **RESET)["verdict"] == "refuted"


# q is loaded only at a rising edge of div, which the reset sets to 1: from a start with div at
# 1 there is no edge and q keeps its start value. Icarus reads div's x -> 1 as an edge.
CLOCKED_BY_STATE = ("module top(input clk, input rst, input [3:0] d, output [3:0] y);\nreg div, q;\n"
                    "always @(posedge clk) if (rst) div <= 1'b1;\n"
                    "always @(posedge div) q <= 1'b1;\nassign y = {3'b000, q};\nendmodule\n")


def test_state_clocked_by_state_is_not_decided(pair):
    r = referee(*pair(CLOCKED_BY_STATE, "module top(input clk, input rst, input [3:0] d, output [3:0] y);\n"
                                        "assign y = 4'd0;\nendmodule\n"), **RESET)
    assert r["verdict"] == "differs", r
    assert r["reason"].endswith("(the reset leaves some state free, so the difference may come from it)"), r


@pytest.mark.skipif(shutil.which("sby") is None, reason="sby not installed")
@pytest.mark.parametrize("gold, gate", [
    (COUNTER_GOLD, COUNTER_WRAPS_AT_11),
    (MAC_GOLD, MAC_DROPS_A_BIT),
    (FSM_GOLD, FSM_STAYS_DONE),
], ids=["wrap counter", "pipeline", "fsm"])
def test_pdr_refutes_a_wrong_gate_from_reset(tmp_path, monkeypatch, gold, gate):
    import tarnis.sec.closed_loop.tiskel as tk

    monkeypatch.setenv("TMPDIR", str(tmp_path))
    gold_path, gate_path = referee_pair_writer(tmp_path)(gold, gate)
    r = tk.run_tiskel(gold_path=str(gold_path), gate_path=str(gate_path), gold_module="top", gate_module="top",
                      timeout_sec=120)
    assert (r["proved"], r["refuted"], r["detail"]) == (False, True, "ABC PDR found counterexample"), r
