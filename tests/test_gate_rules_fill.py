"""A combinational block (or a clocked block's temporary) may fill a vector bit by bit, or W bits
at a time, in a for loop with constant bounds, and then read it whole: the gate rules count the
loop as a whole write when its body writes v[i] (v[i*W +: W]) on every path and the loop's values
cover every bit of v. Each admitted form is simulated in Icarus and in yosys's netlist of it with
equal outputs; near misses stay refused as reads before a write."""

import shutil

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarnis.sec.closed_loop import _gate_policy as gp
from test_gate_rules_admit import differences

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")


def comb(decls, body, ins="input [7:0] a, b", outs="output reg [7:0] y"):
    return f"module m({ins}, {outs});\n{decls}  always @* begin\n{body}  end\nendmodule\n"


# name: (gate text, inputs, outputs, clock)
ADMITTED = {
    "bit_reversal": (
        comb("  reg [7:0] rev;\n  integer i;\n",
             "    for (i = 0; i < 8; i = i + 1) rev[i] = a[7-i];\n    y = rev ^ b;\n"),
        [("a", 8), ("b", 8)], [("y", 8)], None),
    "counting_down_with_a_header_variable": (
        comb("  reg [7:0] rev;\n",
             "    for (int i = 7; i >= 0; i--) rev[i] = a[7-i] & b[i];\n    y = rev + b;\n"),
        [("a", 8), ("b", 8)], [("y", 8)], None),
    "both_branches_write_the_bit": (
        comb("  reg [7:0] t;\n  integer i;\n",
             "    for (i = 0; i < 8; i = i + 1)\n      if (b[i]) t[i] = a[i];\n      else t[i] = ~a[7-i];\n"
             "    y = t - a;\n"),
        [("a", 8), ("b", 8)], [("y", 8)], None),
    # Binary to Gray code and back: each filled bit by bit, the first read whole by the second.
    "gray_code_chain": (
        comb("  reg [7:0] g, bin, t;\n  integer i;\n",
             "    t = a >> 1;\n    for (i = 0; i < 8; i = i + 1) g[i] = a[i] ^ t[i];\n"
             "    for (i = 0; i < 8; i = i + 1) bin[i] = ^(g >> i);\n    y = bin + g;\n"),
        [("a", 8), ("b", 8)], [("y", 8)], None),
    "parameter_width_and_offset_range": (
        "module m #(parameter W = 6)(input [W-1:0] a, input [W-1:0] b, output reg [W-1:0] y);\n"
        "  reg [W:1] s;\n  integer i;\n  always @* begin\n"
        "    for (i = 1; i <= W; i = i + 1) s[i] = a[i-1] | b[W-i];\n    y = s ^ {W{s[1]}};\n  end\nendmodule\n",
        [("a", 6), ("b", 6)], [("y", 6)], None),
    "part_writes_w_at_a_time": (
        comb("  localparam W = 4;\n  reg [15:0] s, r;\n  integer i;\n",
             "    for (i = 0; i < 4; i = i + 1) s[i*W +: W] = a[(3-i)*W +: W];\n"
             "    for (i = 3; i >= 0; i = i - 1) r[4*i +: 4] = s[i*4 +: 4] + b[3:0];\n    y = s ^ r;\n",
             ins="input [15:0] a, input [3:0] b", outs="output reg [15:0] y"),
        [("a", 12), ("b", 4)], [("y", 16)], None),
    "inner_loop_fills_a_row_each_outer_pass": (
        comb("  reg [3:0] row;\n  integer i, j;\n",
             "    y = 0;\n    for (i = 0; i < 4; i = i + 1) begin\n"
             "      for (j = 0; j < 4; j = j + 1) row[j] = a[i] & b[j];\n      y = y + (row << i);\n    end\n",
             ins="input [3:0] a, b"),
        [("a", 4), ("b", 4)], [("y", 8)], None),
    "an_output_read_after_the_loop": (
        comb("  integer i;\n",
             "    for (i = 0; i < 8; i = i + 1) z[i] = a[i] ~^ b[i];\n    y = z & a;\n",
             outs="output reg [7:0] y, output reg [7:0] z"),
        [("a", 8), ("b", 8)], [("y", 8), ("z", 8)], None),
    # Gray code: the top bit written at its constant index, the loop the rest.
    "constant_bit_and_a_loop_over_the_rest": (
        comb("  reg [7:0] g;\n  integer i;\n",
             "    g[7] = a[7];\n    for (i = 0; i < 7; i = i + 1) g[i] = a[i] ^ a[i+1];\n    y = g + b;\n"),
        [("a", 8), ("b", 8)], [("y", 8)], None),
    "constant_bits_and_parts_on_every_path": (
        comb("  reg [7:0] t;\n",
             "    t[4 +: 3] = a[2:0];\n    if (b[0]) begin t[7] = a[7]; t[3 -: 2] = b[7:6]; end\n"
             "    else t[7 -: 1] = b[1];\n    if (b[1]) t[3 -: 2] = a[6:5]; else begin t[3] = b[2]; t[2] = 1'b0; end\n"
             "    t[1] = a[1];\n    t[0] = ~b[3];\n    y = t - b;\n"),
        [("a", 8), ("b", 8)], [("y", 8)], None),
    "constant_part_selects_in_halves": (
        comb("  reg [7:0] t;\n  reg [0:3] u;\n",
             "    t[7:4] = a[3:0];\n    if (b[0]) t[3:0] = b[7:4]; else begin t[3:2] = a[5:4]; t[1:0] = b[1:0]; end\n"
             "    u[0:1] = a[1:0];\n    u[2:3] = b[3:2];\n    y = t ^ {u, u};\n"),
        [("a", 8), ("b", 8)], [("y", 8)], None),
    "clocked_temporary": (
        "module m(input clk, input [7:0] a, b, output reg [7:0] q);\n  reg [7:0] t;\n  integer i;\n"
        "  always @(posedge clk) begin\n    for (i = 0; i < 8; i = i + 1) t[i] = a[i] ^ b[7-i];\n"
        "    q <= t + q;\n  end\nendmodule\n",
        [("a", 8), ("b", 8)], [("q", 8)], "clk"),
}


@pytest.mark.parametrize("name", ADMITTED)
def test_a_loop_that_fills_every_bit_is_a_whole_write_and_reads_alike(tmp_path, name):
    text, inputs, outputs, clock = ADMITTED[name]
    assert gp.check_text(text, str(tmp_path), gate=True) is None
    assert differences(tmp_path / "sim", text, inputs, outputs, clock) == []


READ_FIRST = "a combinational block reading {} before writing it"

# name: (gate text, the variable read before written)
REFUSED = {
    "a_bit_left_out": (
        comb("  reg [7:0] rev;\n  integer i;\n",
             "    for (i = 0; i < 7; i = i + 1) rev[i] = a[7-i];\n    y = rev ^ b;\n"), "rev"),
    "a_bit_past_the_range": (
        comb("  reg [8:0] rev;\n  integer i;\n",
             "    for (i = 0; i < 8; i = i + 1) rev[i] = a[7-i];\n    y = rev[7:0] ^ b;\n"), "rev"),
    "a_step_of_two": (
        comb("  reg [7:0] rev;\n  integer i;\n",
             "    for (i = 0; i < 8; i = i + 2) begin rev[i] = a[i]; rev[i+1] = b[i]; end\n    y = rev ^ b;\n"),
        "rev"),
    "a_write_on_one_path": (
        comb("  reg [7:0] rev;\n  integer i;\n",
             "    for (i = 0; i < 8; i = i + 1) if (b[i]) rev[i] = a[7-i];\n    y = rev ^ b;\n"), "rev"),
    "a_bit_at_another_index": (
        comb("  reg [7:0] rev;\n  integer i;\n",
             "    for (i = 0; i < 8; i = i + 1) rev[7-i] = a[i];\n    y = rev ^ b;\n"), "rev"),
    "the_body_moves_the_variable": (
        comb("  reg [7:0] rev;\n  integer i;\n",
             "    for (i = 0; i < 8; i = i + 1) begin rev[i] = a[i]; i = i + b[0]; end\n    y = rev;\n"), "rev"),
    "an_inner_loop_on_the_same_variable": (
        comb("  reg [7:0] rev;\n  integer i;\n",
             "    for (i = 0; i < 8; i = i + 1) begin rev[i] = a[i]; for (i = i; i < 8; i = i + 1) y = b; end\n"
             "    y = rev;\n"), "rev"),
    "a_bound_from_a_signal": (
        comb("  reg [7:0] rev;\n  integer i;\n",
             "    for (i = 0; i < b; i = i + 1) rev[i] = a[i];\n    y = rev;\n"), "rev"),
    "a_loop_that_never_runs": (
        comb("  reg [7:0] rev;\n  integer i;\n",
             "    for (i = 8; i < 8; i = i + 1) rev[i] = a[i];\n    y = rev;\n"), "rev"),
    # A 3-bit variable never reaches 8: the loop would not end.
    "a_variable_too_narrow_to_end": (
        comb("  reg [7:0] rev;\n  reg [2:0] i;\n",
             "    for (i = 0; i < 8; i = i + 1) rev[i] = a[i];\n    y = rev;\n"), "rev"),
    "constant_bits_that_leave_a_gap": (
        comb("  reg [2:0] t;\n", "    t[0] = a[0];\n    t[2] = b[1];\n    y = t + b;\n"), "t"),
    "a_constant_bit_on_one_path": (
        comb("  reg [2:0] t;\n", "    t[0] = a[0];\n    t[2] = b[1];\n    if (a[2]) t[1] = a[5];\n    y = t + b;\n"), "t"),
    "a_constant_bit_past_the_range": (
        comb("  reg [2:0] t;\n", "    t[1:0] = a[1:0];\n    t[3] = b[1];\n    y = t + b;\n"), "t"),
    # Against the declared direction: Icarus refuses such a select, yosys reads it.
    "a_reversed_part_select": (
        comb("  reg [7:0] t;\n", "    t[0:3] = a[3:0];\n    t[7:4] = a[7:4];\n    y = t;\n"), "t"),
    "parts_that_leave_a_gap": (
        comb("  reg [15:0] s;\n  integer i;\n",
             "    for (i = 0; i < 4; i = i + 1) s[i*4 +: 3] = a[i*4 +: 3];\n    y = s;\n",
             ins="input [15:0] a", outs="output reg [15:0] y"), "s"),
    # The chain reads bits written earlier in the same run (alike in both tools); the rules
    # still count any read of the variable inside the loop as a read before the whole write.
    "a_prefix_chain_reading_its_own_bits": (
        comb("  reg [7:0] p;\n  integer i;\n",
             "    p[0] = a[0];\n    for (i = 1; i < 8; i = i + 1) p[i] = p[i-1] ^ a[i];\n    y = p;\n"), "p"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_a_loop_that_may_leave_a_bit_unwritten_stays_refused(tmp_path, name):
    text, var = REFUSED[name]
    got = gp.check_text(text, str(tmp_path), gate=True)
    assert got is not None and got.startswith(READ_FIRST.format(var)), got


def test_a_bit_read_in_the_loop_before_its_write_reads_apart_and_stays_refused(tmp_path):
    # Icarus reads t[i]'s value from the block's last run, yosys this run's (x, then the netlist's).
    text = comb("  reg [7:0] t;\n  integer i;\n",
                "    for (i = 0; i < 8; i = i + 1) begin y[i] = t[i] ^ b[i]; t[i] = a[i]; end\n")
    got = gp.check_text(text, str(tmp_path), gate=True)
    assert got is not None and got.startswith(READ_FIRST.format("t")), got
    assert differences(tmp_path / "sim", text, [("a", 8), ("b", 8)], [("y", 8)]) != []


# ---- generated loops: bounds, direction, step, variable type and body, exact or one off

@st.composite
def fill_loops(draw):
    n = draw(st.integers(2, 5))  # v's width; a and b are as wide
    off = draw(st.sampled_from([0, 1]))  # v[n-1+off:off]
    lo, hi = off + draw(st.sampled_from([0, 0, 0, 1])), off + n - 1 - draw(st.sampled_from([0, 0, 0, 1]))
    up = draw(st.booleans())
    inclusive = draw(st.booleans())
    step = draw(st.sampled_from([1, 1, 1, 2]))
    if up:
        header = f"i = {lo}; i {'<=' if inclusive else '<'} {hi if inclusive else hi + 1}; i = i + {step}"
    else:
        header = f"i = {hi}; i {'>=' if inclusive else '>'} {lo if inclusive else lo - 1}; i = i - {step}"
    var = draw(st.sampled_from(["integer i;", "reg [3:0] i;", "reg signed [4:0] i;", "reg [2:0] i;"]))
    if not up and lo - step < 0 and "signed" not in var:
        var = "integer i;"  # an unsigned variable would never go below 0: a loop without end
    bit = f"a[i-{off}] ^ b[{n - 1 + off}-i]"
    body = draw(st.sampled_from([
        f"v[i] = {bit};",
        f"if (b[i-{off}]) v[i] = {bit}; else v[i] = a[i-{off}];",
        f"if (b[i-{off}]) v[i] = {bit};",
        f"begin v[i] = a[i-{off}]; if (b[0]) v[i] = ~v[i]; end",
        f"case (a[i-{off}]) 1'b0: v[i] = b[0]; default: v[i] = b[i-{off}]; endcase",
    ]))
    # Bits written alone before the loop, at constant indices.
    alone = draw(st.sets(st.sampled_from([off, off + n - 1]), max_size=2))
    before = "".join(f"    v[{k}] = a[0] ~^ b[{k - off}];\n" for k in sorted(alone))
    text = (f"module m(input [{n - 1}:0] a, b, output reg [{n - 1}:0] y);\n  reg [{n - 1 + off}:{off}] v;\n"
            f"  {var}\n  always @* begin\n{before}    for ({header}) {body}\n    y = v ^ b;\n  end\nendmodule\n")
    # The loop runs each value of off .. off + n - 1 once, the value that ends it fits the
    # variable, and every path of the body writes v[i] before anything reads it.
    top = {"integer i;": 2**31 - 1, "reg [3:0] i;": 15, "reg signed [4:0] i;": 15, "reg [2:0] i;": 7}[var]
    ends = hi + 1 <= top if up else lo >= 1 or "signed" in var or "integer" in var
    every_path = not body.startswith("begin") and ("else" in body or not body.startswith("if"))
    looped = set(range(lo, hi + 1)) if step == 1 and ends and every_path else set()
    return text, n, looped | alone >= set(range(off, off + n))


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(case=fill_loops())
def test_a_generated_fill_loop_is_admitted_exactly_when_it_covers_and_then_reads_alike(tmp_path, case):
    text, n, covers = case
    admitted = gp.check_text(text, str(tmp_path), gate=True) is None
    assert admitted == covers, text
    if admitted:
        assert differences(tmp_path / "sim", text, [("a", n), ("b", n)], [("y", n)]) == [], text


# ---- a generate case on a constant: strings and numbers of any width, none negative

def target_case(default, items, instances):
    arms = "".join(f"      {label}: begin : b{k}\n        assign y = a + 4'd{k + 1};\n      end\n"
                   for k, label in enumerate(items))
    outs = ", ".join(f"y{k}" for k in range(len(instances)))
    insts = "".join(f"  s {ov}u{k}(.a(a), .y(y{k}));\n" for k, ov in enumerate(instances))
    return (f"module s #(parameter TARGET = {default})(input [3:0] a, output [3:0] y);\n  generate\n"
            f"    case (TARGET)\n{arms}      default: begin : g\n        assign y = a;\n      end\n    endcase\n"
            f"  endgenerate\nendmodule\nmodule m(input [3:0] a, output [3:0] {outs});\n{insts}endmodule\n")


GENERATE_CASES = {
    # Items wider and narrower than the default, and instances that pick each branch.
    "string_target": target_case('"ASIC"', ['"XILINX"', '"ASIC"', '"ALTERA", "INTEL"'],
                                 ["", '#(.TARGET("XILINX")) ', '#("INTEL") ', '#("LATTICE_ECP5") ']),
    # An item whose low bytes equal the selector: the language compares at the wider width.
    "string_item_ending_in_the_selector": target_case('"NX"', ['"LINX"', '"NX"'], ["", '#("LINX") ']),
    "numbers_wider_than_the_selector": target_case("2'd2", ["3'd6", "6", "2'd2"], ["", "#(2'd1) "]),
}


@pytest.mark.parametrize("name", GENERATE_CASES)
def test_a_generate_case_on_a_constant_is_admitted_and_reads_alike(tmp_path, name):
    text = GENERATE_CASES[name]
    outs = text.split("module m(")[1].split("\n")[0].count("y")
    assert gp.check_text(text, str(tmp_path), gate=True) is None
    assert differences(tmp_path / "sim", text, [("a", 4)], [(f"y{k}", 4) for k in range(outs)]) == []


@pytest.mark.parametrize("text", [
    # A negative item against an unsigned selector keeps the rules on widths and signs.
    target_case("2'd2", ["-2", "2'd2"], [""]),
    # A case in a block picks its branch at run time: a string wider than the selector stays out.
    "module m(input [3:0] a, output reg [3:0] y);\n  localparam T = \"ASIC\";\n  always @* begin\n"
    "    case (T)\n      \"XILINX\": y = ~a;\n      default: y = a;\n    endcase\n  end\nendmodule\n",
])
def test_other_cases_on_constants_keep_the_width_and_sign_rules(tmp_path, text):
    got = gp.check_text(text, str(tmp_path), gate=True)
    assert got is not None and got.startswith("a case item that differs from its selector in sign or width"), got


def test_a_generate_case_on_a_loop_variable_with_items_of_other_widths_reads_alike(tmp_path):
    # 34'h2_0000_0002 holds 2 in its low 32 bits: the language compares it at 34 bits.
    text = ("module m(input [3:0] a, output [15:0] y);\n  genvar k;\n"
            "  for (k = 0; k < 4; k = k + 1) begin : g\n    case (k)\n"
            "      3'd6, 0: begin : c0 assign y[4*k +: 4] = a + 4'd1; end\n"
            "      2'd1: begin : c1 assign y[4*k +: 4] = ~a; end\n"
            "      \"AB\", 34'h2_0000_0002: begin : c2 assign y[4*k +: 4] = a ^ 4'd9; end\n"
            "      default: begin : cd assign y[4*k +: 4] = a; end\n    endcase\n  end\nendmodule\n")
    assert gp.check_text(text, str(tmp_path), gate=True) is None
    assert differences(tmp_path / "sim", text, [("a", 4)], [("y", 16)]) == []
