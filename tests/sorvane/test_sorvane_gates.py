"""Cell-count, toggle, register-width and flop gates."""

import logging
import os
import shutil

import pytest

from sorvane_support import needs_yosys, write

ADD4 = """module add4(input [3:0] a, input [3:0] b, output [4:0] s);
  assign s = a + b;
endmodule
"""
# The same function written wastefully: more cells after synthesis.
ADD4_BIG = """module add4(input [3:0] a, input [3:0] b, output [4:0] s);
  wire [4:0] t = a + b;
  wire [4:0] u = (a ^ b) + ((a & b) << 1);
  assign s = (a[0] ? t : u) | (t & u);
endmodule
"""
ADD4_SMALL = """module add4(input [3:0] a, input [3:0] b, output [4:0] s);
  assign s = {1'b0, a};
endmodule
"""


def test_frame(sorvane):
    assert sorvane.__all__ == [
        "check_structural_gate", "check_flumet_gate", "select_engine", "classify_bmc_outcome",
        "diagnose_ebmc_outcome", "iteration_outcome_from_bmc_result", "capture_ebmc_subprocess",
        "run_yosys_equiv_verification", "prepare_iteration_bundle"]
    assert sorvane._log.name == "tarnis.sorvane"
    assert sorvane._gold_synth_cache == {}
    for name in ("structural_reject_reason", "check_register_width_mismatch",
                 "check_flop_change_gate", "_validate_bundle_content", "measure_synthesis", "measure_flumet", "safe_env_for_ebmc",
                 "safe_env_for_yosys", "build_yosys_inc_flags", "sanitize_yosys_path"):
        assert hasattr(sorvane, name), name


# ---- cell-count gate with real yosys -------------------------------------------------------

@needs_yosys
def test_structural_gate_real_yosys(sorvane, tmp_path):
    gold = write(tmp_path / "gold.v", ADD4)
    same = write(tmp_path / "same.v", ADD4)
    small = write(tmp_path / "small.v", ADD4_SMALL)
    broken = write(tmp_path / "broken.v", "module add4(input a; endmodule\n")

    ok, g, t = sorvane.check_structural_gate(gold, same, "add4", "add4")
    assert ok is False and g == t and isinstance(g, int) and g > 0
    assert sorvane.structural_reject_reason(g, t).startswith(f"structural_gate_rejected: gate ({t} cells) >= gold ({g} cells), delta=0.0%.")

    ok, g2, t2 = sorvane.check_structural_gate(gold, small, "add4", "add4")
    assert ok is True and g2 == g and t2 < g

    # A missing count rejects even with an objective that would accept anything.
    class Yes:
        def is_win(self, **kw):
            return True
    ok, g3, t3 = sorvane.check_structural_gate(gold, broken, "add4", "add4", ppa_objective=Yes())
    assert (ok, g3, t3) == (False, g, None)


@needs_yosys
def test_objective_decides_once_both_counts_exist(sorvane, tmp_path):
    gold = write(tmp_path / "gold.v", ADD4)
    big = write(tmp_path / "big.v", ADD4_BIG)
    seen = []

    class Obj:
        def is_win(self, **kw):
            seen.append(kw)
            return "yes-ish"
    ok, g, t = sorvane.check_structural_gate(gold, big, "add4", "add4", ppa_objective=Obj(),
                                             toggle_delta_pct=3, timing_delta_pct=None)
    assert t > g and ok == "yes-ish"  # the answer comes back as given
    assert seen == [{"area_delta_pct": round((t - g) / g * 100, 2), "toggle_delta_pct": 3.0, "timing_delta_pct": None}]
    assert isinstance(seen[0]["toggle_delta_pct"], float)


def test_cache_measures_gold_once_per_key_and_never_caches_failures(sorvane, monkeypatch, caplog, tmp_path):
    # Relative names reach the measurement (and the cache key) absolute: it runs yosys elsewhere.
    monkeypatch.chdir(tmp_path)
    gold_abs = str(tmp_path / "gold")
    calls = []
    counts = {"gold": [None, 100, 100], "gate": [90, 90, 90, 90, 90]}

    def fake(path, module, liberty_file=None, sequential=False):
        calls.append((str(path), liberty_file, sequential))
        return counts[os.path.basename(path)].pop(0)
    monkeypatch.setattr(sorvane, "measure_synthesis", fake)
    with caplog.at_level(logging.WARNING, logger="tarnis.sorvane"):
        assert sorvane.check_structural_gate("gold", "gate", "m", "m") == (False, None, 90)
    assert (f"cell measurement unavailable, failing closed (gold=None gate=90, gold_path={gold_abs}, "
            f"gate_path={tmp_path / 'gate'})") in caplog.text
    assert sorvane._gold_synth_cache == {}
    assert sorvane.check_structural_gate("gold", "gate", "m", "m") == (True, 100, 90)
    assert sorvane._gold_synth_cache == {(gold_abs, "m", "", False): 100}
    assert sorvane.check_structural_gate("gold", "gate", "m", "m", sequential=1) == (True, 100, 90)
    assert sorvane.check_structural_gate(gold_abs, "gate", "m", "m") == (True, 100, 90)
    assert [c for c in calls if c[0] == gold_abs] == [(gold_abs, None, False), (gold_abs, None, False),
                                                      (gold_abs, None, True)]
    assert (gold_abs, "m", "", True) in sorvane._gold_synth_cache
    # Another directory, the same relative name: another file, never the cached count.
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path / "sub")
    counts["gold"].append(70)
    assert sorvane.check_structural_gate("gold", "gate", "m", "m") == (False, 70, 90)
    assert calls[-2][0] == str(tmp_path / "sub" / "gold")


@pytest.mark.parametrize("gold,gate,objective_delta,reason_delta", [
    (100, 100, 0.0, "0.0"), (200, 150, -25.0, "-25.0"), (3, 2, -33.33, "-33.3"), (0, 5, None, "0.0"),
    (10000, 9999, -0.01, "-0.0"), (7, 8, 14.29, "14.3")])
def test_deltas(sorvane, monkeypatch, gold, gate, objective_delta, reason_delta):
    monkeypatch.setattr(sorvane, "measure_synthesis", lambda p, m, **kw: gold if p == "/g" else gate)
    got = {}

    class Obj:
        def is_win(self, **kw):
            got.update(kw)
            return False
    sorvane.check_structural_gate("/g", "/t", "m", "m", ppa_objective=Obj())
    assert got["area_delta_pct"] == objective_delta
    r = sorvane.structural_reject_reason(gold, gate)
    assert r == (f"structural_gate_rejected: gate ({gate} cells) >= gold ({gold} cells), delta={reason_delta}%. "
                 "Yosys synthesis undid the proposed change \u2014 the optimization is cosmetic (yosys ABC already "
                 "applies it). Try a fundamentally different strategy: encoding swap, FSM re-encoding, register "
                 "sharing, or logic restructuring that yosys cannot discover on its own.")
    if gold == 0:
        assert sorvane.check_structural_gate("/g", "/t", "m", "m")[0] is False


@pytest.mark.parametrize("gold,gate", [
    (10, float("nan")), (float("nan"), float("nan")), (10, -1), (0, -3), (True, False), (10, True),
    (float("inf"), 5), (10, 5.0), (10.5, 10), (10, "3"), (10, [1])])
def test_a_count_that_is_no_non_negative_integer_fails_closed(sorvane, monkeypatch, gold, gate):
    monkeypatch.setattr(sorvane, "measure_synthesis", lambda p, m, **kw: gold if p == "/g" else gate)

    class Obj:
        def is_win(self, **kw):
            return True
    for kw in ({}, {"ppa_objective": Obj()}):
        passes, gold_cells, gate_cells = sorvane.check_structural_gate("/g", "/t", "m", "m", **kw)
        assert passes is False and None in (gold_cells, gate_cells)
        assert sorvane.structural_reject_reason(gold_cells, gate_cells).startswith("measurement_unavailable: ")
    assert all(type(v) is int for v in sorvane._gold_synth_cache.values())


def test_measurement_unavailable_reason(sorvane):
    assert sorvane.structural_reject_reason(12, None) == (
        "measurement_unavailable: cell count could not be measured (gold=12, gate=None \u2014 yosys absent, parse "
        "failure, or synthesis timeout). Without a measured cell count we cannot confirm an area reduction, so the "
        "proposal is rejected fail-closed (not accepted as an improvement). Check the synthesis toolchain / design size.")
    assert sorvane.structural_reject_reason(12.7, 3.2).startswith("structural_gate_rejected: gate (3 cells) >= gold (12 cells)")
    with pytest.raises(TypeError):
        sorvane.structural_reject_reason("12", 3)
    with pytest.raises(TypeError, match="gold_module"):
        sorvane.check_structural_gate("a", "b", 1, "m")


@pytest.mark.parametrize("result,threshold,passes", [
    ({"toggle_delta_pct": 20.0}, 20.0, True), ({"toggle_delta_pct": 20.01}, 20.0, False),
    ({"toggle_delta_pct": -50.0}, 20.0, True), ({"other": 1}, 20.0, True), (None, 20.0, True), ({}, 20.0, True),
    ({"toggle_delta_pct": 0.5}, 0, False)])
def test_flumet_gate(sorvane, monkeypatch, tmp_path, result, threshold, passes):
    seen = {}

    def fake(**kw):
        seen.update(kw)
        return result
    monkeypatch.setattr(sorvane, "measure_flumet", fake)
    sig = {"x": 1}
    out = sorvane.check_flumet_gate("g.v", "t.v", "m", "n", sig, tmp_path, threshold)
    assert out[0] is passes and out[1] is result
    assert list(seen) == ["gold_path", "gate_path", "gold_module", "gate_module", "sig", "work_dir"]


# ---- register-width and flop gates -----------------------------------------------------------

MISMATCH = ("register_width_mismatch: {}. Counter/state register restructuring is unsound \u2014 verification "
            "cannot prove equivalence across different register representations.")
SWAP = ("register_swap_detected: gold register(s) {} removed, gate register(s) {} added. Register restructuring "
        "\u2014 verification cannot prove equivalence across different register representations.")
INCREASE = ("register_count_increase: gate adds {} new register(s) ({}) and total register bits increased "
            "({} \u2192 {}). Likely counter chain restructuring.")
FLOP = ("flop_change_rejected: {}. Flop-changing optimizations require sequential equivalence proof (not yet "
        "available). Only combinational rewrites are accepted.")


@pytest.mark.parametrize("gold,gate,width,flop", [
    ("reg [3:0] cnt;", "reg [4:0] cnt;", MISMATCH.format("cnt: 4-bit \u2192 5-bit"), FLOP.format("resized: cnt")),
    ("reg [7:0] a;", "reg [0:7] a;", None, None),
    ("reg [7:0] q;", "reg [7:0] q;\nreg r;", INCREASE.format(1, "r", 8, 9), FLOP.format("added: r")),
    ("reg a; reg b;", "reg a; reg c;", SWAP.format("b", "c"), FLOP.format("added: c; removed: b")),
    ("reg [3:0] a; reg b;", "reg [3:0] a;", None, FLOP.format("removed: b")),
    ("", "reg [3:0] n;", INCREASE.format(1, "n", 0, 4), FLOP.format("added: n")),
    ("reg [7:0] a; reg b; reg c;", "reg [7:0] b; reg a; reg c;",
     MISMATCH.format("a: 8-bit \u2192 1-bit; b: 1-bit \u2192 8-bit"), FLOP.format("resized: a, b")),
    # Width first, even with new registers as well.
    ("reg [3:0] x;", "reg [2:0] x; reg [9:0] y;", MISMATCH.format("x: 4-bit \u2192 3-bit"),
     FLOP.format("added: y; resized: x")),
    ("reg [1:0] a;", "reg [1:0] a; reg b;", INCREASE.format(1, "b", 2, 3), FLOP.format("added: b")),
    ("reg [7:0] a; reg [7:0] b;", "reg [7:0] a; reg [7:0] b; reg [0:0] c;", INCREASE.format(1, "c", 16, 17),
     FLOP.format("added: c")),
    ("reg a, b;", "reg a;", None, None),
    ("reg [3:0] a, b;", "reg [3:0] a;", None, None),
    ("output reg [7:0] q;", "reg [7:0] mem [0:255];", SWAP.format("q", "mem"), FLOP.format("added: mem; removed: q")),
    ("reg [7 : 0] q; reg[7:0] r; reg [7:0]s; reg signed [7:0] t; reg x = 1'b0; logic [7:0] y; myreg [7:0] z;",
     "", None, None),
    ("reg [7:0] _05_; reg _12; reg [1:0] _a1;", "", None, FLOP.format("removed: _a1")),
    ("// reg [3:0] c;\n", "reg [4:0] c;", MISMATCH.format("c: 4-bit \u2192 5-bit"), FLOP.format("resized: c")),
    ("reg [3:0] d; reg [5:0] d;", "reg [5:0] d;", None, None),
    ("reg d; reg [5:0] d;", "reg [5:0] d;", None, None),
    ("reg\n  [3:0]\n  sp;", "reg [3:0] sp;", None, None),
    ("reg [99999999999999999999999:0] big;", "reg [99999999999999999999998:0] big;",
     MISMATCH.format("big: 100000000000000000000000-bit \u2192 99999999999999999999999-bit"), FLOP.format("resized: big")),
])
def test_register_gates(sorvane, tmp_path, gold, gate, width, flop):
    g = write(tmp_path / "gold.v", gold)
    t = write(tmp_path / "gate.v", gate)
    assert sorvane.check_register_width_mismatch(g, t) == (width is None, width)
    assert sorvane.check_flop_change_gate(gold_path=g, gate_path=t) == (flop is None, flop is not None, flop)


def test_register_gate_name_lists_are_sorted_and_cut(sorvane, tmp_path):
    g = write(tmp_path / "gold.v", "reg r5; reg r4; reg r3; reg r2; reg r1;")
    t = write(tmp_path / "gate.v", "reg n6; reg n5; reg n4; reg n3; reg n2; reg n1;")
    assert sorvane.check_register_width_mismatch(g, t)[1] == SWAP.format("r1, r2, r3", "n1, n2, n3")
    assert sorvane.check_flop_change_gate(g, t)[2] == FLOP.format("added: n1, n2, n3; removed: r1, r2, r3")
    g2 = write(tmp_path / "gold2.v", "")
    assert sorvane.check_register_width_mismatch(g2, t)[1] == INCREASE.format(6, "n1, n2, n3, n4, n5", 0, 6)


def test_register_gates_fail_open_on_os_errors_but_raise_on_bad_text(sorvane, tmp_path):
    good = write(tmp_path / "g.v", "reg [3:0] a;")
    missing = tmp_path / "missing.v"
    for args in ((missing, good), (good, missing), (tmp_path, good)):
        assert sorvane.check_register_width_mismatch(*args) == (True, None)
        assert sorvane.check_flop_change_gate(*args) == (True, False, None)
    bad = tmp_path / "bad.v"
    bad.write_bytes(b"reg [3:0] a; \xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        sorvane.check_register_width_mismatch(good, bad)
    with pytest.raises(UnicodeDecodeError):
        sorvane.check_flop_change_gate(bad, good)
    with pytest.raises(TypeError):
        sorvane.check_flop_change_gate(3, good)


@needs_yosys
@pytest.mark.skipif(shutil.which("iverilog") is None, reason="Icarus is not installed")
def test_toggle_gate_measures_gold_and_gate_alike(sorvane, tmp_path):
    """Through the README flow: the gold flattened at intake against the bundle's gate.v, and the
    main job's elaborated gate. An unchanged gate shows no change either way, and a gate that
    toggles less shows a fall."""
    import tarnis.sec.closed_loop.corbisk as corbisk
    inputs = tmp_path / "in"
    write(inputs / "absdiff.v", "module absdiff(input [7:0] a, input [7:0] b, output [7:0] y);\n"
                                "  assign y = (a > b) ? a - b : b - a;\nendmodule\n")
    sig = {"gold_sv": "absdiff.v", "dep_files": [], "parameters": [], "target_module": "absdiff",
           "ports": [{"name": "a", "direction": "input", "width": 8},
                     {"name": "b", "direction": "input", "width": 8},
                     {"name": "y", "direction": "output", "width": 8}], "clock_port": ""}
    corbisk.elaborate_gold_to_verilog(sig, inputs, "absdiff", inputs / "_work")
    assert sig["_gold_pre_elaborated"]
    gates = {"same": (inputs / "absdiff.v").read_text(),
             # one subtractor and a conditional negation: fewer nets switch
             "less": "module absdiff(input [7:0] a, input [7:0] b, output [7:0] y);\n"
                     "  wire [8:0] d = {1'b0, a} - {1'b0, b};\n  assign y = d[8] ? -d[7:0] : d[7:0];\nendmodule\n"}
    deltas = {}
    for i, (name, text) in enumerate(gates.items(), start=1):
        bundle, deps = sorvane.prepare_iteration_bundle(sig=sig, inputs_dir=inputs, work_dir=tmp_path / "work",
                                                        iteration_index=i, proposed_gate_text=text)
        gold = bundle / sig["_gold_elab_sv"]
        elab = sorvane.elaborate_for_verification(sig=sig, iter_bundle=bundle, dep_files_iter=deps,
                                                  gold_for_verify=gold, gate_for_verify=bundle / "gate.v",
                                                  gold_module="absdiff", gate_module="absdiff", timeout_sec=60)
        for gate in (bundle / "gate.v", elab["gate_path"]):
            ok, result = sorvane.check_flumet_gate(gold, gate, "absdiff", "absdiff", sig, bundle)
            assert ok and result, result
            deltas.setdefault(name, set()).add(result["toggle_delta_pct"])
        # against the user's own gold too
        ok, result = sorvane.check_flumet_gate(bundle / "absdiff.v", bundle / "gate.v", "absdiff", "absdiff", sig,
                                               bundle)
        deltas[name].add(result["toggle_delta_pct"])
    assert deltas["same"] == {0.0}
    assert len(deltas["less"]) == 1 and next(iter(deltas["less"])) < 0, deltas
