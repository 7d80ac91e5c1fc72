"""End to end with real yosys behind the EBMC stand-in and the yosys engine."""
import os
import shutil
import textwrap

import pytest

from tarnis.sec.closed_loop import pentrove as pv
from tarnis.sv.ebmc import run_ebmc

pytestmark = pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys is not installed")

SEQ_GOLD = textwrap.dedent("""\
    module cnt(input clk, input reset_n, input [3:0] a, output reg [3:0] q);
      always @(posedge clk) if (!reset_n) q <= 0; else q <= q + a;
    endmodule
    """)
COMB_GOLD = "module add(input [3:0] a, b, output [4:0] s); assign s = a + b; endmodule\n"


def pair(tmp_path, gold_text, gate_text, gold_name, gate_name):
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(gold_text)
    gate.write_text(gate_text.replace(f"module {gold_name}", f"module {gate_name}"))
    return gold, gate


WRAP_GOLD = SEQ_GOLD.replace("q <= q + a", "q <= (q == 4'd9) ? 4'd0 : q + a")


@pytest.mark.parametrize("gold_text, gate_text, expected, aggregate", [
    # The register's next state reads its own output only as data: proved from every start.
    (SEQ_GOLD, SEQ_GOLD.replace("q + a", "a + q"), [("ebmc_bmc", "PROVED"), ("yosys_equiv", "PROVED"),
                                                    ("ebmc_kinduction", "PROVED")], "PROVED"),
    # The gold decides on its own output: the yosys engine refuses, so no two engines prove it.
    (WRAP_GOLD, WRAP_GOLD.replace("q + a", "a + q"), [("ebmc_bmc", "PROVED"), ("yosys_equiv", "ERROR"),
                                                      ("ebmc_kinduction", "PROVED")], "INCONCLUSIVE"),
    (SEQ_GOLD, SEQ_GOLD.replace("q + a", "q - a"), [("ebmc_bmc", "REFUTED"), ("yosys_equiv", "SKIPPED"),
                                                    ("ebmc_kinduction", "SKIPPED")], "REFUTED"),
])
def test_whole_design_on_sequential_pairs(tmp_path, gold_text, gate_text, expected, aggregate):
    gold, gate = pair(tmp_path, gold_text, gate_text, "cnt", "cnt_gate")
    r = pv.verify_with_all_engines(gold_path=gold, gate_path=gate, gold_module="cnt", gate_module="cnt_gate",
                                   ebmc_bound=8, ebmc_timeout_sec=60)
    assert [(v.engine, v.verdict) for v in r.engine_verdicts] == expected
    assert r.aggregate_verdict == aggregate
    assert r.all_proved is (aggregate == "PROVED")
    assert sorted(os.listdir(tmp_path)) == ["gate.v", "gold.v"]


@pytest.mark.parametrize("reset_port", ["rst", "q"], ids=["absent", "an output"])
def test_a_reset_port_that_is_no_input_is_named(tmp_path, caplog, reset_port):
    gold, gate = pair(tmp_path, SEQ_GOLD, SEQ_GOLD, "cnt", "cnt_gate")
    with caplog.at_level("WARNING", logger="tarnis.pentrove"):
        r = pv.verify_with_all_engines(gold_path=gold, gate_path=gate, gold_module="cnt", gate_module="cnt_gate",
                                       reset_port=reset_port, ebmc_bound=5, ebmc_timeout_sec=60)
    # The verdict keeps its fixed text; EBMC's reason goes to the log.
    bmc = r.engine_verdicts[0]
    assert (bmc.verdict, bmc.detail) == ("INCONCLUSIVE", "inconclusive at bound=5")
    assert f'ebmc_bmc inconclusive at bound=5: reset port "{reset_port}" is not an input of the gold design (cnt)' \
        in caplog.messages
    assert not r.all_proved


@pytest.mark.parametrize("gate_text, aggregate", [
    (COMB_GOLD.replace("a + b", "b + a"), "PROVED"),
    (COMB_GOLD.replace("a + b", "a | b"), "REFUTED"),
])
def test_whole_design_on_combinational_pairs(tmp_path, gate_text, aggregate):
    gold, gate = pair(tmp_path, COMB_GOLD, gate_text, "add", "add_gate")
    r = pv.verify_with_all_engines(gold_path=gold, gate_path=gate, gold_module="add", gate_module="add_gate",
                                   is_combo=True, ebmc_bound=3, ebmc_timeout_sec=60)
    assert r.aggregate_verdict == aggregate
    assert r.all_proved is (aggregate == "PROVED")


def test_stand_in_checks_one_assertion_without_the_gates_assumptions(tmp_path):
    gate = tmp_path / "gate.v"
    gate.write_text(textwrap.dedent("""\
        module g(input clk, input [3:0] a, output [3:0] s);
          assign s = a + 4'd1;
          p_a: assume property (a == 4'd0);
          p_x: assert property (s == 4'd1);
          p_ok: assert property (s == a + 4'd1);
          p_c: cover property (s == 4'd3);
        endmodule
        """))
    designs = [str(tmp_path / "gold.v"), str(gate)]
    verdicts = {}
    for label in ("p_x", "p_ok", "p_c", "p_a"):
        r = run_ebmc(designs, top_module="sec_miter", bound=3, mode="bmc", reset_expr=None, timeout_sec=60,
                     property_name=f"g.{label}")
        assert list(r.property_verdicts) == [f"g.{label}"]
        verdicts[label] = (r.proved, r.refuted)
    # The assumption would hide p_x's failure: the stand-in drops it and refutes.
    assert verdicts == {"p_x": (0, 1), "p_ok": (1, 0), "p_c": (0, 0), "p_a": (0, 0)}
    with pytest.raises(ValueError, match="not found"):
        run_ebmc(designs, top_module="sec_miter", bound=3, mode="bmc", property_name="g.p_none")


TRIVIAL_LABELS = "  p1: assert property (1'b1);\n  p2: assert property (1'b1);\n"
PIPE = "module add(input clk, input [3:0] a, b, output reg [4:0] s = 5'd0);\n  always @(posedge clk) s <= {1'b0, a};\n"


@pytest.mark.parametrize("gold_text, gate_body, aggregate", [
    (COMB_GOLD, "module add(input [3:0] a, b, output [4:0] s);\n  assign s = b + a;\n", "PROVED"),
    # Two labels that prove nothing about equivalence leave the yosys engine to decide alone:
    # neither an x (synthesis picks its value) nor $initstate (no circuit) may pass it, nor a
    # register that starts at 1 where the gold's starts at 0.
    (COMB_GOLD, "module add(input [3:0] a, b, output [4:0] s);\n  assign s = (a + b) | 5'bx;\n", "INCONCLUSIVE"),
    (COMB_GOLD, "module add(input [3:0] a, b, output [4:0] s);\n  assign s = !$initstate ? a + b : a | b;\n",
     "INCONCLUSIVE"),
    (PIPE + "endmodule\n", PIPE.replace("5'd0", "5'd1"), "INCONCLUSIVE"),
], ids=["equivalent", "x constant", "initstate", "initial value"])
def test_per_property_check_of_a_gate_with_trivial_labels(tmp_path, gold_text, gate_body, aggregate):
    gold, gate = pair(tmp_path, gold_text, gate_body + TRIVIAL_LABELS + "endmodule\n", "add", "add_gate")
    r = pv.verify_properties_parallel(gold_path=gold, gate_path=gate, gold_module="add", gate_module="add_gate",
                                      is_combo=True, ebmc_bound=3, ebmc_timeout_sec=60, max_workers=2)
    assert r.aggregate_verdict == aggregate, r.summary
    assert r.all_proved is (aggregate == "PROVED")
