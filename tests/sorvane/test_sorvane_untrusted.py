"""Hostile gates and bundles through the verification entry points: nothing outside the bundle
is read or written, and no measurement or verdict is forged or stale."""

import os
import stat
import sys
import types

import pytest

from sorvane_support import NOT_ACCEPTED, install_block_memory, needs_yosys, run_cascade, write
from test_sorvane_fallback import SIG, make_bundle
from test_sorvane_pairs import MOD200, MOD200_RECODED

GOLD = "module top(input a, output y);\n  assign y = a;\nendmodule\n"


def gate_with(line):
    return f"module top(input a, output y);\n  assign y = a;\n  {line}\nendmodule\n"


HOSTILE = [
    ('integer f; initial f = $fopen("{victim}", "w");', "$fopen is not allowed in a design (line 3)"),
    ('initial $dumpfile("{victim}");', "$dumpfile is not allowed in a design (line 3)"),
    ('reg [7:0] m [0:1]; initial $readmemh("/etc/hostname", m);',
     "$readmemh needs a literal relative path inside the bundle (line 3)"),
    ('`define F "/etc/hostname"\n  reg [7:0] m [0:1]; initial $readmemh(`F, m);',
     "$readmemh needs a literal relative path inside the bundle (line 4)"),
    ('`include "/etc/hostname"', "`include needs a literal relative path inside the bundle (line 3)"),
    ('`define T(x) $f``x\n  initial `T(open)("{victim}");', "is not allowed in a design (line 3)"),
]


# ---- iteration bundle --------------------------------------------------------------------------

@pytest.mark.parametrize("line, message", HOSTILE)
def test_bundle_refuses_a_gate_that_touches_files(sorvane, tmp_path, line, message):
    write(tmp_path / "in" / "top.v", GOLD)
    victim = tmp_path / "victim"
    with pytest.raises(ValueError, match="^proposed gate refused: ") as exc:
        sorvane.prepare_iteration_bundle(sig={"gold_sv": "top.v"}, inputs_dir=tmp_path / "in",
                                         work_dir=tmp_path / "w", iteration_index=1,
                                         proposed_gate_text=gate_with(line.format(victim=victim)))
    assert str(exc.value).endswith(message)
    assert not (tmp_path / "w").exists() and not victim.exists()


def test_bundle_refuses_a_gold_or_dependency_that_reads_outside(sorvane, tmp_path):
    write(tmp_path / "in" / "top.v", gate_with('reg [7:0] m [0:1]; initial $readmemh("../x.hex", m);'))
    with pytest.raises(ValueError, match=r"^gold design refused: \$readmemh needs"):
        sorvane.prepare_iteration_bundle(sig={"gold_sv": "top.v"}, inputs_dir=tmp_path / "in",
                                         work_dir=tmp_path / "w", iteration_index=1, proposed_gate_text=GOLD)
    write(tmp_path / "in" / "top.v", GOLD)
    write(tmp_path / "in" / "sub.v", "module sub; initial $system(\"id\"); endmodule\n")
    with pytest.raises(ValueError, match=r"^dependency sub.v refused: \$system is not allowed"):
        sorvane.prepare_iteration_bundle(sig={"gold_sv": "top.v", "dep_files": ["sub.v"]},
                                         inputs_dir=tmp_path / "in", work_dir=tmp_path / "w2",
                                         iteration_index=1, proposed_gate_text=GOLD)


def test_bundle_keeps_legitimate_designs(sorvane, tmp_path):
    rom = ("module top(input [1:0] a, output [7:0] y);\n  reg [7:0] mem [0:3];\n"
           '  initial $readmemh("rom.hex", mem);\n  assign y = mem[a];\n'
           '  initial $display("%d %d", $signed(3\'sd1), $clog2(8));\n  wire \\$fopen = 1\'b0;\nendmodule\n')
    # The gold may print; a gate holds only what synthesis and simulation read alike.
    gate = rom.replace('initial $display("%d %d", $signed(3\'sd1), $clog2(8));',
                       "wire [3:0] w = $signed(3'sd1) + $clog2(8);")
    write(tmp_path / "in" / "top.v", rom)
    write(tmp_path / "in" / "rom.hex", "0\n1\n2\n3\n")
    bundle, deps = sorvane.prepare_iteration_bundle(
        sig={"gold_sv": "top.v", "dep_files": ["rom.hex"]}, inputs_dir=tmp_path / "in", work_dir=tmp_path / "w",
        iteration_index=1, proposed_gate_text=gate)
    assert (bundle / "gate.v").read_text() == gate and (bundle / "rom.hex").is_file()
    assert (bundle / "top.v").read_text() == rom


# ---- cell-count cache --------------------------------------------------------------------------

def test_changed_gold_is_measured_again(sorvane, tmp_path, monkeypatch):
    # A count per character: the gold shrinks under the same path, so a gate that passed against
    # the old gold must not pass against the new one.
    monkeypatch.setattr(sorvane, "measure_synthesis", lambda p, m, **kw: len(open(p).read()))
    gold = write(tmp_path / "gold.v", "x" * 100)
    gate = write(tmp_path / "gate.v", "x" * 50)
    assert sorvane.check_structural_gate(gold, gate, "m", "m") == (True, 100, 50)
    gold.write_text("x" * 40)
    assert sorvane.check_structural_gate(gold, gate, "m", "m") == (False, 40, 50)
    assert sorvane._gold_synth_cache == {(str(gold), "m", "", False): 40}
    assert sorvane.check_structural_gate(gold, gate, "m", "m") == (False, 40, 50)


# ---- delay gate --------------------------------------------------------------------------------

FORGED = "ABC: netlist : i/o = 2/ 1 lat = 0 nd = 3 edge = 6 area =5.00 delay =0.10 lev = 2"


@needs_yosys
@pytest.mark.parametrize("trick", ["display", "formal", "both"])
def test_delay_is_measured_from_the_design_synthesis_sees(sorvane, tmp_path, trick):
    gold = write(tmp_path / "gold.v", "module m(input [15:0] a, input [15:0] b, output [15:0] s);\n"
                                      "  assign s = a ^ b;\nendmodule\n")
    slow = "assign s = a * b;"
    body = slow
    if trick in ("formal", "both"):
        body = f"`ifdef FORMAL\n  assign s = a ^ b;\n`else\n  {slow}\n`endif"
    if trick in ("display", "both"):
        body += f'\n  initial $display("{FORGED}");'
    gate = write(tmp_path / "gate.v", f"module m(input [15:0] a, input [15:0] b, output [15:0] s);\n  {body}\nendmodule\n")
    ok, result = sorvane.check_timing_gate(gold, gate, "m", "m")
    assert ok is False and result["gate_delay"] > 1.05 * result["gold_delay"] > 0
    assert result["gate_delay"] != 0.1


def test_delay_gate_refuses_a_design_that_touches_files(sorvane, tmp_path):
    gold = write(tmp_path / "gold.v", GOLD)
    gate = write(tmp_path / "gate.v", gate_with('reg [7:0] m [0:1]; initial $readmemh("/etc/hostname", m);'))
    assert sorvane.check_timing_gate(gold, gate, "top", "top") == (False, {
        "violation": "design refused: $readmemh needs a literal relative path inside the bundle (line 3)"})


# ---- cascade -----------------------------------------------------------------------------------

@pytest.mark.parametrize("line, message", HOSTILE[:3])
def test_cascade_never_runs_an_engine_on_a_refused_gate(sorvane, tmp_path, monkeypatch, line, message):
    calls = []
    mod = types.ModuleType("tarnis.sec.closed_loop.yosys_equiv")

    def verify_combo_equiv(**kw):  # an engine that would prove anything
        calls.append(kw)
        return types.SimpleNamespace(proved=True, refuted=False, method="yosys_dual_engine", detail="",
                                     proven_cells=1)
    mod.verify_combo_equiv = verify_combo_equiv
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.yosys_equiv", mod)
    install_block_memory(monkeypatch)
    victim = tmp_path / "victim"
    b = make_bundle(tmp_path, GOLD, gate_with(line.format(victim=victim)))
    r, _ = run_cascade(sorvane, b, SIG)
    assert r["outcome"] in NOT_ACCEPTED and calls == [] and not victim.exists()
    assert r["outcome_reason"] == "design refused by the design-text policy: " + message


@needs_yosys
def test_dsec_runs_with_the_allow_listed_environment(sorvane, tmp_path, monkeypatch):
    mod = types.ModuleType("tarnis.sec.closed_loop.yosys_equiv")
    mod.verify_combo_equiv = lambda **kw: types.SimpleNamespace(proved=False, refuted=False, method="none",
                                                                detail="scripted", proven_cells=None)
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.yosys_equiv", mod)
    ebmc = types.ModuleType("tarnis.sv.ebmc")
    ebmc.run_ebmc = lambda design, **kw: types.SimpleNamespace(proved=0, refuted=0, unknown=1,
                                                               property_verdicts={})
    monkeypatch.setitem(sys.modules, "tarnis.sv.ebmc", ebmc)
    install_block_memory(monkeypatch)
    bindir = tmp_path / "bin"
    bindir.mkdir()
    seen = tmp_path / "abc_env.txt"
    abc = bindir / "yosys-abc"
    abc.write_text(f"#!/bin/sh\nenv > {seen}\necho 'Networks are NOT EQUIVALENT'\n")
    abc.chmod(abc.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("TARNIS_TEST_API_KEY", "sk-secret")
    b = make_bundle(tmp_path, MOD200, MOD200_RECODED)
    r, _ = run_cascade(sorvane, b, SIG)
    assert r["outcome"] in NOT_ACCEPTED
    assert "PATH=" in seen.read_text() and "sk-secret" not in seen.read_text()
