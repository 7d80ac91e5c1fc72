"""The gate rules admit only texts that Icarus and yosys read alike: a fixed-seed differential fuzz.

Every generated text the rules admit is simulated twice in Icarus: as written, and as the netlist
yosys reads (the engines' preparation, written back with write_verilog). Combinational texts get
every input vector in Gray-code order, so a stale read shows; wide ones random and boundary
vectors; clocked ones random sequences after a reset.

KNOWN_OPEN lists the classes of texts the rules still admit although they read apart (each told
from the finding's text by gate_fuzz.classify). A finding of a listed class is counted, not
failed; when a rule lands, remove its class here: the test then fails if the class still reads
apart, and it fails while a class marked as reached is no longer found, so the list stays true.
Any other finding fails with its shrunk text.
"""

import os
import shutil

import pytest
from hypothesis import HealthCheck, Phase, given, seed, settings

import gate_fuzz as gf

pytestmark = pytest.mark.skipif(not (shutil.which("yosys") and shutil.which("iverilog")),
                                reason="needs yosys and iverilog")

CI_SEED = 20261218
CI_TEXTS = int(os.environ.get("TARNIS_GATE_FUZZ_TEXTS", "3000"))
CHUNK = 250

# class -> whether the CI run must reach it (a rare class is listed without the demand).
KNOWN_OPEN = {
}

FUZZ_SETTINGS = settings(max_examples=CI_TEXTS, database=None, deadline=None,
                         suppress_health_check=list(HealthCheck))


def _shrink_unknown(seed_value: int, known: dict) -> None:
    """Search from the seed with Hypothesis's engine; the first text of an unlisted class fails,
    and Hypothesis shrinks it to a minimal text that still reads apart outside the listed
    classes. (The run's own draws come from gate_fuzz.draw_cases, so this search may find
    another text, or none.)"""

    @seed(seed_value)
    @settings(FUZZ_SETTINGS, phases=[Phase.generate, Phase.shrink])
    @given(gf.gate_case())
    def replay(case):
        text = case.text()
        if text in known:
            f = known[text]
        else:
            f = gf.compare([case])[0].finding
        if f is not None:
            cls = gf.finding_class(f)
            assert cls in KNOWN_OPEN or cls == "x-from-select", (
                f"Icarus and yosys read an admitted gate apart ({f.kind}, {f.detail}):\n{case.text(0)}")

    replay()


def test_admitted_texts_read_alike():
    # One run serves this test and those of test_gate_catalogue.py: every text checked with its
    # rule and kinds named, the admitted ones compared, and some that one rule alone refuses.
    cases, verdicts, seconds = gf.fixed_seed_run(CI_TEXTS, CI_SEED, CHUNK)
    s = gf.summarize(cases, verdicts)
    first: dict[str, int] = {}
    counts: dict[str, int] = {}
    by_text = {}
    for j, v in enumerate(verdicts):
        if not v.admitted:
            continue  # a refused text's finding shows what its rule is for
        by_text[cases[j].text()] = v.finding  # the replay below reads these instead of rerunning
        if v.finding:
            cls = gf.finding_class(v.finding)
            first.setdefault(cls, j + 1)
            counts[cls] = counts.get(cls, 0) + 1
    print(f"\ngate fuzz: seed {CI_SEED}, {s['tried']} texts, {s['admitted']} admitted, "
          f"{s['not_compared']} not compared, {seconds:.0f} s")
    for cls in sorted(counts):
        print(f"  {cls}: {counts[cls]} findings, first after {first[cls]} texts")
    unknown = [c for c in counts if c not in KNOWN_OPEN and c != "x-from-select"]
    if unknown:
        _shrink_unknown(CI_SEED, by_text)
        # The replay found none (it should not happen): fail with a text as generated.
        j = next(j for j, v in enumerate(verdicts)
                 if v.admitted and v.finding and gf.finding_class(v.finding) in unknown)
        pytest.fail(f"unlisted classes read apart: {unknown}; for example:\n{cases[j].text(0)}")
    gone = sorted(c for c, reached in KNOWN_OPEN.items() if reached and c not in counts)
    assert not gone, f"no longer found, remove from KNOWN_OPEN: {gone}"
    # Enough of the texts must reach the comparison for the run to mean anything.
    assert s["admitted"] - s["not_compared"] >= CI_TEXTS // 4


NEVER_RUNS = """module @M(input [3:0] a0, output [3:0] y0);
reg [3:0] t;
always @* t = (a0[2:1] >> 5) ? a0 : 4'd0;
assign y0 = t;
endmodule
"""

KNOWN_FORMS = [
    ("comb-read-before-write", """module @M(input [2:0] a0, input [2:0] a1, output [2:0] y0);
reg [2:0] y, t;
always @* begin y = (a0 == 3'd3) ? t + a1 : a0 + a1; t = a0; end
assign y0 = y;
endmodule
""", [("a0", 3), ("a1", 3)], [("y0", 3)]),
    ("module-var-nonconst-init", """module @M(input [3:0] a0, output [3:0] y0);
logic [3:0] n = a0 + 4'd1;
assign y0 = n;
endmodule
""", [("a0", 4)], [("y0", 4)]),
    ("case-item-mixed", """module @M(input [3:0] a0, output [1:0] y0);
localparam signed [2:0] K = 1;
reg [1:0] c;
always @* begin
  case (a0[2:0])
    -K: c = 2'd1;
    4'd0: c = 2'd2;
    default: c = 2'd0;
  endcase
end
assign y0 = c;
endmodule
""", [("a0", 4)], [("y0", 2)]),
    ("unique-case-uncovered", """module @M(input [1:0] a0, output [1:0] y0);
reg [1:0] c;
always @* begin
  c = 2'd3;
  unique case (a0)
    2'd0: c = 2'd1;
    2'd1: c = 2'd2;
  endcase
end
assign y0 = c;
endmodule
""", [("a0", 2)], [("y0", 2)]),
    ("comb-block-never-runs", NEVER_RUNS, [("a0", 4)], [("y0", 4)]),
    ("comb-block-never-runs", """module @M(input a0, output [1:0] y0);
logic v = 1'd1;
reg [1:0] k;
always @* k = {v, ~v};
assign y0 = k;
endmodule
""", [("a0", 1)], [("y0", 2)]),
    ("case-item-x", """module @M(input [1:0] a0, output [1:0] y0);
reg [1:0] c;
always @* case (a0) 2'b1x: c = 2'd1; default: c = 2'd2; endcase
assign y0 = c;
endmodule
""", [("a0", 2)], [("y0", 2)]),
    ("signed-full-select-shift", """module @M(input [1:0] a0, output [2:0] y0);
function [2:0] f(input signed [1:0] p);
  f = 3'd1 << p[1:0];
endfunction
assign y0 = f(a0);
endmodule
""", [("a0", 2)], [("y0", 3)]),
    ("const-call-signed-arg", """module @M(input a0, output [1:0] y0);
function [1:0] f(input signed [1:0] p);
  f = (p[0] + p) + p;
endfunction
assign y0 = f(1);
endmodule
""", [("a0", 1)], [("y0", 2)]),
    ("const-call-signed-arg", """module @M(input a0, output [1:0] y0);
function [1:0] f(input [5:0] p);
  f = p;
endfunction
assign y0 = f(-1'sd1);
endmodule
""", [("a0", 1)], [("y0", 2)]),
    ("casex-x-selector", """module @M(input [1:0] a0, output y0);
wire [1:0] w = {1'b0, a0[2]};
reg c;
always @* begin
  c = a0[0];
  casex (w)
    2'd0: c = a0[1];
    2'd1: c = a0[1];
  endcase
end
assign y0 = c;
endmodule
""", [("a0", 2)], [("y0", 1)]),
    ("unique-case-overlap", """module @M(input [1:0] a0, output y0);
reg c;
always @* begin
  c = 1'b1;
  unique casez (a0)
    2'd0: c = 1'b0;
    2'b0?: c = 1'b1;
  endcase
end
assign y0 = c;
endmodule
""", [("a0", 2)], [("y0", 1)]),
    ("module-var-nonconst-init", """module @M(input clk, input rst, input [2:0] a0, output [3:0] y0);
logic [3:0] n = a0 + 4'd1;
reg [3:0] r;
always @(posedge clk) if (rst) r <= 4'd0; else r <= r + n;
assign y0 = r;
endmodule
""", [("a0", 3)], [("y0", 4)]),
    # Read alike: a clocked block with a temporary.
    (None, """module @M(input clk, input rst, input [2:0] a0, output [3:0] y0);
wire [3:0] n = a0 + 4'd1;
reg [3:0] r, t;
always @(posedge clk) if (rst) r <= 4'd0; else begin t = r + n; r <= t ^ {1'b0, a0}; end
assign y0 = r;
endmodule
""", [("a0", 3)], [("y0", 4)]),
    # Read alike: a net declared with a value, a constant initial value.
    (None, """module @M(input [3:0] a0, output [3:0] y0, output [3:0] y1);
wire [3:0] w = a0 + 4'd1;
reg [3:0] r = 4'd5;
assign y0 = w;
assign y1 = r;
endmodule
""", [("a0", 4)], [("y0", 4), ("y1", 4)]),
]


# The netlist's register takes the x of a select that may fall outside a0 where the source's
# `if` takes its else branch; later the netlist resolves the x to another state than the source's.
X_STATE = """module @M(input clk, input rst, input [1:0] a0, output [1:0] y0);
reg [1:0] st;
always @(posedge clk)
  if (rst) st <= 2'd0;
  else case (st)
    2'd0: if (a0[a0 + 2'd1]) st <= 2'd1;
    2'd1: st <= 2'd3;
    default: st <= 2'd0;
  endcase
assign y0 = st;
endmodule
"""


def test_a_clocked_text_is_told_by_its_first_difference(monkeypatch):
    # What follows the first difference runs from different states: a 0/1 difference after the
    # netlist took a select's x is that x's doing, which the engines take as a free choice.
    monkeypatch.setattr(gf, "MAX_DIFFS_SHOWN", 20)
    case = gf.Case("seq", X_STATE, [("a0", 2)], [("y0", 2)], frozenset({"x source"}))
    f = gf.compare([case])[0].finding
    assert f is not None and (f.kind, f.first) == ("01", "net-x"), f
    assert gf.finding_class(f) == "x-from-select"
    # Without a select that gives x, the same difference is a finding.
    assert gf.finding_class(gf.Finding(gf.Case("seq", X_STATE, [], []), "01", "", first="net-x")) == "other"


@pytest.mark.parametrize("cls,body,inputs,outputs", KNOWN_FORMS, ids=[f[0] or "alike" for f in KNOWN_FORMS])
def test_known_forms_are_refused_or_found(cls, body, inputs, outputs):
    # The harness must tell each form apart while the rules admit it; once its rule lands the
    # text is refused, which is what the rule is for.
    case = gf.Case("seq" if "input clk" in body else "comb", body, inputs, outputs,
                   frozenset({"x source"}) if "a0[2]" in body else frozenset())
    v = gf.compare([case])[0]
    if cls is None:
        assert v.admitted and not v.reason and v.finding is None, (v, case.text(0))
    elif v.admitted:
        assert v.finding is not None, f"reads apart but the fuzzer saw no difference:\n{case.text(0)}"
        assert gf.finding_class(v.finding) == cls
