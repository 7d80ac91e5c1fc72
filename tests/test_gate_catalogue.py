"""The gate rules' one table, closed by the fixed-seed fuzz run: every construct kind the rules
admit is compared in enough texts, and every rule is shown to be needed, by generated texts it
alone refuses that read apart (or that a tool cannot read), or by a hand-written text below.

The run is gate_fuzz.fixed_seed_run, shared with test_gate_fuzz.py in one process. The lists of
kinds not yet generated and rules not yet reached say what the generator still owes: a test
fails when a kind or rule outside them lacks evidence, and when one inside them has it (remove
it then), so the lists stay true.
"""

import hashlib
import os
import shutil
import subprocess
import sys

import pytest

import gate_fuzz as gf
from tarnis.sec.closed_loop import _gate_policy as gp

needs_tools = pytest.mark.skipif(not (shutil.which("yosys") and shutil.which("iverilog")),
                                 reason="needs yosys and iverilog")

CI_SEED = 20261218
CI_TEXTS = int(os.environ.get("TARNIS_GATE_FUZZ_TEXTS", "3000"))
CHUNK = 250
MIN_TEXTS = 20

RULES = dict(gp._gate_rules())
KINDS = gp._gate_constructs()

# Kinds the generator does not produce (or not in MIN_TEXTS compared texts) yet.
NOT_YET_GENERATED = {
    "inout-port", "supply-net", "tri-net", "$readmem", "assertion", "header-macro",
}

# Kinds the table names but the rules refuse (`not-shown-read-alike`): a tool does not read them
# (yosys 0.23: packed multi-dimensional arrays, `while` outside a constant function) or the
# proofs take none (latches). A text of each, told as that kind and refused.
REFUSED_KINDS = {
    "packed-multi-dim": "module m(input [3:0] a, output [1:0] y);\nwire [1:0][1:0] p = a;\nassign y = p[1];\nendmodule\n",
    "while": "module m(input [3:0] a, output reg [3:0] y);\ninteger i;\nalways @* begin\n  y = 0; i = 0;\n"
             "  while (i < 2) begin y = y ^ (a >> i); i = i + 1; end\nend\nendmodule\n",
    "always-latch": "module m(input [1:0] a, output reg [1:0] y);\nalways_latch if (a[0]) y = a;\nendmodule\n",
    "do-while": "module m(input [3:0] a, output reg [3:0] y);\ninteger i;\nalways @* begin\n  y = 0; i = 0;\n"
                "  do begin y = y ^ (a >> i); i = i + 1; end while (i < 2);\nend\nendmodule\n",
    "break-continue": "module m(input [3:0] a, output reg [3:0] y);\ninteger i;\nalways @* begin\n  y = 0;\n"
                      "  for (i = 0; i < 4; i = i + 1) begin if (a[i]) break; y = y + 1; end\nend\nendmodule\n",
    "return": "module m(input [3:0] a, output [3:0] y);\nfunction [3:0] f(input [3:0] p);\n  return p + 1;\n"
              "endfunction\nassign y = f(a);\nendmodule\n",
}

# Rules that guard the rules' own reading or the file system: no text of theirs is compared.
NOT_SWITCHABLE = {name for name, switchable in RULES.items() if not switchable}

# Rules neither the run nor a text in EVIDENCE shows yet.
NOT_YET_REACHED: set[str] = set()

# Rules that act only on the text before a gate file's first module (the gold's headers, as
# `check_file(gate=True)` reads them): their texts are probed as whole gate files.
FILE_RULES = {"header-conditional-code", "directive-before-module"}

P2 = "input [1:0] a0, output [1:0] y0"
P22 = "input [1:0] a0, input [1:0] a1, output [1:0] y0"
P11 = "input a0, input a1, output y0"
P4 = "input [1:0] a0, output [3:0] y0"
PC = "input clk, input rst, input [1:0] a0, output [1:0] y0"
A2, A22, A11 = [("a0", 2)], [("a0", 2), ("a1", 2)], [("a0", 1), ("a1", 1)]
Y2, Y1, Y4 = [("y0", 2)], [("y0", 1)], [("y0", 4)]


def mod(body: str, ports: str = P2, before: str = "") -> str:
    return f"{before}module @M({ports});\n{body}\nendmodule\n"


SUB_SHIFT = "module @S1 #(parameter S = 1)(input [1:0] p, output reg [3:0] q);\nalways @* q = {2'b0, p} << S;\nendmodule\n"
SUB_WIRE = "module @S1(input [1:0] p, output [1:0] q);\nwire [1:0] t = ~p;\nassign q = p;\nendmodule\n"

# Hand-written texts, one or more per rule the run does not reach: (rule, text, inputs,
# outputs, guard). Each reads apart or a tool rejects it (checked below with the tools). With
# guard None the rule alone refuses the text (admitted with it off); otherwise the rule names a
# construct the rules cannot read, and with it off `guard`, which no test switches off, refuses
# the text: there the rule gives the reason, the guard stands behind it.
EVIDENCE = [
    ("tool-comment", mod("reg [1:0] r;\nalways @* begin\n  r = a0;\n  // synthesis translate_off\n  r = ~a0;\n"
                         "  // synthesis translate_on\nend\nassign y0 = r;"), A2, Y2, None),
    ("compiler-directive", mod("`ifdef SYNTHESIS\nassign y0 = a0;\n`else\nassign y0 = ~a0;\n`endif"), A2, Y2,
     "unreadable"),
    # Icarus ends a // comment at a lone carriage return, yosys at the line feed.
    ("lone-carriage-return", mod("reg [1:0] r;\nalways @* begin\n  r = a0; // note\r  r = ~a0;\nend\nassign y0 = r;"),
     A2, Y2, None),
    ("control-character", mod("assign y0 =\f~a0;"), A2, Y2, None),
    ("non-ascii", mod("assign y0 =\u00a0~a0;"), A2, Y2, "yosys-syntax-error"),
    ("default-nettype", mod("assign k = a0[0];\nassign y0 = {k, a0[1]};", before="`default_nettype tri\n"), A2, Y2, None),
    ("macro-not-from-headers", mod("assign y0 = `FOO;"), A2, Y2, "unreadable"),
    ("system-task", mod("assign y0 = a0 ^ $random;"), A2, Y2, None),
    ("simulator-only-keyword", mod("reg [1:0] r;\nalways @* begin r = a0; force r = ~a0; end\nassign y0 = r;"), A2, Y2,
     "yosys-syntax-error"),
    ("keyword-outside-subset", mod("tri0 [1:0] t;\nassign y0 = a0 ^ t;"), A2, Y2, "yosys-syntax-error"),
    ("procedural-assign", mod("reg [1:0] r;\nalways @* assign r = ~a0;\nassign y0 = r;"), A2, Y2, "yosys-syntax-error"),
    # yosys reads full_case (an uncovered value is x to it); Icarus keeps the value before the case.
    ("attribute", mod("reg [1:0] r;\nalways @* begin\n  r = 2'd3;\n  (* full_case *) case (a0)\n    2'd0: r = 2'd1;\n"
                      "    2'd1: r = 2'd2;\n  endcase\nend\nassign y0 = r;"), A2, Y2, "unreadable"),
    ("event-trigger", mod("reg e;\nreg [1:0] r;\nalways @* begin r = ~a0; -> e; end\nassign y0 = r;"), A2, Y2,
     "yosys-syntax-error"),
    ("cast", mod("assign y0 = signed'(a0) >>> 1;"), A2, Y2, "unreadable"),
    # yosys drops the delay; Icarus shows the last value until it passes.
    ("delay", mod("reg [1:0] r;\nalways @* r <= #2 ~a0;\nassign y0 = r;"), A2, Y2, "unreadable"),
    ("event-control-in-statement", mod("reg r;\nalways @(a0) begin @(a1) r = a0 ^ a1; end\nassign y0 = r;", P11), A11, Y1,
     "yosys-syntax-error"),
    # (Icarus would run it without end at time zero.)
    ("always-without-event-list", mod("reg [1:0] r;\nalways r = ~a0;\nassign y0 = r;"), A2, Y2, "unreadable"),
    # a1 changes alone (Gray-code order): Icarus does not run the block.
    ("event-list-incomplete", mod("reg r;\nalways @(a0) r = a0 & a1;\nassign y0 = r;", P11), A11, Y1, None),
    ("hierarchical-name", SUB_WIRE + mod("wire [1:0] w;\n@S1 u(.p(a0), .q(w));\nassign y0 = u.t;"), A2, Y2, None),
    # Icarus folds a shift by a negative amount to a constant and never runs the block.
    ("shift-constant-amount", mod("reg [3:0] r;\nalways @* r = {2'b0, a0} << -1;\nassign y0 = r;", P4), A2, Y4, None),
    ("parameter-shift-amount", SUB_SHIFT + mod("@S1 #(.S(-1)) u(.p(a0), .q(y0));", P4), A2, Y4, None),
    # Icarus keeps every bit (2**32), yosys the language's 32 (0).
    ("constant-loses-bits", mod("localparam P = 32'hffffffff + 1;\nassign y0 = (P == 0) ? a0 : ~a0;"), A2, Y2, None),
    # Over a generate loop's variable Icarus keeps every bit (k + 2**32 >> 30 is 4), yosys 32 (0).
    ("constant-unknown", mod("genvar k;\nfor (k = 0; k < 2; k = k + 1) begin : g\n"
                             "assign y0[k] = ((k + 32'hffffffff + 1) >> 30) != 0 ? a0[k] : ~a0[k];\nend"), A2, Y2, None),
    ("local-var-init", mod("function [1:0] f(input [1:0] p);\n  reg [1:0] t = 2'd1;\n  begin t = p; f = p ^ t; end\n"
                           "endfunction\nassign y0 = f(a0);"), A2, Y2, None),
    ("function-output-argument", mod("reg [1:0] r, s;\nfunction [1:0] f(input [1:0] p, output [1:0] o);\n"
                                     "  begin o = ~p; f = p; end\nendfunction\nalways @* r = f(a0, s);\nassign y0 = s;"),
     A2, Y2, None),
    # The task's write does not wake the block in Icarus, which reads m's last value.
    ("subroutine-writes-module-var", mod("reg m, r;\ntask tk(input x);\n  m = x;\nendtask\n"
                                         "always @* begin r = m ^ a1; tk(a0); end\nassign y0 = r;", P11), A11, Y1, None),
    # Icarus keeps t from the last call; to yosys it is x.
    ("subroutine-read-before-write", mod("function [1:0] f(input [1:0] p);\n  reg [1:0] t;\n  begin f = t; t = p; end\n"
                                         "endfunction\nassign y0 = f(a0);"), A2, Y2, None),
    # @* does not look into the function: a change of a1 alone does not run the block.
    ("subroutine-reads-non-argument", mod("reg r;\nfunction f(input p);\n  f = p ^ a1;\nendfunction\n"
                                          "always @* r = f(a0);\nassign y0 = r;", P11), A11, Y1, None),
    # Icarus folds the condition, drops a0 with the arm it never takes, and never runs the block.
    ("comb-condition-shifted-out", mod("reg [3:0] t;\nalways @* t = (a0[2:1] >> 5) ? a0 : 4'd0;\nassign y0 = t;",
                                       "input [3:0] a0, output [3:0] y0"), [("a0", 4)], [("y0", 4)], None),
    # In Icarus the reader sees t before or after the writer's edge by the blocks' order.
    ("clocked-temp-read-outside", mod("reg [1:0] r, t;\nalways @(posedge clk) r <= t;\nalways @(posedge clk) t = a0;\n"
                                      "assign y0 = r;", PC), A2, Y2, None),
    ("clocked-temp-read-outside", mod("reg [1:0] r, q, t;\nalways @(posedge clk) begin t = a0; r <= t; end\n"
                                      "always @(posedge clk) begin t = ~a0; q <= t; end\nassign y0 = r ^ q;", PC), A2, Y2, None),
    # The rules cannot size `a0 - 2'd1`, so the items go unchecked: the language extends the
    # selector and every item to 3 unsigned bits (-2'sd1 is 3), yosys 0.23 compares -2'sd1 on its
    # own (a0 = 0 picks it in Icarus, 3'd7 in the netlist).
    ("case-selector-unsized", mod("reg [1:0] r;\nalways @* case (a0 - 2'd1)\n  -2'sd1: r = 2'd1;\n  3'd7: r = 2'd2;\n"
                                  "  default: r = 2'd3;\nendcase\nassign y0 = r;"), A2, Y2, None),
    # yosys reads unique as parallel: at a0 = 00 both items match, Icarus takes the first (01),
    # the netlist the second (10).
    ("unique-case-overlap", mod("reg [1:0] r;\nalways @* begin\n  r = 2'd3;\n  unique casez (a0)\n    2'b0?: r = 2'd1;\n"
                                "    2'b?0: r = 2'd2;\n    default: r = 2'd0;\n  endcase\nend\nassign y0 = r;"), A2, Y2, None),
    # Icarus leaves a0 out of the block's @* with the branch it never takes: r stays x.
    # v starts at 0 to Icarus: at a0 = 00 nothing changes, and the block reading only v never runs.
    ("comb-reads-only-two-state", mod("shortint v;\nalways @* v = a0;\nreg [1:0] r;\nalways @* r = v + 1;\nassign y0 = r;"),
     A2, Y2, None),
    ("comb-reads-only-untaken", mod("reg [1:0] r;\nalways @* begin r = 2'd1; if (1'h0) r = a0; end\nassign y0 = r;"),
     A2, Y2, None),
    # An x from a select outside its range reaches the selector: a wildcard to Icarus only.
    # Headers in front of the gate: yosys defines SYNTHESIS, Icarus does not, so each reads its own P.
    ("header-conditional-code", mod("assign y0 = a0 ^ P;", before="`ifdef SYNTHESIS\nlocalparam P = 2'd1;\n`else\n"
                                    "localparam P = 2'd2;\n`endif\n"), A2, Y2, None),
    # Icarus pulls the open input up; yosys rejects the directive. Behind the rule, a gate's own
    # directive meets `compiler-directive`.
    ("directive-before-module", "`unconnected_drive pull1\nmodule @S1(input p, output q);\nassign q = p;\nendmodule\n"
     + mod("@S1 u(.q(y0[0]));\nassign y0[1] = a0[1];"), A2, Y2, "compiler-directive"),
    ("not-shown-read-alike", mod("wire [1:0][0:0] p = a0;\nassign y0 = p[1] ^ p[0];"), A2, Y2, None),
    ("not-shown-read-alike", mod("reg [1:0] r;\ninteger i;\nalways @* begin\n  r = a0; i = 0;\n"
                                 "  while (i < 1) begin r = ~r; i = i + 1; end\nend\nassign y0 = r;"), A2, Y2, None),
    # yosys refuses an always_latch that infers no latch; one that does gives a cell the proofs refuse.
    ("not-shown-read-alike", mod("reg [1:0] r;\nalways_latch r = ~a0;\nassign y0 = r;"), A2, Y2, None),
    ("casex", mod("wire [1:0] w = {1'b0, a0[2]};\nreg c;\nalways @* begin\n  c = a0[0];\n  casex (w)\n"
                  "    2'd0: c = a0[1];\n    2'd1: c = a0[1];\n  endcase\nend\nassign y0 = c;", "input [1:0] a0, output y0"),
     A2, Y1, None),
]

# Forms that rules now lifted refused, each read alike (a clocked block's own = variable read
# before its write or beside a <= of it).
LIFTED = [
    mod("reg [1:0] r, t;\nalways @(posedge clk) if (rst) r <= 2'd0; else begin r <= t; t = a0; end\nassign y0 = r;", PC),
    mod("reg [1:0] r, t;\nalways @(posedge clk) begin if (a0[0]) t = a0; r <= t; end\nassign y0 = r;", PC),
    mod("reg [1:0] r;\nalways @(posedge clk) begin : b\n  reg [1:0] t;\n  if (a0[0]) t = a0 ^ 2'd1;\n  r <= t;\nend\n"
        "assign y0 = r;", PC),
    mod("reg [1:0] r, t;\ninteger i;\nalways @(posedge clk) begin for (i = 0; i < 2; i = i + 1) t[i] = t[i] ^ a0[i]; "
        "r <= t; end\nassign y0 = r;", PC),
    mod("reg [1:0] r, t;\nalways @(posedge clk) begin t = a0; t <= ~a0; r <= t; end\nassign y0 = r;", PC),
    mod("reg [1:0] r, t;\nalways @(posedge clk) begin t <= ~a0; t = a0; r <= t; end\nassign y0 = r;", PC),
]


# Rules whose text the tools read apart only in the netlist yosys's `opt` leaves (what the engines
# prove): their texts are in test_gate_rules_apart.NEEDED, which shows the difference.
NEEDED_ELSEWHERE = {"shift-by-function": "shift_by_a_functions_value",
                    "arithmetic-shift-wide-signal": "arithmetic_shift_by_a_wide_signal"}


# A rule whose text yosys reads into a cell of another meaning than the source's (an $aldff that
# follows a loaded signal while the control is held), which write_verilog writes back as the
# source: test_gate_rules_apart.test_an_asynchronous_branch_gives_only_constants shows the cell.
SHOWN_BY_CELL = {"async-load-signal"}


def _case(body: str, inputs=None, outputs=None) -> gf.Case:
    if inputs is None:
        inputs, outputs = A2, (Y4 if "output [3:0] y0" in body else Y2)
    return gf.Case("seq" if "input clk" in body else "comb", body, inputs, outputs)


def tools_reject(text: str, folder) -> list[str]:
    """The tools that refuse the text on their own: yosys reading and elaborating it, Icarus
    compiling it."""
    f = folder / "t.v"
    f.write_bytes(text.encode())
    out = []
    y = subprocess.run(["yosys", "-q", "-p", "read_verilog -sv t.v; hierarchy -check; proc; check -assert"],
                       cwd=folder, capture_output=True, timeout=120)
    if y.returncode:
        out.append("yosys")
    i = subprocess.run(["iverilog", "-g2012", "-o", "t.vvp", "t.v"], cwd=folder, capture_output=True, timeout=120)
    if i.returncode:
        out.append("iverilog")
    return out


def _run():
    return gf.fixed_seed_run(CI_TEXTS, CI_SEED, CHUNK)


def compared_per_kind(verdicts) -> dict:
    counts = {k: 0 for k in KINDS}
    for v in verdicts:
        if v.admitted and not v.reason:
            for k in v.kinds:
                counts[k] += 1
    return counts


def credit_per_rule(verdicts) -> dict:
    """Per rule: the texts it alone refuses that read apart, and those a tool cannot read."""
    credit = {r: [0, 0] for r in RULES}
    for v in verdicts:
        if not v.alone:
            continue
        if v.finding and gf.finding_class(v.finding) != "x-from-select":
            credit[v.rule][0] += 1
        elif v.unread:
            credit[v.rule][1] += 1
    return credit


def test_the_table_names_every_rule_and_kind_the_probe_reports(tmp_path):
    text = "module m(input [3:0] a, output reg [3:0] y);\nalways @* begin y = t; t = a; end\nreg [3:0] t;\nendmodule\n"
    why, rule, kinds = gp._check_text_rules(text, tmp_path)
    assert why == gp.check_text(text, tmp_path, gate=True) and rule == "comb-read-before-write"
    assert {"ansi-ports", "always-star", "blocking", "reg"} <= kinds <= set(KINDS)
    assert gp._check_text_rules(text, tmp_path, disabled={rule})[:2] == (None, None)
    for bad in ("no-such-rule", "unreadable"):
        with pytest.raises(ValueError, match="disabled"):
            gp._check_text_rules(text, tmp_path, disabled={bad})
    assert len(set(RULES)) == len(RULES) and len(set(KINDS)) == len(KINDS)
    assert not (NOT_YET_GENERATED - set(KINDS)) and not (NOT_YET_REACHED - set(RULES))
    assert not (set(REFUSED_KINDS) - set(KINDS)) and not (set(REFUSED_KINDS) & NOT_YET_GENERATED)


@pytest.mark.parametrize("kind", sorted(REFUSED_KINDS))
def test_a_kind_not_shown_to_read_alike_is_refused_with_its_reason(kind, tmp_path):
    text = REFUSED_KINDS[kind]
    why, rule, kinds = gp._check_text_rules(text, tmp_path)
    assert rule == "not-shown-read-alike" and kind in kinds
    assert why == gp.check_text(text, tmp_path, gate=True) and "(not yet shown to read alike: " in why, why
    assert gp._check_text_rules(text, tmp_path, disabled={rule})[:2] == (None, None)


def test_the_fixed_seed_draw_is_the_same_whatever_was_imported_before():
    here = os.path.dirname(os.path.abspath(__file__))
    code = ("import hashlib, importlib, sys\n"
            "for m in sys.argv[1:]: importlib.import_module(m)\n"
            "import gate_fuzz as gf\n"
            "print(hashlib.sha256(''.join(c.text() for c in gf.draw_cases(150, 20261218)).encode()).hexdigest())\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.path.join(os.path.dirname(here), "host")]
                                                     + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    digests = set()
    for first in ([], ["test_plain_case_gold", "test_gate_rules_apart"]):
        r = subprocess.run([sys.executable, "-c", code, *first], capture_output=True, text=True, env=env,
                           timeout=600, cwd=here)
        assert r.returncode == 0, r.stderr
        digests.add(r.stdout.strip())
    assert len(digests) == 1


@needs_tools
def test_every_kind_the_rules_admit_is_compared_in_enough_texts():
    _, verdicts, _ = _run()
    counts = compared_per_kind(verdicts)
    short = sorted(k for k, n in counts.items()
                   if n < MIN_TEXTS and k not in NOT_YET_GENERATED and k not in REFUSED_KINDS)
    assert not short, f"admitted kinds compared in fewer than {MIN_TEXTS} texts: " + ", ".join(
        f"{k} ({counts[k]})" for k in short)
    done = sorted(k for k in NOT_YET_GENERATED if counts[k] >= MIN_TEXTS)
    assert not done, f"now compared in {MIN_TEXTS} texts or more, remove from NOT_YET_GENERATED: {done}"


@needs_tools
def test_every_rule_is_shown_to_be_needed():
    _, verdicts, _ = _run()
    credit = credit_per_rule(verdicts)
    by_hand = {rule for rule, *_ in EVIDENCE} | set(NEEDED_ELSEWHERE) | SHOWN_BY_CELL
    shown = {r for r, (apart, unread) in credit.items() if apart or unread} | by_hand | NOT_SWITCHABLE
    missing = sorted(set(RULES) - shown - NOT_YET_REACHED)
    assert not missing, f"rules no generated text and no text in EVIDENCE shows: {missing}"
    done = sorted(NOT_YET_REACHED & shown)
    assert not done, f"now shown, remove from NOT_YET_REACHED: {done}"


@needs_tools
@pytest.mark.parametrize("rule,body,inputs,outputs,guard", EVIDENCE, ids=[e[0] for e in EVIDENCE])
def test_a_rule_the_run_does_not_reach_has_a_text_that_reads_apart(rule, body, inputs, outputs, guard, tmp_path):
    case = _case(body, inputs, outputs)
    text = case.text(0)
    file = rule in FILE_RULES
    assert gp._check_text_rules(text, tmp_path, file=file)[1] == rule
    off, by, _ = gp._check_text_rules(text, tmp_path, disabled={rule}, file=file)
    if guard is None:
        assert off is None, f"{rule} is not alone: {off}"
    else:
        # The guard is never switched off, or a rule with a text of its own here.
        assert by == guard and (not RULES[guard] or guard in {r for r, *_ in EVIDENCE if r != rule}), off
    v = gf.compare([case], force=True)[0]
    if v.finding is None:
        assert v.unread, f"the tools read it alike:\n{text}"
        assert tools_reject(text, tmp_path), f"only the harness refuses it:\n{text}"
    else:
        assert gf.finding_class(v.finding) != "x-from-select", v.finding


@pytest.mark.parametrize("rule", sorted(NEEDED_ELSEWHERE))
def test_a_rule_shown_in_the_optimized_netlist_refuses_its_text_alone(rule, tmp_path):
    from test_gate_rules_apart import NEEDED, ports
    ins, outs, body, _, _ = NEEDED[NEEDED_ELSEWHERE[rule]]
    text = f"module m({ports(ins, outs)});\n{body}\nendmodule\n"
    assert gp._check_text_rules(text, tmp_path)[1] == rule
    assert gp._check_text_rules(text, tmp_path, disabled={rule})[:2] == (None, None)


@needs_tools
def test_the_forms_of_the_lifted_rules_read_alike():
    verdicts = gf.compare([_case(body) for body in LIFTED])
    for body, v in zip(LIFTED, verdicts):
        assert v.admitted and not v.reason and v.finding is None, (v, body)
