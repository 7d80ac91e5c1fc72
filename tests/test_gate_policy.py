"""The design-text policy (`_gate_policy`) and the host stand-ins that apply it, checked against
what yosys and Icarus really do with the same text."""

import os
import shutil
import subprocess

import pytest

from tarnis.sec.closed_loop import _gate_policy as gp
from tarnis.sec.closed_loop import measurement
from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv
from tarnis.sv.ebmc import run_ebmc

needs_tools = pytest.mark.skipif(shutil.which("yosys") is None or shutil.which("iverilog") is None,
                                 reason="yosys or iverilog not installed")

ROM = """module rom(input [1:0] a, output [7:0] d);
  reg [7:0] mem [0:3];
  initial $readmemh("rom.hex", mem);
  assign d = mem[a];
endmodule
"""


@pytest.fixture
def bundle(tmp_path):
    b = tmp_path / "bundle"
    b.mkdir()
    (b / "rom.hex").write_text("0\n1\n2\n3\n")
    (b / "sub").mkdir()
    (b / "defs.vh").write_text("`define W 8\n")
    (tmp_path / "outside.hex").write_text("ff\n")
    (b / "link.hex").symlink_to(tmp_path / "outside.hex")
    (b / "evil.vh").write_text("initial $system(\"id\");\n")
    return b


@pytest.mark.parametrize("text, refusal", [
    # file and host access, each named with its line
    ('module m;\ninteger f;\ninitial f = $fopen("x", "w");\nendmodule', "$fopen is not allowed in a design (line 3)"),
    ("module m; initial $fwrite(1, \"x\"); endmodule", "$fwrite is not allowed in a design (line 1)"),
    ("module m; initial $fdisplay(1, \"x\"); endmodule", "$fdisplay is not allowed in a design (line 1)"),
    ("module m; reg [7:0] r [0:1]; initial $writememb(\"x\", r); endmodule", "$writememb is not allowed"),
    ("module m; initial $dumpvars; endmodule", "$dumpvars is not allowed"),
    ("module m; initial $system(\"id\"); endmodule", "$system is not allowed"),
    ("module m; initial $sdf_annotate(\"x.sdf\"); endmodule", "$sdf_annotate is not allowed"),
    ("module m; initial $some_vpi_task; endmodule", "$some_vpi_task is not allowed"),  # unknown: refused
    # $readmem: only a literal relative path that stays in the bundle
    ('module m; reg [7:0] r [0:1]; initial $readmemh("/etc/hostname", r); endmodule',
     "$readmemh needs a literal relative path inside the bundle (line 1)"),
    ('module m; reg [7:0] r [0:1]; initial $readmemh("sub/../../x.hex", r); endmodule', "$readmemh needs"),
    ('module m; reg [7:0] r [0:1]; initial $readmemh("a\\x41.hex", r); endmodule', "$readmemh needs"),
    ('module m; parameter F = "rom.hex"; reg [7:0] r [0:1]; initial $readmemh(F, r); endmodule', "$readmemh needs"),
    ('module m; reg [7:0] r [0:1]; initial $readmemb("link.hex", r); endmodule',
     '$readmemb path "link.hex" is outside the bundle (line 1)'),
    ('module m; reg [7:0] r [0:1]; initial $readmemx("rom.hex", r); endmodule', "$readmemx is not allowed"),
    # `include: the same rule, and the included file is checked too
    ('`include "/etc/hostname"\nmodule m; endmodule', "`include needs a literal relative path inside the bundle (line 1)"),
    ('`include <defs.vh>\nmodule m; endmodule', "`include needs"),
    ('`define H "defs.vh"\n`include `H\nmodule m; endmodule', "`include needs"),
    ('module m;\n`include "evil.vh"\nendmodule', "$system is not allowed in a design (line 1) in "),  # + path, line 2
    # macros cannot hide a name; lexing the tools could read otherwise is refused
    ('`define OPEN(x) $f``x\nmodule m; initial `OPEN(open)("x"); endmodule', "$f is not allowed in a design (line 1)"),
    ('`define T $fopen\nmodule m; endmodule', "$fopen is not allowed in a design (line 1)"),
    ('`ifdef NEVER\nmodule m; initial $fopen("x"); endmodule\n`endif', "$fopen is not allowed in a design (line 2)"),
    ('module m; initial $display("a\\\n b"); endmodule', "string literal broken across lines in a design (line 1)"),
    ('module m; initial $display("abc); endmodule', "unterminated string literal in a design (line 1)"),
    ('module m; /* $fopen endmodule', "unterminated comment in a design (line 1)"),
    ("`define NL\nmodule m; wire \\x`NL$fopen ; endmodule", "macro use inside an escaped identifier"),
    ("`define F open\nmodule m; initial $f`F(\"x\"); endmodule", "$f is not allowed"),
    ("module m; wire [7:0] w = 8'h`V; endmodule", "macro use joined to the text around it is not allowed in a design (line 1)"),
])
def test_refused_constructs(bundle, text, refusal):
    got = gp.check_text(text, bundle)
    assert got is not None and got.startswith(refusal)


@pytest.mark.parametrize("text", [
    ROM,
    'module m; reg [7:0] r [0:1]; initial $readmemb("sub/bits.txt", r, 0, 1); endmodule',
    'module m(input signed [3:0] a, output [7:0] y); assign y = $signed(a) + $clog2(16);\n'
    '  initial $display("%0d $fopen // not code", $bits(y)); endmodule',
    "module m; wire \\$fopen ; wire \\a\"b ; assign \\$fopen = 1'b0; endmodule",  # escaped identifiers
    "module m; // $fopen in a comment\n/* $system */ endmodule",
    '`include "defs.vh"\nmodule m; wire [`W-1:0] w; endmodule',
    "module m(input clk, input a); property p; @(posedge clk) a |-> ##[1:$] a; endproperty endmodule",
    "module m; int q[$]; initial begin if ($test$plusargs(\"v\")) $finish; $fatal(1, \"x\"); end endmodule",
    "module m; generate genvar i; for (i = 0; i < 2; i = i + 1) begin : g (* keep *) wire w; end endgenerate endmodule",
    "module m(input clk, input a); always @(posedge clk) assert property ($past(a) == $stable(a)); endmodule",
    "`define W 8\n`define MSB(x) ((x)-1)\nmodule m; wire [`MSB(`W):0] w = {`W{1'b0}}; wire [`W-1:0] v = `W'd3; endmodule",
])
def test_legitimate_designs_pass(bundle, text):
    assert gp.check_text(text, bundle) is None


def test_a_sibling_folder_whose_name_starts_with_the_bundles_is_outside_it(bundle, tmp_path):
    sibling = tmp_path / (bundle.name + "2")
    sibling.mkdir()
    (sibling / "rom.hex").write_text("ff\n")
    (sibling / "rom.v").write_text(ROM)
    # The design's own folder, where yosys looks next, is the sibling.
    assert gp.check_file(sibling / "rom.v", bundle) == '$readmemh path "rom.hex" is outside the bundle (line 3)'
    # A link inside the bundle that leads into the sibling.
    (bundle / "near.hex").symlink_to(sibling / "rom.hex")
    assert gp.check_text(ROM.replace('"rom.hex"', '"near.hex"'), bundle) == (
        '$readmemh path "near.hex" is outside the bundle (line 3)')
    assert gp.check_text(ROM, sibling) is None  # in its own bundle it is fine


def test_files_resolve_from_their_own_folder_and_types_are_checked(bundle, tmp_path):
    (bundle / "sub" / "rom.v").write_text(ROM)
    assert gp.check_file(bundle / "sub" / "rom.v", bundle) is None
    (bundle / "sub" / "up.v").write_text(ROM.replace('"rom.hex"', '"../rom.hex"'))
    assert gp.check_file(str(bundle / "sub" / "up.v"), str(bundle)).startswith("$readmemh needs")
    # A file in a folder outside the bundle: its own folder is where yosys would look next.
    (tmp_path / "rom.v").write_text(ROM)
    assert "outside the bundle" in gp.check_file(tmp_path / "rom.v", bundle)
    assert gp.check_file(bundle / "missing.v", bundle) == f"design file is missing: {bundle / 'missing.v'}"
    assert gp.check_file(bundle / "sub", bundle) == f"design file is a directory: {bundle / 'sub'}"
    os.mkfifo(bundle / "fifo.v")
    assert gp.check_file(bundle / "fifo.v", bundle) == f"design file is not a regular file: {bundle / 'fifo.v'}"
    with pytest.raises(ValueError, match="embedded null byte in path"):
        gp.check_file(str(bundle / "rom.v") + "\0", bundle)
    with pytest.raises(TypeError, match="text"):
        gp.check_text(b"module m; endmodule", bundle)
    with pytest.raises(TypeError, match="bundle_dir"):
        gp.check_file(bundle / "rom.hex", None)


# ---- what the tools really do ------------------------------------------------------------------

# Text Icarus reads differently from a plain reading of the source: it joins what a macro expands
# to with the text around it into one token, and ends a line comment at a lone carriage return.
# Each of these opens a file although no "$fopen" stands in the source as code.
JOINED = {
    "lone_dollar_body": '`define D $\n`define F fopen\nmodule m; integer f; initial f = `D`F("{victim}", "w"); endmodule\n',
    "call_then_text": '`define D(x) $\nmodule m; integer f; initial f = `D(1)fopen("{victim}", "w"); endmodule\n',
    "dollar_argument": '`define D(x) x\nmodule m; integer f; initial f = `D($)fopen("{victim}", "w"); endmodule\n',
    "comment_ended_by_cr": 'module m; integer f; initial begin // note\rf = $fopen("{victim}", "w"); end endmodule\n',
    "dollar_then_macro": '`define F fopen\nmodule m; integer f; initial f = $`F("{victim}", "w"); endmodule\n',
}


@needs_tools
@pytest.mark.parametrize("name", sorted(JOINED))
def test_text_icarus_reads_as_file_access_is_refused(tmp_path, name):
    victim = tmp_path / "victim"
    src = tmp_path / "m.v"
    src.write_text(JOINED[name].format(victim=victim))
    refusal = gp.check_file(src, tmp_path)
    assert refusal is not None and refusal.endswith(")")
    # The class is real: Icarus, left alone, does open the file.
    subprocess.run(["iverilog", "-o", str(tmp_path / "img"), str(src)], check=True, capture_output=True)
    subprocess.run(["vvp", str(tmp_path / "img")], check=True, capture_output=True, cwd=tmp_path)
    assert victim.exists()

@needs_tools
def test_yosys_and_icarus_read_the_rom_of_the_bundle_only(bundle, tmp_path):
    """yosys looks in its working directory first, then beside the design; Icarus only in its
    working directory. The stand-ins and the modules therefore run them where that stays inside."""
    (bundle / "rom.v").write_text(ROM)
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    (elsewhere / "rom.hex").write_text("ff\nff\nff\nff\n")
    script = f'read_verilog -sv {bundle / "rom.v"}; proc; memory; opt; sat -show d -set a 1'
    out = subprocess.run(["yosys", "-p", script], cwd=elsewhere, capture_output=True, text=True).stdout
    assert any(line.split()[:2] == ["\\d", "255"] for line in out.splitlines())  # the caller's file
    assert gp.check_file(bundle / "rom.v", bundle) is None
    assert measurement.measure_synthesis(bundle / "rom.v", "rom") is not None


@needs_tools
@pytest.mark.parametrize("line", [
    'reg [7:0] m2 [0:1]; initial $readmemh("/etc/hostname", m2);',
    'integer f; initial f = $fopen("{victim}", "w");',
])
def test_stand_ins_never_read_a_refused_design(tmp_path, line):
    victim = tmp_path / "victim"
    gold = tmp_path / "gold.v"
    gold.write_text("module top(input a, output y); assign y = a; endmodule\n")
    gate = tmp_path / "gate.v"
    gate.write_text(f"module top(input a, output y); assign y = a;\n{line.format(victim=victim)}\nendmodule\n")
    assert measurement.measure_synthesis(gate, "top") is None
    r = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top")
    assert not r.proved and r.detail.startswith("design refused: gate_path: ")
    e = run_ebmc([str(gold), str(gate)], top_module="sec_miter", bound=2, mode="bmc")
    assert e.proved == 0 and e.detail.startswith("design refused: ")
    assert not victim.exists()


# ---- gate rules: a proposed gate reads the same to synthesis and to simulation ----------------

def gate_module(body):
    return f"module g(input clk, input [3:0] a, b, output reg [4:0] y);\n{body}\nendmodule\n"


NOT_ALLOWED = " is not allowed in a proposed gate: "
# name: (gate body, the refusal's start, its line). One of each construct the gate rules refuse.
GATE_REFUSED = {
    "ifdef": ("`ifdef SYNTHESIS\nalways @* y = a + b;\n`endif", "`ifdef" + NOT_ALLOWED, 2),
    "ifndef_sformat": ('`ifndef SYNTHESIS\nreg [8*8:1] who;\ninitial $sformat(who, "%m");\n`endif\n'
                       "always @* y = a + b;", "`ifndef" + NOT_ALLOWED, 2),
    "define": ("`define S a + b\nalways @* y = `S;", "`define" + NOT_ALLOWED, 2),
    "resetall": ("`resetall\nalways @* y = a + b;", "`resetall" + NOT_ALLOWED, 2),
    "line_macro": ("always @* y = a + b + `__LINE__;", "`__LINE__" + NOT_ALLOWED, 2),
    "macro_use": ("always @* y = a + `STEP;", "macro `STEP" + NOT_ALLOWED, 2),
    "translate_off": ("always @* y = a + b;\n// synthesis translate_off\nwire w;\n// synthesis translate_on",
                      "a tool directive in a comment (synthesis)" + NOT_ALLOWED, 3),
    "synopsys_block_comment": ("always @* y = a + b; /* synopsys keep */",
                               "a tool directive in a comment (synopsys)", 2),
    "pragma": ("// pragma protect\nalways @* y = a + b;", "a tool directive in a comment (pragma)", 2),
    "full_case": ("always @* case (a[0]) // the two cases, full_case\n1'b0: y = a; 1'b1: y = b; endcase",
                  "a tool directive in a comment (full_case)", 2),
    "translate_on_anywhere": ("// rtl translate_on\nalways @* y = a + b;", "a tool directive in a comment (translate_on)", 2),
    "attribute": ("(* keep *) wire [4:0] s = a + b;\nalways @* y = s;", "an attribute (* ... *)" + NOT_ALLOWED, 2),
    "display": ('always @* begin y = a + b; $display("%d", y); end', "$display" + NOT_ALLOWED, 2),
    "random": ("always @* y = a + b + $random;", "$random" + NOT_ALLOWED, 2),
    "time": ("always @* y = a + b + $time;", "$time" + NOT_ALLOWED, 2),
    "finish": ("always @* y = a + b;\ninitial $finish;", "$finish" + NOT_ALLOWED, 3),
    "plusargs": ('always @* y = $test$plusargs("x") ? a : b;', "$test$plusargs" + NOT_ALLOWED, 2),
    "delay_statement": ("always @* #1 y = a + b;", "a delay (#)" + NOT_ALLOWED, 2),
    "delay_assign": ("wire [4:0] s;\nassign #2 s = a + b;\nalways @* y = s;", "a delay (#)", 3),
    "delay_intra": ("always @* y = #(1) a + b;", "a delay (#)", 2),
    "delay_after_label": ("always @* begin : blk #(1) y = a + b; end", "a delay (#)", 2),
    "delay_by_name": ("localparam D = 1;\nalways @* begin #D y = a + b; end", "a delay (#)", 3),
    "force": ("always @* y = a + b;\ninitial force y = 5'd0;", "force" + NOT_ALLOWED, 3),
    "release": ("always @* y = a + b;\ninitial release y;", "release" + NOT_ALLOWED, 3),
    "procedural_assign": ("always @* assign y = a + b;", "a procedural assign" + NOT_ALLOWED, 2),
    "deassign": ("always @* y = a + b;\ninitial deassign y;", "deassign" + NOT_ALLOWED, 3),
    "wait": ("always @* begin wait (a[0]); y = a + b; end", "wait" + NOT_ALLOWED, 2),
    "fork": ("always @* fork y = a + b; join", "fork" + NOT_ALLOWED, 2),
    "named_event": ("always @* begin y = a + b; -> go; end", "an event trigger (->)" + NOT_ALLOWED, 2),
    "nettype_supply1": ("`default_nettype supply1\nalways @* y = a + b;", "`default_nettype other than none or wire", 2),
    "pull_up": ("wire t;\npullup(t);\nalways @* y = t ? a + b : a - b;", "pullup" + NOT_ALLOWED, 3),
    "tri1_net": ("tri1 t;\nalways @* y = t ? a + b : a - b;", "tri1" + NOT_ALLOWED, 2),
    "forever": ("reg q;\ninitial forever q = 1'b1;\nalways @* y = a + b;", "forever" + NOT_ALLOWED, 3),
    "specify": ("always @* y = a + b;\nspecify\nendspecify", "specify" + NOT_ALLOWED, 3),
    "size_cast": ("always @* y = (a + b) | ((a == 4'hb) ? {a[0], 4'('h0)} : 5'h0);", "a cast N'(...)" + NOT_ALLOWED, 2),
    "width_cast": ("localparam W = 5;\nalways @* y = W'(a + b);", "a cast N'(...)", 3),
    "shift_negative": ("always @* y = {1'b0, a} << -1;", "a constant shift amount that is negative", 2),
    "shift_2_31": ("always @* y = {1'b0, a} >> 32'h8000_0000;", "a constant shift amount that is negative", 2),
    "shift_signed_literal": ("always @* y = {1'b0, a} << 8'shff;", "a constant shift amount that is negative", 2),
    "shift_by_string": ('always @* y = {1\'b0, a} << "\\377\\377\\377\\377";', "a constant shift amount that is negative", 2),
    "shift_by_parameter": ("localparam S = 33'h1_0000_0000;\nalways @* y = {1'b0, a} >> S;",
                           "a constant shift amount that is negative", 3),
    "shift_by_parameter_expression": ("localparam W = 4;\nlocalparam S = W - 5;\nalways @* y = {1'b0, a} >>> S;",
                                      "a constant shift amount that is negative", 4),
    "shift_by_parameter_declared_later": ("always @* y = {1'b0, a} >> S;\nlocalparam S = 33'h1_0000_0000;",
                                          "a constant shift amount that is negative", 2),
    "shift_by_loop_below_zero": ("integer i;\nalways @* begin y = 5'd0;\nfor (i = -2; i < 2; i = i + 1) y = y | (a >> i); end",
                                 "a constant shift amount that is negative", 4),
    "shift_by_loop_arithmetic": ("wire [3:0] x [0:3];\ngenvar k;\ngenerate for (k = 0; k < 4; k = k + 1) begin : s\n"
                                 "assign x[k] = a << (k - 1);\nend endgenerate\nalways @* y = x[1];",
                                 "a constant shift amount that is negative", 5),
    "shift_parameter_overridden": (
        "wire [4:0] s;\nsh #(.N(-1)) u(.i({1'b0, a}), .o(s));\nalways @* y = s;\nendmodule\n"
        "module sh #(parameter N = 1) (input [4:0] i, output [4:0] o);\nassign o = i << N;",
        "a parameter value a shift takes as its amount", 3),
    "event_list_missing_input": ("always @(a) y = a + b;", "an event list that does not name every signal its block reads" + NOT_ALLOWED, 2),
    "event_list_missing_select": ("always @(a or b) y = b[0] ? a : a + {3'b0, clk};", "an event list", 2),
    "event_list_mixed_edges": ("always @(posedge clk or a) y = a + b;", "an event list", 2),
    "event_list_body_calls": ("always @(a or b) y = $signed(a) + b;", "an event list", 2),
    "event_in_statement": ("always @* begin y = a; @(b) y = a + b; end", "an event control (@) inside a statement", 2),
}
# Gates the rules keep: each also proves against its gold where the entry points run it.
GATE_KEPT = {
    "always_star": "always @* y = a + b;",
    "always_star_paren": "always @(*) y = a + b;",
    "complete_event_list": "always @(a or b) begin if (a[0]) y = a + b; else y = b + a; end",
    "complete_event_list_commas": "always @(a, b) y = {1'b0, a} + {1'b0, b};",
    "for_loop": "integer i;\nalways @* begin y = 5'd0; for (i = 0; i < 4; i = i + 1) y[i] = a[i] ^ b[i]; end",
    "generate": ("wire [3:0] x;\ngenvar k;\ngenerate for (k = 0; k < 4; k = k + 1) begin : bits\n"
                 "assign x[k] = a[k] ^ b[k];\nend endgenerate\nalways @* y = {1'b0, x};"),
    "parameter_clog2_signed": ("parameter W = 4;\nlocalparam L = $clog2(W);\n"
                               "always @* y = $unsigned($signed({1'b0, a}) + $signed({1'b0, b})) >> (L - 2);"),
    "bits_shift_by_signal_and_constant": "always @* y = ({1'b0, a} << b[1:0]) >> $bits(a);",
    "shift_by_loop_variable": ("wire [3:0] x [0:3];\ngenvar k;\ngenerate for (k = 0; k < 4; k = k + 1) begin : s\n"
                               "assign x[k] = a >> k;\nend endgenerate\nalways @* y = x[1];"),
    "timescale_nettype": "`timescale 1ns/1ps\n`default_nettype wire\nalways @* y = a + b;",
    "prose_comments": "// an adder, kept small for synthesis\n/* simulation and synthesis agree */\nalways @* y = a + b;",
    "instance_parameter_list": ("wire [4:0] s;\nsh #(.N(1)) u(.i({1'b0, a}), .o(s));\nalways @* y = s;\nendmodule\n"
                                "module sh #(parameter N = 1) (input [4:0] i, output [4:0] o);\nassign o = i << N;"),
    "assertion_clock": "always @* y = a + b;\nalways @(posedge clk) assert property (@(posedge clk) 1'b1);",
}


@pytest.mark.parametrize("name", GATE_REFUSED)
def test_gate_rules_refuse_each_construct_with_one_reason(bundle, name):
    body, start, line = GATE_REFUSED[name]
    text = gate_module(body)
    got = gp.check_text(text, bundle, gate=True)
    assert got is not None and got.startswith(start) and got.endswith(f" (line {line})"), got
    assert "\n" not in got and NOT_ALLOWED.strip(": ") in got
    # The gold is the user's own design: never refused for these (its file access aside).
    assert gp.check_text(text, bundle) is None
    gate = bundle / "gate.v"
    gate.write_text(text)
    assert gp.check_file(gate, bundle, gate=True) == got
    assert gp.check_file(gate, bundle) is None


@pytest.mark.parametrize("name", GATE_KEPT)
def test_gate_rules_keep_plain_gates(bundle, name):
    assert gp.check_text(gate_module(GATE_KEPT[name]), bundle, gate=True) is None


GATE_USES_STEP = gate_module("always @* y = a + `STEP;")
# The gold's headers in front of a gate (as the iteration bundle writes gate.v): a macro they
# define for every tool alike may be used; one a tool could read otherwise may not.
HEADERS = {
    "plain": ("`timescale 1ns/1ps\n`define STEP 5'd1\n", None),
    "include_guard": ("`ifndef DEFS_VH\n`define DEFS_VH\n`define STEP 5'd1\n`endif\n", None),
    "nested_use": ("`define ONE 5'd1\n`define STEP (`ONE + 5'd0)\n", None),
    "under_synthesis": ("`ifdef SYNTHESIS\n`define STEP 5'd1\n`else\n`define STEP 5'd2\n`endif\n", "macro `STEP"),
    "defined_twice": ("`define STEP 5'd1\n`define STEP 5'd2\n", "macro `STEP"),
    "undefined_again": ("`define STEP 5'd1\n`undef STEP\n`define STEP 5'd2\n", "macro `STEP"),
    "nested_undecided": ("`ifdef SYNTHESIS\n`define ONE 5'd1\n`endif\n`define STEP `ONE\n", "macro `STEP"),
    "guard_named_like_a_tool": ("`ifdef SYNTHESIS\n`define SYNTHESIS\n`define STEP 5'd1\n`endif\n", "macro `STEP"),
    "tool_macro_as_guard": ("`ifndef SYNTHESIS\n`define SYNTHESIS\n`define STEP 5'd1\n`endif\n", "macro `STEP"),
    "body_with_a_delay": ("`define STEP #1 5'd1\n", "macro `STEP"),
    "include_under_ifdef": ('`define STEP 5\'d1\n`ifndef SYNTHESIS\n`include "sim_only.vh"\n`endif\n',
                            "code under `ifdef in the gold's headers"),
    "code_under_ifdef": ("`ifdef SYNTHESIS\nlocalparam Q = 1;\n`endif\n`define STEP 5'd1\n",
                         "code under `ifdef in the gold's headers"),
}


@pytest.mark.parametrize("name", HEADERS)
def test_gate_may_use_the_macros_the_golds_headers_define_alike(bundle, name):
    header, refusal = HEADERS[name]
    gate = bundle / "gate.v"
    gate.write_text(header + "\n" + GATE_USES_STEP)
    got = gp.check_file(gate, bundle, gate=True)
    assert (got is None) if refusal is None else got.startswith(refusal), got
    assert gp.check_file(gate, bundle) is None
    # A proposed text cannot bring such headers of its own.
    assert gp.check_text(header + GATE_USES_STEP, bundle, gate=True).startswith("`")


# A gate file's text before its first module, as an engine given the file alone reads it: the
# model may have written it, so its code meets the gate rules, its directives may only define
# macros, and a macro may only stand for a value the rules check where it is used.
# name: (text in front of the gate, gate body, the refusal's start or None, its line in the file).
GATE_FILE_LEADS = {
    "unconnected_drive": ("`unconnected_drive pull1\n", "always @* y = a + b;", "`unconnected_drive before", 1),
    "begin_keywords": ('`begin_keywords "1364-1995"\n', "always @* y = a + b;", "`begin_keywords before", 1),
    "celldefine": ("`celldefine\n", "always @* y = a + b;", "`celldefine before", 1),
    "nettype_tri1": ("`default_nettype tri1\n", "always @* y = a + b;", "`default_nettype other than none or wire", 1),
    "function_with_a_cast": ("function automatic [4:0] f(input [3:0] x);\nf = {x, 4'('h0)};\nendfunction\n",
                             "always @* y = f(a);", "a cast N'(...)", 2),
    "tool_comment": ("// synopsys translate_off\n`define STEP 5'd2\n// synopsys translate_on\n`define STEP2 5'd1\n",
                     "always @* y = a + b;", "a tool directive in a comment (synopsys)", 1),
    "macro_with_arguments": ("`define L(s) always @(s)\n", "`L(a) y = a + b;", "macro `L", 3),
    "macro_shift_negative": ("`define NEG -1\n", "always @* y = {1'b0, a} << `NEG;", "a constant shift amount", 3),
    "macro_shift_nested": ("`define BIG 32'h8000_0000\n`define AMT (`BIG + 1)\n", "always @* y = {1'b0, a} >> `AMT;",
                           "a constant shift amount", 4),
    "macro_shift_doubling": ("".join(f"`define M{i} (`M{i + 1} + `M{i + 1})\n" for i in range(40)) + "`define M40 1\n",
                             "always @* y = {1'b0, a} << `M0;", "a constant shift amount", 43),
    "macro_shift_in_range": ("`define SH 2\n`define SH2 (`SH - 1)\n", "always @* y = ({1'b0, a} << `SH) >> `SH2;",
                             None, 0),
    "function_and_parameters": ("`timescale 1ns/1ps\nlocalparam W = 4;\nfunction [W:0] f(input [W-1:0] x);\n"
                                "f = {1'b0, x};\nendfunction\n", "always @* y = f(a) << 1;", None, 0),
}


@pytest.mark.parametrize("name", GATE_FILE_LEADS)
def test_text_before_a_gate_files_module_meets_the_gate_rules(bundle, name):
    lead, body, refusal, line = GATE_FILE_LEADS[name]
    gate = bundle / "gate.v"
    gate.write_text(lead + gate_module(body))
    got = gp.check_file(gate, bundle, gate=True)
    if refusal is None:
        assert got is None, got
    else:
        assert got is not None and got.startswith(refusal) and got.endswith(f" (line {line})"), got
    assert gp.check_file(gate, bundle) is None


def test_gate_rules_scan_in_linear_time(bundle):
    # Large texts, and constructs a careless scan would revisit: many blocks, deep nesting.
    blocks = "".join(f"wire [3:0] w{i} = a << 2;\nalways @(w{i} or b) r{i} = w{i} & b;\n" for i in range(20000))
    regs = "".join(f"reg [3:0] r{i};\n" for i in range(20000))
    nested = "assign y = " + "a << (" * 20000 + "b" + ")" * 20000 + ";\n"
    import time
    start = time.monotonic()
    assert gp.check_text(gate_module(regs + blocks), bundle, gate=True) is None
    assert gp.check_text(gate_module(nested), bundle, gate=True).startswith("a constant shift amount")
    assert time.monotonic() - start < 2.0
    # Text a parser would reject but the rules read first: unclosed or nested brackets that a
    # scan per construct would walk again and again, nesting deep enough to exhaust the stack.
    n = 100000
    deep = "(" * n + "1" + ")" * n
    hostile = {
        "targets": ("always @(a) begin " + "] = " * n + " end", None),
        "unclosed_loops": ("always @* begin " + "for (i = " * n + " end", None),
        "deep_parameter": (f"localparam S = {deep};\nalways @* y = a << S;", "a constant shift amount"),
        "deep_override": (f"sh #(.N({deep})) u(.i(a));\nendmodule\nmodule sh #(parameter N = 1) "
                          "(input [4:0] i, output [4:0] o);\nassign o = i << N;", "a parameter value"),
    }
    for name, (body, refusal) in hostile.items():
        start = time.monotonic()
        got = gp.check_text(gate_module(body), bundle, gate=True)
        assert (got is None) if refusal is None else got.startswith(refusal), (name, got)
        assert time.monotonic() - start < 2.0, name
    chain = "".join(f"`define M{i} `M{i + 1}\n" for i in range(20000)) + "`define M20000 1\n"
    gate = bundle / "gate.v"
    gate.write_text(chain + gate_module("always @* y = a + `M0;"))
    start = time.monotonic()
    assert gp.check_file(gate, bundle, gate=True).startswith("macro `M0")
    assert time.monotonic() - start < 2.0


def test_gate_flag_is_checked():
    with pytest.raises(TypeError, match="gate"):
        gp.check_text("module m; endmodule", ".", gate=1)
    with pytest.raises(TypeError, match="gate"):
        gp.check_file("m.v", ".", gate=None)
