"""Two ways ordinary code writes a variable whole without writing it at once, both counted by the
gate rules as a whole write:

- a shift-in loop: a for loop with constant bounds whose body shifts a vector by one place and
  puts a new bit in at the free end (`q = {q[6:0], x}` or `q = {x, q[7:1]}`), on every pass, at
  least as many times as q has bits, reading q nowhere else. Its first passes read the block's
  last value of q (Icarus) or this run's (yosys), but every such bit is shifted out before the
  loop ends, so what q holds afterwards, and every other name, reads alike.
- a function's (or task's) local array filled element by element in such a loop before it is
  read, as LFSR mask functions do.

Each admitted form is simulated in Icarus against yosys's netlist of it (the differential fuzzer's
machinery); a loop that runs fewer passes than q has bits stays refused and reads apart."""

import shutil
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import gate_fuzz as gf
from tarnis.sec.closed_loop import _gate_policy as gp

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")


def compare_all(cases):
    """Each case's verdict from the gate rules, and its two readings compared whatever the rules
    said: [(refusal or None, finding or None, not-compared reason or None)]."""
    folder = tempfile.mkdtemp(prefix="shift_in_")
    try:
        verdicts = [gf.Verdict(True) for _ in cases]
        refusals = [gp.check_text(c.text(j), folder, gate=True) for j, c in enumerate(cases)]
        gf._compare_batch(dict(enumerate(cases)), verdicts, 1, folder)
        return [(why, v.finding, v.reason) for why, v in zip(refusals, verdicts)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def read_first(name, where="a combinational block"):
    return f"{where} reading {name} before writing it"


# name: (module body with @M as its name, inputs, outputs, kind)
ADMITTED = {
    # An LLM's restoring divider: the quotient is never set before its loop.
    "divider_quotient_shifted_in": (
        "module @M(input [7:0] dividend, input [7:0] divisor, output reg [7:0] quotient, output reg [7:0] r);\n"
        "  reg [8:0] remainder;\n  integer i;\n  always @* begin\n    remainder = 9'd0;\n"
        "    for (i = 7; i >= 0; i = i - 1) begin\n      remainder = {remainder[7:0], dividend[i]};\n"
        "      remainder = remainder - {1'b0, divisor};\n      if (remainder[8]) remainder = remainder + {1'b0, divisor};\n"
        "      quotient = {quotient[6:0], ~remainder[8]};\n    end\n    r = remainder[7:0];\n  end\nendmodule\n",
        [("dividend", 8), ("divisor", 8)], [("quotient", 8), ("r", 8)], "wide"),
    # Shifted in from the top, into an ascending range, more passes than bits.
    "right_shift_into_an_ascending_range": (
        "module @M(input [5:0] a, input [1:0] b, output reg [0:3] y);\n  reg [0:3] s;\n  integer i;\n"
        "  always @* begin\n    for (i = 0; i < 6; i = i + 1) s = {a[i] ^ b[i % 2], s[0:2]};\n    y = s + b;\n  end\n"
        "endmodule\n", [("a", 6), ("b", 2)], [("y", 4)], "comb"),
    # Two variables shifted in by one loop, each reading only itself in its own shift.
    "two_shift_registers_in_one_loop": (
        "module @M(input [3:0] a, input [3:0] b, output reg [7:0] y);\n  reg [3:0] p, q;\n  integer i;\n"
        "  always @* begin\n    for (i = 3; i >= 0; i = i - 1) begin\n      p = {p[2:0], a[i] & b[i]};\n"
        "      q = {a[i] | b[3 - i], q[3:1]};\n    end\n    y = {p, q};\n  end\nendmodule\n",
        [("a", 4), ("b", 4)], [("y", 8)], "comb"),
    # A clocked block's temporary shifted in, then registered.
    "clocked_temporary_shifted_in": (
        "module @M(input clk, input rst, input [3:0] a, output reg [3:0] q);\n  reg [3:0] t;\n  integer i;\n"
        "  always @(posedge clk) begin\n    for (i = 0; i < 4; i = i + 1) t = {t[2:0], a[i]};\n"
        "    q <= rst ? 4'd0 : t ^ q;\n  end\nendmodule\n", [("a", 4)], [("q", 4)], "seq"),
    # An LFSR mask function: a local array of one-hot states filled, stepped, then read.
    "lfsr_mask_function": (
        "module @M(input [4:0] d, input [1:0] sel, output reg [4:0] y);\n"
        "  function [4:0] lfsr_mask(input [1:0] idx, input [4:0] din);\n    reg [4:0] st [4:0];\n    reg [4:0] fb;\n"
        "    integer i, j;\n    begin\n      for (i = 0; i < 5; i = i + 1) begin\n        st[i] = 5'd0;\n"
        "        st[i][i] = 1'b1;\n      end\n      for (i = 0; i < 3; i = i + 1) begin\n        fb = st[4] ^ st[2];\n"
        "        for (j = 4; j > 0; j = j - 1) st[j] = st[j-1];\n        st[0] = fb;\n      end\n"
        "      lfsr_mask = st[idx] & din;\n    end\n  endfunction\n  always @* y = lfsr_mask(sel, d);\nendmodule\n",
        [("d", 5), ("sel", 2)], [("y", 5)], "comb"),
    "function_array_of_shifted_copies": (
        "module @M(input [3:0] s, output reg [3:0] y);\n  function [3:0] mask_of(input [3:0] state);\n"
        "    reg [3:0] m [0:3];\n    integer i;\n    begin\n      for (i = 3; i >= 0; i = i - 1) m[i] = state << i;\n"
        "      mask_of = m[0];\n      for (i = 1; i < 4; i = i + 1) mask_of = mask_of ^ (m[i] & {4{state[i]}});\n"
        "    end\n  endfunction\n  always @* y = mask_of(s);\nendmodule\n", [("s", 4)], [("y", 4)], "comb"),
    "task_array_of_bits": (
        "module @M(input [4:0] d, output reg [3:0] y);\n  task pick(input [4:0] din, output [3:0] o);\n"
        "    reg m [1:4];\n    integer i;\n    begin\n      for (i = 1; i <= 4; i = i + 1) m[i] = din[i] ^ din[i-1];\n"
        "      o = {m[4], m[3], m[2], m[1]};\n    end\n  endtask\n  always @* pick(d, y);\nendmodule\n",
        [("d", 5)], [("y", 4)], "comb"),
}


@pytest.mark.parametrize("name", ADMITTED)
def test_a_shift_in_loop_or_filled_local_array_is_admitted_and_reads_alike(name):
    body, ins, outs, kind = ADMITTED[name]
    [(why, finding, not_compared)] = compare_all([gf.Case(kind, body, ins, outs)])
    assert why is None, why
    assert not_compared is None and finding is None, (not_compared, finding)


# name: (module body, inputs, outputs, the refusal's start, what the tools show: "apart", "unread"
# (yosys or Icarus refuses it) or None (not shown either way; the rule stands for the reason given))
REFUSED = {
    # Seven passes over eight bits: q[7] is the block's last q[0] to Icarus, this run's to yosys.
    "one_pass_short": (
        "module @M(input [6:0] a, input b, output reg [7:0] q);\n  integer i;\n  always @* begin\n"
        "    for (i = 0; i < 7; i = i + 1) q = {q[6:0], a[i] ^ b};\n  end\nendmodule\n",
        [("a", 7), ("b", 1)], [("q", 8)], read_first("q"), "apart"),
    # The new bit reads q: its old value feeds back into every pass.
    "feedback_into_the_new_bit": (
        "module @M(input [3:0] a, output reg [3:0] q);\n  integer i;\n  always @* begin\n"
        "    for (i = 0; i < 4; i = i + 1) q = {q[2:0], q[3] ^ a[i]};\n  end\nendmodule\n",
        [("a", 4)], [("q", 4)], read_first("q"), None),
    # Another name reads q's old bits inside the loop.
    "read_elsewhere_in_the_body": (
        "module @M(input [3:0] a, output reg [3:0] q, output reg [3:0] z);\n  integer i;\n  always @* begin\n"
        "    z = 4'd0;\n    for (i = 0; i < 4; i = i + 1) begin\n      z = z + q[0];\n      q = {q[2:0], a[i]};\n"
        "    end\n  end\nendmodule\n", [("a", 4)], [("q", 4), ("z", 4)], read_first("q"), "apart"),
    # Not on every pass (without b, q keeps its value: a latch, which the engines refuse).
    "shift_on_one_path": (
        "module @M(input [3:0] a, input b, output reg [3:0] q);\n  integer i;\n  always @* begin\n"
        "    for (i = 0; i < 4; i = i + 1) if (b) q = {q[2:0], a[i]};\n  end\nendmodule\n",
        [("a", 4), ("b", 1)], [("q", 4)], read_first("q"), None),
    # The select keeps the top bit in place: no shift.
    "select_keeping_the_top_bit": (
        "module @M(input [3:0] a, output reg [3:0] q);\n  integer i;\n  always @* begin\n"
        "    for (i = 0; i < 4; i = i + 1) q = {q[3:1], a[i]};\n  end\nendmodule\n",
        [("a", 4)], [("q", 4)], read_first("q"), None),
    # A bound from a signal: the passes are not counted (and yosys does not unroll the loop).
    "passes_from_a_signal": (
        "module @M(input [3:0] a, input [2:0] n, output reg [3:0] q);\n  integer i;\n  always @* begin\n"
        "    for (i = 0; i < n; i = i + 1) q = {q[2:0], a[i]};\n  end\nendmodule\n",
        [("a", 4), ("n", 3)], [("q", 4)], read_first("q"), "unread"),
    # Each element written on one path only.
    "array_filled_on_one_path": (
        "module @M(input [4:0] d, output reg [3:0] y);\n  function [3:0] pick(input [4:0] din);\n    reg m [0:3];\n"
        "    integer i;\n    begin\n      for (i = 0; i < 4; i = i + 1) if (din[4]) m[i] = din[i];\n"
        "      pick = {m[3], m[2], m[1], m[0]};\n    end\n  endfunction\n  always @* y = pick(d);\nendmodule\n",
        [("d", 5)], [("y", 4)], read_first("m", "function pick"), None),
    "array_element_left_out": (
        "module @M(input [3:0] s, output reg [3:0] y);\n  function [3:0] f(input [3:0] state);\n"
        "    reg [3:0] m [0:3];\n    integer i;\n    begin\n      for (i = 0; i < 3; i = i + 1) m[i] = state << i;\n"
        "      f = m[0] ^ m[3];\n    end\n  endfunction\n  always @* y = f(s);\nendmodule\n",
        [("s", 4)], [("y", 4)], read_first("m", "function f"), None),
}


@pytest.mark.parametrize("name", REFUSED)
def test_a_near_miss_stays_refused(name):
    body, ins, outs, refusal, shown = REFUSED[name]
    [(why, finding, not_compared)] = compare_all([gf.Case("comb", body, ins, outs)])
    assert why is not None and why.startswith(refusal), why
    if shown == "apart":
        assert finding is not None, "the tools read it alike"
    if shown == "unread":
        assert not_compared is not None and "yosys refuses it or Icarus cannot read it" in not_compared


# ---- generated shift-in loops: widths, ranges, directions, pass counts, the new bit ------------------

@st.composite
def shift_in_loops(draw):
    w = draw(st.integers(2, 6))
    style = draw(st.sampled_from(["descending", "offset", "ascending"]))
    rng = {"descending": f"[{w - 1}:0]", "offset": f"[{w}:1]", "ascending": f"[0:{w - 1}]"}[style]
    lo, hi = (1, w) if style == "offset" else (0, w - 1)

    def select(p, q):  # the bits at significance positions p (high) .. q (low), in the declared direction
        a, b = (hi - p, hi - q) if style == "ascending" else (lo + p, lo + q)
        return f"v[{a}]" if a == b else f"v[{a}:{b}]"
    up = draw(st.booleans())  # the old bits move up, the new one comes in at the bottom
    wrong = draw(st.integers(0, 7)) == 0  # the select holds the bits that should leave
    passes = draw(st.sampled_from([w - 1, w, w, w + 1]))
    x = draw(st.sampled_from(["a[i]", "a[i] ^ b[0]", "~a[i]", "(a[i] && b[1])", f"v[{lo}] ^ a[i]"]))
    if up:
        rhs = f"{{{select(w - 1, 1) if wrong else select(w - 2, 0)}, {x}}}"
    else:
        rhs = f"{{{x}, {select(w - 2, 0) if wrong else select(w - 1, 1)}}}"
    header = draw(st.sampled_from([f"i = {passes - 1}; i >= 0; i = i - 1", f"i = 0; i < {passes}; i = i + 1"]))
    extra = draw(st.sampled_from(["", "", f"z = v[{lo}];", "if (b[0]) z = a[0];"]))
    pre = draw(st.sampled_from(["", "", f"v[{lo}] = b[1];"]))
    body = (f"module @M(input [6:0] a, input [1:0] b, output reg [{w - 1}:0] y, output reg z);\n"
            f"  reg {rng} v;\n  integer i;\n  always @* begin\n    z = b[0];\n    {pre}\n"
            f"    for ({header}) begin\n      v = {rhs};\n      {extra}\n    end\n    y = v;\n  end\nendmodule\n")
    own = "v[" in x or "v[" in extra  # v read outside its shift
    admitted = not wrong and passes >= w and not own
    # Too few passes, nothing else amiss, no bit set before: an old bit is left at the end.
    stale = not wrong and passes < w and not own and not pre
    return gf.Case("comb", body, [("a", 7), ("b", 2)], [("y", w), ("z", 1)]), admitted, stale


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(cases=st.lists(shift_in_loops(), min_size=8, max_size=8))
def test_a_generated_shift_in_loop_is_admitted_exactly_when_it_shifts_every_old_bit_out(cases):
    results = compare_all([c for c, _, _ in cases])
    for (case, admitted, stale), (why, finding, not_compared) in zip(cases, results):
        assert (why is None) == admitted, (why, case.body)
        if admitted:
            assert not_compared is None and finding is None, (finding, case.body)
        if stale:
            assert finding is not None, case.body


def test_the_generated_loops_reach_every_verdict():
    # The property above is vacuous unless its draws hold admitted, stale and other refused texts.
    seen = set()

    @settings(max_examples=200, database=None, derandomize=True)
    @given(case=shift_in_loops())
    def collect(case):
        _, admitted, stale = case
        seen.add("admitted" if admitted else "stale" if stale else "refused")
    collect()
    assert seen == {"admitted", "stale", "refused"}
