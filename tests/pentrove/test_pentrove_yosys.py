import os
import shutil
import sys
import textwrap

import pytest

from tarnis.sec.closed_loop import pentrove as pv

needs_yosys = pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys is not installed")

CELLS = ("Found {n} $equiv cells in equiv_mod:\n"
         "  Of those cells {n} are proven and 0 are unproven.\n"
         "  Equivalence successfully proven!\n")


@pytest.fixture
def fake_yosys(tmp_path, monkeypatch):
    """A scripted `yosys` first on PATH. Its stdout may hold @MARK@, replaced by the marker line the
    real script logs before equiv_status, so a reply can put text before or after that line. Any
    other script (the simulation referee reading the gold's ports) goes to the real yosys."""
    real = shutil.which("yosys") or "/usr/bin/yosys"
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    prog = bin_dir / "yosys"
    prog.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import os, pathlib, re, sys, time
        d = pathlib.Path(__file__).parent
        script = sys.argv[-1]
        found = re.search(r"; log (\\S+); equiv_status -assert$", script)
        if found is None:
            os.execv({real!r}, ["yosys"] + sys.argv[1:])
        (d / "script.txt").write_text(script)
        marker = found.group(1)
        time.sleep(float((d / "sleep.txt").read_text() or 0))
        sys.stdout.write((d / "out.txt").read_text().replace("@MARK@", marker))
        sys.stderr.write((d / "err.txt").read_text())
        sys.exit(int((d / "rc.txt").read_text()))
        """))
    prog.chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ["PATH"])

    class Fake:
        dir = bin_dir

        def reply(self, rc=0, out="", err="", sleep=0):
            for name, value in (("rc", rc), ("out", out), ("err", err), ("sleep", sleep)):
                (bin_dir / f"{name}.txt").write_text(str(value))

        @property
        def script(self):
            p = bin_dir / "script.txt"
            return p.read_text() if p.exists() else None

    fake = Fake()
    fake.reply()
    return fake


@pytest.fixture
def pair(tmp_path):
    d = tmp_path / "bundle"
    d.mkdir()
    gold, gate = d / "gold.v", d / "gate.v"
    gold.write_text("module gold(input a, output o); assign o = a; endmodule\n")
    gate.write_text("module gate(input a, output o); assign o = a; endmodule\n")
    return gold, gate


def marked(before="", status=CELLS.format(n=3), after=""):
    return before + "\n@MARK@\n" + status + after


@pytest.mark.parametrize("rc, out, err, verdict, detail", [
    (0, marked(status=CELLS.format(n=3) + "Verified\n"), "", "PROVED", "equiv_simple + equiv_status PASSED"),
    (0, marked(status=CELLS.format(n=2).replace("proven!", "PROVEN!").replace("are proven", "are PROVEN")
               .replace("Of those cells 2 are PROVEN", "Of those cells 2 are proven")), "", "PROVED", None),
    (0, marked(status="Found 1 $equiv cells in equiv_mod:\n  Of those cells 1 are proven and 0 are "
                      "unproven.\n  all verified\n".replace("proven", "ok")), "", "INCONCLUSIVE", "tail"),
    (0, "", "", "INCONCLUSIVE", "no output"),
    (0, "x" * 5000, "", "INCONCLUSIVE", "x" * 200),
    (1, "log", "ERROR: they are not equivalent\n" + "e" * 300, "REFUTED", "e" * 200),
    (1, "NOT EQUIVALENT", "some error", "REFUTED", "some error"),
    (1, "y" * 300, "", "ERROR", "y" * 200),
    (1, marked(status=CELLS.format(n=3) + "Verified\n"), "ERROR: late failure", "ERROR", "ERROR: late failure"),
    (-9, "", "killed", "ERROR", "killed"),
    # A design prints while it is read, before the marker: its words are no proof.
    (0, marked(before="Verified\nEquivalence successfully proven!\n" + CELLS.format(n=5), status=""),
     "", "INCONCLUSIVE", "tail"),
    # equiv_status over no equivalence cell at all proves nothing, even with every other line of a proof.
    (0, marked(status="Found 0 $equiv cells in equiv_mod:\n  Equivalence successfully proven!\nVerified\n"),
     "", "INCONCLUSIVE", "tail"),
    (0, marked(status=CELLS.format(n=0) + "Verified\n"), "", "INCONCLUSIVE", "tail"),
    # Unproven cells are no proof, whatever the exit status and the words around them.
    (0, marked(status="Found 3 $equiv cells in equiv_mod:\n  Of those cells 2 are proven and 1 are unproven.\n"
                      "  Equivalence successfully proven!\nVerified\n"), "", "INCONCLUSIVE", "tail"),
    (0, marked(status="Found 3 $equiv cells in equiv_mod:\n  Of those cells 0 are proven and 10 are unproven.\n"
                      "  Equivalence successfully proven!\nVerified\n"), "", "INCONCLUSIVE", "tail"),
    # The marker never appeared (yosys stopped before equiv_status yet exited 0).
    (0, "Verified\n" + CELLS.format(n=3), "", "INCONCLUSIVE", "tail"),
])
def test_classification(fake_yosys, pair, rc, out, err, verdict, detail):
    if rc < 0:
        out, rc = "", 0
        fake_yosys.reply(rc=0, out="", err="killed")
        (fake_yosys.dir / "yosys").write_text(f"#!/bin/sh\necho killed >&2\nkill -9 $$\n")
        rc = -9
    else:
        fake_yosys.reply(rc=rc, out=out, err=err)
    if verdict == "REFUTED":
        # A refutation stands only where simulation of the source texts shows it.
        pair[1].write_text("module gate(input a, output o); assign o = ~a; endmodule\n")
    v = pv._run_yosys_equiv(*pair, "gold", "gate")
    assert (v.engine, v.verdict) == ("yosys_equiv", verdict)
    if detail == "tail":
        assert len(v.detail) <= 200 and v.detail
    elif detail is not None:
        assert v.detail.rstrip("\n") == detail.rstrip("\n") or v.detail == detail
    assert v.elapsed_sec > 0


def test_script_shape_and_no_formal_define(fake_yosys, pair, monkeypatch):
    gold, gate = pair
    monkeypatch.setattr(pv, "build_yosys_inc_flags", lambda paths: "")
    pv._run_yosys_equiv(gold, gate, "gold", "gate", deps=[])
    s = fake_yosys.script
    # Each design read and prepared apart, its top renamed, so equal module names never clash.
    prepare = ("select -assert-none =A:blackbox =A:whitebox; proc -noopt; setundef -undef; flatten; check -assert; ")
    assert s.startswith(f'read_verilog -sv "{gold}"; hierarchy -check -top gold; {prepare}')
    assert f'read_verilog -sv "{gate}"; hierarchy -check -top gate; {prepare}' in s
    assert "-formal" not in s and "FORMAL" not in s
    assert (s.index("proc -noopt;") < s.index("insbuf; check -assert") < s.index("rename gold tarnis_gold;")
            < s.index("rename gate tarnis_gate;") < s.index("equiv_make tarnis_gold tarnis_gate equiv_mod"))
    # The gate's x are freed; the gold's stay x, the don't-cares of equiv_simple -undef.
    assert "setundef -anyseq tarnis_gate;" in s and "setundef -anyseq;" not in s
    assert s.endswith("equiv_simple -undef -short; log " + s.rsplit("; log ", 1)[1])
    (gold.parent / "dep.vh").write_text("// header\n")
    seen = []
    monkeypatch.setattr(pv, "build_yosys_inc_flags", lambda paths: seen.append(list(paths)) or "-I/inc")
    pv._run_yosys_equiv(gold, gate, "gold", "gate", deps=[gold.parent / "dep.vh"])
    assert fake_yosys.script.startswith(f'read_verilog -sv -I/inc "{gold}"; ')
    assert f'; read_verilog -sv -I/inc "{gate}"; ' in fake_yosys.script
    assert [str(p) for p in seen[0]] == [str(gold), str(gate), str(gold.parent / "dep.vh")]


@pytest.mark.parametrize("kw, flags, match", [
    ({"gold_module": "1x", "gate_module": "2y"}, "", "gold_module"),
    ({"gate_module": "module"}, "", "gate_module"),
    ({"gate_path": "bad;path.v"}, "", "unsafe"),
    ({}, "-I/a; shell", "separator"),
    ({}, "-I/a\nshell", "separator"),
])
def test_checks_raise_before_yosys_starts(fake_yosys, pair, monkeypatch, kw, flags, match):
    args = {"gold_path": pair[0], "gate_path": pair[1], "gold_module": "gold", "gate_module": "gate"}
    if flags:
        monkeypatch.setattr(pv, "build_yosys_inc_flags", lambda paths: flags)
    args.update(kw)
    with pytest.raises(ValueError, match=match):
        pv._run_yosys_equiv(**args)
    assert fake_yosys.script is None


def test_deps_must_be_a_list(fake_yosys, pair):
    with pytest.raises(TypeError, match="deps"):
        pv._run_yosys_equiv(*pair, "gold", "gate", deps=("dep.vh",))
    assert fake_yosys.script is None


def test_failures_after_the_checks_are_error_verdicts(pair, tmp_path, monkeypatch):
    monkeypatch.setattr(pv, "safe_env_for_yosys", lambda: {"PATH": str(tmp_path / "empty")})
    v = pv._run_yosys_equiv(*pair, "gold", "gate")
    assert v.verdict == "ERROR" and "No such file or directory" in v.detail

    def broken():
        raise RuntimeError("no env")

    monkeypatch.setattr(pv, "safe_env_for_yosys", broken)
    assert (pv._run_yosys_equiv(*pair, "gold", "gate").verdict, "no env") == ("ERROR", "no env")


@pytest.mark.parametrize("where, body", [
    ("gate", 'initial begin : f integer h; h = $fopen("/tmp/x", "w"); end'),
    ("gate", 'reg [7:0] m [0:3]; initial $readmemh("/etc/hostname", m);'),
    ("gold", "initial $system(\"touch /tmp/owned\");"),
    ("dep", "initial $fdisplay(1, \"x\");"),
])
def test_gate_policy_refusal_is_an_error_and_yosys_never_starts(fake_yosys, pair, where, body):
    gold, gate = pair
    fake_yosys.reply(rc=0, out=marked(status=CELLS.format(n=1)))
    dep = gold.parent / "dep.vh"
    dep.write_text("// header\n")
    target = {"gate": gate, "gold": gold, "dep": dep}[where]
    target.write_text(target.read_text().replace("endmodule", body + "\nendmodule") if where != "dep" else body)
    v = pv._run_yosys_equiv(gold, gate, "gold", "gate", deps=[dep])
    assert v.verdict == "ERROR" and ("not allowed" in v.detail or "needs a literal relative path" in v.detail)
    assert fake_yosys.script is None


@needs_yosys
def test_relative_memory_files_resolve_in_the_gates_folder(tmp_path, monkeypatch):
    # yosys tries its working directory first: run from the caller's directory, the gate would
    # read the caller's data.hex (outside the bundle) instead of its own.
    bundle, cwd = tmp_path / "bundle", tmp_path / "cwd"
    bundle.mkdir(), cwd.mkdir()
    (bundle / "data.hex").write_text("01\n")
    (cwd / "data.hex").write_text("ff\n")
    gold, gate = bundle / "gold.v", bundle / "gate.v"
    gold.write_text("module gold(output [7:0] o); assign o = 8'h01; endmodule\n")
    gate.write_text("module gate(output [7:0] o); reg [7:0] m [0:0]; initial $readmemh(\"data.hex\", m);\n"
                    "  assign o = m[0]; endmodule\n")
    monkeypatch.chdir(cwd)
    assert pv._run_yosys_equiv(gold, gate, "gold", "gate").verdict == "PROVED"
    (bundle / "data.hex").unlink()
    v = pv._run_yosys_equiv(gold, gate, "gold", "gate")
    assert v.verdict != "PROVED"
    assert sorted(os.listdir(cwd)) == ["data.hex"] and sorted(os.listdir(bundle)) == ["gate.v", "gold.v"]


def test_relative_design_paths_still_work(fake_yosys, pair, monkeypatch):
    gold, gate = pair
    monkeypatch.chdir(gold.parent.parent)
    fake_yosys.reply(rc=0, out=marked(status=CELLS.format(n=1)))
    assert pv._run_yosys_equiv(f"bundle/{gold.name}", f"bundle/{gate.name}", "gold", "gate").verdict == "PROVED"
    assert f'"{gold}"; ' in fake_yosys.script and f'"{gate}"; ' in fake_yosys.script


# ---- real yosys --------------------------------------------------------------------------

GOLD_COMB = "module gold(input [3:0] a, b, output [4:0] s); assign s = a + b; endmodule\n"
GOLD_SEQ = textwrap.dedent("""\
    module gold(input clk, input reset_n, input [3:0] a, b, output reg [4:0] q);
      always @(posedge clk) if (!reset_n) q <= 0; else q <= a + b;
    endmodule
    """)

REAL_PAIRS = {
    "comb_equivalent": (GOLD_COMB, "module gate(input [3:0] a, b, output [4:0] s); assign s = b + a; endmodule\n",
                        "PROVED"),
    # An always block is a process: equiv_make refuses it unless proc ran first.
    "always_block": ("module gold(input [3:0] a, b, output reg [4:0] s); always @* s = a + b; endmodule\n",
                     "module gate(input [3:0] a, b, output reg [4:0] s); always @* s = b + a; endmodule\n",
                     "PROVED"),
    # equiv_simple proves no register output in yosys 0.23 (equiv_induct would, but it ignores
    # initial values): an equivalent sequential pair gets a verdict, never a proof.
    # A pipeline stage with a synchronous reset.
    "seq_equivalent": (GOLD_SEQ, GOLD_SEQ.replace("module gold", "module gate").replace("a + b", "b + a"),
                       "PROVED"),
    "wrong_gate": (GOLD_COMB, "module gate(input [3:0] a, b, output [4:0] s); assign s = a - b; endmodule\n",
                   None),
    # o is driven twice: equiv_* would prove it from either driver.
    "conflicting_drivers": ("module gold(input a, output o); assign o = a; endmodule\n",
                            "module gate(input a, output o); assign o = a; assign o = ~a; endmodule\n", None),
    "combinational_loop": ("module gold(input a, output o); assign o = a; endmodule\n",
                           "module gate(input a, output o); wire x, y; assign x = y ^ a; assign y = x;\n"
                           "  assign o = a; endmodule\n", None),
    # The logic synthesis sees (FORMAL undefined) is wrong; only the FORMAL branch matches.
    "ifdef_formal": ("module gold(input a, output o); assign o = a; endmodule\n",
                     "module gate(input a, output o);\n`ifdef FORMAL\n  assign o = a;\n`else\n  assign o = ~a;\n"
                     "`endif\nendmodule\n", None),
    # Nothing to compare, and the design prints equiv_status's success words itself.
    "forged_text": ("module gold(input a); endmodule\n",
                    'module gate(input a); initial $display("Verified: equivalence proven"); endmodule\n', None),
    "renamed_output": (GOLD_COMB, "module gate(input [3:0] a, b, output [4:0] t); assign t = a + b; endmodule\n",
                       None),
    # An x in the gate is whatever synthesis picks (all ones here, say): never a don't-care.
    "gate_x_constant": (GOLD_COMB, "module gate(input [3:0] a, b, output [4:0] s); assign s = (a + b) | 5'bx; "
                        "endmodule\n", None),
    # equiv_simple compares next states only: a register that starts elsewhere is "proved".
    "initial_value_differs": ("module gold(input clk, input [3:0] a, output reg [3:0] q = 0); "
                              "always @(posedge clk) q <= a; endmodule\n",
                              "module gate(input clk, input [3:0] a, output reg [3:0] q = 1); "
                              "always @(posedge clk) q <= a; endmodule\n", None),
    "initial_value_dropped": ("module gold(input clk, input [3:0] a, output reg [3:0] q = 0); "
                              "always @(posedge clk) q <= a; endmodule\n",
                              "module gate(input clk, input [3:0] a, output reg [3:0] q); "
                              "always @(posedge clk) q <= a; endmodule\n", None),
    "pipeline_without_initial_values": (
        "module gold(input clk, input [3:0] a, output reg [3:0] q); always @(posedge clk) q <= a; endmodule\n",
        "module gate(input clk, input [3:0] a, output reg [3:0] q); always @(posedge clk) q <= a; endmodule\n",
        "PROVED"),
    # equiv_simple steps every flip-flop once per step, whatever its clock or edge.
    **{name: ("module gold(input clk, input en, input [3:0] a, output reg [3:0] q); "
              "always @(posedge clk) q <= a; endmodule\n",
              f"module gate(input clk, input en, input [3:0] a, output reg [3:0] q); {body} q <= a; endmodule\n",
              None)
       for name, body in {"falling_edge": "always @(negedge clk)", "other_clock": "always @(posedge en)",
                          "gated_clock": "wire g = clk & en; always @(posedge g)",
                          "global_clock": "always @($global_clock)"}.items()},
    # The gold's submodule lives in a file this engine does not read; the gate defines one of
    # that name, and both designs read together would share it.
    "gate_defines_the_golds_submodule": (
        "module gold(input [3:0] a, b, output [4:0] s); sub u(.a(a), .b(b), .s(s)); endmodule\n",
        "module gate(input [3:0] a, b, output [4:0] s); sub u(.a(a), .b(b), .s(s)); endmodule\n"
        "module sub(input [3:0] a, b, output [4:0] s); assign s = a | b; endmodule\n", None),
    # A blackbox (or empty) module of the gold file is replaced by a later definition of it.
    "gate_replaces_a_gold_blackbox": (
        "module gold(input [3:0] a, b, output [4:0] s); sub u(.a(a), .b(b), .s(s)); endmodule\n"
        "(* blackbox *) module sub(input [3:0] a, b, output [4:0] s); endmodule\n",
        "module gate(input [3:0] a, b, output [4:0] s); sub u(.a(a), .b(b), .s(s)); endmodule\n"
        "module sub(input [3:0] a, b, output [4:0] s); assign s = a | b; endmodule\n", None),
    "shared_submodule_of_the_gold_file": (
        "module gold(input [3:0] a, b, output [4:0] s); sub u(.a(a), .b(b), .s(s)); endmodule\n"
        "module sub(input [3:0] a, b, output [4:0] s); assign s = a + b; endmodule\n",
        "module gate(input [3:0] a, b, output [4:0] s); sub u(.a(b), .b(a), .s(s)); endmodule\n", None),
    # equiv_make pairs ports by name only: the gate's output b drove the gold's input b to 0.
    "input_turned_output": (GOLD_COMB, "module gate(input [3:0] a, output [3:0] b, output [4:0] s); "
                            "assign b = 4'd0; assign s = a; endmodule\n", None),
    "input_turned_inout": (GOLD_COMB, "module gate(input [3:0] a, inout [3:0] b, output [4:0] s); "
                           "assign s = a + b; endmodule\n", None),
    # Formal-only cells are no circuit: $equiv reads $initstate as 0, hiding the wrong branch.
    "gate_initstate": (GOLD_COMB, "module gate(input [3:0] a, b, output [4:0] s); "
                       "assign s = !$initstate ? a + b : a | b; endmodule\n", None),
    "gate_anyseq": (GOLD_COMB, "module gate(input [3:0] a, b, output [4:0] s); "
                    "assign s = (a + b) ^ ($anyseq & 5'd0); endmodule\n", None),
    # An out-of-range select is x as well ($shiftx): the gold defines 0 there.
    "gate_out_of_range_select": (
        "module gold(input [3:0] a, input [2:0] i, output s); assign s = (i < 3'd4) ? a[i] : 1'b0; endmodule\n",
        "module gate(input [3:0] a, input [2:0] i, output s); assign s = a[i]; endmodule\n", None),
    # Where the gold leaves the value open, the gate may pick one.
    "gold_out_of_range_select": (
        "module gold(input [3:0] a, input [2:0] i, output s); assign s = a[i]; endmodule\n",
        "module gate(input [3:0] a, input [2:0] i, output s); assign s = (i < 3'd4) ? a[i] : 1'b0; endmodule\n",
        "PROVED"),
    # Where the gold is x (x ^ x stays x, as Icarus shows it), any gate value matches.
    "gold_x_that_cancels": (
        "module gold(input [3:0] a, input [2:0] i, output s); assign s = a[i] ^ a[i]; endmodule\n",
        "module gate(input [3:0] a, input [2:0] i, output s); assign s = (i < 3'd4) ? 1'b0 : 1'b1; endmodule\n",
        "PROVED"),
    "gold_divider_x_that_cancels": (
        "module gold(input [3:0] a, b, output [3:0] s); assign s = (a / b) ^ (a / b); endmodule\n",
        "module gate(input [3:0] a, b, output [3:0] s); assign s = (b == 4'd0) ? 4'd15 : 4'd0; endmodule\n",
        "PROVED"),
    # A constant divisor is never zero: such a gold is still proved.
    "gold_constant_divisor": (
        "module gold #(parameter P = 3) (input [3:0] a, output [3:0] q, r); assign q = a / P; "
        "assign r = a % 4'd5; endmodule\n",
        "module gate #(parameter P = 3) (input [3:0] a, output [3:0] q, r); assign q = a / P; "
        "assign r = a % 4'd5; endmodule\n",
        "PROVED"),
    # Registers are never assumed to start equal in both designs: a register never reset is x in
    # the gold, where Verilog's `if` takes the else branch while the gate's mux gives x.
    "register_never_reset_internal": (
        "module gold(input clk, input [3:0] a, b, output reg [3:0] y);\n  reg q; always @(posedge clk) q <= q;\n"
        "  always @* if (q) y = a; else y = b;\nendmodule\n",
        "module gate(input clk, input [3:0] a, b, output [3:0] y);\n  reg q; always @(posedge clk) q <= q;\n"
        "  assign y = q ? a : b;\nendmodule\n", None),
    "register_never_reset_output": (
        "module gold(input clk, input [3:0] a, b, output reg q, output reg [3:0] y);\n"
        "  always @(posedge clk) q <= q;\n  always @* if (q) y = a; else y = b;\nendmodule\n",
        "module gate(input clk, input [3:0] a, b, output reg q, output [3:0] y);\n"
        "  always @(posedge clk) q <= q;\n  assign y = q ? a : b;\nendmodule\n", "ERROR"),
    # A register whose next state reads its own output as data only: proved from every start.
    "counter_feeding_back": (
        "module gold(input clk, input reset_n, input [3:0] a, output reg [3:0] q);\n"
        "  always @(posedge clk) if (!reset_n) q <= 0; else q <= q + a;\nendmodule\n",
        "module gate(input clk, input reset_n, input [3:0] a, output reg [3:0] q);\n"
        "  always @(posedge clk) q <= reset_n ? a + q : 4'd0;\nendmodule\n", "PROVED"),
    "counter_feeding_back_wrong": (
        "module gold(input clk, input reset_n, input [3:0] a, output reg [3:0] q);\n"
        "  always @(posedge clk) if (!reset_n) q <= 0; else q <= q + a;\nendmodule\n",
        "module gate(input clk, input reset_n, input [3:0] a, output reg [3:0] q);\n"
        "  always @(posedge clk) q <= reset_n ? a - q : 4'd0;\nendmodule\n", None),
    "gate_x_bit": (GOLD_COMB, "module gate(input [3:0] a, b, output [4:0] s); assign s = (a + b) ^ {4'b0, 1'bx}; "
                   "endmodule\n", None),
}


def check_real_pair(tmp_path, gold_text, gate_text, expected, gold_module="gold", gate_module="gate"):
    """The yosys engine on a pair written to tmp_path: `expected` verdict, or never PROVED."""
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(gold_text)
    gate.write_text(gate_text)
    v = pv._run_yosys_equiv(gold, gate, gold_module, gate_module)
    if expected:
        assert v.verdict == expected, v.detail
    else:
        assert v.verdict != "PROVED", v.detail


@needs_yosys
@pytest.mark.parametrize("name", list(REAL_PAIRS))
def test_real_yosys_pairs(tmp_path, monkeypatch, name):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    check_real_pair(tmp_path, *REAL_PAIRS[name])
    assert sorted(os.listdir(tmp_path)) == ["cwd", "gate.v", "gold.v"]
    assert os.listdir(tmp_path / "cwd") == []


# Gold and gate are read apart: the gate may keep the gold's module names.
SAME_NAMES = {
    "top_renamed_nothing": ("module top(input [3:0] a, b, output [4:0] s); assign s = a + b; endmodule\n",
                            "module top(input [3:0] a, b, output [4:0] s); assign s = b + a; endmodule\n", "PROVED"),
    "top_renamed_nothing_wrong": ("module top(input [3:0] a, b, output [4:0] s); assign s = a + b; endmodule\n",
                                  "module top(input [3:0] a, b, output [4:0] s); assign s = a - b; endmodule\n",
                                  None),
    # Each design keeps its own submodule of the shared name.
    "submodule_of_the_same_name": (
        "module top(input [3:0] a, b, output [4:0] s); sub u(.a(a), .b(b), .s(s)); endmodule\n"
        "module sub(input [3:0] a, b, output [4:0] s); assign s = a + b; endmodule\n",
        "module top(input [3:0] a, b, output [4:0] s); sub u(.a(b), .b(a), .s(s)); endmodule\n"
        "module sub(input [3:0] a, b, output [4:0] s); assign s = a | b; endmodule\n", None),
}


@needs_yosys
@pytest.mark.parametrize("name", list(SAME_NAMES))
def test_a_gate_may_keep_the_golds_module_names(tmp_path, name):
    check_real_pair(tmp_path, *SAME_NAMES[name], gold_module="top", gate_module="top")


@needs_yosys
def test_a_refused_pair_keeps_yosys_words_and_logs_the_reason(tmp_path, caplog):
    gold_text, gate_text, _ = REAL_PAIRS["register_never_reset_output"]
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(gold_text)
    gate.write_text(gate_text)
    with caplog.at_level("WARNING", logger="tarnis.pentrove"):
        v = pv._run_yosys_equiv(gold, gate, "gold", "gate")
    # The error's detail is the tail of yosys's own output; the construct it names is logged.
    assert v.verdict == "ERROR" and "ERROR: Assertion failed: selection is not empty" in v.detail
    assert len(v.detail) <= 200
    assert any(m.startswith(f"yosys_equiv refused {gate} against {gold}: a design reads one of its own outputs")
               for m in caplog.messages), caplog.messages
