"""The host stand-ins of the verification pipeline, run against real yosys.

The pair table is the soundness check: no non-equivalent gold/gate pair may ever come back
proved from the combinational check or the EBMC stand-ins, whatever engine or mode ran.
"""

import json
import logging
import os
import shutil
import stat
import sys
import time
import types
from pathlib import Path

import pytest

from tarnis import _standin_yosys as ys
from tarnis import ebmc as host_ebmc
from tarnis import lean_tiebreak, proof_obligation, verdict_invariants
from tarnis.sec import preprocess
from tarnis.sec.closed_loop import _orchestrator, block_memory, measurement, obligation_gate
from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv
from tarnis.sv import counterexample, rca_evidence, waveform
from tarnis.sv.ebmc import run_ebmc

PAIRS_DIR = Path(__file__).parent / "fixtures" / "pairs"
PAIRS = json.loads((PAIRS_DIR / "pairs.json").read_text())

needs_yosys = pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys not installed")


def pair(name):
    return str(PAIRS_DIR / f"{name}_gold.v"), str(PAIRS_DIR / f"{name}_gate.v")


# What each engine can decide for each pair. Sequential pairs without initial values cannot be
# proved by the combinational check: it has no reset to apply, and under a free start the
# registers of gold and gate start apart.
COMBO_EXPECTED = {
    "adder_eq": "proved",
    "adder_dropped_carry": "refuted",
    "outputs_swapped": "refuted",
    "outputs_reordered": "proved",
    "conflicting_driver": "inconclusive",
    "counter_eq": "inconclusive",
    "counter_reset_value": "refuted",
    "counter_init_diff": "refuted",
    "counter_init_eq": "proved",
    "uninit_only": "inconclusive",
    "pipeline_eq": "inconclusive",
    # x is no value: synthesis may make the gate's x the gold's 0, so this is no refutation.
    "gate_outputs_x": "inconclusive",
    # A gate value where the gold says x is only accepted when it matches every value the
    # gold's x could take (SAT's x is pessimistic, see gold_x_masked): this one does not.
    "gold_dont_care": "inconclusive",
    "clock_edge_changed": "inconclusive",
    "clock_swapped": "inconclusive",
    "input_driven": "inconclusive",
    "gold_x_masked": "inconclusive",
    "async_set_reset_priority": "inconclusive",
    # A gate that prints (here a forged verdict line) is refused by the gate rules: nothing runs.
    "forged_verdict": "inconclusive",
    "extra_top": "refuted",
    # The free start that separates these is no state after reset; the detected reset (active
    # low) shows the wrong one differing.
    "fsm_onehot_eq": "inconclusive",
    "fsm_onehot_wrong": "refuted",
    # One step per clock edge cannot show a control acting between edges: refused.
    "async_reset_sync_image": "inconclusive",
    # Dividing by a signal is no refusal: an x that both designs make alike proves, one that only
    # the gate makes never does (nor does it refute: x is no value).
    "divider_rewrite": "proved",
    "divider_gate_x": "inconclusive",
    # The initial values differ, the state after reset does not: no refutation.
    "counter_init_reset_recoded": "inconclusive",
}
EBMC_EXPECTED = {
    "adder_eq": "PROVED",
    "adder_dropped_carry": "REFUTED",
    "outputs_swapped": "REFUTED",
    "outputs_reordered": "PROVED",
    "conflicting_driver": "INCONCLUSIVE",
    "counter_eq": "PROVED",
    "counter_reset_value": "REFUTED",
    "counter_init_diff": "REFUTED",
    "counter_init_eq": "PROVED",
    "uninit_only": "INCONCLUSIVE",
    "pipeline_eq": "PROVED",
    "gate_outputs_x": "INCONCLUSIVE",
    "gold_dont_care": "INCONCLUSIVE",
    "clock_edge_changed": "INCONCLUSIVE",
    "clock_swapped": "INCONCLUSIVE",
    "input_driven": "INCONCLUSIVE",
    "gold_x_masked": "INCONCLUSIVE",
    "async_set_reset_priority": "INCONCLUSIVE",
    "forged_verdict": "INCONCLUSIVE",
    "extra_top": "INCONCLUSIVE",
    "fsm_onehot_eq": "PROVED",
    "fsm_onehot_wrong": "REFUTED",
    "async_reset_sync_image": "INCONCLUSIVE",
    "divider_rewrite": "PROVED",
    "divider_gate_x": "INCONCLUSIVE",
    "counter_init_reset_recoded": "PROVED",
}


def test_pair_table_is_complete():
    assert set(PAIRS) == set(COMBO_EXPECTED) == set(EBMC_EXPECTED)
    for name in PAIRS:
        assert all(os.path.isfile(p) for p in pair(name))


@needs_yosys
@pytest.mark.parametrize("name", sorted(PAIRS))
def test_combo_equiv_pair_table(name):
    info = PAIRS[name]
    gold, gate = pair(name)
    res = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module=info["module"],
                             gate_module=info["module"], timeout_sec=60)
    assert not (res.proved and res.refuted)
    if not info["equivalent"]:
        assert not res.proved, res.detail
    got = "proved" if res.proved else "refuted" if res.refuted else "inconclusive"
    assert got == COMBO_EXPECTED[name], res.detail
    if res.proved:
        # Both engines must have proved for the dual-engine method word.
        assert (res.method == "yosys_dual_engine") == (res.equiv_verdict == res.sat_verdict == "PROVED")
        assert res.sat_verdict == "PROVED"
    if res.refuted:
        assert res.counterexample.strip()


@needs_yosys
@pytest.mark.parametrize("mode,bound", [("k_induction", 20), ("bmc", 8)])
@pytest.mark.parametrize("name", sorted(PAIRS))
def test_ebmc_standins_pair_table(name, mode, bound):
    info = PAIRS[name]
    gold, gate = pair(name)
    for res in (
        run_ebmc([gold, gate], top_module="sec_miter", bound=bound, mode=mode,
                 reset_expr=info["reset"], timeout_sec=60),
        host_ebmc.verify([gold, gate], top_module="sec_miter", bound=bound, mode=mode,
                         reset_expr=info["reset"], timeout_sec=60),
    ):
        verdicts = list(res.property_verdicts.values())
        assert len(verdicts) == 1
        assert (res.proved, res.refuted, res.unknown).count(1) == 1
        if not info["equivalent"]:
            assert not res.proved, res.detail
        assert verdicts[0] == EBMC_EXPECTED[name], res.detail
    assert list(res.property_verdicts) == ["sec_miter.equivalence"]


# A refutation starts where silicon does (the detected reset held first, the designs' initial
# values, or no registers at all) and names the cycle, the inputs and both outputs; any other
# difference says why it is no refutation.
@needs_yosys
@pytest.mark.parametrize("name, detail", [
    # One step is one clock edge: the clock's value in a step means nothing and is not shown.
    # Cycle 0 is the start, where the reset is held; every input from there on.
    ("counter_reset_value", "counterexample (from reset, rst=1 held in cycle 0): cycle 1: inputs (cycles 0..1) "
                            "en 1'h0,1'h1; rst 1'h1,1'h0; cnt: gold 4'h0, gate 4'h1"),
    ("fsm_onehot_wrong", "counterexample (from reset, rst_n=0 held in cycle 0): cycle "),
    ("adder_dropped_carry", "counterexample (no registers): cycle 0: inputs (cycle 0) a "),
    ("counter_init_diff", "counterexample (from the initial values): cycle 0: inputs (cycle 0) none; "
                          "q: gold 4'h0, gate 4'h5"),
    ("fsm_onehot_eq", "difference only from a start that is no reset state (none from reset, rst_n=0 held"),
    ("uninit_only", "difference only from a start that may be no reset state (registers without an initial "
                    "value, and no reset is known)"),
    ("gate_outputs_x", "difference only where an output is x"),
])
def test_combo_refutation_only_from_a_real_start_and_with_its_trace(name, detail):
    gold, gate = pair(name)
    module = PAIRS[name]["module"]
    res = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module=module, gate_module=module,
                             timeout_sec=60)
    assert "SAT miter " + detail in res.detail
    assert res.refuted == ("counterexample (" in detail)


# A miter file written outside: gold and gate inside, the top asserts their outputs equal.
MITER_TEMPLATE = """
module g(input clk, input rst, input [3:0] a, output reg [3:0] q);
  always @(posedge clk) if (rst) q <= 0; else q <= q + a;
endmodule
module t(input clk, input rst, input [3:0] a, output reg [3:0] q);
  always @(posedge clk) if (rst) q <= 0; else q <= {gate_expr};
endmodule
module miter(input clk, input rst, input [3:0] a);
  wire [3:0] qg, qt;
  reg init = 1'b1;
  always @(posedge clk) init <= 1'b0;
  g G(.clk(clk), .rst(rst), .a(a), .q(qg));
  t T(.clk(clk), .rst(rst), .a(a), .q(qt));
  always @* if (init) assume (rst);
  {check}
endmodule
"""


@needs_yosys
@pytest.mark.parametrize("gate_expr,check,expected", [
    ("a + q", "always @* if (!init) assert (qg == qt);", "PROVED"),
    ("a + q + 4'd1", "always @* if (!init) assert (qg == qt);", "REFUTED"),
    ("a + q + 4'd1", "", None),  # no property at all: nothing may be proved
])
@pytest.mark.parametrize("mode", ["k_induction", "bmc"])
def test_run_ebmc_on_prepared_miter(tmp_path, gate_expr, check, expected, mode):
    miter = tmp_path / "miter.sv"
    miter.write_text(MITER_TEMPLATE.replace("{gate_expr}", gate_expr).replace("{check}", check))
    res = run_ebmc(str(miter), top_module="miter", bound=20, mode=mode, timeout_sec=60)
    if expected is None:
        assert (res.proved, res.refuted, res.unknown, res.property_verdicts) == (0, 0, 0, {})
    else:
        assert res.property_verdicts == {"miter.assertions": expected}, res.detail


# A prepared miter is held to the provable subset like a gold/gate pair: an asynchronous reset
# against its synchronous image and a falling-edge register would "prove" read one step per edge.
@needs_yosys
@pytest.mark.parametrize("gate_register, gate_output, construct", [
    ("always @(posedge clk) if (rst) q <= 0; else q <= q + a;", "rst ? 4'd0 : q",
     "a flip-flop with an asynchronous reset, set or load"),
    ("always @(negedge clk) if (rst) q <= 0; else q <= q + a;", "q", "a flip-flop on the falling clock edge"),
])
def test_prepared_miter_outside_the_subset_is_never_decided(tmp_path, gate_register, gate_output, construct):
    src = MITER_TEMPLATE.replace("{check}", "always @* if (!init) assert (qg == qt);")
    src = src.replace("module g(input clk, input rst, input [3:0] a, output reg [3:0] q);\n"
                      "  always @(posedge clk) if (rst) q <= 0; else q <= q + a;",
                      "module g(input clk, input rst, input [3:0] a, output reg [3:0] q);\n"
                      "  always @(posedge clk or posedge rst) if (rst) q <= 0; else q <= q + a;")
    src = src.replace("module t(input clk, input rst, input [3:0] a, output reg [3:0] q);\n"
                      "  always @(posedge clk) if (rst) q <= 0; else q <= {gate_expr};",
                      "module t(input clk, input rst, input [3:0] a, output [3:0] q);\n  reg [3:0] r;\n"
                      f"  {gate_register.replace('q', 'r')}\n  assign q = {gate_output.replace('q', 'r')};")
    if "negedge" in gate_register:  # the gold synchronous, so that only the edge differs
        src = src.replace("always @(posedge clk or posedge rst) if (rst) q <= 0;", "always @(posedge clk) if (rst) q <= 0;")
    miter = tmp_path / "miter.sv"
    miter.write_text(src)
    for mode in ("k_induction", "bmc"):
        res = run_ebmc(str(miter), top_module="miter", bound=10, mode=mode, timeout_sec=60)
        assert res.property_verdicts == {"miter.assertions": "INCONCLUSIVE"}, res.detail
        assert "outside the provable subset: " + construct in res.detail


@needs_yosys
@pytest.mark.parametrize("mode", ["k_induction", "bmc"])
def test_assumptions_of_designs_inside_a_miter_are_dropped(tmp_path, mode):
    # The gate differs only when a != 0 and assumes a == 0; the miter's own assumption stays.
    src = MITER_TEMPLATE.replace("{gate_expr}", "a + q + {3'b0, a != 4'd0}").replace(
        "{check}", "always @* if (!init) assert (qg == qt);").replace(
        "module t(input clk, input rst, input [3:0] a, output reg [3:0] q);",
        "module t(input clk, input rst, input [3:0] a, output reg [3:0] q);\n"
        "  always @* assume (a == 4'd0);")
    miter = tmp_path / "miter.sv"
    miter.write_text(src)
    res = run_ebmc(str(miter), top_module="miter", bound=10, mode=mode, timeout_sec=60)
    assert res.property_verdicts == {"miter.assertions": "REFUTED"}, res.detail


@needs_yosys
def test_assumptions_inside_the_designs_do_not_reach_the_prover(tmp_path):
    # A wrong gate that assumes away the input on which it differs must still be refuted.
    gold = tmp_path / "gold.v"
    gate = tmp_path / "gate.v"
    gold.write_text("module m(input en, input a, output y); assign y = a; endmodule\n")
    gate.write_text("module m(input en, input a, output y);\n"
                    "  assign y = en ? ~a : a;\n  always @* assume (en == 1'b0);\nendmodule\n")
    res = verify_combo_equiv(gold_path=str(gold), gate_path=str(gate), gold_module="m",
                             gate_module="m", timeout_sec=60)
    assert res.refuted and not res.proved


@needs_yosys
def test_counterexample_feeds_waveform_and_rca():
    gold, gate = pair("counter_reset_value")
    res = run_ebmc([gold, gate], top_module="sec_miter", bound=5, mode="bmc", reset_expr="rst",
                   timeout_sec=60)
    assert res.refuted == 1
    analysis = waveform.analyze_from_ebmc_result(res)
    first = analysis.violations[0]
    # Reset in cycle 0 (yosys's step 1); the reset value shows in the next cycle.
    assert (first.first_divergent_signal, first.first_divergent_cycle) == ("cnt", 1)
    assert len(analysis.signals_observed) >= 4
    assert "cnt at cycle 1 (gold 4'h0, gate 4'h1)" in analysis.format_human_readable()
    rca = rca_evidence.build_waveform_rca_from_ebmc_result(res).to_dict()
    assert rca["first_divergent_signal"] == "cnt" and rca["inputs"]["rst"][0] == "1"
    empty = waveform.analyze_from_ebmc_result(types.SimpleNamespace())
    assert not empty.violations


def test_explain_and_lean_never_claim_anything():
    exp = counterexample.explain(ebmc_stdout="x", ebmc_stderr="", counterexample="t",
                                 spec_context="equivalence check: m gold vs gate", timeout_sec=30)
    assert not exp.explanation and not exp.grounded
    hint = lean_tiebreak.auto_theorem("module a; endmodule", "module a; endmodule", 16)
    assert not hint.proved and not hint.refuted and not hint.theorem_source


# ---- missing yosys and time-outs ----

@pytest.fixture
def no_yosys(monkeypatch, tmp_path):
    empty = tmp_path / "empty_bin"
    empty.mkdir()
    monkeypatch.setattr(ys, "safe_env_for_yosys", lambda: {"PATH": str(empty)})


@pytest.fixture
def slow_yosys(monkeypatch, tmp_path):
    bindir = tmp_path / "slow_bin"
    bindir.mkdir()
    fake = bindir / "yosys"
    fake.write_text(f"#!/bin/sh\nexec {shutil.which('sleep')} 30\n")
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setattr(ys, "safe_env_for_yosys", lambda: {"PATH": str(bindir)})


def _all_standins(timeout):
    gold, gate = pair("adder_eq")
    combo = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module="adder4",
                               gate_module="adder4", timeout_sec=timeout)
    assert not combo.proved and not combo.refuted
    for mode in ("bmc", "k_induction"):
        res = run_ebmc([gold, gate], top_module="sec_miter", bound=3, mode=mode,
                       timeout_sec=timeout)
        assert (res.proved, res.refuted, res.unknown) == (0, 0, 1)
        assert list(res.property_verdicts.values()) == ["INCONCLUSIVE"]
    assert measurement.measure_synthesis(gold, "adder4", timeout_sec=timeout) is None
    return combo


def test_missing_yosys_gives_unknown(no_yosys):
    combo = _all_standins(10)
    assert "yosys not found" in combo.detail
    with pytest.raises(FileNotFoundError):
        preprocess.yosys_elaborate_to_verilog(
            rtl_path=pair("adder_eq")[0], top_module="adder4", output_path="/tmp/unused_out.v")


def test_timeout_gives_unknown_and_kills_the_child(slow_yosys):
    start = time.monotonic()
    combo = _all_standins(1)
    assert "timed out" in combo.detail
    assert time.monotonic() - start < 15


# ---- argument checks ----

@pytest.mark.parametrize("kwargs,what", [
    ({"gold_module": "bad name"}, "gold_module"),
    ({"gate_module": "module"}, "gate_module"),
    ({"gold_path": "/tmp/x y.v"}, "gold_path"),
    ({"gate_path": "/tmp/x\";!rm.v"}, "gate_path"),
])
def test_combo_equiv_refuses_unsafe_names_and_paths(kwargs, what):
    args = dict(gold_path="/tmp/g.v", gate_path="/tmp/t.v", gold_module="m", gate_module="m",
                timeout_sec=5)
    args.update(kwargs)
    with pytest.raises(ValueError, match=what):
        verify_combo_equiv(**args)


@pytest.mark.parametrize("kwargs", [
    {"mode": "pdr"}, {"bound": 0}, {"reset_expr": "rst && x"}, {"top_module": "a-b"},
])
def test_run_ebmc_refuses_bad_arguments(kwargs):
    args = dict(top_module="sec_miter", bound=3, mode="bmc", timeout_sec=5)
    args.update(kwargs)
    with pytest.raises(ValueError):
        run_ebmc(["/tmp/g.v", "/tmp/t.v"], **args)


# ---- measurement ----

@needs_yosys
def test_measure_synthesis_counts_cells(tmp_path):
    gold, gate = pair("adder_eq")
    gold_cells = measurement.measure_synthesis(gold, "adder4", liberty_file=None, sequential=False)
    assert isinstance(gold_cells, int) and gold_cells > 0
    assert measurement.measure_synthesis(gate, "adder4", liberty_file=None, sequential=False) > 0
    broken = tmp_path / "broken.v"
    broken.write_text("module adder4(input a output y); endmodule\n")
    assert measurement.measure_synthesis(str(broken), "adder4") is None
    assert measurement.measure_synthesis(gold, "no_such_module") is None
    assert measurement.measure_synthesis(str(tmp_path / "missing.v"), "adder4") is None


@needs_yosys
def test_the_measurement_log_names_a_broken_gold_in_yosys_words(tmp_path, caplog, monkeypatch):
    gold = tmp_path / "gold.v"
    gold.write_text("module m(input a, output y);\n  assign y = a +;\nendmodule\n")
    gate = tmp_path / "gate.v"
    gate.write_text("module m(input a, output y);\n  assign y = a;\nendmodule\n")
    with caplog.at_level(logging.WARNING, logger="tarnis.measurement"):
        assert measurement.measure_synthesis(str(gold), "m") is None
        _fake_flumet(monkeypatch, lambda **kw: pytest.fail("measured a gold yosys cannot read"))
        assert measurement.measure_flumet(gold_path=gold, gate_path=gate, gold_module="m", gate_module="m",
                                          sig={"ports": [{"name": "a", "direction": "input"}]},
                                          work_dir=str(tmp_path)) is None
    where = f"{gold}:2: ERROR: syntax error, unexpected ';'"
    synth, flumet = caplog.messages
    assert synth.startswith("measure_synthesis: " + where), synth
    assert flumet == "measure_flumet: not measured: gold and gate not elaborated alike: " + where


def _fake_flumet(monkeypatch, fn):
    mod = types.ModuleType("tarnis.sec.closed_loop.flumet")
    mod.measure_flumet = fn
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.flumet", mod)


@needs_yosys
def test_measure_flumet_uses_toggle_module(monkeypatch, tmp_path):
    seen = {}

    def fake(**kwargs):
        seen.update(kwargs)
        return types.SimpleNamespace(toggle_delta_pct=12.5, gold_total=80, gate_total=90,
                                     sim_cycles=200)

    _fake_flumet(monkeypatch, fake)
    sig = {"ports": [{"name": "clk", "direction": "input"}, {"name": "rst_n", "direction": "input"},
                     {"name": "q", "direction": "output", "width": 4}], "clock_port": "clk"}
    design = "module {}(input clk, input rst_n, output reg [3:0] q);\n  always @(posedge clk) q <= rst_n ? q + 1 : 0;\nendmodule\n"
    (tmp_path / "g.v").write_text(design.format("m"))
    (tmp_path / "t.v").write_text(design.format("m_gate"))
    got = measurement.measure_flumet(gold_path=tmp_path / "g.v", gate_path=tmp_path / "t.v", gold_module="m",
                                     gate_module="m_gate", sig=sig, work_dir=str(tmp_path))
    assert got == {"toggle_delta_pct": 12.5, "gold_total": 80, "gate_total": 90, "sim_cycles": 200}
    assert (seen["reset_port"], seen["reset_active_low"], seen["clock_port"]) == ("rst_n", True, "clk")
    # Both designs measured as yosys writes them after one elaboration, from a private folder.
    assert [os.path.basename(f) for f in seen["gold_files"] + seen["gate_files"]] == ["gold_alike.v", "gate_alike.v"]
    assert seen["gate_module"] == "m_gate" and not os.path.exists(seen["gold_files"][0])


def _flumet_built():
    try:
        import tarnis.sec.closed_loop.flumet  # noqa: F401
    except ImportError:
        return False
    return shutil.which("iverilog") is not None and shutil.which("vvp") is not None


@pytest.mark.skipif(not _flumet_built(), reason="toggle module or Icarus Verilog not available")
def test_measure_flumet_with_real_simulation(tmp_path):
    ports = [{"name": "a", "direction": "input", "width": 4},
             {"name": "b", "direction": "input", "width": 4}, {"name": "ci", "direction": "input"},
             {"name": "s", "direction": "output", "width": 4}, {"name": "co", "direction": "output"}]
    gold, gate = pair("adder_eq")
    got = measurement.measure_flumet(gold_path=gold, gate_path=gate, gold_module="adder4",
                                     gate_module="adder4", sig={"ports": ports}, work_dir=str(tmp_path))
    # The ripple-carry gate has more internal nets switching than the gold's single adder.
    assert got["toggle_delta_pct"] > 0 and got["gate_total"] > got["gold_total"]
    same = measurement.measure_flumet(gold_path=gold, gate_path=gold, gold_module="adder4",
                                      gate_module="adder4", sig={"ports": ports}, work_dir=str(tmp_path))
    assert same["toggle_delta_pct"] == 0.0
    assert os.listdir(tmp_path) == []  # dumps are not left in the caller's directory


def test_measure_flumet_fails_open(monkeypatch, tmp_path):
    args = dict(gold_path="g.v", gate_path="t.v", gold_module="m", gate_module="m",
                sig={"ports": [{"name": "a", "direction": "input"}]}, work_dir=str(tmp_path))

    def boom(**kwargs):
        raise RuntimeError("iverilog failed")

    _fake_flumet(monkeypatch, boom)
    assert measurement.measure_flumet(**args) is None
    assert measurement.measure_flumet(**{**args, "sig": {}}) is None
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.flumet", None)  # import fails
    assert measurement.measure_flumet(**args) is None


# ---- verdicts, obligations, gate, memory ----

@pytest.mark.parametrize("verdicts,agg,expected", [
    (None, (0, 0, 0), ("unknown", "no_properties")),
    ({}, (0, 1, 0), ("refuted", "no_properties")),
    ({"p": "PROVED", "q": "REFUTED"}, (1, 0, 0), ("refuted", "property_refuted")),
    ({"p": "refuted"}, (0, 0, 0), ("refuted", "property_refuted")),
    ({"p": "PROVED", "q": "PROVED"}, (2, 0, 0), ("proved", "all_properties_proved")),
    ({"p": "PROVED", "q": "INCONCLUSIVE"}, (1, 0, 1), ("unknown", "undecided_properties")),
    ({"p": "PROVED"}, (1, 0, 1), ("unknown", "undecided_properties")),
    ({"p": "PROVED"}, (1, 1, 0), ("refuted", "aggregate_refuted")),
])
def test_classify_property_verdicts(verdicts, agg, expected):
    c = verdict_invariants.classify_property_verdicts(
        verdicts, aggregate_proved=agg[0], aggregate_refuted=agg[1], aggregate_unknown=agg[2])
    assert (c.status, c.reason) == expected


def test_verdict_sets():
    assert "PROVED" in verdict_invariants.PROVED_VERDICTS
    assert not {"REFUTED", "INCONCLUSIVE", "ERROR", "SKIPPED"} & verdict_invariants.PROVED_VERDICTS
    assert "REFUTED" in verdict_invariants.REFUTED_VERDICTS
    assert "PROVED" not in verdict_invariants.REFUTED_VERDICTS


@pytest.mark.parametrize("verdict,status,accepted", [
    ("PROVED", "discharged", True), ("REFUTED", "refuted", False),
    ("INCONCLUSIVE", "open", False), ("timeout_or_error", "open", False), ("proved", "open", False),
])
def test_obligations_and_gate(verdict, status, accepted):
    ob = proof_obligation.classify_obligation(property_name="combo_equiv", engine_verdict=verdict,
                                              engine_name="yosys_dual_engine")
    entry = ob.to_ledger_entry()
    assert entry["status"] == status and entry["engine_verdict"] == verdict
    ok, gate_ob = obligation_gate.gate_acceptance(property_name="abc_dsec_equivalence",
                                                  engine_verdict=verdict, engine_name="abc_dsec")
    assert ok is accepted
    assert bool(gate_ob.assumption_detail) is not accepted


def test_block_memory_keeps_records_and_file(monkeypatch, tmp_path):
    store = tmp_path / "memory.json"
    monkeypatch.setenv("TARNIS_BLOCK_MEMORY_FILE", str(store))
    block_memory.clear()
    block_memory.record_success(block_path="/b/top.v", transformation_class="structural",
                                measured_delta_pct=-25.0, gold_cells=200, gate_cells=150,
                                engine="yosys_equiv", elapsed_seconds=0.5)
    block_memory.record_refutation(block_path="/b/top.v", transformation_class="impl_swap",
                                   claimed_delta_pct=-10.0, refutation_reason="x" * 700,
                                   elapsed_seconds=0.1)
    kinds = [r["kind"] for r in block_memory.records()]
    assert kinds == ["success", "refutation"]
    stored = json.loads(store.read_text())
    assert [r["kind"] for r in stored] == kinds and len(stored[1]["refutation_reason"]) == 500
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".tarnis_block_memory_")]
    block_memory.clear()


def test_sanitize_error_for_customer_masks_paths():
    err = RuntimeError("yosys elaboration of top failed: ERROR: Can't open /home/alice/secret/top.v\n"
                       "second line")
    text = _orchestrator._sanitize_error_for_customer(err, "gate_elaborate_failed")
    assert text.startswith("gate_elaborate_failed: ")
    assert "/home/alice" not in text and "<path>" in text and "second line" not in text


# ---- preprocessing ----

@pytest.mark.parametrize("src,kept,dropped", [
    ("a1: assert property (@(posedge clk) a |-> b) else $error(\"x;y\");\nassign y = a;",
     ["assign y = a;"], ["assert", "$error"]),
    ("property p;\n @(posedge clk) a |-> ##1 b;\nendproperty\nassume property (p);\nwire w;",
     ["wire w;"], ["property", "assume"]),
    ("sequence s; a ##1 b; endsequence\ncover property (s);\nreg r;", ["reg r;"], ["sequence", "cover"]),
    ("default clocking cb @(posedge clk); endclocking\ndefault disable iff (rst);\nwire k;",
     ["wire k;"], ["clocking", "disable"]),
    ("always @* assert (a == b);\nwire z;", ["assert (a == b)", "wire z;"], []),
    # Keywords in comments and strings are text, not SVA: the logic between them stays.
    ("assign y = a & b /* sequence */ | c /* endsequence */;\n// property\nwire q; // endproperty",
     ["| c /* endsequence */;", "wire q;"], []),
    ('initial $display("assert property (x);");\nassign y = a;', ['$display("assert property (x);")'], []),
])
def test_strip_sva_for_yosys(src, kept, dropped):
    out = preprocess._strip_sva_for_yosys(src)
    assert out.count("\n") == src.count("\n")  # line numbers stay valid
    for text in kept:
        assert text in out
    for text in dropped:
        assert text not in out


@needs_yosys
def test_stripped_gold_still_reads_in_yosys(tmp_path):
    src = (PAIRS_DIR / "counter_eq_gold.v").read_text().replace(
        "endmodule", "  p_rst: assert property (@(posedge clk) rst |=> cnt == 0);\nendmodule")
    f = tmp_path / "g.sv"
    f.write_text(preprocess._strip_sva_for_yosys(src))
    assert measurement.measure_synthesis(str(f), "counter") is not None


@needs_yosys
def test_elaborate_to_verilog(tmp_path):
    (tmp_path / "inc").mkdir()
    (tmp_path / "inc" / "defs.vh").write_text("`define W 4\n")
    (tmp_path / "leaf.v").write_text(
        '`include "defs.vh"\n'
        "module leaf #(parameter N = 1) (input [`W-1:0] a, output [`W-1:0] y);\n"
        "  assign y = a + N;\nendmodule\n")
    top = tmp_path / "top.v"
    top.write_text('`include "defs.vh"\nmodule top #(parameter K = 2) (input [`W-1:0] a, '
                   "output [`W-1:0] y);\n  leaf #(.N(K)) u(.a(a), .y(y));\nendmodule\n")
    out = tmp_path / "_elab" / "gold_elab.v"
    deps = [str(tmp_path / "inc" / "defs.vh"), str(tmp_path / "leaf.v")]
    # The header's directory becomes an include directory: both sources include it by name.
    res = preprocess.yosys_elaborate_to_verilog(
        rtl_path=str(top), top_module="top", dep_files=deps, output_path=str(out),
        log_dir=str(out.parent), timeout_sec=60, parameter_overrides={"K": 3})
    assert Path(res.elaborated_path) == out and out.is_file()
    text = out.read_text()
    assert "module top" in text and "module leaf" not in text  # flattened
    assert res.log_path.is_file()
    kept = preprocess.yosys_elaborate_to_verilog(
        rtl_path=str(top), top_module="top", dep_files=deps, output_path=str(tmp_path / "g2.v"),
        log_dir=str(out.parent), timeout_sec=60, parameter_overrides=None, flatten=False)
    assert "leaf" in Path(kept.elaborated_path).read_text()
    with pytest.raises(RuntimeError, match="elaboration of top failed"):
        preprocess.yosys_elaborate_to_verilog(
            rtl_path=str(top), top_module="top", dep_files=[], output_path=str(tmp_path / "x.v"),
            log_dir=None, timeout_sec=60)


@pytest.mark.parametrize("value", ["3; !rm -rf /", "2 + 1", True, 1.5, "8'hFF\n"])
def test_elaborate_refuses_unsafe_parameter_values(tmp_path, value):
    with pytest.raises(ValueError):
        preprocess.yosys_elaborate_to_verilog(
            rtl_path=str(tmp_path / "t.v"), top_module="top", output_path=str(tmp_path / "o.v"),
            parameter_overrides={"K": value})


def _bundle_with_header(tmp_path, deps):
    bundle = tmp_path / "iter_1"
    (bundle / "include").mkdir(parents=True)
    (bundle / "include" / "defs.vh").write_text("`define W 4\n")
    (bundle / "sub.v").write_text("`include \"defs.vh\"\nmodule sub(input [`W-1:0] a, output [`W-1:0] y);\n  assign y = ~a;\nendmodule\n")
    (bundle / "top.v").write_text('`include "defs.vh"\nmodule top(input [`W-1:0] a, input [`W-1:0] b, '
                                  "output [`W-1:0] y);\n  wire [`W-1:0] na;\n  sub u(.a(a), .y(na));\n"
                                  "  assign y = ~(na | ~b);\nendmodule\n")
    (bundle / "signature.json").write_text(json.dumps({"gold_sv": "top.v", "dep_files": deps}))
    return bundle


@needs_yosys
@pytest.mark.parametrize("gate_body,proved", [("assign y = a & b;", True), ("assign y = a | b;", False)])
def test_combo_equiv_reads_the_bundle_headers_and_dependencies(tmp_path, gate_body, proved):
    bundle = _bundle_with_header(tmp_path, ["sub.v", "include/defs.vh"])
    # gate.v as the bundle writes it: the header's text, then the gate that uses its macro.
    (bundle / "gate.v").write_text("`define W 4\n\nmodule top(input [`W-1:0] a, input [`W-1:0] b, "
                                   f"output [`W-1:0] y);\n  {gate_body}\nendmodule\n")
    res = verify_combo_equiv(gold_path=bundle / "top.v", gate_path=bundle / "gate.v", gold_module="top",
                             gate_module="top", timeout_sec=60)
    assert (res.proved, res.refuted) == (proved, not proved), res.detail


def test_combo_equiv_refuses_a_dependency_outside_the_bundle(tmp_path):
    bundle = _bundle_with_header(tmp_path, ["../outside.v"])
    (tmp_path / "outside.v").write_text("module sub(); endmodule\n")
    (bundle / "gate.v").write_text("module top(); endmodule\n")
    with pytest.raises(ValueError, match="escapes"):
        verify_combo_equiv(gold_path=bundle / "top.v", gate_path=bundle / "gate.v", gold_module="top",
                           gate_module="top", timeout_sec=60)


def test_a_register_the_reset_leaves_free_refutes_nothing(tmp_path):
    # Gate and gold are one text: the SAT miters and PDR start each design's unreset register
    # apart and find a "difference"; simulation of the source texts from reset shows none.
    text = ("module {}(input clk, input rst, input en, input d, output y);\n"
            "reg r;\nalways @(posedge clk) if (en) r <= d;\nreg c;\nalways @(posedge clk) if (rst) c <= 0; else c <= ~c;\n"
            "assign y = r ^ c;\nendmodule\n")
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(text.format("top"))
    gate.write_text(text.format("top_gate"))
    combo = verify_combo_equiv(gold_path=str(gold), gate_path=str(gate), gold_module="top",
                               gate_module="top_gate", timeout_sec=60)
    assert not combo.refuted and not combo.proved, combo.detail
    ebmc = run_ebmc([str(gold), str(gate)], top_module="sec_miter", bound=6, mode="bmc",
                    reset_expr="rst", timeout_sec=60)
    assert not ebmc.refuted and not ebmc.proved, ebmc.detail
    if shutil.which("sby"):
        import tarnis.sec.closed_loop.tiskel as tk
        pdr = tk.run_tiskel(gold_path=str(gold), gate_path=str(gate), gold_module="top",
                            gate_module="top_gate", timeout_sec=120)
        assert not pdr["refuted"] and not pdr["proved"], pdr["detail"]


# The gold passes {d, d} (two bits) through an 8-bit port into a register no reset covers; the
# gate loads the same value. Equivalent from reset, yet every SAT miter and PDR start that
# register apart in each design and find a "difference".
PASS_THROUGH_GOLD = """module pass(input [7:0] i, output [7:0] o);
assign o = i;
endmodule
module top(input clk, input rst, input en, input d, output reg u, output reg v);
wire [7:0] w;
pass p(.i({d, d}), .o(w));
always @(posedge clk) if (en) u <= w[0];
always @(posedge clk) if (rst) v <= 0; else v <= w[1];
endmodule
"""
PASS_THROUGH_GATE = """module top(input clk, input rst, input en, input d, output reg u, output reg v);
always @(posedge clk) if (en) u <= ~(~d);
always @(posedge clk) if (rst) v <= 0; else v <= d;
endmodule
"""


def _refuting_entry_points(gold, gate, monkeypatch):
    """(entry point, refuted, proved) for the four entry points that refute designs with registers."""
    import tarnis.sec.closed_loop.pentrove as pv
    import tarnis.sec.closed_loop.sorvane as sorvane
    out = []
    whole = pv.verify_with_all_engines(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top",
                                       reset_port="rst", reset_active_low=False, ebmc_timeout_sec=60)
    out.append(("verify_with_all_engines", whole.aggregate_verdict == "REFUTED",
                whole.aggregate_verdict == "PROVED", str([(v.engine, v.verdict, v.detail) for v in whole.engine_verdicts])))
    combo = verify_combo_equiv(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top", timeout_sec=60)
    out.append(("verify_combo_equiv", combo.refuted, combo.proved, combo.detail))
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.block_memory",
                        types.SimpleNamespace(record_success=lambda **kw: None, record_refutation=lambda **kw: None))
    proposal = types.SimpleNamespace(transformation_class=types.SimpleNamespace(value="structural"),
                                     claimed_area_delta_pct=-5.0)
    r = sorvane.run_yosys_equiv_verification(
        sig={"gold_sv": gold.name}, iter_bundle=gold.parent, inputs_dir=gold.parent / "in", gold_for_verify=gold,
        gate_for_verify=gate, gold_module="top", gate_module="top", deps_for_verify=[], timeout_sec=60, bound=3,
        ports=[], iteration_index=1, parent_run_id="run-1", proposal=proposal, gold_cells_pre=20, gate_cells_pre=15,
        obs=types.SimpleNamespace(emit=lambda *a, **kw: None),
        verify_sec_fn=lambda **kw: types.SimpleNamespace(proved=1, refuted=0), log_fn=None)
    out.append(("cascade", r["outcome_reason"].startswith("yosys combo equiv refuted"),
                r["outcome"].startswith("accepted"), r["outcome_reason"]))
    if shutil.which("sby"):
        import tarnis.sec.closed_loop.tiskel as tk
        pdr = tk.run_tiskel(gold_path=str(gold), gate_path=str(gate), gold_module="top", gate_module="top",
                            timeout_sec=120)
        out.append(("run_tiskel", pdr["refuted"], pdr["proved"], pdr["detail"]))
    return out


@needs_yosys
@pytest.mark.parametrize("simulator", ["reads both", "cannot read", "runs out of time"])
def test_a_refutation_of_registers_stands_only_where_simulation_refutes_from_reset(tmp_path, monkeypatch, simulator):
    # Where the simulation agrees, cannot read a design or times out, nothing is refuted (and
    # nothing proved): the engines' "counterexample" starts the free register apart.
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(PASS_THROUGH_GOLD)
    gate.write_text(PASS_THROUGH_GATE)
    if simulator != "reads both":
        # Only Icarus misbehaves: a compiler that refuses the designs, or one that outlasts any
        # time-out the referee is given.
        from fake_tools import fake_program
        body = 'echo "sorry: cannot read" >&2\nexit 2\n' if simulator == "cannot read" else "exec sleep 600\n"
        fake_program(tmp_path / "bin", "iverilog", body)
        monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
        if simulator == "runs out of time":
            # Every caller gives the referee what is left of its own time-out, at least a second.
            import tarnis.sim_referee as host_referee
            real = host_referee._gate_policy.simulation_referee
            monkeypatch.setattr(host_referee._gate_policy, "simulation_referee",
                                lambda *a, **kw: real(*a, **{**kw, "timeout_sec": 1}))
    for name, refuted, proved, detail in _refuting_entry_points(gold, gate, monkeypatch):
        assert not refuted and not proved, (name, detail)
