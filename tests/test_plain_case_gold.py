"""A gold's unique/priority case (and full_case/parallel_case directives) is read by every engine
as the simulator reads it: the value assigned before the case holds where no item matches. yosys
alone would read an x there, which the engines take as a don't-care of the gold."""
import os
import shutil
import subprocess
import textwrap

import pytest
from hypothesis import given, settings, strategies as st

from tarnis.sec.closed_loop import _gate_policy, corbisk, pentrove, tiskel
from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv
from tarnis.sv.ebmc import run_ebmc

needs_yosys = pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys is not installed")

CASE = textwrap.dedent("""\
    module top(input [7:0] a, input [7:0] b, output reg [7:0] y);
      always @* begin
        y = a + b;
        QUALIFIER case (a[1:0])
          2'd0: y = a ^ b;
          2'd1: y = a & b;
          2'd2: y = a | b;
        endcase
      end
    endmodule
    """)
GOLD = CASE.replace("QUALIFIER", "unique")
# Alike for a[1:0] != 3; there the gold keeps a + b.
GATE_KEEPS = CASE.replace("QUALIFIER ", "").replace("endcase", "  default: y = a + b;\n    endcase")
GATE_DIFFERS = GATE_KEEPS.replace("default: y = a + b", "default: y = a - b")


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def sat_y(path, a):
    """y as yosys reads the design at `path` for a = `a`, b = 4 (x bits shown as x)."""
    out = subprocess.run(["yosys", "-p", f"read_verilog -sv {path}; proc; memory; opt; "
                          f"sat -set a {a} -set b 4 -show y -enable_undef top"],
                         capture_output=True, text=True, timeout=60).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip().startswith("\\y")][-1]


OVERLAP = textwrap.dedent("""\
    module top(input [7:0] a, input [7:0] b, output reg [7:0] y);
      always @* begin
        y = a + b;
        HEAD
          2'b1?: y = 8'd1;
          2'b?1: y = 8'd2;
        endcase
      end
    endmodule
    """)


@needs_yosys
@pytest.mark.parametrize("head", [
    "unique casez (a[1:0])", "priority casez (a[1:0])", "unique0 casez (a[1:0])",
    "(* full_case, parallel_case *) casez (a[1:0])", "(* parallel_case *) casez (a[1:0])",
    "casez (a[1:0]) /* synopsys full_case parallel_case */",
    "casez (a[1:0]) // synthesis parallel_case full_case",
])
def test_the_copy_reads_every_qualifier_as_a_plain_case(tmp_path, head):
    gold = write(tmp_path / "b" / "gold.v", OVERLAP.replace("HEAD", head))
    (tmp_path / "work").mkdir()
    copy = _gate_policy.plain_case_file(gold, tmp_path / "work")
    assert copy != str(gold) and os.path.dirname(copy).startswith(str(tmp_path / "work"))
    # yosys reads an x where no item matches (a = 0) or two do (a = 3); the copy, the simulator's
    # first match and the value before the case.
    assert "x" in sat_y(gold, 0) + sat_y(gold, 3)
    assert (sat_y(copy, 0), sat_y(copy, 3)) == ("00000100", "00000001")
    # Every offset and line stays.
    original, plain = gold.read_text(), open(copy).read()
    assert len(plain) == len(original) and plain.count("\n") == original.count("\n")


@pytest.mark.parametrize("text", [
    GATE_KEEPS,
    'module m; initial $display("unique case"); endmodule\n',
    "module m(input \\unique , output y); assign y = \\unique ; endmodule\n",
    "module m; // translate_off unique? a priority comment\nendmodule\n",
    "module m(input a, output y); always @(*) y = a; endmodule\n",
])
def test_a_gold_without_a_qualifier_is_read_as_it_is(tmp_path, text):
    gold = write(tmp_path / "gold.v", text)
    assert _gate_policy.plain_case_file(gold, tmp_path) == str(gold)
    assert os.listdir(tmp_path) == ["gold.v"]


# Text around a keyword: only a keyword in code is blanked; in a comment, a string or an escaped
# name it stays, and so does everything else.
FRAGMENT = st.sampled_from([
    ("unique ", "       "), ("priority ", "         "), ("unique0 ", "        "),
    ("uniquely ", None), ("priority_q ", None), ("my_unique ", None),
    ('"unique priority" ', None), ("\\unique ", None), ("// unique case\n", None),
    ("/* priority */ ", None), ("(* full_case *) ", "(* _ull_case *) "),
    ("/* synopsys full_case */ ", "/* synopsys           */ "), ("full_case ", None), ("case ", None),
    ("8'h1f ", None), ("\n", None),
])


@given(st.lists(FRAGMENT, max_size=30))
@settings(max_examples=200, deadline=None)
def test_only_qualifiers_in_code_change(tmp_path_factory, fragments):
    text = "".join(f for f, _ in fragments)
    want = "".join(f if plain is None else plain for f, plain in fragments)
    d = tmp_path_factory.mktemp("gen")
    gold = write(d / "gold.v", text)
    copy = _gate_policy.plain_case_file(gold, d)
    assert open(copy).read() == want if want != text else copy == str(gold)


@needs_yosys
def test_includes_and_memory_files_resolve_beside_the_copy(tmp_path):
    """A header that holds a qualifier is copied too; other headers and $readmem files are the
    originals, reached from the copy's folder by the same relative names."""
    bundle = tmp_path / "bundle"
    write(bundle / "inc" / "pick.vh", textwrap.dedent("""\
        function [7:0] pick(input [7:0] a, input [7:0] b);
          begin
            pick = a + b;
            unique case (a[1:0])
              2'd0: pick = a ^ b;
            endcase
          end
        endfunction
        """))
    write(bundle / "inc" / "plain.vh", "localparam K = 8'd3;\n")
    write(bundle / "mem" / "rom.hex", "05\n06\n07\n08\n")
    gold = write(bundle / "gold.v", textwrap.dedent("""\
        module top(input [7:0] a, input [7:0] b, output [7:0] y);
          `include "inc/pick.vh"
          `include "inc/plain.vh"
          reg [7:0] rom [0:3];
          initial $readmemh("mem/rom.hex", rom);
          assign y = pick(a, b) + rom[a[1:0]] + K;
        endmodule
        """))
    assert _gate_policy.check_file(gold, bundle) is None
    copy = _gate_policy.plain_case_file(gold, tmp_path)
    folder = os.path.dirname(copy)
    assert "unique" not in open(os.path.join(folder, "inc", "pick.vh")).read()
    assert os.path.islink(os.path.join(folder, "inc", "plain.vh"))
    assert os.path.realpath(os.path.join(folder, "mem", "rom.hex")) == str(bundle / "mem" / "rom.hex")
    # a = 1 (no item): a + b = 5, rom[1] = 6, K = 3.
    assert sat_y(copy, 1) == format(5 + 6 + 3, "08b")


# Every entry point, on a gold whose unique case leaves a[1:0] == 3 to the value before it.
@needs_yosys
@pytest.mark.parametrize("gate, proved", [(GATE_DIFFERS, False), (GATE_KEEPS, True)],
                         ids=["differs where no item matches", "keeps the fallback"])
def test_yosys_engine_and_whole_design_checks(tmp_path, gate, proved):
    gold, gate_file = write(tmp_path / "gold.v", GOLD), write(tmp_path / "gate.v", gate)
    v = pentrove._run_yosys_equiv(gold, gate_file, "top", "top")
    assert (v.verdict == "PROVED") is proved, v.detail
    r = pentrove.verify_with_all_engines(gold_path=gold, gate_path=gate_file, gold_module="top", gate_module="top",
                                         is_combo=True, ebmc_bound=3, ebmc_timeout_sec=60)
    assert r.all_proved is proved and r.aggregate_verdict == ("PROVED" if proved else "REFUTED"), r.summary
    labels = "  p1: assert property (1'b1);\n  p2: assert property (1'b1);\nendmodule\n"
    write(tmp_path / "gate.v", gate.replace("endmodule\n", labels))
    r = pentrove.verify_properties_parallel(gold_path=gold, gate_path=gate_file, gold_module="top",
                                            gate_module="top", is_combo=True, ebmc_bound=3, ebmc_timeout_sec=60,
                                            max_workers=2)
    assert r.all_proved is proved, r.summary
    assert sorted(os.listdir(tmp_path)) == ["gate.v", "gold.v"]


@needs_yosys
@pytest.mark.parametrize("gate", [GATE_DIFFERS, GATE_KEEPS])
def test_an_x_the_gold_writes_stays_a_dont_care(tmp_path, gate):
    gold = write(tmp_path / "gold.v", GOLD.replace("    endcase", "      2'd3: y = 8'bx;\n    endcase"))
    v = pentrove._run_yosys_equiv(gold, write(tmp_path / "gate.v", gate), "top", "top")
    assert v.verdict == "PROVED", v.detail


@needs_yosys
@pytest.mark.parametrize("gate, proved", [(GATE_DIFFERS, False), (GATE_KEEPS, True)],
                         ids=["differs where no item matches", "keeps the fallback"])
def test_host_stand_ins(tmp_path, gate, proved):
    gold, gate_file = write(tmp_path / "gold.v", GOLD), write(tmp_path / "gate.v", gate)
    combo = verify_combo_equiv(gold_path=gold, gate_path=gate_file, gold_module="top", gate_module="top")
    assert (combo.proved, combo.refuted) == (proved, not proved), combo.detail
    ebmc = run_ebmc([str(gold), str(gate_file)], top_module="sec_miter", bound=3, mode="bmc", timeout_sec=60)
    assert (ebmc.proved, ebmc.refuted) == (int(proved), int(not proved)), ebmc.detail


SEQ_GOLD = textwrap.dedent("""\
    module top(input clk, input rst, input [7:0] a, input [7:0] b, output reg [7:0] q);
      reg [7:0] y;
      always @* begin
        y = a + b;
        priority case (a[1:0])
          2'd0: y = a ^ b;
          2'd1: y = a & b;
          2'd2: y = a | b;
        endcase
      end
      always @(posedge clk) if (rst) q <= 8'd0; else q <= y;
    endmodule
    """)


@needs_yosys
@pytest.mark.skipif(shutil.which("sby") is None, reason="sby is not on PATH")
@pytest.mark.parametrize("fallback, proved, refuted", [("a + b", True, False), ("a - b", False, True)])
def test_pdr_engine(tmp_path, fallback, proved, refuted):
    gold = write(tmp_path / "gold.v", SEQ_GOLD)
    gate = write(tmp_path / "gate.v", SEQ_GOLD.replace("y = a + b;\n    priority case", f"y = {fallback};\n    case"))
    r = tiskel.run_tiskel(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top", timeout_sec=120)
    assert (r["proved"], r["refuted"]) == (proved, refuted), r["detail"]


@needs_yosys
def test_the_flattened_gold_keeps_the_fallback(tmp_path):
    """Intake writes the gold every later engine proves against: yosys's x must not be in it."""
    bundle = tmp_path / "bundle"
    write(bundle / "top.v", GOLD)
    sig = {"gold_sv": "top.v", "target_module": "top", "dep_files": []}
    corbisk.elaborate_gold_to_verilog(sig=sig, bundle_path=bundle, target_module="top", work_dir=bundle / "work")
    elab = bundle / sig["_gold_elab_sv"]
    assert sat_y(elab, 3) == format(3 + 4, "08b")
    gate = write(tmp_path / "gate.v", GATE_DIFFERS)
    assert pentrove._run_yosys_equiv(elab, gate, "top", "top").verdict != "PROVED"


@needs_yosys
def test_the_elaborated_gold_keeps_the_fallback(tmp_path):
    """Without intake, verification elaborates the gold itself: the same reading."""
    from tarnis.sec.closed_loop import sorvane
    inputs = write(tmp_path / "in" / "top.v", GOLD).parent
    write(inputs / "defs.vh", "`define UNUSED 1\n")  # a dependency: the gold is elaborated
    sig = {"gold_sv": "top.v", "target_module": "top", "dep_files": ["defs.vh"]}
    bundle, deps = sorvane.prepare_iteration_bundle(sig=sig, inputs_dir=inputs, work_dir=tmp_path / "work",
                                                    iteration_index=1, proposed_gate_text=GATE_DIFFERS)
    elab = sorvane.elaborate_for_verification(sig=sig, iter_bundle=bundle, dep_files_iter=deps,
                                              gold_for_verify=bundle / "top.v", gate_for_verify=bundle / "gate.v",
                                              gold_module="top", gate_module="top", timeout_sec=60)
    assert elab["gold_path"] != bundle / "top.v"
    assert sat_y(elab["gold_path"], 3) == format(3 + 4, "08b")
