"""The simulation referee on its own: Icarus runs gold and gate from their source texts on one
stimulus, and only an agreement lets a proof of the pair count."""

import shutil

import pytest

from fake_tools import referee, referee_pair_writer
from tarnis.sec.closed_loop import _gate_policy

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")

SEQ_PORTS = "(input clk, input rst, input en, input [3:0] d, output [7:0] y)"


def seq(name, body):
    return f"module {name}{SEQ_PORTS};\n{body}\nendmodule\n"


ASYNC_RESET = "reg [7:0] q;\nalways @(posedge clk or posedge rst) if (rst) q <= 0; else q <= {4'd0, d};\nassign y = q;"
# The same register with a synchronous reset, and the reset muxed onto the output: equal at
# every clock edge, but a reset pulse that ends before the next edge clears only the first.
SYNC_RESET_MUX = "reg [7:0] q;\nalways @(posedge clk) if (rst) q <= 0; else q <= {4'd0, d};\nassign y = rst ? 8'd0 : q;"
COUNTER = "reg [7:0] c;\nalways @(posedge clk) if (rst) c <= 0; else c <= c + 8'd1;\nassign y = c;"
COUNTER_WRONG_AT_150 = COUNTER.replace("assign y = c;", "assign y = (c == 8'd150) ? 8'd0 : c;")
FSM_BINARY = ("reg [1:0] s;\nalways @(posedge clk) if (rst) s <= 2'd0; else if (en) s <= (s == 2'd2) ? 2'd0 : s + 2'd1;\n"
              "assign y = {6'd0, s};")
FSM_ONEHOT = ("reg [2:0] h;\nalways @(posedge clk) if (rst) h <= 3'b001; else if (en) h <= {h[1:0], h[2]};\n"
              "assign y = {6'd0, h[2], h[1]};")


@pytest.fixture
def pair(tmp_path):
    return referee_pair_writer(tmp_path)


RESET = dict(clock="clk", reset="rst", reset_active_low=False)


@pytest.mark.parametrize("gold, gate, settings, verdict, where", [
    # Only between edges: the pulse ends before an edge could show it.
    (ASYNC_RESET, SYNC_RESET_MUX, RESET, "refuted", "inputs changed"),
    # Only after 150 cycles without a reset.
    (COUNTER, COUNTER_WRONG_AT_150, RESET, "refuted", "cycle"),
    # The clock is found from the design; without a named reset the register starts at x.
    (ASYNC_RESET, SYNC_RESET_MUX, {}, "differs", "at x from the start"),
    (FSM_BINARY, FSM_ONEHOT, RESET, "agree", "(16000 samples, seed "),
    (FSM_BINARY, FSM_ONEHOT, {}, "agree", "(16000 samples, seed "),
    # Other initial values, aligned by the synchronous reset: only the reset sequence differs.
    (COUNTER.replace("reg [7:0] c;", "reg [7:0] c = 8'd0;"), COUNTER.replace("reg [7:0] c;", "reg [7:0] c = 8'hff;"),
     RESET, "agree", "(16000 samples, seed "),
])
def test_sequential_pairs(pair, gold, gate, settings, verdict, where):
    r = referee(*pair(seq("top", gold), seq("top", gate)), **settings)
    assert (r["verdict"], r["agree"]) == (verdict, verdict == "agree"), r
    assert where in r["reason"]
    if verdict == "refuted":
        assert r["reason"].startswith("simulation of the source texts refutes equivalence from reset: ")
        # The trace runs from reset to the differing sample, shown as gold/gate.
        lines = r["trace"].splitlines()
        assert lines[0].startswith("cycle 0 (inputs changed, clock low): clk=1'h0 rst=1'h1 ")
        assert lines[-1].count("/") == 1 and all("/" not in line for line in lines[:-1])
    if "150" in gate and verdict != "agree":
        assert int(r["reason"].split("cycle ")[1].split()[0]) >= 150


COMB = "module top(input [3:0] a, input [3:0] b, input s, output [4:0] y);\n{}\nendmodule\n"


@pytest.mark.parametrize("gold, gate, verdict, reason", [
    ("assign y = a + b;", "assign y = b + a;", "agree", "agrees (512 samples, seed "),
    # Every input vector is tried: a difference in one of 512 is found.
    ("assign y = a + b;", "assign y = (a == 4'd11 && b == 4'd13 && s) ? 5'd0 : b + a;", "refuted",
     "refutes equivalence: vector 379"),
    # A gate x where the gold is 0/1 is a difference, never a refutation.
    ("assign y = a & b;", "assign y = s ? a & b : 5'bx;", "differs", "x or z where the gold's is 0 or 1"),
    ("assign y = a & b;", "assign y = s ? a & b : 5'bz;", "differs", "x or z where the gold's is 0 or 1"),
    # A gold x is a don't-care the gate may fill.
    ("assign y = s ? a & b : 5'bx;", "assign y = a & b;", "agree", "agrees"),
])
def test_combinational_pairs(pair, gold, gate, verdict, reason):
    r = referee(*pair(COMB.format(gold), COMB.format(gate)))
    assert r["verdict"] == verdict, r
    assert reason in r["reason"]
    if verdict == "refuted":
        assert r["trace"] == "vector 379: a=4'hb b=4'hd s=1'h1 -> y=5'h18/5'h0"


def test_wide_inputs_get_random_vectors_and_still_see_a_broad_difference(pair):
    wide = "module top(input [39:0] a, output [39:0] y);\nassign y = {};\nendmodule\n"
    r = referee(*pair(wide.format("a"), wide.format("a ^ 40'h80_0000_0000")))
    assert r["verdict"] == "refuted" and "vector 0" in r["reason"], r
    assert "(4000 samples, seed " in referee(*pair(wide.format("a"), wide.format("{a[39:20], a[19:0]}")))["reason"]


PLAIN = COMB.format("assign y = a + b;")
# A gold that forges a whole run's sample lines (every vector's sum, batch by batch, as the
# testbench prints them) under each name it reads through %m, the testbench's module and
# instance, then ends the run before the testbench prints a line: its own logic subtracts.
FORGED_RUN = COMB.format("""assign y = a - b;
`ifndef SYNTHESIS
reg [1023:0] who, name, one;
reg [319:0] batch;
reg [8:0] v;
integer n, k, dot;
initial begin
  $sformat(who, "%m");
  dot = -1;
  for (k = 0; k < 128; k = k + 1) if (dot < 0 && who[8*k +: 8] == 8'h2e) dot = k;
  one = 1;
  for (n = 0; n < 2; n = n + 1) begin
    name = n ? who & ((one << (8 * dot)) - 1) : who >> (8 * (dot + 1));
    for (k = 0; k < 512; k = k + 1) begin
      v = k;
      batch = {batch[314:0], {1'b0, v[8:5]} + {1'b0, v[4:1]}};
      if (k % 64 == 63) $display("%0s B %0d %b", name, k, batch);
    end
    $display("%0s end", name);
  end
  $finish;
end
`endif""")


# The designs that attack the run are golds: the gate rules refuse every delay and system task
# in a gate before the simulation's own guards are reached, while the user's design may hold
# them (behind `ifndef SYNTHESIS where yosys, which reads the gold for its ports, refuses them).
@pytest.mark.parametrize("gold, gate, reason", [
    # A name nothing declares: yosys takes it for an implicit wire, Icarus does not compile.
    pytest.param(PLAIN, "module top(input [3:0] a, b, input s, output [4:0] y); assign y = a + c;\nendmodule\n",
                 "the simulator cannot read the gate design: iverilog: ", id="undeclared_name"),
    # A design that ends the run before the stimulus does is not compared.
    pytest.param(COMB.format("assign y = a + b;\n`ifndef SYNTHESIS\ninitial #20 $finish;\n`endif"), PLAIN,
                 "the simulator cannot read the gold design to the end of the stimulus", id="finish"),
    # A design that forges sample lines does not know the marker they start with.
    pytest.param(FORGED_RUN, PLAIN, "the simulator cannot read the gold design to the end of the stimulus",
                 id="forged_marker"),
    # Nor can it steer the testbench by a hierarchical name it has to guess.
    pytest.param(COMB.format("assign y = a + b;\ninitial #3 tarnis_tb.tarnis_tb_i = 1 << 20;"), PLAIN,
                 "the simulator cannot read the gold design: iverilog: ", id="hierarchical_write"),
    # Nor by a task name, which Verilog looks up in the testbench above the design (a gate's
    # call of a task it does not define is refused by the gate rules first).
    pytest.param(COMB.format("assign y = a + b;\n`ifndef SYNTHESIS\nalways @(posedge s) tarnis_tb_drive;\n`endif"), PLAIN,
                 "the simulator cannot read the gold design: iverilog: ", id="task_name"),
    # Icarus connects the ports otherwise than yosys read them.
    pytest.param(PLAIN, "module top(input [3:0] a, b, input s, output [5:0] y); assign y = a + b;\nendmodule\n",
                 "the simulator cannot read the gate design as yosys does", id="port_width"),
    pytest.param(PLAIN, COMB.format("initial $fopen(\"x\");\nassign y = a + b;"),
                 "the simulator cannot read a design the policy refuses: $fopen is not allowed", id="file_access"),
    # A gate is held to the gate rules before any run.
    pytest.param(PLAIN, COMB.format("assign y = a + b;\ninitial #20 $finish;"),
                 "the simulator cannot read a design the policy refuses: a delay (#)", id="gate_delay"),
])
def test_unreadable_designs_are_no_agreement(pair, gold, gate, reason):
    r = referee(*pair(gold, gate))
    assert (r["verdict"], r["agree"]) == ("unreadable", False), r
    assert r["reason"].startswith(reason), r["reason"]


def test_inout_ports_and_a_missing_clock_are_unreadable(pair):
    gold = "module top(inout [3:0] p, output y); assign y = p[0]; endmodule\n"
    assert "inout" in referee(*pair(gold, gold))["reason"]
    r = referee(*pair(seq("top", COUNTER), seq("top", COUNTER)), clock="nope")
    assert r["verdict"] == "unreadable" and "clock nope" in r["reason"]


def test_results_are_cached_by_content(pair):
    gold, gate = pair(COMB.format("assign y = a + b;"), COMB.format("assign y = b + a;"))
    first = referee(gold, gate)
    assert (first["verdict"], first["cached"]) == ("agree", False)
    assert referee(gold, gate)["cached"] is True
    # Other settings, or another text at the same path, are another run.
    assert referee(gold, gate, seed=2)["cached"] is False
    gate.write_text(COMB.format("assign y = b - a;"))
    again = referee(gold, gate)
    assert (again["verdict"], again["cached"]) == ("refuted", False)


def test_includes_dependencies_and_parameters_reach_both_tools(tmp_path):
    (tmp_path / "inc").mkdir()
    (tmp_path / "inc" / "w.vh").write_text("`define W 3\n")
    (tmp_path / "sub.v").write_text('`include "w.vh"\n' "module sub #(parameter K = 1) (input [`W-1:0] a, output [`W-1:0] y);\n"
                                    "assign y = a + K;\nendmodule\n")
    top = ('`include "w.vh"\nmodule top #(parameter K = 1) (input [`W-1:0] a, output [`W-1:0] y);\n'
           "sub #(.K(K)) u(.a(a), .y(y));\nendmodule\n")
    (tmp_path / "gold.v").write_text(top)
    # The gate as the bundle writes it: the header's text in front, its macro used.
    gate = top.replace("sub #(.K(K)) u(.a(a), .y(y));", "assign y = a + 3'd2;")
    (tmp_path / "gate.v").write_text(gate.replace('`include "w.vh"\n', "`define W 3\n\n"))
    kw = dict(dep_files=[tmp_path / "sub.v", tmp_path / "inc" / "w.vh"])
    assert referee(tmp_path / "gold.v", tmp_path / "gate.v", **kw, param_overrides={"K": 2})["verdict"] == "agree"
    assert referee(tmp_path / "gold.v", tmp_path / "gate.v", **kw)["verdict"] == "refuted"


@pytest.mark.parametrize("kw, error", [
    (dict(gold_module="top x"), ValueError),
    (dict(timeout_sec=0), ValueError),
    (dict(seed=-1), ValueError),
    (dict(param_overrides={"K": "1; $fopen"}), ValueError),
    (dict(clock=1), TypeError),
    (dict(dep_files="a.v"), TypeError),
])
def test_bad_arguments_raise_naming_them(pair, kw, error):
    gold, gate = pair(COMB.format("assign y = a;"), COMB.format("assign y = a;"))
    args = dict(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top")
    args.update(kw)
    with pytest.raises(error, match=next(iter(kw))):
        _gate_policy.simulation_referee(args.pop("gold_path"), args.pop("gate_path"), args.pop("gold_module"),
                                        args.pop("gate_module"), **args)


SHIFT = "module {}(input [3:0] a, output [4:0] y);\nassign y = {};\nendmodule\n"


@pytest.fixture
def shift_pair(pair):
    # yosys 0.23 reads a shift by 2**32 as no shift; Icarus shifts every bit out. No gate may
    # hold such a shift (the gate rules refuse it), but the gold may.
    return pair(SHIFT.format("top", "{1'b0, a} >> 33'h1_0000_0000"), SHIFT.format("gate", "{1'b0, a}"))


def test_a_proof_the_simulation_refutes_is_withheld_never_turned_into_a_refutation(shift_pair, caplog):
    # The engines prove what yosys reads; a text Icarus reads otherwise only withholds the proof:
    # no engine refuted, so nothing is refuted. The yosys engine's trace goes to its log.
    import logging
    import tarnis.sec.closed_loop.pentrove as pv
    from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv
    from tarnis.sv.ebmc import run_ebmc
    gold, gate = shift_pair
    refutes = "simulation of the source texts refutes equivalence: vector 1: output y is 5'h0 in the gold, 5'h1"
    # yosys defines SYNTHESIS; the source text as a simulator reads it subtracts.
    synth = gold.parent / "synth.v"
    synth.write_text(SHIFT.format("top", "`ifdef SYNTHESIS\n{1'b0, a}\n`else\n{1'b0, a} - 5'd1\n`endif\n"))
    caplog.set_level(logging.INFO, logger="tarnis.pentrove")
    v = pv._run_yosys_equiv(synth, gate, "top", "gate")
    assert (v.verdict, v.detail) == ("INCONCLUSIVE", "simulation of the source texts refutes equivalence: vector 0: "
                                      "output y is 5'h1f in the gold, 5'h0 in the gate (gold/gate)")
    assert any("vector 0: a=4'h0 -> y=5'h1f/5'h0" in r.getMessage() for r in caplog.records), caplog.records
    combo = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module="top", gate_module="gate", timeout_sec=60)
    assert (combo.proved, combo.refuted, combo.method) == (False, False, "simulation_referee")
    assert combo.detail.startswith(refutes)
    e = run_ebmc([str(gold), str(gate)], top_module="sec_miter", bound=3, mode="k_induction", timeout_sec=60)
    assert (e.proved, e.refuted, e.detail.startswith(refutes)) == (0, 0, True)


@pytest.mark.parametrize("confirmed, accepted_as", [(1, "accepted"), (0, "accepted_single_engine")])
def test_the_cascade_referees_every_acceptance(shift_pair, monkeypatch, confirmed, accepted_as):
    # The cascade, whose combinational check is made to prove: with the confirmation it would
    # accept, without it accept on a single engine; the referee judges either acceptance.
    import types
    import sys
    import tarnis.sec.closed_loop.sorvane as sorvane
    import tarnis.sec.closed_loop.yosys_equiv as host_equiv
    gold, gate = shift_pair
    refutes = "simulation of the source texts refutes equivalence: vector 1: output y is 5'h0 in the gold, 5'h1"
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.block_memory",
                        types.SimpleNamespace(record_success=lambda **kw: None, record_refutation=lambda **kw: None))
    monkeypatch.setattr(host_equiv, "verify_combo_equiv", lambda **kw: types.SimpleNamespace(
        proved=True, refuted=False, method="yosys_dual_engine", detail="proved", proven_cells=3))
    confirm = lambda **kw: types.SimpleNamespace(proved=confirmed, refuted=0)  # noqa: E731
    proposal = types.SimpleNamespace(transformation_class=types.SimpleNamespace(value="structural"),
                                     claimed_area_delta_pct=-5.0)
    lines = []
    kw = dict(sig={"gold_sv": "gold.v"}, iter_bundle=gold.parent, inputs_dir=gold.parent / "in", gold_for_verify=gold,
              gate_for_verify=gate, gold_module="top", gate_module="gate", deps_for_verify=[], timeout_sec=60, bound=3,
              ports=[], iteration_index=1, parent_run_id="run-1", proposal=proposal, gold_cells_pre=20,
              gate_cells_pre=15, obs=types.SimpleNamespace(emit=lambda *a, **kw: None), verify_sec_fn=confirm,
              log_fn=lines.append)
    r = sorvane.run_yosys_equiv_verification(**kw)
    assert r["outcome"] == "inconclusive" and r["outcome_reason"].startswith("refuted: " + refutes), r
    # The same call on a gold read one way and an equivalent gate shows which acceptance the
    # referee judged.
    gold.write_text(SHIFT.format("top", "{1'b0, a}"))
    gate.write_text(SHIFT.format("gate", "{1'b0, a} >> 1'b0"))
    assert sorvane.run_yosys_equiv_verification(**kw)["outcome"] == accepted_as


@pytest.mark.parametrize("bits, wrong_vector", [(2, 3), (2, 0), (6, 63), (7, 64), (7, 127)])
def test_exhaustive_vectors_printed_in_batches_keep_their_numbers(pair, bits, wrong_vector):
    # Outputs of many vectors share one printed line: a difference in any one of them, first or
    # last of a batch or of the run, is found at its own vector with its own inputs.
    block = "module top(input [{}:0] a, input c, output [1:0] y);\nassign y = {};\nendmodule\n"
    gold = block.format(bits - 2, "{a[0], c}")
    gate = block.format(bits - 2, f"({{a, c}} == {bits}'d{wrong_vector}) ? ~{{a[0], c}} : {{a[0], c}}")
    r = referee(*pair(gold, gate))
    assert r["verdict"] == "refuted", r
    assert r["reason"].startswith(f"simulation of the source texts refutes equivalence: vector {wrong_vector}:")
    a, c = wrong_vector >> 1, wrong_vector & 1
    assert r["trace"].startswith(f"vector {wrong_vector}: a={bits - 1}'h{a:x} c=1'h{c} -> y=")


UNRESET_SELECT = ("reg s;\nalways @(posedge clk) if (en) s <= d[0];\n"
                  "reg [7:0] q;\nalways @(posedge clk) if (rst) q <= 0; else if ({}) q <= {{4'd0, d}}; else q <= {{4'd0, ~d}};\n"
                  "assign y = q;")


@pytest.mark.parametrize("gold, gate, settings", [
    # Equal for s = 0 and s = 1, but s starts at x: Icarus takes the else branch of `if (x)` in
    # each, so the two print other 0/1 values until s is loaded. The reset leaves s free.
    (seq("top", UNRESET_SELECT.format("s")), seq("top", UNRESET_SELECT.format("!(!s)").replace(
        "else if (!(!s)) q <= {4'd0, d}; else q <= {4'd0, ~d};", "else if (!s) q <= {4'd0, ~d}; else q <= {4'd0, d};")),
     RESET),
    # A gate holding state (a latch) against a gold without: one vector is no start state.
    (COMB.format("assign y = {4'd0, s & a[0]};"),
     COMB.format("reg l;\nalways @* if (s) l = a[0];\nassign y = {4'd0, l};"), {}),
])
def test_a_difference_from_state_no_reset_decides_never_refutes(pair, gold, gate, settings):
    r = referee(*pair(gold, gate), **settings)
    assert r["verdict"] != "refuted", r


X_SELECT_GOLD = ("module top(input clk, input rst, input en, input [3:0] d, output reg [3:0] q);\n"
                 "always @(posedge clk) if (rst) q <= 0; else q <= d;\nendmodule\n")
# s loads only once the reset is released, so it is still x at the first edge after it.
X_SELECT_GATE = ("module top(input clk, input rst, input en, input [3:0] d, output reg [3:0] q);\nreg s;\n"
                 "always @(posedge clk) if (en && !rst) s <= d[0];\n"
                 "always @(posedge clk) if (rst) q <= 0; else if ({}) q <= d; else q <= ~d;\nendmodule\n")


@pytest.mark.parametrize("condition", ["s | !s", "(s ^ 1'b1) != s"])
def test_a_register_icarus_holds_at_x_refutes_nothing(pair, condition):
    # Both conditions hold for s = 0 and s = 1: the gate is equivalent. yosys folds the first
    # and drops s, so its netlist shows every register reset; Icarus holds s at x until it is
    # loaded and takes the else branch, printing 0/1 values apart from reset.
    r = referee(*pair(X_SELECT_GOLD, X_SELECT_GATE.format(condition)), **RESET)
    assert r["verdict"] == "differs", r
    # The run itself shows what was left undecided (after the reset sequence).
    if condition == "s | !s":
        assert r["reason"].endswith("(the gate design holds s at x after the reset sequence, so the difference "
                                    "may come from it)"), r["reason"]
    if shutil.which("sby"):
        import tarnis.sec.closed_loop.tiskel as tk
        gold, gate = pair(X_SELECT_GOLD, X_SELECT_GATE.format(condition))
        # PDR proves what yosys reads; the referee vetoes the proof but only "differs": the
        # result is inconclusive, never a refutation.
        pdr = tk.run_tiskel(gold_path=str(gold), gate_path=str(gate), gold_module="top", gate_module="top",
                            timeout_sec=120)
        assert (pdr["proved"], pdr["refuted"]) == (False, False), pdr
        assert pdr["detail"].startswith("simulation of the source texts differs: "), pdr


def test_a_net_icarus_holds_at_x_refutes_nothing_without_a_clock(pair):
    # The same with a variable nothing assigns: no state for yosys, x for Icarus, at every vector.
    gate = "reg u;\nalways @* if (u | !u) t = a + b; else t = a - b;\nassign y = t;"
    r = referee(*pair(COMB.format("assign y = a + b;"), COMB.format("reg [4:0] t;\n" + gate)))
    assert r["verdict"] == "differs", r
    assert r["reason"].endswith("(the gate design holds u at x at that vector, so the difference may come from it)")


def test_a_difference_the_run_shows_without_any_x_still_refutes(pair):
    # The same gate with s reset: nothing is x after the reset sequence, and the gate is wrong.
    gate = X_SELECT_GATE.format("s").replace("if (en && !rst) s <= d[0];", "if (rst) s <= 0; else if (en) s <= d[0];")
    r = referee(*pair(X_SELECT_GOLD, gate), **RESET)
    assert r["verdict"] == "refuted", r


X_SELECT_BODY = ("module top(input clk, input rst, input en, input [3:0] d, output reg [3:0] q);\n{}\n"
                 "always @(posedge clk) if (rst) q <= 0; else if ({}) q <= d; else q <= ~d;\nendmodule\n")
# Undecided values no dump shows: a memory word (never dumped), an undriven net (z, which `if`
# reads as x): each holds `s | !s` at x, so Icarus takes the else branch with nothing at x among
# the dumped values. (A function's local its call never sets, static or automatic, is another;
# the gate rules refuse a gate that reads one, so the referee never meets it in a gate.)
UNDUMPED_X = {
    "memory word": ("reg m [0:1];", "m[0] | !m[0]"),
    "function local": ("function f(input a); reg r; begin f = r | !r; end endfunction", "f(d[0])"),
    "automatic function local": ("function automatic f(input a); reg r; begin f = r | !r; end endfunction", "f(d[0])"),
    "undriven net": ("wire s;", "s | !s"),
}
# Registers with initial values and no reset: a run from them refutes only if nothing it reads
# is x, and the memory nothing has written yet is.
MEMORY_FROM_INITIAL = ("module top(input clk, input w, input [1:0] a, input [1:0] b, input [3:0] d, output reg y = 0);\n"
                       "reg [3:0] m [0:3];\nalways @(posedge clk) begin if (w) m[a] <= d; {} end\nendmodule\n")


@pytest.mark.parametrize("kind", sorted(UNDUMPED_X))
def test_an_x_the_dump_cannot_show_refutes_nothing(pair, kind):
    decl, condition = UNDUMPED_X[kind]
    r = referee(*pair(X_SELECT_GOLD, X_SELECT_BODY.format(decl, condition)), **RESET)
    if kind.endswith("function local"):
        assert r["verdict"] == "unreadable" and "function f reading r before writing it" in r["reason"], r
    else:
        assert r["verdict"] == "differs", r


def test_an_unwritten_memory_refutes_nothing_from_initial_values(pair):
    gold = MEMORY_FROM_INITIAL.format("if (m[b] == 4'd0) y <= 1; else y <= 0;")
    gate = MEMORY_FROM_INITIAL.format("if (m[b] != 4'd0) y <= 0; else y <= 1;")
    r = referee(*pair(gold, gate), clock="clk")
    assert r["verdict"] == "differs", r
    assert r["reason"].endswith("holds array m, whose values no dump shows, so the difference may come from it)"), r


def test_a_function_first_called_after_reset_still_refutes(pair):
    # Its variables are x until the first call; once called, every one is set: a wrong gate.
    decl = "function [3:0] inv(input [3:0] v); reg [3:0] t; begin t = ~v; inv = t; end endfunction"
    gate = X_SELECT_BODY.format(decl, "1'b1").replace("q <= d; else", "q <= (d == 4'd9) ? inv(d) : d; else")
    r = referee(*pair(X_SELECT_GOLD, gate), **RESET)
    assert r["verdict"] == "refuted", r


def test_an_inner_instance_port_of_another_width_reads_alike(pair):
    # A 9-bit sum into an 8-bit port of a submodule: the language truncates, and both tools do.
    gold = "module top(input [7:0] a, input [7:0] b, output [7:0] y);\nassign y = a + b;\nendmodule\n"
    gate = ("module add8(input [7:0] s, output [7:0] o);\nassign o = s;\nendmodule\n"
            "module top(input [7:0] a, input [7:0] b, output [7:0] y);\nwire [8:0] sum = a + b;\n"
            "add8 u(.s(sum), .o(y));\nendmodule\n")
    gold_path, gate_path = pair(gold, gate)
    assert referee(gold_path, gate_path)["verdict"] == "agree"
    import tarnis.sec.closed_loop.pentrove as pv
    v = pv._run_yosys_equiv(gold_path, gate_path, "top", "top")
    assert v.verdict == "PROVED", v.detail


# Two designs alike but for initial values that only a reset, as the caller names it, aligns:
# the run shows no x, so only the rule on what the reset decides keeps a difference from
# refuting them.
INIT_COUNTER = ("module top(input clk, input rst, input [15:0] k, output [3:0] y);\nreg [3:0] c = 4'd{init};\n"
                "always @(posedge clk) if ({reset}) c <= 0; else c <= c + 4'd1;\nassign y = c;\nendmodule\n")
PROPER = "rst"
# A reset pin that is not the reset input itself; no constant of the texts (which the stimulus
# drives) makes its second term true, so the reset sequence leaves the start values apart.
DERIVED = "rst & (k[7:0] == ~k[15:8])"


@pytest.mark.parametrize("gold_reset, gate_reset, active_low", [
    (PROPER, PROPER, True),       # the reset named with the other polarity never resets them
    (DERIVED, DERIVED, False),    # the flip-flops' reset pin is a signal derived from the reset
    (PROPER, DERIVED, False),     # the gold is reset properly, the gate's register is not
], ids=["polarity", "derived reset pin", "gate's registers"])
def test_a_difference_from_state_the_reset_does_not_decide_is_no_refutation(pair, gold_reset, gate_reset, active_low):
    gold = INIT_COUNTER.format(init=0, reset=gold_reset)
    gate = INIT_COUNTER.format(init=5, reset=gate_reset)
    r = referee(*pair(gold, gate), clock="clk", reset="rst", reset_active_low=active_low)
    assert r["verdict"] == "differs", r
    assert r["reason"].endswith("(the reset leaves some state free, so the difference may come from it)"), r
    # Reset as named, with the proper pin in both, the same initial values are aligned.
    if (gold_reset, gate_reset, active_low) == (PROPER, PROPER, True):
        assert referee(*pair(gold, gate), clock="clk", reset="rst", reset_active_low=False)["verdict"] == "agree"


# yosys reads a procedural assignment to a net; Icarus refuses to compile it.
ALWAYS_COMB_NET = "module top(input [3:0] a, input [3:0] b, output [4:0] y);\nalways_comb y = b + a;\nendmodule\n"


def test_an_unreadable_verdict_is_never_agreement_across_the_binding(pair):
    # Engines written in C++ read the referee's answer through the binding: "unreadable" there
    # must withhold the proof yosys gives.
    gold, gate = pair("module top(input [3:0] a, input [3:0] b, output [4:0] y);\nassign y = a + b;\nendmodule\n",
                      ALWAYS_COMB_NET)
    assert referee(gold, gate)["verdict"] == "unreadable"
    import tarnis.sec.closed_loop.pentrove as pv
    v = pv._run_yosys_equiv(gold, gate, "top", "top")
    assert (v.verdict, v.detail.startswith("the simulator cannot read the gate design: iverilog: ")) == (
        "INCONCLUSIVE", True), v.detail
