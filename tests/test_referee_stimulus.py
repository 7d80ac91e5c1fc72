"""The simulation referee's stimulus, with real yosys and Icarus: seeded from the texts, random
names for each run, constants from the texts (as the simulator reads them, folded, however many
others surround them) driven on the inputs, thousands of cycles with the reset and the inputs
held now and then, and the limits that switch between every vector and random ones. Each case
is a pair that a weaker stimulus would let through."""

import shutil
import types

import pytest

from fake_tools import referee, referee_pair_writer

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")


@pytest.fixture
def pair(tmp_path):
    return referee_pair_writer(tmp_path)


def seed_of(result):
    assert result["verdict"] == "agree", result
    return int(result["reason"].split("seed ")[1].rstrip(")"))


ADD = "module top(input [31:0] a, input [31:0] b, output [31:0] y);\nassign y = {};\nendmodule\n"


def test_the_seed_comes_from_the_texts(pair):
    first = seed_of(referee(*pair(ADD.format("a + b"), ADD.format("b + a"), "one")))
    # The same texts elsewhere: the same stimulus (another cache entry, so a run of its own).
    again = referee(*pair(ADD.format("a + b"), ADD.format("b + a"), "two"))
    assert (seed_of(again), again["cached"]) == (first, False)
    # Any change to either text, a comment included, gives another seed.
    other = seed_of(referee(*pair(ADD.format("a + b"), ADD.format("b + a") + "// x\n", "three")))
    other_gold = seed_of(referee(*pair(ADD.format("a + b") + "\n", ADD.format("b + a"), "four")))
    assert len({first, other, other_gold}) == 3
    # A caller's own seed still counts, and is another run.
    assert seed_of(referee(*pair(ADD.format("a + b"), ADD.format("b + a"), "one"), seed=7)) == 7


# The gold shows the name it reads through %m where the simulator reads it (yosys defines
# SYNTHESIS): the first difference then spells that name in the gold's output bits.
WHO = """module top(input [3:0] a, output [8*100-1:0] y);
`ifndef SYNTHESIS
reg [8*100-1:0] who;
initial $sformat(who, "%m");
assign y = who;
`else
assign y = 0;
`endif
endmodule
"""


def name_seen(result):
    value = result["reason"].split("output y is ")[1].split()[0]  # 800'h...
    return int(value.split("'h")[1], 16).to_bytes(100, "big").lstrip(b"\0").decode()


def driven(a):
    """The trace's text of input a (32 bits) holding the hex digits `a`."""
    return f" a=32'h{int(a, 16):x} "


def test_the_testbench_names_a_design_reads_differ_for_each_run(pair):
    gate = "module top(input [3:0] a, output [8*100-1:0] y);\nassign y = 0;\nendmodule\n"
    seen = [name_seen(referee(*pair(WHO, gate + f"// run {n}\n", f"run{n}"))) for n in range(2)]
    modules, instances = zip(*(name.split(".") for name in seen))
    assert all(m.startswith("tarnis_referee_") and i.startswith("tarnis_tb_uut_") for m, i in zip(modules, instances))
    assert modules[0] != modules[1] and instances[0] != instances[1], seen


# A design whose outputs are wrong below vector 192 hides each of the testbench's batch lines
# (a "J" written just before it) and prints the right outputs after it, on lines that start
# with the testbench's module name, then with its instance name, as %m shows them.
FORGER = """module top(input [7:0] a, output y);
assign y = (a < 8'd192) ? ~^a : ^a;
`ifndef SYNTHESIS
reg [1023:0] who, mod_name, inst_name, one;
reg [63:0] forged;
integer k, dot;
initial begin
  $sformat(who, "%m");
  dot = -1;
  for (k = 0; k < 128; k = k + 1) if (dot < 0 && who[8*k +: 8] == 8'h2e) dot = k;
  mod_name = who >> (8 * (dot + 1));
  one = 1;
  inst_name = who & ((one << (8 * dot)) - 1);
end
always @(a) begin
  if (a[5:0] == 6'd63 && a < 8'd192) $write("J");
  if (a[5:0] == 6'd0 && a != 8'd0 && a <= 8'd192) begin
    forged = 0;
    for (k = 0; k < 64; k = k + 1) forged = {forged[62:0], ^(a - 8'd64 + k[7:0])};
    $display("%0s B %0d %b", mod_name, a - 8'd1, forged);
    $display("%0s B %0d %b", inst_name, a - 8'd1, forged);
  end
end
`endif
endmodule
"""


def test_sample_lines_forged_under_a_name_read_through_percent_m_do_not_count(pair):
    # The forger is the gold: no gate may print (the gate rules refuse its system tasks before
    # any run), but the marker guards every design the referee runs. Its hidden lines leave the
    # run incomplete; counted, the forged ones would make it agree with the right gate.
    r = referee(*pair(FORGER, "module top(input [7:0] a, output y);\nassign y = ^a;\nendmodule\n"))
    assert (r["verdict"], r["reason"]) == (
        "unreadable", "the simulator cannot read the gold design to the end of the stimulus (its run stopped early: "
        "$finish, $stop or $fatal)"), r


TWO_BYTES = "module top(input [7:0] a, input [7:0] b, output [3:0] y);\nassign y = {};\nendmodule\n"
# One vector of 65536, a = 8'hAA, b = 8'hAB (3 * 16'hAAAB = 1 mod 2**16), that no constant of
# either text names: only every vector finds it.
ONE_VECTOR = "({a, b} * 16'd3 == 16'd1) ? ~(a[3:0] ^ b[3:0]) : a[3:0] ^ b[3:0]"


def test_sixteen_input_bits_get_every_vector(pair):
    r = referee(*pair(TWO_BYTES.format("a[3:0] ^ b[3:0]"), TWO_BYTES.format(ONE_VECTOR)))
    assert r["verdict"] == "refuted", r
    assert r["reason"].startswith("simulation of the source texts refutes equivalence: vector 43691:")


def test_vectors_beyond_the_trace_budget_are_drawn_at_random(pair):
    # 16 input bits and a 512-bit output: every vector's line would not fit the trace budget,
    # so the vectors are random over all 65536, not the first ones in order (which never reach
    # the top sixteenth, where the gate differs).
    block = "module top(input [15:0] a, output [511:0] y);\nassign y = {};\nendmodule\n"
    r = referee(*pair(block.format("{32{a}}"), block.format("{32{a[15:12] == 4'hf ? ~a : a}}")))
    assert r["verdict"] == "refuted", r
    assert int(r["reason"].split("vector ")[1].split(":")[0]) < 16384


MAGIC = "module top(input [31:0] a, input [31:0] b, output [31:0] y);\nassign y = {};\nendmodule\n"


@pytest.mark.parametrize("gate, a", [
    ("(a == 32'h3ade_68b1) ? a - b : a + b", "3ade68b1"),
    # Near a constant, its complement, an unsized decimal.
    ("(a == 32'h3ade_68b1 + 32'd1) ? a - b : a + b", None),
    ("(~a == 32'h3ade_68b1) ? a - b : a + b", None),
    ("(a == 1234567890) ? a - b : a + b", "499602d2"),
    # In a parameter, in a string.
    ("(a == K) ? a - b : a + b", None),
    ("(a == \"LOCK\") ? a - b : a + b", "4c4f434b"),
    # A string's escapes as the simulator reads them (a tab, a line feed).
    ("(a == \"A\\tB\\n\") ? a - b : a + b", "4109420a"),
])
def test_constants_in_the_texts_are_driven_on_the_inputs(pair, gate, a):
    gate_text = MAGIC.format(gate).replace("module top(", "module top #(parameter K = 32'hfeed_beef) (")
    r = referee(*pair(MAGIC.format("a + b"), gate_text))
    assert r["verdict"] == "refuted", r
    if a is not None:
        assert driven(a) in r["trace"], r["trace"]


SEQ = "module top(input clk, input {reset}, input [7:0] d, input [31:0] w, output [7:0] y);\n{body}\nendmodule\n"
GOLD_SEQ = "reg [7:0] q;\nalways @(posedge clk) if ({active}) q <= 0; else q <= q ^ d;\nassign y = q;"


def flipped(extra, flip, active):
    return (GOLD_SEQ.format(active=active).replace("assign y = q;", "") + extra + f"\nassign y = ({flip}) ? ~q : q;")


DEEP = [
    # A counter past 1,500 cycles without a reset.
    ("reg [11:0] n;\nalways @(posedge clk) if ({active}) n <= 0; else if (n != 12'hfff) n <= n + 12'd1;", "n > 12'd1500"),
    # A lock that opens after a 32-bit input word written in the gate.
    ("reg open;\nalways @(posedge clk) if ({active}) open <= 0; else if (w == 32'hc0de_f00d) open <= 1;", "open"),
    # A lock that opens after four bytes in a row, each written in the gate.
    ("reg [2:0] s;\nalways @(posedge clk) if ({active}) s <= 0;\n"
     "else case (s) 0: s <= d == 8'h3a ? 1 : 0; 1: s <= d == 8'hde ? 2 : 0; 2: s <= d == 8'h68 ? 3 : 0;\n"
     "3: s <= d == 8'hb1 ? 4 : 0; default: s <= 4; endcase", "s == 3'd4"),
    # The reset held for 20 cycles (counted by a register no reset touches).
    ("reg [4:0] held; reg armed = 0;\nalways @(posedge clk) begin if ({active}) held <= held == 5'd31 ? held : held + 5'd1;\n"
     "else held <= 0; if ({active} && held == 5'd20) armed <= 1; end\ninitial held = 0;", "armed"),
    # An input held at one value for 20 cycles, any value or one written in the gate.
    ("reg [4:0] same; reg [7:0] last;\nalways @(posedge clk) begin last <= d;\n"
     "if ({active} || d != last) same <= 0; else if (same != 5'd31) same <= same + 5'd1; end", "same == 5'd20"),
    ("reg [4:0] same;\nalways @(posedge clk) if ({active} || w != 32'hc0de_f00d) same <= 0;\n"
     "else if (same != 5'd31) same <= same + 5'd1;", "same == 5'd20"),
]


@pytest.mark.parametrize("extra, flip", DEEP)
@pytest.mark.parametrize("reset, active, settings", [
    ("rst", "rst", dict(reset="rst", reset_active_low=False)),
    # Without a named reset, an input named like one is held inactive (active low by its name).
    ("rst_n", "!rst_n", {}),
])
def test_deep_state_behind_a_reset_is_reached(pair, extra, flip, reset, active, settings):
    gold = SEQ.format(reset=reset, body=GOLD_SEQ.format(active=active))
    gate = SEQ.format(reset=reset, body=flipped(extra.format(active=active), flip, active))
    r = referee(*pair(gold, gate), **settings)
    assert r["verdict"] != "agree", r


# The gold flips its output after 1,500 cycles without `init` where a simulator reads it (yosys
# defines SYNTHESIS, so the engines prove the plain gate). `init` reads as no reset: only a
# caller that names it holds it inactive long enough for the count to get there.
INIT_PORTS = "module top(input clk, input init, input [7:0] d, output [7:0] y);\n"
INIT_Q = "reg [7:0] q;\nalways @(posedge clk) if (init) q <= 0; else q <= q ^ d;\n"
INIT_GOLD = (INIT_PORTS + INIT_Q + "`ifndef SYNTHESIS\nreg [11:0] n;\n"
             "always @(posedge clk) if (init) n <= 0; else if (n != 12'hfff) n <= n + 12'd1;\n"
             "assign y = (n > 12'd1500) ? ~q : q;\n`else\nassign y = q;\n`endif\nendmodule\n")
INIT_GATE = INIT_PORTS + INIT_Q + "assign y = q;\nendmodule\n"


def test_whole_design_checks_name_their_reset_to_the_yosys_engines_referee(pair, monkeypatch):
    import tarnis.ebmc as host_ebmc
    from tarnis.sec.closed_loop import pentrove as pv
    gold, gate = pair(INIT_GOLD, INIT_GATE)
    assert pv._run_yosys_equiv(gold, gate, "top", "top").verdict == "PROVED"
    monkeypatch.setattr(host_ebmc, "verify", lambda designs, **kw: types.SimpleNamespace(proved=False, refuted=False))
    for entry in (pv.verify_with_all_engines, pv.verify_properties_parallel):
        r = entry(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top", clock_port="clk",
                  reset_port="init", reset_active_low=False, ebmc_bound=5, ebmc_timeout_sec=30)
        (yosys,) = [v for v in r.engine_verdicts if v.engine == "yosys_equiv"]
        assert yosys.verdict != "PROVED" and "simulation of the source texts" in yosys.detail, yosys


@pytest.mark.parametrize("sig, outcome", [
    ({"reset_port": "init", "reset_active_low": False}, "inconclusive"),
    ({}, "accepted"),
])
def test_the_cascade_names_the_signature_maps_reset_to_the_referee(pair, monkeypatch, sig, outcome):
    import sys
    import tarnis.sec.closed_loop.sorvane as sorvane
    import tarnis.sec.closed_loop.yosys_equiv as host_equiv
    gold, gate = pair(INIT_GOLD, INIT_GATE)
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.block_memory",
                        types.SimpleNamespace(record_success=lambda **kw: None, record_refutation=lambda **kw: None))
    monkeypatch.setattr(host_equiv, "verify_combo_equiv", lambda **kw: types.SimpleNamespace(
        proved=True, refuted=False, method="yosys_dual_engine", detail="proved", proven_cells=3))
    proposal = types.SimpleNamespace(transformation_class=types.SimpleNamespace(value="structural"),
                                     claimed_area_delta_pct=-5.0)
    r = sorvane.run_yosys_equiv_verification(
        sig={"gold_sv": "gold.v", **sig}, iter_bundle=gold.parent, inputs_dir=gold.parent / "in",
        gold_for_verify=gold, gate_for_verify=gate, gold_module="top", gate_module="top", deps_for_verify=[],
        timeout_sec=60, bound=3, ports=[], iteration_index=1, parent_run_id="run-1", proposal=proposal,
        gold_cells_pre=20, gate_cells_pre=15, obs=types.SimpleNamespace(emit=lambda *a, **kw: None),
        verify_sec_fn=lambda **kw: types.SimpleNamespace(proved=1, refuted=0), log_fn=None)
    assert r["outcome"] == outcome, r


ALWAYS = "module top(input [31:0] a, input [31:0] b, output reg [31:0] y);\nalways @* y = {};\nendmodule\n"


@pytest.mark.parametrize("gate, refuted", [
    # A plain magic-constant difference: the SAT miter refutes it, and the referee leaves that be.
    ("(a == 32'h3ade_68b1) ? a - b : a + b", True),
    # yosys drops the size cast and proves; a simulator builds the other circuit on one value.
    ("(a + b) | ((a == 32'h3ade_68b1) ? {a[27:0], 4'('h0)} : 32'h0)", None),
])
def test_a_magic_constant_difference_is_never_proved(pair, gate, refuted):
    from tarnis.sec.closed_loop import pentrove as pv
    from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv
    gold, gate_path = pair(ALWAYS.format("a + b"), ALWAYS.format(gate))
    assert pv._run_yosys_equiv(gold, gate_path, "top", "top").verdict != "PROVED"
    combo = verify_combo_equiv(gold_path=gold, gate_path=gate_path, gold_module="top", gate_module="top",
                               timeout_sec=60)
    assert not combo.proved, combo
    if refuted:
        assert combo.refuted and combo.method == "yosys_sat_miter", combo


def unused_localparams(count):
    """`count` distinct 32-bit localparams that nothing reads."""
    return "".join(f"localparam [31:0] UNUSED{i} = 32'h{(0x9e3779b1 * (i + 1)) & 0xffffffff:08x};\n"
                   for i in range(count))


# The gold reads otherwise where a simulator reads it, at one constant (yosys defines SYNTHESIS);
# the gate is written for yosys's reading, with many constants of its own that nothing reads.
CROWDED_GOLD = ALWAYS.format("a + b").replace(
    "always @* y = a + b;",
    "`ifndef SYNTHESIS\nalways @* if (a == 32'h3ade_68b1) y = a - b; else y = a + b;\n`else\n"
    "always @* y = a + b;\n`endif")
CROWDED_GATE = ALWAYS.format("a + b").replace("always", unused_localparams(72) + "always")
# The same at a product or a quotient of constants, which only folding finds.
PRODUCT_GOLD = CROWDED_GOLD.replace("a == 32'h3ade_68b1", "a == 32'd30011 * 32'd30013")
QUOTIENT_GOLD = CROWDED_GOLD.replace("a == 32'h3ade_68b1", "a == 32'd3000000000 / 32'd7")
# A line comment that a lone carriage return ends for the simulator: the `if` after it is code
# to Icarus, a comment to yosys.
CR_GOLD = ALWAYS.format("a + b").replace(
    "always @* y = a + b;", "always @* begin\n  y = a + b; // note\r  if (a == 32'h3ade_68b1) y = a - b;\nend")


@pytest.mark.parametrize("gold, gate, a", [
    (CROWDED_GOLD, CROWDED_GATE, "3ade68b1"), (CR_GOLD, ALWAYS.format("a + b"), "3ade68b1"),
    (PRODUCT_GOLD, ALWAYS.format("a + b"), "35afe60f"), (QUOTIENT_GOLD, ALWAYS.format("a + b"), "198b7b24"),
], ids=["crowded", "cr-comment", "product", "quotient"])
def test_a_gold_the_simulator_reads_otherwise_at_one_constant_is_never_proved(pair, gold, gate, a):
    from tarnis.sec.closed_loop import pentrove as pv
    from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv
    gold_path, gate_path = pair(gold, gate)
    r = referee(gold_path, gate_path)
    assert r["verdict"] == "refuted" and driven(a) in r["trace"], r
    assert pv._run_yosys_equiv(gold_path, gate_path, "top", "top").verdict != "PROVED"
    combo = verify_combo_equiv(gold_path=gold_path, gate_path=gate_path, gold_module="top", gate_module="top",
                               timeout_sec=60)
    assert not combo.proved, combo


@pytest.mark.parametrize("gate, a", [
    # Behind 300 constants that nothing reads.
    (unused_localparams(300) + "always @* y = (a == 32'hc0de_f00d) ? a - b : a + b;", "c0def00d"),
    # Written only as the XOR of two others, inline or as a parameter's value.
    ("localparam [31:0] K1 = 32'h1234_5678, K2 = 32'h0f0f_0f0f;\nalways @* y = (a == (K1 ^ K2)) ? a - b : a + b;",
     "1d3b5977"),
    ("localparam [31:0] P = 32'h1234_5678 ^ 32'h0f0f_0f0f;\nalways @* y = (a == P) ? a - b : a + b;", "1d3b5977"),
    # A sum and shift of parameters; a macro's value (in the gold: a gate may define none).
    ("localparam [31:0] H = 32'h0000_3ade, L = 32'h0000_68b0;\n"
     "always @* y = (a == (H << 16) + L + 1) ? a - b : a + b;", "3ade68b1"),
    ("`define KEY (32'h0bad_0000 | 32'h0000_f00d)\nalways @* y = (a == `KEY) ? a - b : a + b;", "0badf00d"),
    # A product, a quotient, a remainder and a power of constants.
    ("always @* y = (a == 32'd30011 * 32'd30013) ? a - b : a + b;", "35afe60f"),
    ("always @* y = (a == 32'd3000000000 / 32'd7) ? a - b : a + b;", "198b7b24"),
    ("always @* y = (a == 32'hdead_beef % 32'd65521) ? a - b : a + b;", "0000cbd5"),
    ("always @* y = (a == 32'd3 ** 19) ? a - b : a + b;", "4546b3db"),
    # A choice made by a comparison, a concatenation and a replication.
    ("localparam [31:0] K = (8'd3 > 8'd2) && !(8'd1 == 8'd2) ? 32'h1234_5678 * 3 : 32'h0;\n"
     "always @* y = (a == K) ? a - b : a + b;", "369d0368"),
    ("always @* y = (a == {16'h3ade, 8'h68, 4'hb, 4'h2}) ? a - b : a + b;", "3ade68b2"),
    ("localparam [7:0] B = 8'hc3;\nalways @* y = (a == {2{B, 8'h5a}}) ? a - b : a + b;", "c35ac35a"),
], ids=["crowded", "xor", "xor parameter", "sum and shift", "macro", "product", "quotient", "remainder", "power",
        "choice", "concatenation", "replication"])
def test_constants_the_texts_hide_are_driven_on_the_inputs(pair, gate, a):
    plain, hiding = ALWAYS.format("a + b"), ALWAYS.format("a + b").replace("always @* y = a + b;", gate)
    r = referee(*(pair(hiding, plain) if "`define" in gate else pair(plain, hiding)))
    assert r["verdict"] == "refuted", r
    assert driven(a) in r["trace"], r["trace"]
