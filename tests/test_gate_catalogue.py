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
    "body-ports", "inout-port", "int", "int-unsigned", "byte", "shortint", "longint", "supply-net", "tri-net",
    "range-not-zero-based", "memory", "packed-multi-dim", "override-positional", "always-latch", "async-reset",
    "level-event-list", "case-one-hot", "while", "repeat", "do-while", "break-continue", "compound-assign",
    "shift-assign", "increment", "select-on-left", "concat-on-left", "automatic-function", "return", "op-power",
    "op-case-equality", "fill-literal", "$clog2", "$bits", "$readmem", "instance-positional", "instance-array",
    "instance-in-generate", "gate-primitive", "generate-case", "assertion", "header-macro",
    "unique-case", "priority-case",
}

# Rules that guard the rules' own reading or the file system: no text of theirs is compared.
NOT_SWITCHABLE = {name for name, switchable in RULES.items() if not switchable}

# Rules neither the run nor a text in EVIDENCE shows yet.
NOT_YET_REACHED = {
    "lone-carriage-return", "control-character", "non-ascii", "default-nettype", "header-conditional-code",
    "directive-before-module", "macro-not-from-headers", "system-task", "simulator-only-keyword",
    "keyword-outside-subset", "procedural-assign", "attribute", "event-trigger", "delay",
    "event-control-in-statement", "always-without-event-list", "hierarchical-name", "shift-by-function",
    "parameter-shift-amount", "constant-loses-bits", "constant-unknown", "local-var-init", "function-output-argument",
    "subroutine-writes-module-var", "subroutine-read-before-write", "subroutine-reads-non-argument",
    "comb-condition-shifted-out", "clocked-temp-read-before-write", "clocked-temp-in-two-blocks",
    "blocking-and-nonblocking", "clocked-temp-read-outside", "shift-constant-amount",
    "cast", "event-list-incomplete", "casex",
}

# Hand-written texts that read apart (or that a tool cannot read), one per rule the run does not
# reach: (rule, text, inputs, outputs). Each is checked below with the tools.
EVIDENCE = [
    ("tool-comment", """module @M(input [1:0] a0, output [1:0] y0);
reg [1:0] r;
always @* begin
  r = a0;
  // synthesis translate_off
  r = ~a0;
  // synthesis translate_on
end
assign y0 = r;
endmodule
""", [("a0", 2)], [("y0", 2)]),
    ("compiler-directive", """module @M(input [1:0] a0, output [1:0] y0);
`ifdef SYNTHESIS
assign y0 = a0;
`else
assign y0 = ~a0;
`endif
endmodule
""", [("a0", 2)], [("y0", 2)]),
]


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
    short = sorted(k for k, n in counts.items() if n < MIN_TEXTS and k not in NOT_YET_GENERATED)
    assert not short, f"admitted kinds compared in fewer than {MIN_TEXTS} texts: " + ", ".join(
        f"{k} ({counts[k]})" for k in short)
    done = sorted(k for k in NOT_YET_GENERATED if counts[k] >= MIN_TEXTS)
    assert not done, f"now compared in {MIN_TEXTS} texts or more, remove from NOT_YET_GENERATED: {done}"


@needs_tools
def test_every_rule_is_shown_to_be_needed():
    _, verdicts, _ = _run()
    credit = credit_per_rule(verdicts)
    by_hand = {rule for rule, *_ in EVIDENCE}
    shown = {r for r, (apart, unread) in credit.items() if apart or unread} | by_hand | NOT_SWITCHABLE
    missing = sorted(set(RULES) - shown - NOT_YET_REACHED)
    assert not missing, f"rules no generated text and no text in EVIDENCE shows: {missing}"
    done = sorted(NOT_YET_REACHED & shown)
    assert not done, f"now shown, remove from NOT_YET_REACHED: {done}"


@needs_tools
@pytest.mark.parametrize("rule,body,inputs,outputs", EVIDENCE, ids=[e[0] for e in EVIDENCE])
def test_a_rule_the_run_does_not_reach_has_a_text_that_reads_apart(rule, body, inputs, outputs):
    case = gf.Case("comb", body, inputs, outputs)
    v = gf.compare([case], every=True, force=True)[0]
    assert not v.admitted and v.rule == rule, (v.rule, v.reason)
    if v.finding is None:
        assert v.unread, f"the tools read it alike:\n{case.text(0)}"
    else:
        assert gf.finding_class(v.finding) != "x-from-select", v.finding
