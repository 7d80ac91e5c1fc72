"""A refutation stands only where simulation of the source texts shows it.

Without state: yosys may read the gold otherwise than Icarus (a variable set once at time zero,
a shift by a negative constant), so a SAT or BMC counterexample of such a pair may show a
difference no simulation has. Icarus replays the counterexample's own input vector; only a 0/1
difference in both designs there refutes, otherwise the reason names the output the two tools
read apart. With state: where the reset leaves only the gate's registers free, the run starts
them where the counterexample does."""

import shutil
import types

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

from fake_tools import referee, referee_pair_writer

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")

COMB = "module top(input [7:0] a, input [7:0] b, output [7:0] y);\n{}\nendmodule\n"
# Golds Icarus reads as always 0, yosys as a function of the inputs; against them a gate that
# is 0 everywhere is equal in every simulation.
MISREAD_GOLDS = {
    # Icarus sets the variable once, at time 0 (inputs x, so 0 for a two-state bit vector).
    "variable set at time 0": COMB.format("bit [7:0] s = a + b;\nassign y = s;"),
    # The language takes the amount as unsigned (a shift past the width); yosys reads a >> 1.
    "shift by a negative constant": COMB.format("assign y = a << -1;"),
}
ZERO_GATE = COMB.format("assign y = 8'd0;")
READ_APART = "yosys and the simulator read the pair apart on output y"
WRONG = (COMB.format("assign y = a + b;"), COMB.format("assign y = a - b;"))


@pytest.fixture
def pair(tmp_path):
    return referee_pair_writer(tmp_path)


@pytest.fixture(params=sorted(MISREAD_GOLDS))
def misread(request, pair):
    return pair(MISREAD_GOLDS[request.param], ZERO_GATE)


def test_the_host_combinational_check_does_not_refute_what_icarus_shows_equal(misread, pair):
    from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv

    gold, gate = misread
    r = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top")
    assert (r.proved, r.refuted) == (False, False), r.detail
    assert r.detail.startswith("equiv: ") and READ_APART in r.detail, r.detail
    # A wrong gate keeps its refutation, and its text.
    gold, gate = pair(*WRONG, folder="wrong")
    r = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top")
    assert r.refuted and r.detail.startswith("counterexample found: "), r.detail


def test_the_ebmc_stand_in_does_not_refute_what_icarus_shows_equal(misread, pair):
    from tarnis.sv.ebmc import run_ebmc

    r = run_ebmc([str(p) for p in misread], top_module="sec_miter", bound=5, mode="bmc")
    assert (r.refuted, r.proved) == (0, 0) and READ_APART in r.detail, r.detail
    assert r.property_verdicts == {"sec_miter.equivalence": "INCONCLUSIVE"}
    r = run_ebmc([str(p) for p in pair(*WRONG, folder="wrong")], top_module="sec_miter", bound=5, mode="bmc")
    assert r.refuted == 1 and r.detail.startswith("SAT miter counterexample (no registers): "), r.detail


@pytest.fixture
def refuting_bmc(monkeypatch):
    """A BMC that refutes every pair (as a real EBMC reading the gold as yosys does would)."""
    import tarnis.ebmc as host_ebmc

    monkeypatch.setattr(host_ebmc, "verify", lambda designs, **kw: types.SimpleNamespace(
        refuted=kw["mode"] == "bmc", proved=False))


def test_the_bmc_ladder_refutes_only_what_icarus_shows(misread, pair, refuting_bmc):
    import tarnis.sec.closed_loop.pentrove as pv

    gold, gate = misread
    r = pv.verify_with_all_engines(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top",
                                   is_combo=True)
    bmc = r.engine_verdicts[0]
    assert (bmc.engine, bmc.verdict) == ("ebmc_bmc", "INCONCLUSIVE"), bmc
    assert bmc.detail.startswith("inconclusive at bound=5: " + READ_APART), bmc.detail
    assert r.aggregate_verdict != "REFUTED"
    gold, gate = pair(*WRONG, folder="wrong")
    r = pv.verify_with_all_engines(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top",
                                   is_combo=True)
    assert [(v.verdict, v.detail) for v in r.engine_verdicts] == [
        ("REFUTED", "refuted at bound=5"), ("SKIPPED", "skipped: BMC refuted"), ("SKIPPED", "skipped: BMC refuted")]


def test_the_yosys_engine_refutes_nothing_a_gold_prints(pair):
    import tarnis.sec.closed_loop.pentrove as pv

    # yosys runs the gold's `initial $display` while reading it, and fails on the pair: the words
    # it printed would read as the engine's refutation.
    gold = MISREAD_GOLDS["variable set at time 0"].replace(
        "assign y = s;", 'assign y = s;\ninitial $display("NOT EQUIVALENT");')
    v = pv._run_yosys_equiv(*pair(gold, ZERO_GATE), "top", "top")
    assert v.verdict == "INCONCLUSIVE" and v.detail.startswith(READ_APART), v


def test_the_referee_confirms_on_the_given_vector_only(pair):
    gold, gate = pair(MISREAD_GOLDS["shift by a negative constant"], ZERO_GATE)
    r = referee(gold, gate, confirm=True, replay=[{"a": "101"}], replay_outputs=["y"])
    assert r["verdict"] == "differs", r
    assert r["reason"] == (READ_APART + ": the engine's counterexample (a=8'h5, b=8'h0) differs there as yosys reads "
                           "them, but simulation of the source texts shows no difference (y is 8'h0 in the "
                           "gold, 8'h0 in the gate)"), r["reason"]
    # Not a proof either: without a vector the one yosys's SAT miter finds is replayed.
    assert referee(gold, gate, confirm=True)["verdict"] == "differs"
    assert referee(gold, gate)["verdict"] == "agree"


@settings(max_examples=8, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(a=st.integers(0, 255), b=st.integers(0, 255))
@example(a=128, b=128)
def test_a_replayed_vector_refutes_exactly_where_the_designs_differ_on_it(pair, a, b):
    # a + b and a ^ b differ exactly where a carry stays within the 8 bits (a and b share a bit
    # below the top one). Each vector gets a pair of its own: a refutation shown once is kept for
    # its pair.
    gold, gate = pair(COMB.format("assign y = a + b;"), COMB.format("assign y = a ^ b;"), folder=f"v{a}_{b}")
    r = referee(gold, gate, confirm=True, replay=[{"a": f"{a:08b}", "b": f"{b:08b}"}], replay_outputs=["y"])
    differ = (a + b) % 256 != a ^ b
    assert (r["verdict"] == "refuted") == differ, r
    if differ:
        assert r["reason"].startswith("simulation of the source texts refutes equivalence: vector 0: output y is "
                                      f"8'h{(a + b) % 256:x} in the gold, 8'h{a ^ b:x} in the gate"), r["reason"]


def test_a_refutation_shown_once_stands_for_its_pair(pair):
    # A 0/1 difference a run showed is one the pair has: an engine's later refutation of the same
    # pair (the cascade after the host's check) stands without another run, whatever it replays.
    gold, gate = pair(COMB.format("assign y = a + b;"), COMB.format("assign y = a ^ b;"))
    first = referee(gold, gate, confirm=True, replay=[{"a": "1", "b": "1"}])
    assert (first["verdict"], first["cached"]) == ("refuted", False), first
    again = referee(gold, gate, confirm=True, replay=[{"a": "1", "b": "10"}], reset="r")
    assert (again["verdict"], again["cached"], again["trace"]) == ("refuted", True, first["trace"]), again
    # Another text is another pair.
    gate.write_text(COMB.format("assign y = a | b;"))
    assert referee(gold, gate, confirm=True, replay=[{"a": "1", "b": "10"}])["verdict"] == "differs"


@pytest.mark.parametrize("replay, why", [
    ([{"c": "1"}], "it names c, no input of the gold"),
    ([{"a": "1x"}], "input a has no 0/1 value in it"),
])
def test_a_vector_that_cannot_be_replayed_refutes_nothing(pair, replay, why):
    r = referee(*pair(*WRONG), confirm=True, replay=replay)
    assert r["verdict"] == "differs" and why in r["reason"], r


# The gold loads its operand registers every cycle; the wrong gate holds them while the
# asynchronous reset is asserted, so after the reset sequence they still hold their start values
# (x to Icarus), and the accumulator adds their product.
MAC = ("module top(input clk, input rst, input [7:0] a, input [7:0] b, output [15:0] y);\n"
       "reg [7:0] a_reg, b_reg;\nreg [15:0] acc;\n{body}\nassign y = acc;\nendmodule\n")
MAC_GOLD = MAC.format(body="always @(posedge clk) begin a_reg <= a; b_reg <= b; end\n"
                           "always @(posedge clk or posedge rst)\n  if (rst) acc <= 16'd0;\n"
                           "  else acc <= acc + a_reg * b_reg;")
MAC_HOLDS_DURING_RESET = MAC.format(body="always @(posedge clk or posedge rst)\n  if (rst) acc <= 16'd0;\n"
                                         "  else begin a_reg <= a; b_reg <= b; acc <= acc + a_reg * b_reg; end")
# The same with a synchronous reset: the operands load only while it is released.
MAC_SYNC_GOLD = MAC.format(body="always @(posedge clk) begin a_reg <= a; b_reg <= b; end\n"
                                "always @(posedge clk) if (rst) acc <= 16'd0; else acc <= acc + a_reg * b_reg;")
MAC_SYNC_HOLDS = MAC.format(body="always @(posedge clk) if (!rst) begin a_reg <= a; b_reg <= b; end\n"
                                 "always @(posedge clk) if (rst) acc <= 16'd0; else acc <= acc + a_reg * b_reg;")
RESET = dict(clock="clk", reset="rst", reset_active_low=False)


def test_the_gate_started_where_a_counterexample_starts_it(pair):
    gold, gate = pair(MAC_GOLD, MAC_HOLDS_DURING_RESET)
    plain = referee(gold, gate, **RESET)
    assert plain["verdict"] == "differs" and "the gate design holds a_reg at x" in plain["reason"], plain
    started = referee(gold, gate, gate_start={"a_reg": "00000101", "b_reg": "00000011", "acc": "0" * 16}, **RESET)
    assert started["verdict"] == "refuted", started
    assert started["reason"].startswith("simulation of the source texts refutes equivalence from reset (the gate's "
                                        "registers started where the engine's counterexample starts them): "), started
    # A register the values leave out stays x; a name the gate holds no register of is dropped
    # (acc needs none: the reset decides it).
    assert referee(gold, gate, gate_start={"a_reg": "00000101"}, **RESET)["verdict"] == "differs"
    start = {"a_reg": "00000101", "b_reg": "00000011", "nothing": "1", "y": "1"}
    assert referee(gold, gate, gate_start=start, **RESET)["verdict"] == "refuted"
    with pytest.raises(ValueError, match="gate_start"):
        referee(gold, gate, gate_start={"a_reg[0]": "1"}, **RESET)


def test_a_gold_that_leaves_state_free_still_withholds(pair):
    # Swapped: the gold now holds its operands through the reset; no start of the gate's
    # registers decides the gold's.
    gold, gate = pair(MAC_HOLDS_DURING_RESET, MAC_GOLD)
    r = referee(gold, gate, gate_start={"a_reg": "00000101", "b_reg": "00000011", "acc": "0" * 16}, **RESET)
    assert r["verdict"] == "differs", r


@pytest.mark.parametrize("condition", ["s | !s", "(s ^ 1'b1) != s"])
@pytest.mark.parametrize("s", ["0", "1"])
def test_a_concrete_start_leaves_no_x_to_read_as_false(pair, condition, s):
    # Equivalent for s = 0 and s = 1; Icarus reads `if (x)` as false only while s is x.
    gold = ("module top(input clk, input rst, input en, input [3:0] d, output reg [3:0] q);\n"
            "always @(posedge clk) if (rst) q <= 0; else q <= d;\nendmodule\n")
    gate = ("module top(input clk, input rst, input en, input [3:0] d, output reg [3:0] q);\nreg s;\n"
            "always @(posedge clk) if (en && !rst) s <= d[0];\n"
            f"always @(posedge clk) if (rst) q <= 0; else if ({condition}) q <= d; else q <= ~d;\nendmodule\n")
    r = referee(*pair(gold, gate), gate_start={"s": s, "q": "0000"}, **RESET)
    assert r["verdict"] == "agree", r


@pytest.mark.skipif(shutil.which("sby") is None, reason="sby not installed")
@pytest.mark.parametrize("gold, gate, refuted", [
    (MAC_GOLD, MAC_HOLDS_DURING_RESET, True),
    (MAC_SYNC_GOLD, MAC_SYNC_HOLDS, True),
    (MAC_HOLDS_DURING_RESET, MAC_GOLD, False),
], ids=["asynchronous reset", "synchronous reset", "gold leaves state free"])
def test_pdr_refutes_a_gate_that_alone_leaves_registers_free(tmp_path, monkeypatch, gold, gate, refuted):
    import tarnis.sec.closed_loop.tiskel as tk

    monkeypatch.setenv("TMPDIR", str(tmp_path))
    gold_path, gate_path = referee_pair_writer(tmp_path)(gold, gate)
    r = tk.run_tiskel(gold_path=str(gold_path), gate_path=str(gate_path), gold_module="top", gate_module="top",
                      timeout_sec=120)
    assert (r["proved"], r["refuted"]) == (False, refuted), r
    if refuted:
        assert r["detail"] == "ABC PDR found counterexample", r
    else:
        assert r["detail"].startswith("ABC PDR found counterexample, but simulation of the source texts from reset "
                                      "does not show it"), r
