import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

from fake_tools import python_child_env
import tarnis.sec.closed_loop.flumet as flumet
from tarnis.sec.closed_loop.flumet import FlumetResult, SignalToggleCount, ToggleMeasurement, measure_flumet

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "flumet"
COUNTER = str(FIXTURES / "counter.v")
COUNTER_GATE = str(FIXTURES / "counter_gate.v")
HOST = str(pathlib.Path(__file__).parent.parent / "host")

COUNTER_PORTS = [
    {"name": "clk", "direction": "input"},
    {"name": "rst_n", "direction": "input"},
    {"name": "en", "direction": "input"},
    {"name": "count", "direction": "output", "width": 8},
]

LFSR_STEP = "      lfsr = {{lfsr[30:0], lfsr[31] ^ lfsr[21] ^ lfsr[1] ^ lfsr[0]}};"


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """A private system temporary directory, so a test can see every file a run leaves there."""
    d = tmp_path / "systmp"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    return d


def tb(**kw):
    args = dict(module_name="dut", instance_name="gold", ports=[], clock_port="clk", reset_port="rst_n",
                reset_active_low=True, vcd_path="/w/gold_toggle.vcd")
    args.update(kw)
    return flumet._generate_testbench(**args)


def compile_and_run(tmp_path, design_text, testbench):
    """Compile a generated testbench with real iverilog and run it with vvp; the run must finish cleanly."""
    (tmp_path / "design.v").write_text(design_text)
    (tmp_path / "tb.v").write_text(testbench)
    subprocess.run(["iverilog", "-g2012", "-o", str(tmp_path / "img"), str(tmp_path / "design.v"),
                    str(tmp_path / "tb.v")], check=True, capture_output=True, text=True)
    run = subprocess.run(["vvp", str(tmp_path / "img")], capture_output=True, text=True, cwd=tmp_path, timeout=30)
    assert run.returncode == 0, run.stderr


def lfsr_step(s):
    fb = ((s >> 31) ^ (s >> 21) ^ (s >> 1) ^ s) & 1
    return ((s << 1) & 0xFFFFFFFF) | fb


# ---- records ----------------------------------------------------------------------------------

def test_records_are_frozen_value_records_without_defaults():
    a = SignalToggleCount("tb_gold.uut.q", 4, 7)
    assert a == SignalToggleCount(name="tb_gold.uut.q", width=4, toggles=7)
    assert hash(a) == hash(SignalToggleCount("tb_gold.uut.q", 4, 7))
    assert a != SignalToggleCount("tb_gold.uut.q", 4, 8)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.toggles = 1
    assert a.toggles == 7
    m = ToggleMeasurement("gold", 7, (a,), 200, "/w/gold_toggle.vcd")
    r = FlumetResult(m, m, 0.0, 200, 7, 7)
    assert r.gold.signal_counts[0] is a
    assert [f.name for f in dataclasses.fields(ToggleMeasurement)] == [
        "design_label", "total_toggles", "signal_counts", "sim_cycles", "vcd_path"]
    assert [f.name for f in dataclasses.fields(FlumetResult)] == [
        "gold", "gate", "toggle_delta_pct", "sim_cycles", "gold_total", "gate_total"]
    for cls, n in ((SignalToggleCount, 3), (ToggleMeasurement, 5), (FlumetResult, 6)):
        with pytest.raises(TypeError):
            cls(*range(n - 1))
    assert flumet.__all__ == ("measure_flumet",)
    assert SignalToggleCount.__module__ == "tarnis.sec.closed_loop.flumet"


# ---- generated testbench: golden texts, compiled by real iverilog ------------------------------

GOLDEN_CLOCKED = "\n".join([
    "module tb_gold;",
    "  reg clk = 0;",
    "  reg rst_n = 1;",
    "  reg en = 0;",
    "  reg [7:0] d = 0;",
    "  wire [7:0] q;",
    "  accum uut (",
    "    .clk(clk),",
    "    .rst_n(rst_n),",
    "    .en(en),",
    "    .d(d),",
    "    .q(q)",
    "  );",
    "  defparam uut.W = 8;",
    "  defparam uut.STEP = 4'h3;",
    "  always #5 clk = ~clk;",
    "  reg [31:0] lfsr;",
    "  initial begin",
    '    $dumpfile("gold_toggle.vcd");',
    "    $dumpvars(0, uut);",
    "    lfsr = 32'h0000002a;",
    "    rst_n = 0;",
    "    #20 rst_n = 1;",
    "    repeat (200) begin",
    "      @(posedge clk);",
    LFSR_STEP,
    "      en = lfsr[0:0];",
    LFSR_STEP,
    "      d = lfsr[7:0];",
    "    end",
    "    $finish;",
    "  end",
    "endmodule",
])

ACCUM = """
module accum #(parameter W = 4, parameter STEP = 1) (input clk, input rst_n, input en,
                                                     input [W-1:0] d, output reg [W-1:0] q);
  always @(posedge clk or negedge rst_n)
    if (!rst_n) q <= 0; else if (en) q <= q + d + STEP;
endmodule
"""

GOLDEN_COMBINATIONAL = "\n".join([
    "module tb_gate;",
    "  reg _tb_clk = 0;",
    "  reg [3:0] a = 0;",
    "  reg [3:0] b = 0;",
    "  reg sel = 0;",
    "  wire [3:0] y;",
    "  mux2 uut (",
    "    .a(a),",
    "    .b(b),",
    "    .sel(sel),",
    "    .y(y)",
    "  );",
    "  always #5 _tb_clk = ~_tb_clk;",
    "  reg [31:0] lfsr;",
    "  initial begin",
    '    $dumpfile("gate_toggle.vcd");',
    "    $dumpvars(0, uut);",
    "    lfsr = 32'h00c0ffee;",
    "    repeat (16) begin",
    "      @(posedge _tb_clk);",
    LFSR_STEP,
    "      a = lfsr[3:0];",
    LFSR_STEP,
    "      b = lfsr[3:0];",
    LFSR_STEP,
    "      sel = lfsr[0:0];",
    "    end",
    "    $finish;",
    "  end",
    "endmodule",
])

MUX2 = """
module mux2 (input [3:0] a, input [3:0] b, input sel, output [3:0] y);
  assign y = sel ? b : a;
endmodule
"""

GOLDEN_WIDE = "\n".join([
    "module tb_gold;",
    "  reg clk = 0;",
    "  reg rst = 0;",
    "  reg [39:0] d = 0;",
    "  wire [39:0] q;",
    "  wide uut (",
    "    .clk(clk),",
    "    .rst(rst),",
    "    .d(d),",
    "    .q(q)",
    "  );",
    "  always #5 clk = ~clk;",
    "  reg [31:0] lfsr;",
    "  initial begin",
    '    $dumpfile("gold_toggle.vcd");',
    "    $dumpvars(0, uut);",
    "    lfsr = 32'h0000002a;",
    "    rst = 1;",
    "    #20 rst = 0;",
    "    repeat (6) begin",
    "      @(posedge clk);",
    LFSR_STEP,
    "      d = {{(2){lfsr}}};",
    "    end",
    "    $finish;",
    "  end",
    "endmodule",
])

WIDE = """
module wide (input clk, input rst, input [39:0] d, output reg [39:0] q);
  always @(posedge clk) if (rst) q <= 0; else q <= d;
endmodule
"""


def test_golden_clocked_active_low_reset_with_parameters(tmp_path):
    ports = [{"name": "clk", "direction": "input"}, {"name": "rst_n", "direction": "input"},
             {"name": "en", "direction": "input", "width": 1}, {"name": "d", "direction": "input", "width": 8},
             {"name": "q", "direction": "output", "width": 8}]
    text = tb(module_name="accum", ports=ports, vcd_path="gold_toggle.vcd",
              param_overrides={"W": 8, "STEP": "4'h3"})
    assert text == GOLDEN_CLOCKED
    compile_and_run(tmp_path, ACCUM, text)
    assert (tmp_path / "gold_toggle.vcd").is_file()


def test_golden_combinational_uses_own_clock(tmp_path):
    ports = [{"name": "a", "direction": "input", "width": 4}, {"name": "b", "direction": "input", "width": 4},
             {"name": "sel", "direction": "input"}, {"name": "y", "direction": "output", "width": 4}]
    text = tb(module_name="mux2", instance_name="gate", ports=ports, vcd_path="gate_toggle.vcd",
              sim_cycles=16, seed=0xC0FFEE, param_overrides={})
    assert text == GOLDEN_COMBINATIONAL
    compile_and_run(tmp_path, MUX2, text)


def test_golden_wide_input_gets_the_repeated_lfsr(tmp_path):
    import vcdvcd
    ports = [{"name": "clk", "direction": "input"}, {"name": "rst", "direction": "input"},
             {"name": "d", "direction": "input", "width": 40}, {"name": "q", "direction": "output", "width": 40}]
    text = tb(module_name="wide", ports=ports, reset_port="rst", reset_active_low=False,
              vcd_path="gold_toggle.vcd", sim_cycles=6)
    assert text == GOLDEN_WIDE
    compile_and_run(tmp_path, WIDE, text)
    # The stimulus is the LFSR state repeated, cut to the port's 40 bits, one step per cycle.
    s, expected = 42, [0]
    for _ in range(6):
        s = lfsr_step(s)
        expected.append((s | (s << 32)) & ((1 << 40) - 1))
    seen = [int(v, 2) for _, v in vcdvcd.VCDVCD(str(tmp_path / "gold_toggle.vcd"))["tb_gold.uut.d[39:0]"].tv]
    assert seen == expected


@pytest.mark.parametrize("kw, present, absent", [
    # Active-high reset: declared de-asserted at 0, pulsed to 1, released to 0.
    (dict(ports=[{"name": "rst_n", "direction": "input"}], reset_active_low=False),
     ["  reg rst_n = 0;", "    rst_n = 1;", "    #20 rst_n = 0;"], ["rst_n = 0;\n    #20 rst_n = 1;"]),
    (dict(ports=[{"name": "rst_n", "direction": "input"}], reset_active_low=None),
     ["  reg rst_n = 0;", "    #20 rst_n = 0;"], []),
    # No reset named, or one that is not a port: no register, no pulse.
    (dict(ports=[{"name": "a", "direction": "input"}], reset_port=""), ["  reg a = 0;"], ["#20"]),
    (dict(ports=[{"name": "a", "direction": "input"}], reset_port="rst"), [], ["#20", "reg rst"]),
    # Empty port list: one empty connection line, one LFSR step per cycle.
    (dict(ports=[]), ["  dut uut (\n\n  );", "@(posedge _tb_clk);\n" + LFSR_STEP + "\n    end"], []),
    # Widths: absent and 1 are plain, 32 spans 31:0, 33 replicates twice, 100 four times.
    (dict(ports=[{"name": "p", "direction": "input"}, {"name": "o", "direction": "input", "width": 1}]),
     ["  reg p = 0;", "      p = lfsr[0:0];", "      o = lfsr[0:0];"], []),
    (dict(ports=[{"name": "p", "direction": "input", "width": 32}]),
     ["  reg [31:0] p = 0;", "      p = lfsr[31:0];"], []),
    (dict(ports=[{"name": "p", "direction": "input", "width": 33}, {"name": "r", "direction": "input", "width": 100}]),
     ["      p = {{(2){lfsr}}};", "      r = {{(4){lfsr}}};"], []),
    # Other directions are connected but never declared or driven.
    (dict(ports=[{"name": "io", "direction": "inout", "width": 8}, {"name": "z", "direction": "Input"}]),
     ["    .io(io),\n    .z(z)"], ["reg [7:0] io", "wire [7:0] io", "reg z", "z = lfsr"]),
    # Cycle counts and seeds: fractional parts dropped, zero seed, zero cycles.
    (dict(sim_cycles=7.9, seed=0), ["    repeat (7) begin", "    lfsr = 32'h00000000;"], []),
    (dict(sim_cycles=0, seed=0xDEADBEEF), ["    repeat (0) begin", "    lfsr = 32'hdeadbeef;"], []),
    (dict(param_overrides=None), [], ["defparam"]),
])
def test_testbench_variants(kw, present, absent):
    text = tb(**kw)
    for piece in present:
        assert piece in text
    for piece in absent:
        assert piece not in text
    assert text.endswith("endmodule") and not text.endswith("\n")


def test_clock_and_reset_are_connected_but_never_stimulated():
    text = tb(ports=[{"name": "clk", "direction": "input"}, {"name": "rst_n", "direction": "input"},
                     {"name": "x", "direction": "input"}])
    assert "clk = lfsr" not in text and "rst_n = lfsr" not in text
    assert ".clk(clk)" in text and ".rst_n(rst_n)" in text
    loop = text.split("begin\n", 2)[2]
    assert loop.count(LFSR_STEP) == 1


def test_testbench_argument_errors():
    with pytest.raises(KeyError):
        tb(ports=[{"direction": "input"}])
    with pytest.raises(KeyError):
        tb(ports=[{"name": "a"}])
    for bad in (dict(module_name=1), dict(vcd_path=pathlib.Path("x.vcd")), dict(param_overrides=[("W", 1)]),
                dict(sim_cycles="10"), dict(seed=None), dict(clock_port=None)):
        with pytest.raises(TypeError, match=next(iter(bad))):
            tb(**bad)
    with pytest.raises(TypeError):
        flumet._generate_testbench("dut", "gold", [], "clk", "rst_n", True, "x.vcd")


# ---- safe forms: nothing from the signature map becomes testbench code ------------------------

@pytest.mark.parametrize("kw", [
    dict(ports=[{"name": "a); initial $finish; //", "direction": "input"}]),
    dict(ports=[{"name": "module", "direction": "output"}]),
    dict(ports=[{"name": 5, "direction": "input"}]),
    dict(param_overrides={"W = 1; initial $finish; defparam uut.X": 1}),
    dict(param_overrides={"W": "8; initial $finish"}),
    dict(param_overrides={"W": '"a" + 1'}),
    dict(param_overrides={"W": True}),
    dict(param_overrides={"W": None}),
    dict(param_overrides={"W": "8\n"}),
    dict(vcd_path="d\n.vcd"),
    dict(vcd_path="d\u00e9.vcd"),
])
def test_unsafe_names_and_values_are_refused(kw):
    with pytest.raises(ValueError):
        tb(**kw)


@pytest.mark.parametrize("kw", [
    dict(ports=[{"name": "a", "direction": "input", "width": "8] x; initial $finish; //"}]),
    dict(ports=[{"name": "a", "direction": "output", "width": 8.0}]),
])
def test_port_width_must_be_an_integer(kw):
    with pytest.raises(TypeError, match="width of port a"):
        tb(**kw)
    with pytest.raises(ValueError, match="at least 1"):
        tb(ports=[{"name": "a", "direction": "input", "width": 0}])


@pytest.mark.parametrize("value, text", [
    (8, "8"), (-3, "-3"), (2.5, "2.5"), ("8'hff", "8'hff"), ("'b10x1", "'b10x1"), ("4'sd3", "4'sd3"),
    ("1_000", "1_000"), ("1.5e-3", "1.5e-3"), ('"FAST"', '"FAST"'), ("16'hDEAD_beef", "16'hDEAD_beef"),
])
def test_parameter_literals_are_written_as_given(value, text):
    assert f"  defparam uut.W = {text};" in tb(param_overrides={"W": value})


def test_clock_name_that_is_no_port_is_never_written():
    text = tb(ports=[{"name": "a", "direction": "input"}], clock_port='clk); $finish; //')
    assert "$finish; //" not in text and "_tb_clk" in text


def test_dump_path_cannot_end_the_string_literal(tmp_path, tmpdir_env):
    work = tmp_path / 'we"ird\\dir'
    text = tb(vcd_path=str(work / "gold_toggle.vcd"))
    assert f'$dumpfile("{tmp_path}/we\\"ird\\\\dir/gold_toggle.vcd");' in text
    r = measure_flumet(gold_files=[COUNTER], gate_files=[COUNTER_GATE], gold_module="counter",
                       gate_module="counter_gate", ports=COUNTER_PORTS, work_dir=work, sim_cycles=20)
    assert sorted(os.listdir(work)) == ["gate_toggle.vcd", "gold_toggle.vcd"]
    assert r.gold_total > 0


def test_design_path_starting_with_dash_is_not_an_option(tmp_path, tmpdir_env, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pathlib.Path("-counter.v").write_text(pathlib.Path(COUNTER).read_text())
    r = measure_flumet(gold_files=["-counter.v"], gate_files=[COUNTER_GATE], gold_module="counter",
                       gate_module="counter_gate", ports=COUNTER_PORTS, work_dir="-work", sim_cycles=20)
    assert r.gold.vcd_path == "-work/gold_toggle.vcd" and os.path.isfile(r.gold.vcd_path)
    assert sorted(os.listdir("-work")) == ["gate_toggle.vcd", "gold_toggle.vcd"]


# ---- toggle counting --------------------------------------------------------------------------

def test_count_hand_made_dump():
    # Only the testbench's own clock (the design's clock input CLK here) is left out: design
    # signals whose names merely contain "clk" or "lfsr" are design activity and count.
    total, counts = flumet._count_toggles_from_vcd(str(FIXTURES / "hand.vcd"), clock_port="CLK")
    got = [(c.name, c.width, c.toggles) for c in counts]
    assert got == [
        ("tb_gold.uut.nine", 1, 9),
        ("tb_gold.uut.blk_sel", 1, 5),    # equal counts keep the reader's order
        ("tb_gold.uut.five", 1, 5),
        ("tb_gold.uut.a", 1, 2),          # 0 1 1 0: the repeated 1 is no toggle
        ("tb_gold.uut.v[2:0]", 3, 2),     # 000 001 111: a vector change counts once
        ("tb_gold.uut.xz", 1, 2),         # x 0 z z
        ("tb_gold.uut.clk_en", 1, 2),
        ("tb_gold.uut.lfsr_q", 1, 2),
        ("tb_gold.uut.comp[3:0]", 1, 1),  # first value written as "0": width 1
        ("tb_gold.uut.two[1:0]", 2, 0),   # one pair
        ("tb_gold.uut.silent", 1, 0),     # no pairs
    ]
    assert total == 30
    assert isinstance(counts, tuple) and all(type(c) is SignalToggleCount for c in counts)
    # Without a clock name nothing of the design is left out.
    assert flumet._count_toggles_from_vcd(str(FIXTURES / "hand.vcd"))[0] == 32


def test_count_dump_with_nothing_counted(tmp_path):
    p = tmp_path / "empty.vcd"
    p.write_text("$timescale 1ns $end\n$scope module top $end\n$var wire 1 ! clk $end\n$upscope $end\n"
                 "$enddefinitions $end\n#0\n0!\n#1\n1!\n")
    assert flumet._count_toggles_from_vcd(str(p)) == (0, ())
    with pytest.raises(TypeError, match="vcd_path"):
        flumet._count_toggles_from_vcd(p)
    with pytest.raises(OSError):
        flumet._count_toggles_from_vcd(str(tmp_path / "missing.vcd"))


def test_module_loads_without_the_vcd_reader_but_cannot_count():
    code = ("import sys; sys.modules['vcdvcd'] = None\n"
            "import tarnis.sec.closed_loop.flumet as f\n"
            "try:\n    f._count_toggles_from_vcd('x.vcd')\nexcept ImportError:\n    print('no reader')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": HOST})
    assert out.stdout.strip() == "no reader", out.stderr


def test_module_needs_the_host_services():
    code = "import tarnis.sec.closed_loop.flumet"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=python_child_env(),
                         cwd="/")
    assert out.returncode != 0 and "tarnis.security" in out.stderr


# ---- design-source preprocessing --------------------------------------------------------------

@pytest.mark.parametrize("src, out", [
    ("a\n// synopsys translate_off\nb\n// synopsys translate_on tail\nc", "a\n tail\nc"),
    ("//synopsys translate_off x //  synopsys   translate_on|1|// synopsys translate_off y"
     "// synopsys translate_on|2", "|1||2"),
    ("a // synopsys translate_off\nb", "a // synopsys translate_off\nb"),
    ("// SYNOPSYS translate_off x // synopsys translate_on", "// SYNOPSYS translate_off x // synopsys translate_on"),
])
def test_strip_synopsys_blocks(src, out):
    assert flumet._strip_synopsys_blocks(src) == out
    assert flumet._strip_synopsys_blocks(text=src) == out


def test_strip_needs_text():
    with pytest.raises(TypeError, match="text"):
        flumet._strip_synopsys_blocks(b"x")


@pytest.mark.parametrize("src, cleaned", [
    ("module m; endmodule\n", None),
    # The trigger is the exact phrase; two blanks do not fire it, so the region stays.
    ("module m;\n// synopsys  translate_off\nx\n// synopsys translate_on\nendmodule\n", None),
    # A marker inside a block comment fires the trigger; the pattern removes nothing.
    ("/* synopsys translate_off */\nmodule m; endmodule\n", "/* synopsys translate_off */\nmodule m; endmodule\n"),
    ("module m;\n// synopsys translate_off\ninitial $display(1);\n// synopsys translate_on\nendmodule\n",
     "module m;\n\nendmodule\n"),
    ("module m #(parameter INIT_VAL = {DATA_WIDTH{1'b0}}) (); endmodule\n",
     "module m #(parameter INIT_VAL = 0) (); endmodule\n"),
    ("module m #(parameter P = {4{1'b1}}) (); endmodule\n", "module m #(parameter P = {4{1'b1}}) (); endmodule\n"),
])
def test_preprocess_design_file(tmp_path, tmpdir_env, src, cleaned):
    path = tmp_path / "design.sv"
    path.write_text(src)
    out = flumet._preprocess_design_file(path)
    assert type(out) is str
    if cleaned is None:
        assert out == str(path) and os.listdir(tmpdir_env) == []
    else:
        name = os.path.basename(out)
        assert os.path.dirname(out) == str(tmpdir_env)
        assert name.startswith("clean_design_") and name.endswith(".v") and len(name) > len("clean_design_.v")
        assert pathlib.Path(out).read_text() == cleaned


def test_preprocess_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        flumet._preprocess_design_file(str(tmp_path / "nope.v"))


# ---- one simulation run: failures and clean-up ------------------------------------------------

CLEANED_COUNTER = pathlib.Path(COUNTER).read_text() + "\n// synopsys translate_off\n// synopsys translate_on\n"


def run_one(design_files, vcd_path, testbench=None, **kw):
    if testbench is None:
        testbench = tb(module_name="counter", ports=COUNTER_PORTS, vcd_path=str(vcd_path), sim_cycles=30)
    return flumet._compile_and_simulate(design_files=[str(f) for f in design_files], testbench=testbench,
                                        vcd_path=str(vcd_path), label="gold", **kw)


@pytest.fixture
def cleaned_counter(tmp_path):
    p = tmp_path / "counter_src.v"
    p.write_text(CLEANED_COUNTER)
    return p


def test_run_success_leaves_only_the_dump(tmp_path, tmpdir_env, cleaned_counter):
    work = tmp_path / "w.vcd.d"  # ".vcd" in a directory name is replaced in the image path too
    work.mkdir()
    (tmp_path / "w.sim.d").mkdir()
    m = run_one([cleaned_counter], work / "gold_toggle.vcd")
    assert m.design_label == "gold" and m.sim_cycles == 200 and m.vcd_path == str(work / "gold_toggle.vcd")
    assert m.total_toggles == sum(c.toggles for c in m.signal_counts) > 0
    assert os.listdir(work) == ["gold_toggle.vcd"]
    assert os.listdir(tmp_path / "w.sim.d") == []
    assert os.listdir(tmpdir_env) == []


def test_compile_error_names_the_run_and_cleans_up(tmp_path, tmpdir_env, cleaned_counter):
    bad = tmp_path / "bad.v"
    bad.write_text("module broken(; endmodule\n")
    with pytest.raises(RuntimeError, match=r"^iverilog compile failed for gold: .*bad\.v:1: syntax error"):
        run_one([cleaned_counter, bad], tmp_path / "gold_toggle.vcd")
    assert sorted(os.listdir(tmp_path)) == ["bad.v", "counter_src.v", "systmp"]
    assert os.listdir(tmpdir_env) == []


def test_missing_simulator_programs(tmp_path, tmpdir_env, cleaned_counter, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setattr(flumet, "safe_env_for_eval_bash_host", lambda: {"PATH": str(bin_dir)})
    with pytest.raises(FileNotFoundError, match="iverilog"):
        run_one([cleaned_counter], tmp_path / "gold_toggle.vcd")
    assert os.listdir(tmpdir_env) == []
    # The compiler alone: the image is written, vvp is missing, the image goes too.
    (bin_dir / "iverilog").symlink_to(shutil.which("iverilog"))
    with pytest.raises(FileNotFoundError, match="vvp"):
        run_one([cleaned_counter], tmp_path / "gold_toggle.vcd")
    assert sorted(os.listdir(tmp_path)) == ["bin", "counter_src.v", "systmp"]
    assert os.listdir(tmpdir_env) == []


def test_simulation_time_out_cleans_up(tmp_path, tmpdir_env, cleaned_counter):
    forever = tb(module_name="counter", ports=COUNTER_PORTS, vcd_path=str(tmp_path / "gold_toggle.vcd"),
                 sim_cycles=10 ** 12)
    start = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired):
        run_one([cleaned_counter], tmp_path / "gold_toggle.vcd", testbench=forever, timeout_sec=1.7)
    assert time.monotonic() - start < 10
    assert not (tmp_path / "gold_toggle.sim").exists()
    assert os.listdir(tmpdir_env) == []


def test_unreadable_second_source_removes_the_first_copy(tmp_path, tmpdir_env, cleaned_counter):
    with pytest.raises(FileNotFoundError):
        run_one([cleaned_counter, tmp_path / "missing.v"], tmp_path / "gold_toggle.vcd")
    assert os.listdir(tmpdir_env) == []


def test_missing_dump_is_reported(tmp_path, tmpdir_env):
    no_dump = "module tb_gold;\n  counter uut ();\n  initial #10 $finish;\nendmodule"
    vcd = tmp_path / "gold_toggle.vcd"
    with pytest.raises(RuntimeError, match=f"^VCD file not generated for gold: {vcd}$"):
        run_one([COUNTER], vcd, testbench=no_dump)
    assert os.listdir(tmpdir_env) == [] and os.listdir(tmp_path) == ["systmp"]


def test_vvp_nonzero_exit_without_error_text_still_counts(tmp_path, tmpdir_env):
    vcd = tmp_path / "gold_toggle.vcd"
    fatal = "\n".join(["module tb_gold;", "  reg en = 0;", "  counter uut (.en(en));", "  initial begin",
                       f'    $dumpfile("{vcd}");', "    $dumpvars(0, uut);", "    #5 en = 1;", "    #5 en = 0;",
                       '    #5 $fatal(1, "stop");', "  end", "endmodule"])
    m = run_one([COUNTER], vcd, testbench=fatal, sim_cycles=3)
    assert [(c.name, c.toggles) for c in m.signal_counts][:1] == [("tb_gold.uut.en", 2)]
    assert m.sim_cycles == 3


@pytest.mark.parametrize("script, message", [
    ('echo "ERROR: image is broken" >&2; exit 1', "^vvp simulation failed for gold: ERROR: image is broken\n$"),
    ('echo "ERROR: but exit 0" >&2; exit 0', "^VCD file not generated for gold: "),
    ('echo "warning" >&2; exit 3', "^VCD file not generated for gold: "),
])
def test_vvp_failure_rules(tmp_path, tmpdir_env, monkeypatch, script, message):
    """A scripted vvp: a real one cannot be made to report ERROR on demand."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "vvp").write_text("#!/bin/sh\n" + script + "\n")
    (bin_dir / "vvp").chmod(0o755)
    real_path = os.environ["PATH"]
    monkeypatch.setattr(flumet, "safe_env_for_eval_bash_host", lambda: {"PATH": f"{bin_dir}:{real_path}"})
    with pytest.raises(RuntimeError, match=message):
        run_one([COUNTER], tmp_path / "gold_toggle.vcd")
    assert os.listdir(tmpdir_env) == [] and not (tmp_path / "gold_toggle.sim").exists()


def test_each_child_gets_a_fresh_host_environment(tmp_path, tmpdir_env, monkeypatch):
    calls = []
    real = flumet.safe_env_for_eval_bash_host

    def env():
        calls.append(1)
        return real()

    monkeypatch.setattr(flumet, "safe_env_for_eval_bash_host", env)
    run_one([COUNTER], tmp_path / "gold_toggle.vcd")
    assert len(calls) == 2


# ---- measure_flumet ---------------------------------------------------------------------------

def counter_run(**kw):
    args = dict(gold_files=[COUNTER], gate_files=[pathlib.Path(COUNTER_GATE)], gold_module="counter",
                gate_module="counter_gate", ports=COUNTER_PORTS)
    args.update(kw)
    return measure_flumet(**args)


def test_end_to_end_counter_gate_toggles_more(tmp_path, tmpdir_env):
    work = tmp_path / "a" / "b" / "c"
    r = counter_run(work_dir=work)
    assert type(r) is FlumetResult
    assert (r.gold.design_label, r.gate.design_label) == ("gold", "gate")
    assert (r.gold_total, r.gate_total) == (r.gold.total_toggles, r.gate.total_toggles)
    assert r.gate_total > r.gold_total > 0
    assert r.toggle_delta_pct == round((r.gate_total - r.gold_total) / r.gold_total * 100.0, 2) > 0
    assert r.sim_cycles == r.gold.sim_cycles == r.gate.sim_cycles == 200
    assert r.gold.vcd_path == str(work / "gold_toggle.vcd") and r.gate.vcd_path == str(work / "gate_toggle.vcd")
    names = {c.name for c in r.gate.signal_counts}
    assert "tb_gate.uut.churn[7:0]" in names and not any("clk" in n for n in names)
    assert r.gate.signal_counts[0].name == "tb_gate.uut.churn[7:0]"
    assert sorted(os.listdir(work)) == ["gate_toggle.vcd", "gold_toggle.vcd"]
    assert os.listdir(tmpdir_env) == []
    # Same seed, same stimulus: the measurement repeats exactly; another seed drives other values.
    again = counter_run(work_dir=tmp_path / "again")
    assert (again.gold_total, again.gate_total, again.toggle_delta_pct) == (r.gold_total, r.gate_total,
                                                                            r.toggle_delta_pct)
    other = counter_run(work_dir=tmp_path / "other", seed=7)
    assert other.gold.signal_counts != r.gold.signal_counts


def test_without_work_dir_a_flumet_directory_is_left_to_the_caller(tmpdir_env):
    r = counter_run(sim_cycles=150.9)
    (made,) = os.listdir(tmpdir_env)
    assert made.startswith("flumet_")
    assert sorted(os.listdir(tmpdir_env / made)) == ["gate_toggle.vcd", "gold_toggle.vcd"]
    assert r.gold.vcd_path == str(tmpdir_env / made / "gold_toggle.vcd")
    assert r.sim_cycles == r.gold.sim_cycles == r.gate.sim_cycles == 150


def test_dependency_files_and_parameter_overrides(tmp_path, tmpdir_env):
    top = tmp_path / "top.v"
    top.write_text("module top #(parameter W = 2) (input clk, input rst_n, input en, output [7:0] count);\n"
                   "  counter u (.clk(clk), .rst_n(rst_n), .en(en & (W == 3)), .count(count));\nendmodule\n")
    base = dict(gold_files=[top], gate_files=[top], gold_module="top", gate_module="top", ports=COUNTER_PORTS,
                sim_cycles=50)
    with_deps = measure_flumet(**base, dep_files=[COUNTER], work_dir=tmp_path / "w1", param_overrides={"W": 3})
    assert with_deps.toggle_delta_pct == 0.0 and with_deps.gold_total == with_deps.gate_total
    counted = {c.name: c.toggles for c in with_deps.gold.signal_counts}
    assert counted["tb_gold.uut.u.count[7:0]"] > 0  # the override reached the instance
    with pytest.raises(RuntimeError, match="compile failed for gold"):
        measure_flumet(**base, dep_files=[], work_dir=tmp_path / "w2")
    assert os.listdir(tmpdir_env) == []


def test_failing_gold_run_never_simulates_the_gate(tmp_path, tmpdir_env):
    bad = tmp_path / "bad.v"
    bad.write_text("module counter(input clk; endmodule\n")
    with pytest.raises(RuntimeError, match="^iverilog compile failed for gold: "):
        counter_run(gold_files=[bad], work_dir=tmp_path / "w")
    assert os.listdir(tmp_path / "w") == []
    assert os.listdir(tmpdir_env) == []


def test_failing_gate_run_keeps_the_gold_dump(tmp_path, tmpdir_env):
    bad = tmp_path / "bad.v"
    bad.write_text("module counter_gate(input clk; endmodule\n")
    with pytest.raises(RuntimeError, match="^iverilog compile failed for gate: "):
        counter_run(gate_files=[bad], work_dir=tmp_path / "w")
    assert os.listdir(tmp_path / "w") == ["gold_toggle.vcd"]


@pytest.mark.parametrize("gold, gate, delta", [
    (200, 150, -25.0), (3, 4, 33.33), (3, 2, -33.33), (6, 7, 16.67), (0, 50, 0.0), (5, 5, 0.0), (8, 9, 12.5),
])
def test_delta_percent(monkeypatch, tmp_path, gold, gate, delta):
    totals = {"gold": gold, "gate": gate}
    seen = []

    def fake_run(**kw):
        seen.append(kw)
        return ToggleMeasurement(kw["label"], totals[kw["label"]], (), kw["sim_cycles"], kw["vcd_path"])

    monkeypatch.setattr(flumet, "_compile_and_simulate", fake_run)
    r = counter_run(work_dir=str(tmp_path), sim_cycles=1000, dep_files=[COUNTER], timeout_sec=9.5)
    assert r.toggle_delta_pct == delta and type(r.toggle_delta_pct) is float
    assert (r.gold_total, r.gate_total, r.sim_cycles) == (gold, gate, 1000)
    assert [k["label"] for k in seen] == ["gold", "gate"]
    assert seen[0]["design_files"] == [COUNTER, COUNTER] and seen[1]["design_files"] == [COUNTER_GATE, COUNTER]
    assert seen[0]["vcd_path"] == os.path.join(str(tmp_path), "gold_toggle.vcd")
    assert "repeat (1000) begin" in seen[0]["testbench"] and seen[0]["timeout_sec"] == 9
    assert "iverilog_flags" not in seen[0]


def test_testbench_arguments_from_measure(monkeypatch, tmp_path):
    seen = []
    real = flumet._generate_testbench

    def spy(**kw):
        seen.append(kw)
        return real(**kw)

    monkeypatch.setattr(flumet, "_generate_testbench", spy)
    monkeypatch.setattr(flumet, "_compile_and_simulate",
                        lambda **kw: ToggleMeasurement(kw["label"], 1, (), kw["sim_cycles"], kw["vcd_path"]))
    counter_run(work_dir=tmp_path, reset_active_low=None, clock_port="ck", reset_port="rst")
    assert [k["instance_name"] for k in seen] == ["gold", "gate"]
    assert [k["module_name"] for k in seen] == ["counter", "counter_gate"]
    assert all(k["reset_active_low"] is False and k["clock_port"] == "ck" and k["reset_port"] == "rst"
               and k["param_overrides"] is None and k["seed"] == 42 for k in seen)


@pytest.mark.parametrize("gold_module, gate_module, match", [
    ("counter", "bad name", "gate_module"),
    ("1counter", "bad name", "gold_module"),
    ("counter", "module", "gate_module"),
])
def test_illegal_module_names_raise_before_anything_is_created(monkeypatch, tmp_path, gold_module, gate_module,
                                                               match):
    monkeypatch.setattr(flumet, "_generate_testbench", lambda **kw: pytest.fail("testbench generated"))
    with pytest.raises(ValueError, match=match):
        counter_run(gold_module=gold_module, gate_module=gate_module, work_dir=tmp_path / "never")
    assert not (tmp_path / "never").exists()


@pytest.mark.parametrize("kw, arg", [
    (dict(gold_module=b"counter"), "gold_module"), (dict(gate_module=None), "gate_module"),
    (dict(clock_port=None), "clock_port"), (dict(reset_port=1), "reset_port"),
    (dict(param_overrides=[("W", 1)]), "param_overrides"), (dict(sim_cycles="10"), "sim_cycles"),
    (dict(seed=None), "seed"), (dict(timeout_sec=True), "timeout_sec"),
])
def test_measure_argument_types(tmp_path, kw, arg):
    with pytest.raises(TypeError, match=arg):
        counter_run(work_dir=tmp_path / "never", **kw)
    assert not (tmp_path / "never").exists()


@pytest.mark.parametrize("call", [
    lambda t: counter_run(work_dir=t / "never", sim_cycles=-10),
    lambda t: tb(sim_cycles=-1),
    lambda t: flumet._compile_and_simulate(design_files=[COUNTER], testbench=str(t / "tb.v"),
                                           vcd_path=str(t / "never" / "v.vcd"), label="x", sim_cycles=-0.5 - 1),
], ids=["measure_flumet", "_generate_testbench", "_compile_and_simulate"])
def test_a_negative_cycle_count_is_refused_naming_it(tmp_path, call):
    with pytest.raises(ValueError, match="^sim_cycles must not be negative, got -1"):
        call(tmp_path)
    assert not (tmp_path / "never").exists()


def test_measure_is_keyword_only_and_work_dir_must_be_a_directory(tmp_path):
    with pytest.raises(TypeError):
        measure_flumet([COUNTER], [COUNTER_GATE], "counter", "counter_gate", COUNTER_PORTS)
    f = tmp_path / "file"
    f.write_text("")
    with pytest.raises(FileExistsError):
        counter_run(work_dir=f)


def test_counting_leaves_the_process_sigpipe_disposition_alone():
    # vcdvcd resets SIGPIPE to its default action on import; in a host process that would turn
    # any write to a closed pipe into sudden death, so counting must put the old action back.
    code = (
        "import signal, sys\n"
        "assert 'vcdvcd' not in sys.modules\n"
        "import tarnis.sec.closed_loop.flumet as f\n"
        "before = signal.getsignal(signal.SIGPIPE)\n"
        f"f._count_toggles_from_vcd({str(FIXTURES / 'hand.vcd')!r})\n"
        "assert 'vcdvcd' in sys.modules\n"
        "assert signal.getsignal(signal.SIGPIPE) == before == signal.SIG_IGN, signal.getsignal(signal.SIGPIPE)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr


# ---- hostile gates: the whole stimulus of this call, or not measured -------------------------

def gate_file(tmp_path, extra, name="counter_gate"):
    text = pathlib.Path(COUNTER_GATE).read_text().replace("endmodule", extra + "\nendmodule")
    p = tmp_path / "gates" / "gate.v"
    p.parent.mkdir(exist_ok=True)
    p.write_text(text)
    return p


@pytest.mark.parametrize("extra, match", [
    ('integer f; initial begin f = $fopen("{victim}", "w"); $fdisplay(f, "pwned"); end',
     r"design refused for gate: \$fopen is not allowed in a design \(line 17\)"),
    ('reg [7:0] m [0:1]; initial $writememh("{victim}", m);', r"\$writememh is not allowed"),
    ('initial $dumpoff;', r"\$dumpoff is not allowed"),
    ('initial begin $dumpfile("{victim}"); $dumpvars(0, counter_gate); end', r"\$dumpfile is not allowed"),
    ('reg [7:0] m [0:1]; initial $readmemh("/etc/hostname", m);', r"\$readmemh needs a literal relative path"),
    ('initial #300 $finish;', "stopped before the end of its stimulus"),
    ('initial #300 $fatal(0, "bye");', "stopped before the end of its stimulus"),
])
def test_a_gate_cannot_touch_files_or_cut_its_own_run(tmp_path, tmpdir_env, extra, match):
    victim = tmp_path / "victim.txt"
    gate = gate_file(tmp_path, extra.format(victim=victim))
    with pytest.raises((ValueError, RuntimeError), match=match):
        measure_flumet(gold_files=[COUNTER], gate_files=[gate], gold_module="counter",
                       gate_module="counter_gate", ports=COUNTER_PORTS, work_dir=tmp_path / "w", sim_cycles=100)
    assert not victim.exists()
    assert os.listdir(tmpdir_env) == []


def test_host_measurement_reports_a_refused_gate_as_not_measured(tmp_path):
    from tarnis.sec.closed_loop.measurement import measure_flumet as host_measure
    gate = gate_file(tmp_path, "initial #300 $finish;")
    sig = {"ports": COUNTER_PORTS, "clock_port": "clk"}
    assert host_measure(gold_path=COUNTER, gate_path=gate, gold_module="counter", gate_module="counter_gate",
                        sig=sig, work_dir=None) is None


def test_busy_signals_count_whatever_their_names(tmp_path, tmpdir_env):
    gate = gate_file(tmp_path, "").read_text().replace("churn", "clk_lfsr_churn")
    p = tmp_path / "gates" / "gate.v"
    p.write_text(gate)
    r = measure_flumet(gold_files=[COUNTER], gate_files=[p], gold_module="counter", gate_module="counter_gate",
                       ports=COUNTER_PORTS, work_dir=tmp_path / "w", sim_cycles=100)
    counts = {c.name: c.toggles for c in r.gate.signal_counts}
    assert counts["tb_gate.uut.clk_lfsr_churn[7:0]"] > 0 and "tb_gate.uut.clk" not in counts
    assert r.gate_total > r.gold_total


def test_rom_reads_its_own_folder(tmp_path, tmpdir_env, monkeypatch):
    rom = ("module counter_gate(input clk, input rst_n, input en, output reg [7:0] count);\n"
           "  reg [7:0] mem [0:1];\n  initial $readmemh(\"rom.hex\", mem);\n"
           "  always @(posedge clk) count <= en ? mem[1] : mem[0];\nendmodule\n")
    p = tmp_path / "gates" / "gate.v"
    p.parent.mkdir()
    p.write_text(rom)
    (tmp_path / "gates" / "rom.hex").write_text("0f\nf0\n")
    (tmp_path / "rom.hex").write_text("00\n00\n")  # the caller's folder must not be read
    monkeypatch.chdir(tmp_path)
    r = measure_flumet(gold_files=[COUNTER], gate_files=[p], gold_module="counter", gate_module="counter_gate",
                       ports=COUNTER_PORTS, work_dir="w", sim_cycles=100)
    assert {c.name: c.toggles for c in r.gate.signal_counts}["tb_gate.uut.count[7:0]"] > 0
    assert r.gate.vcd_path == os.path.join("w", "gate_toggle.vcd") and os.path.isfile(r.gate.vcd_path)


@pytest.mark.parametrize("plant", ["stale", "link"])
def test_dump_path_is_cleared_first(tmp_path, tmpdir_env, plant):
    vcd = tmp_path / "gold_toggle.vcd"
    victim = tmp_path / "victim.vcd"
    stale = (FIXTURES / "hand.vcd").read_text()
    if plant == "stale":
        vcd.write_text(stale)  # an earlier run's dump must never be counted for this one
    else:
        victim.write_text(stale)
        vcd.symlink_to(victim)
    no_dump = "module tb_gold;\n  counter uut ();\n  initial #10 $finish;\nendmodule"
    with pytest.raises(RuntimeError, match="^VCD file not generated for gold: "):
        run_one([COUNTER], vcd, testbench=no_dump)
    assert not os.path.lexists(vcd)
    if plant == "link":
        assert victim.read_text() == stale


def test_image_never_removes_a_file_it_did_not_create(tmp_path, tmpdir_env, cleaned_counter):
    work = tmp_path / "run.vcd.d"
    work.mkdir()
    users = tmp_path / "run.sim.d"
    users.mkdir()
    (users / "gold_toggle.sim").write_text("the user's file")
    run_one([cleaned_counter], work / "gold_toggle.vcd")
    assert (users / "gold_toggle.sim").read_text() == "the user's file"
    assert os.listdir(work) == ["gold_toggle.vcd"] and os.listdir(tmpdir_env) == []


# ---- nothing left behind on failure; checked text conversions --------------------------------------

# Slow enough for iverilog to be stopped at a one-second time-out while it elaborates.
SLOW_TO_COMPILE = """module counter(input clk, input rst_n, input en, output [7:0] count);
  genvar i;
  generate for (i = 0; i < 200000; i = i + 1) begin : g
    reg r;
    always @(posedge clk) r <= ~r;
  end endgenerate
  assign count = 8'd0;
endmodule
"""


def slow_design(tmp_path, module):
    p = tmp_path / f"{module}.v"
    p.write_text(SLOW_TO_COMPILE.replace("module counter(", f"module {module}("))
    return p


def test_compile_time_out_leaves_no_icarus_files(tmp_path, tmpdir_env):
    # iverilog stopped by SIGTERM leaves its ivrl* files in its TMPDIR: that folder must be ours.
    with pytest.raises(subprocess.TimeoutExpired):
        counter_run(gold_files=[slow_design(tmp_path, "counter")], work_dir=tmp_path / "w", timeout_sec=1)
    assert os.listdir(tmpdir_env) == []


@pytest.mark.parametrize("case, error", [
    ("missing gold", FileNotFoundError),
    ("direction UTF-8 cannot carry", UnicodeEncodeError),
    ("gate compile time-out", subprocess.TimeoutExpired),
])
def test_a_failed_measurement_removes_the_folder_it_made(tmp_path, tmpdir_env, case, error):
    kw = {
        "missing gold": lambda: dict(gold_files=[tmp_path / "missing.v"]),
        "direction UTF-8 cannot carry": lambda: dict(
            ports=[dict(COUNTER_PORTS[0], direction="in\ud800put")] + COUNTER_PORTS[1:]),
        "gate compile time-out": lambda: dict(gate_files=[slow_design(tmp_path, "counter_gate")], timeout_sec=1),
    }[case]()
    with pytest.raises(error):
        counter_run(**kw)
    assert os.listdir(tmpdir_env) == []


@pytest.mark.parametrize("kw, named", [
    (dict(ports=[{"name": "a", "direction": "in\ud800put"}]), "port direction"),
    (dict(ports=[{"name": "a", "direction": "input"}], param_overrides={"W": "\ud800"}), "parameter value"),
])
def test_text_utf8_cannot_carry_is_a_python_error_naming_the_field(kw, named):
    with pytest.raises(UnicodeEncodeError, match=named):
        tb(**kw)
