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
    "size_cast": ("always @* y = (a + b) | ((a == 4'hb) ? {a[0], 4'('h0)} : 5'h0);", "a cast N'(...) of a constant (4'('h0))" + NOT_ALLOWED, 2),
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
    # (a syntax error to yosys: its words, not the rules')
    "event_list_item_unread": ("always @(posedge clk or posedge always) y <= a;", "a syntax error (yosys: ", 2),
    "event_list_constant": ("always @(posedge a[32'hffffffff + 1]) y <= a;", "a constant that loses bits", 2),
    # Characters: a lone carriage return ends a // comment for Icarus only; control characters
    # anywhere; other bytes only in comments and strings.
    "lone_cr_in_comment": ("always @* begin\ny = a + b; // note\r y = a - b;\nend",
                           "a carriage return without a line feed" + NOT_ALLOWED, 3),
    "form_feed_in_comment": ("// page\x0c\nalways @* y = a + b;", "a control character (byte 0x0c)" + NOT_ALLOWED, 2),
    "vertical_tab": ("always @* y = a +\x0bb;", "a control character (byte 0x0b)", 2),
    "nul_in_comment": ("always @* y = a + b; /* \x00 */", "a control character (byte 0x00)", 2),
    "non_ascii_in_code": ("wire [4:0] s\u00e9 = a + b;\nalways @* y = s\u00e9;",
                          "a non-ASCII character outside comments and strings" + NOT_ALLOWED, 2),
    # A string ending in an escaped backslash ends there; an escape does not hide a control character.
    "non_ascii_after_escaped_backslash": ('localparam [7:0] S = "\\\\"; wire [4:0] s\u00e9 = a;\nalways @* y = a + S;',
                                          "a non-ASCII character outside comments and strings", 2),
    "escaped_form_feed": ('localparam [7:0] S = "\\\x0c";\nalways @* y = a + S;', "a control character (byte 0x0c)", 2),
    # A combinational block reads a signal: Icarus never runs one that reads none.
    "constant_block": ("reg [3:0] k;\nalways @* k = 4'h5;\nalways @* y = a + k;",
                       "a combinational block that reads no signal" + NOT_ALLOWED, 3),
    "constant_always_comb": ("reg [3:0] k;\nalways_comb begin k = 4'h5; end\nalways @* y = a + k;",
                             "a combinational block that reads no signal", 3),
    "constant_level_list": ("reg [3:0] k;\nalways @(a) k = 4'h5;\nalways @* y = a + k;",
                            "a combinational block that reads no signal", 3),
    "constant_through_calls": ("function [3:0] f(input [3:0] x); f = x; endfunction\nreg [3:0] k;\n"
                               "always @* k = f($bits(a));\nalways @* y = a + k;",
                               "a combinational block that reads no signal", 4),
    "always_without_event": ("always y = a + b;", "an always block without an event list" + NOT_ALLOWED, 2),
    # Functions and tasks read their arguments and their own variables once written.
    "function_reads_signal": ("function [4:0] f(input [3:0] x); f = x + b; endfunction\nalways @* y = f(a);",
                              "function f reading b, which is none of its arguments" + NOT_ALLOWED, 2),
    "function_reads_stale_local": ("function [4:0] f(input [3:0] x); reg [4:0] t; begin if (x[0]) t = x; f = t; end "
                                   "endfunction\nalways @* y = f(a) + b;", "function f reading t before writing it", 2),
    "function_writes_module": ("reg [3:0] z;\nfunction [4:0] f(input [3:0] x); begin z = x; f = x; end endfunction\n"
                               "always @* y = f(a) + b;", "function f writing z, which is not its own variable", 3),
    "task_reads_signal": ("task t(input [3:0] x, output [4:0] s); s = x + b; endtask\nalways @* t(a, y);",
                          "task t reading b, which is none of its arguments", 2),
    # In a clocked block, = makes a temporary of that block alone.
    "blocking_read_in_other_block": ("reg f;\nalways @(posedge clk) f = a[0];\nalways @(posedge clk) y <= f ? a : b;",
                                     "a variable assigned with = in a clocked block and read outside it (f)" + NOT_ALLOWED,
                                     3),
    "blocking_read_by_assign": ("reg [4:0] f;\nwire [4:0] g = f;\nalways @(posedge clk) f = a + b;\nalways @* y = g;",
                                "a variable assigned with = in a clocked block and read outside it (f)", 4),
    "blocking_port": ("always @(posedge clk) y = a + b;", "a variable assigned with = in a clocked block and read outside it (y)", 2),
    "blocking_task_output": ("reg f;\ntask t(input [3:0] x, output r); r = x[0]; endtask\n"
                             "always @(posedge clk) t(a, f);\nalways @(posedge clk) y <= f ? a : b;",
                             "a variable assigned with = in a clocked block and read outside it (f)", 4),
    "blocking_two_blocks": ("reg [4:0] t;\nalways @(posedge clk) begin t = a + b; y <= t; end\nalways @* t = b;",
                            "a variable assigned with = in a clocked block and in another block (t)" + NOT_ALLOWED, 3),
    # Constants keep their value at the language's widths: Icarus evaluates a parameter, and
    # anything over a generate variable, without losing bits.
    "constant_past_32_bits": ("localparam P = 32'hffffffff + 1;\nalways @* y = (P != 0) ? a - b : a + b;",
                              "a constant that loses bits at its width (32'hffffffff + 1)"
                              + NOT_ALLOWED, 2),
    "constant_sized_overflow": ("localparam [4:0] P = 4'd15 + 4'd1;\nalways @* y = a + b + P;",
                                "a constant that loses bits at its width (4'd15 + 4'd1)", 2),
    "constant_negative_unsigned": ("localparam P = 3'd5 - 3'd7;\nalways @* y = a + b + P;",
                                   "a constant that loses bits at its width", 2),
    "constant_power": ("localparam P = 2 ** 32;\nalways @* y = a + b + P[4:0];", "a constant that loses bits at its width", 2),
    "constant_in_range": ("wire [(32'hffffffff + 1) >> 30:0] w = a;\nalways @* y = a + b + w;",
                          "a constant that loses bits at its width", 2),
    "constant_select": ("always @* y = a + b + a[(32'hffffffff + 1) >> 30];", "a constant that loses bits at its width", 2),
    "constant_case_item": ("always @* case (a) 4'd15 + 4'd1: y = a; default: y = a + b; endcase",
                           "a constant that loses bits at its width", 2),
    "constant_replication_zero": ("always @* y = a + b + {0{a[0]}};", "a constant that may lose bits or that the rules cannot work out (0)"
                                  + NOT_ALLOWED, 2),
    "constant_over_genvar": ("wire [3:0] w;\ngenvar k;\nfor (k = 0; k < 4; k = k + 1) begin : g\n"
                             "assign w[k] = ((k + 32'hffffffff + 1) >> 30) != 0 ? a[k] : b[k];\nend\nalways @* y = w;",
                             "a constant that may lose bits or that the rules cannot work out (k + 32'hffffffff)",
                             5),
    "constant_width_of_its_context": ("localparam P = ~4'd0 + 4'd0;\nalways @* y = a + b + P;",
                                      "a constant that may lose bits or that the rules cannot work out (~4'd0 + 4'd0)", 2),
    "constant_function_value": ("function integer lg(input integer v); lg = v / 2; endfunction\n"
                                "localparam W = lg(8);\nalways @* y = a + b + W;",
                                "a constant that may lose bits or that the rules cannot work out", 3),
    "constant_given_by_an_instance": ("wire [4:0] s;\nsh #(.N(32'hffffffff + 1)) u(.o(s));\nalways @* y = s;\nendmodule\n"
                                      "module sh #(parameter N = 1) (output [4:0] o);\nassign o = N[4:0];",
                                      "a constant that loses bits at its width", 3),
    "constant_made_lossy_by_an_instance": ("wire [4:0] s;\nsh #(.N(40)) u(.o(s));\nalways @* y = s;\nendmodule\n"
                                           "module sh #(parameter N = 1) (output [4:0] o);\nlocalparam M = 1 << N;\n"
                                           "assign o = M[4:0];", "a constant that may lose bits or that the rules cannot work out (1 << N)",
                                           7),
    # yosys reads a hierarchical name as a new, undriven wire; Icarus the signal it names.
    "hierarchical_name": ("wire [4:0] s;\nsh u(.i({1'b0, a}), .o(s));\nalways @* y = u.t;\nendmodule\n"
                          "module sh(input [4:0] i, output [4:0] o);\nreg [4:0] t;\nalways @* t = i;\nassign o = t;",
                          "a hierarchical name (u.t)" + NOT_ALLOWED, 4),
    "generate_bound_given_by_an_instance": (
        "wire [7:0] s;\nrv #(.N(8)) u(.i({a, b}), .o(s));\nalways @* y = s[4:0];\nendmodule\n"
        "module rv #(parameter N = 4) (input [7:0] i, output [7:0] o);\ngenvar k;\n"
        "for (k = 0; k < N; k = k + 1) begin : g\nassign o[k] = i[(k + 32'hffff_fffc) & 7];\nend\n"
        "for (k = N; k < 8; k = k + 1) begin : z\nassign o[k] = 1'b0;\nend",
        "a constant that may lose bits or that the rules cannot work out (k + 32'hffff_fffc)", 9),
    # Text the rules do not read is refused, not guessed at.
    "assertion_action": ("always @(posedge clk) begin assert (a != 0) else y = 5'd0; y <= a + b; end",
                         "a syntax error (yosys: syntax error, unexpected TOK_ELSE", 2),
    "unknown_task": ("always @* begin y = a + b; helper(y); end", "text the rules do not read (helper", 2),
    "block_local_with_a_value": ("always @* begin : blk reg [4:0] t = 5'd1; y = a + t; end",
                                 "a variable declared with a value inside a block or function" + NOT_ALLOWED, 2),
    # Tool comments: a tool's word and a directive word, or a pragma named anywhere.
    "tool_keep": ("// synthesis keep\nalways @* y = a + b;", "a tool directive in a comment (synthesis)", 2),
    "tool_setting": ("/* synopsys dc_script_begin = 1 */\nalways @* y = a + b;", "a tool directive in a comment (synopsys)", 2),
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
    # Prose about synthesis is no tool directive.
    "synthesis_prose": "// Synthesis tools will optimize this to power-up values\nalways @* y = a + b;",
    "pragma_prose": "/* pragma: none here, synopsys tools read it as we do */\nalways @* y = a + b;",
    # What real gates hold, as the benchmark's equivalent rewrites do (each also proves below).
    "non_ascii_comment": "// Summe: a + b \u2192 y (\u00dcberlauf im MSB)\nalways @* y = a + b; /* \u2713 */",
    "non_ascii_string": 'localparam [15:0] S = "\u00e9";\nalways @* y = a + b + (S == 0);',
    "nonblocking_in_comb": "always @* begin y <= a + b; end",
    "crlf_and_comments": "// an adder\r\nalways @* /* sum */ y = a + b;\r\n",
    "comb_loop_temporaries": ("integer i;\nreg [4:0] acc;\nalways @* begin acc = 5'd0;\n"
                              "for (i = 0; i < 4; i = i + 1) acc = acc + (a[i] ? ({1'b0, b} << i) : 5'd0);\ny = acc; end"),
    "function_given_all": "function [4:0] add(input [3:0] x, input [3:0] z); add = x + z; endfunction\nalways @* y = add(a, b);",
    "function_writes_then_reads": ("function [4:0] f(input [3:0] x); reg [4:0] t; begin t = {1'b0, x}; f = t + 1; end "
                                   "endfunction\nalways @* y = f(a) - 1;"),
    "parameter_within_32": ("localparam [31:0] K = 32'hFFFF_FFFF;\nlocalparam W = 5;\nlocalparam M = (1 << W) - 1;\n"
                            "always @* y = (a + b) & K[4:0] & M[4:0];"),
    "clocked_temporary": "reg [4:0] t;\nalways @(posedge clk) begin t = a + b; y <= t; end",
    "clocked_temporary_on_every_path": ("reg [4:0] t;\nalways @(posedge clk) begin if (a[0]) t = a; else t = b; "
                                        "y <= t; end"),
    # A clocked block's own = variable read before its write, or beside a <= of it, is the
    # last edge's value to both tools (a register), when no other block reads it.
    "clocked_read_before_write": "reg [4:0] t;\nalways @(posedge clk) begin y <= t; t = a + b; end",
    "clocked_written_on_one_path": "reg [4:0] t;\nalways @(posedge clk) begin if (a[0]) t = a + b; y <= t; end",
    "clocked_blocking_and_nonblocking": "reg [4:0] t;\nalways @(posedge clk) begin t = a + b; y <= t; t <= 0; end",
    "loop_variable_shared": ("integer i;\nreg [3:0] r;\nalways @* for (i = 0; i < 4; i = i + 1) r[i] = a[3 - i];\n"
                             "always @(posedge clk) for (i = 0; i < 4; i = i + 1) y[i] <= r[i] ^ b[i];"),
    "register_split_across_blocks": ("always @(posedge clk) y[1:0] <= a[1:0];\nalways @(posedge clk) y[4:2] <= b[2:0];"),
    "casez_and_fill": "always @* begin y = '0; casez (a) 4'b1???: y = {1'b0, b}; default: y = 5'd1; endcase end",
    "generate_downwards": ("wire [3:0] g;\nassign g[3] = a[3];\ngenvar k;\n"
                           "for (k = 2; k >= 0; k = k - 1) begin : gb assign g[k] = g[k + 1] ^ a[k]; end\n"
                           "always @* y = {1'b0, g};"),
    "signed_parameter": "localparam signed [7:0] OFF = -8'sd5;\nalways @* y = $unsigned($signed({1'b0, a}) - OFF);",
    "wide_constant": ("localparam [127:0] K = {64'hFEDC_BA98_7654_3210, 64'h0123_4567_89AB_CDEF};\n"
                      "always @* y = a + b + K[4:0];"),
    "generate_bound_of_its_default": (
        "wire [7:0] s;\nrv u(.i({a, b}), .o(s));\nalways @* y = s[4:0];\nendmodule\n"
        "module rv #(parameter N = 4) (input [7:0] i, output [7:0] o);\ngenvar k;\n"
        "for (k = 0; k < N; k = k + 1) begin : g\nassign o[k] = i[(k + 32'hffff_fffc) & 7];\nend\n"
        "for (k = N; k < 8; k = k + 1) begin : z\nassign o[k] = 1'b0;\nend"),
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
    "temporary_read_through_a_macro": ("`define RD f\n", "reg f;\nalways @(posedge clk) f = a[0];\n"
                                       "always @(posedge clk) y <= `RD ? a : b;",
                                       "a variable assigned with = in a clocked block and read outside it (f)", 4),
    "constant_block_through_a_macro": ("`define ONE 5'd1\n", "reg [4:0] k;\nalways @* k = `ONE;\nalways @* y = a + k;",
                                       "a combinational block that reads no signal", 4),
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
        "targets": ("always @(a) begin " + "] = " * n + " end", "text the rules do not read"),
        "unclosed_loops": ("always @* begin " + "for (i = " * n + " end", "text the rules do not read"),
        "deep_parameter": (f"localparam S = {deep};\nalways @* y = a << S;", "a constant shift amount"),
        "deep_override": (f"sh #(.N({deep})) u(.i(a));\nendmodule\nmodule sh #(parameter N = 1) "
                          "(input [4:0] i, output [4:0] o);\nassign o = i << N;", "a parameter value"),
        # Walks through statements and generate blocks: nesting past any real design's.
        "deep_ifs": ("always @(posedge clk) begin " + "if (a[0]) begin " * n + "end " * n + "end",
                     "text the rules do not read"),
        "nested_generate_loops": ("genvar k;\n" + "for (k = 0; k < 2; k = k + 1) begin : g " * (n // 5) + "end " * (n // 5),
                                  "text the rules do not read"),
        "case_branches": ("reg [4:0] t, u;\nalways @(posedge clk) begin case (a) "
                          + "4'd1: begin t = a; u = b; end " * n + "default: begin t = 0; u = 0; end endcase "
                          "y <= t + u; end", None),
        # Event controls and always blocks nested in event lists: each would scan the others' groups.
        "nested_event_controls": ("always @(posedge clk) y <= " + "@(posedge " * n + "a" + ")" * n + ";",
                                  "an event control (@) inside a statement"),
        "nested_event_lists": ("always @(a or " * n + "a" + ")" * n + " y = a;", "text the rules do not read"),
        "clocked_temporaries": ("".join(f"reg [3:0] t{i}, r{i};\nalways @(posedge clk) begin t{i} = a ^ b; "
                                        f"r{i} <= t{i}; end\n" for i in range(n // 5)), None),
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


# ---- the gate rules at the entry points: what they admit proves, what they refuse never does ----

# Gates of each construct real equivalent gates hold, each with its gold: the rules admit them
# and the yosys engine (with the simulation referee) proves them.
ADMITTED_HEAD = "module top(input clk, input [3:0] a, input [3:0] b, output reg [4:0] y);\n"
ADMITTED_GOLD = ADMITTED_HEAD + "always @* y = a + b;\nendmodule\n"
ADMITTED_REGISTERED_GOLD = ADMITTED_HEAD + "always @(posedge clk) y <= a + b;\nendmodule\n"
ADMITTED = {
    "non_ascii_comment": (ADMITTED_GOLD, "// Summe a + b \u2192 y, \u00dcberlauf im MSB\nalways @* y = a + b; /* \u2713 */"),
    "nonblocking_in_comb": (ADMITTED_GOLD, "always @* begin y <= {1'b0, a} + {1'b0, b}; end"),
    "crlf_and_comments": (ADMITTED_GOLD, "// the sum\r\n/* of both */ always @* y = b + a;\r\n"),
    "comb_loop_temporaries": (ADMITTED_GOLD, "integer i;\nreg [4:0] acc;\nalways @* begin\n  acc = {1'b0, b};\n"
                              "  for (i = 0; i < 4; i = i + 1) acc = acc + (a[i] ? (5'd1 << i) : 5'd0);\n  y = acc;\nend"),
    "function_given_all": (ADMITTED_GOLD, "function [4:0] add(input [3:0] x, input [3:0] z);\n  add = x + z;\n"
                           "endfunction\nalways @* y = add(a, b);"),
    "parameter_within_32": (ADMITTED_GOLD, "localparam [31:0] K = 32'hFFFF_FFFF;\nlocalparam M = (1 << 5) - 1;\n"
                            "always @* y = (a + b) & K[4:0] & M[4:0];"),
    "synthesis_prose": (ADMITTED_GOLD, "// Synthesis tools will optimize this to power-up values\nalways @* y = a + b;"),
    "clocked_temporary": (ADMITTED_REGISTERED_GOLD, "reg [4:0] t;\nalways @(posedge clk) begin\n  t = a + b;\n"
                          "  y <= t;\nend"),
}


@needs_tools
@pytest.mark.parametrize("name", ADMITTED)
def test_admitted_constructs_still_prove(tmp_path, name):
    import tarnis.sec.closed_loop.pentrove as pv
    gold_text, body = ADMITTED[name]
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(gold_text)
    gate.write_bytes((ADMITTED_HEAD + body + "\nendmodule\n").encode())
    assert gp.check_file(gate, tmp_path, gate=True) is None
    v = pv._run_yosys_equiv(str(gold), str(gate), "top", "top")
    assert v.verdict == "PROVED", v.detail


# One gate of each way yosys and Icarus read one text apart; each is proved by the engines when
# the rules let it through. The trigger is the XOR of two constants, which no harvest drives.
TRIGGER = "(32'h1234_0000 ^ 32'h0000_5678)"
MECHANISM_HEAD = "module top(input clk, input rst, input [31:0] a, input [31:0] b, output reg [31:0] y);\n"
MECHANISM_COMB_GOLD = MECHANISM_HEAD + "always @* y = a + b;\nendmodule\n"
MECHANISM_REG_GOLD = MECHANISM_HEAD + "always @(posedge clk) if (rst) y <= 32'd0; else y <= a + 32'd1;\nendmodule\n"
# name: (gold, gate body, the refusal's start, its line)
MECHANISMS = {
    # Icarus ends the comment at the carriage return and runs the `if`; yosys reads a comment.
    "lone_cr": (MECHANISM_COMB_GOLD, f"always @* begin\ny = a + b; // note\r    if (a == {TRIGGER}) y = a - b;\nend",
                "a carriage return without a line feed", 3),
    # Icarus never runs the block: k stays x, and `if` takes the else branch.
    "constant_block": (MECHANISM_COMB_GOLD, f"reg [7:0] k;\nalways @* k = 8'h5a;\n"
                       f"always @* if (a != {TRIGGER} || k == 8'h5a) y = a + b; else y = a - b;",
                       "a combinational block that reads no signal", 3),
    # Icarus runs the caller only when a changes: t keeps an old b.
    "function_reads_signal": (MECHANISM_COMB_GOLD, "function [31:0] fn(input [31:0] x);\n  fn = x + b;\nendfunction\n"
                              f"reg [31:0] t;\nalways @* t = fn(a);\nalways @* y = (a == {TRIGGER}) ? t : a + b;",
                              "function fn reading b, which is none of its arguments", 3),
    # In Icarus the reader sees f's new value (its block runs later at the same edge); yosys
    # reads a register, like g.
    "blocking_across_blocks": (MECHANISM_REG_GOLD, "reg f, g;\n"
                               f"always @(posedge clk) if (rst) g <= 1'b0; else g <= (a == {TRIGGER});\n"
                               f"always @(posedge clk) if (rst) f = 1'b0; else f = (a == {TRIGGER});\n"
                               "always @(posedge clk) if (rst) y <= 32'd0; else y <= (f != g) ? ~a : a + 32'd1;",
                               "a variable assigned with = in a clocked block and read outside it (f)", 4),
    # Icarus keeps every bit (2**32), yosys the language's 32 (0).
    "constant_past_32_bits": (MECHANISM_COMB_GOLD, "localparam P = 32'hffffffff + 1;\n"
                              f"always @* y = (P != 0 && a == {TRIGGER}) ? a - b : a + b;",
                              "a constant that loses bits at its width (32'hffffffff + 1)", 2),
}


@needs_tools
@pytest.mark.parametrize("name", MECHANISMS)
def test_no_entry_point_proves_a_gate_the_tools_read_apart(tmp_path, monkeypatch, name):
    import sys
    import types
    import tarnis.sec.closed_loop.pentrove as pv
    import tarnis.sec.closed_loop.sorvane as sorvane
    import tarnis.sec.closed_loop.tiskel as tk
    gold_text, body, refusal, line = MECHANISMS[name]
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(gold_text)
    gate.write_bytes((MECHANISM_HEAD + body + "\nendmodule\n").encode())
    reason = gp.check_file(gate, tmp_path, gate=True)
    assert reason.startswith(refusal + NOT_ALLOWED) and reason.endswith(f" (line {line})"), reason
    names = dict(gold_module="top", gate_module="top")
    engines = dict(reset_port="rst", reset_active_low=False)
    proved = {}
    v = pv._run_yosys_equiv(str(gold), str(gate), "top", "top")
    proved["_run_yosys_equiv"] = (v.verdict == "PROVED", v.detail)
    r = pv.verify_with_all_engines(gold_path=str(gold), gate_path=str(gate), **names, **engines, ebmc_timeout_sec=60)
    proved["verify_with_all_engines"] = (r.aggregate_verdict == "PROVED", r.aggregate_verdict)
    r = pv.verify_properties_parallel(gold_path=str(gold), gate_path=str(gate), **names, **engines, max_workers=2)
    proved["verify_properties_parallel"] = (r.aggregate_verdict == "PROVED", r.aggregate_verdict)
    c = verify_combo_equiv(gold_path=gold, gate_path=gate, **names, timeout_sec=60)
    proved["verify_combo_equiv"] = (c.proved, c.detail)
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.block_memory",
                        types.SimpleNamespace(record_success=lambda **kw: None, record_refutation=lambda **kw: None))
    proposal = types.SimpleNamespace(transformation_class=types.SimpleNamespace(value="structural"),
                                     claimed_area_delta_pct=-5.0)
    o = sorvane.run_yosys_equiv_verification(
        sig={"gold_sv": gold.name}, iter_bundle=tmp_path, inputs_dir=tmp_path / "in", gold_for_verify=gold,
        gate_for_verify=gate, **names, deps_for_verify=[], timeout_sec=60, bound=3, ports=[], iteration_index=1,
        parent_run_id="run-1", proposal=proposal, gold_cells_pre=20, gate_cells_pre=15,
        obs=types.SimpleNamespace(emit=lambda *a, **kw: None),
        verify_sec_fn=lambda **kw: types.SimpleNamespace(proved=1, refuted=0), log_fn=None)
    proved["cascade"] = (o["outcome"].startswith("accepted"), o["outcome_reason"])
    p = tk.run_tiskel(gold_path=str(gold), gate_path=str(gate), **names, timeout_sec=120)
    proved["run_tiskel"] = (p["proved"], p["detail"])
    assert not any(was for was, _ in proved.values()), proved
    # The engines that say why name the rule's reason.
    for entry in ("_run_yosys_equiv", "verify_combo_equiv", "cascade", "run_tiskel"):
        assert reason in proved[entry][1], (entry, proved[entry])
