"""Delay gate, elaboration for verification, counterexample analysis and EBMC audit capture."""

import os
import stat
import sys
import types

import pytest

from fake_tools import fake_program

from sorvane_support import needs_yosys, write



def abc_line(delay):
    return f"ABC: netlist                       : i/o =    2/    1  lat =    0  nd =     3  edge =      6  area =5.00  delay ={delay}  lev = 2"


# ---- delay gate ------------------------------------------------------------------------------

@pytest.fixture
def delays(tmp_path, monkeypatch):
    """A yosys stand-in on PATH that writes an ABC statistics line per design into the abc
    command's own log (`tee -q -o FILE abc ...`)."""
    shim = tmp_path / "shim"
    log = tmp_path / "scripts.log"

    def set_delays(gold, gate):
        def line(d):
            return f'echo "{abc_line(d)}"' if d is not None else "echo no stats"
        fake_program(shim, "yosys", f'echo "$2" >> "{log}"\n'
                                    'out=$(printf "%s" "$2" | sed -n "s/.*tee -q -o \\([^ ]*\\) abc .*/\\1/p")\n'
                                    f'case "$2" in *gold*) {line(gold)};; *) {line(gate)};; esac > "$out"\n')
        return log
    monkeypatch.setenv("PATH", f"{shim}{os.pathsep}{os.environ['PATH']}")
    return set_delays


@pytest.mark.parametrize("gold,gate,constraint,passes,extra", [
    ("10.00", "10.50", None, True, {"delay_delta_pct": 5.0}),
    ("10.00", "11.00", None, False, {"delay_delta_pct": 10.0,
                                     "violation": "gate delay 11.0 exceeds gold 10.0 by 10.0% (>5% threshold)"}),
    ("0.00", "3.00", None, True, {"delay_delta_pct": 0}),
    ("0.00", "3.00", 2, False, {"delay_delta_pct": 0, "violation": "gate delay 3.0ns exceeds constraint 2.0ns"}),
    ("10.00", "10.00", 10.0, True, {"delay_delta_pct": 0.0}),
    ("5.00", "12.00", 10, False, {"delay_delta_pct": 140.0, "violation": "gate delay 12.0ns exceeds constraint 10.0ns"}),
    ("5.00", "5.00", -1.0, False, {"delay_delta_pct": 0.0, "violation": "gate delay 5.0ns exceeds constraint -1.0ns"}),
    ("3.00", "3.17", 0, False, {"delay_delta_pct": 5.7,
                                "violation": "gate delay 3.2 exceeds gold 3.0 by 5.7% (>5% threshold)"}),
])
def test_timing_rules(sorvane, tmp_path, delays, gold, gate, constraint, passes, extra):
    delays(gold, gate)
    ok, result = sorvane.check_timing_gate(tmp_path / "gold.v", tmp_path / "gate.v", "g", "t", constraint)
    assert ok is passes
    assert list(result) == ["gold_delay", "gate_delay", "delay_delta_pct"] + (["violation"] if "violation" in extra else [])
    assert result == {"gold_delay": float(gold), "gate_delay": float(gate), **extra}
    assert type(result["delay_delta_pct"]) is type(extra["delay_delta_pct"])


def test_timing_partial_and_scripts(sorvane, tmp_path, delays, monkeypatch):
    delays(None, "7.50")
    assert sorvane.check_timing_gate(tmp_path / "gold.v", tmp_path / "gate.v", "g", "t") == (True, {"gate": 7.5})
    log = delays(None, None)
    assert sorvane.check_timing_gate(tmp_path / "gold.v", tmp_path / "gate.v", "g", "t") == (True, {})
    # A path that looks like a delay is never read as one.
    os.remove(log)
    delays(None, None)
    assert sorvane.check_timing_gate(tmp_path / "gold delay=5.v".replace(" ", "_"), tmp_path / "gate.v", "g", "t") == (True, {})
    inc = write(tmp_path / "inc" / "defs.vh", "`define W 4\n")
    os.remove(log)
    delays("1.00", "1.00")
    sorvane.check_timing_gate(str(tmp_path / "gold.v"), tmp_path / "gate.v", "g", "t", deps=[inc])
    scripts = log.read_text().splitlines()
    assert scripts[0].startswith(f'read_verilog -sv -I{tmp_path} -I{tmp_path / "inc"} "{tmp_path / "gold.v"}"; ')
    os.remove(log)
    delays("1.00", "1.00")
    sorvane.check_timing_gate(tmp_path / "gold.v", tmp_path / "gate.v", "g", "t")
    assert log.read_text().splitlines()[0].startswith(f'read_verilog -sv -I{tmp_path} "{tmp_path / "gold.v"}"')
    with pytest.raises(ValueError):
        sorvane.check_timing_gate(tmp_path / "bad;name.v", tmp_path / "gate.v", "g", "t")


@needs_yosys
def test_timing_host_services_in_order(sorvane, tmp_path, monkeypatch):
    """The include flags once, then per design the sanitizer (the gate's only after the gold's
    run) and one environment per run; none of the gate's own files goes through the sanitizer."""
    calls = []

    def recording(name):
        real = getattr(sorvane, name)

        def replaced(*args):
            calls.append((name, *(os.fspath(a) for a in args if not isinstance(a, list))))
            return real(*args)
        monkeypatch.setattr(sorvane, name, replaced)
    for name in ("build_yosys_inc_flags", "sanitize_yosys_path", "safe_env_for_yosys"):
        recording(name)
    gold = write(tmp_path / "gold.v", "module m(input [3:0] a, output [3:0] y); assign y = ~a; endmodule\n")
    gate = write(tmp_path / "gate.v", "module m(input [3:0] a, output [3:0] y); assign y = a ^ 4'hf; endmodule\n")
    ok, result = sorvane.check_timing_gate(gold, gate, "m", "m")
    assert ok is True and list(result)[:2] == ["gold_delay", "gate_delay"]
    assert calls == [("build_yosys_inc_flags",), ("sanitize_yosys_path", str(gold)), ("safe_env_for_yosys",),
                     ("sanitize_yosys_path", str(gate)), ("safe_env_for_yosys",)]


def test_timing_failed_run_with_a_delay_line_counts(sorvane, tmp_path, monkeypatch):
    shim = tmp_path / "shim"
    fake_program(shim, "yosys", f'echo "{abc_line("4.00")}" > abc.log\nexit 1\n')
    monkeypatch.setenv("PATH", f"{shim}{os.pathsep}{os.environ['PATH']}")
    assert sorvane.check_timing_gate(tmp_path / "gold.v", tmp_path / "gate.v", "g", "t") == (
        True, {"gold_delay": 4.0, "gate_delay": 4.0, "delay_delta_pct": 0.0})


def test_timing_without_yosys(sorvane, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(sorvane, "build_yosys_inc_flags", lambda p: 1 / 0)
    monkeypatch.setattr(sorvane, "sanitize_yosys_path", lambda p: 1 / 0)
    assert sorvane.check_timing_gate("a.v", "b.v", "a", "b") == (True, None)


@needs_yosys
def test_timing_gate_measures_real_delays(sorvane, tmp_path):
    gold = write(tmp_path / "gold.v", "module m(input [15:0] a, input [15:0] b, output [15:0] s); assign s = a ^ b; endmodule\n")
    gate = write(tmp_path / "gate.v", "module m(input [15:0] a, input [15:0] b, output [15:0] s); assign s = a * b; endmodule\n")
    ok, result = sorvane.check_timing_gate(gold, gate, "m", "m")
    assert result["gold_delay"] > 0 and result["gate_delay"] > 1.05 * result["gold_delay"]
    assert ok is False and result["violation"].startswith("gate delay ")
    ok, same = sorvane.check_timing_gate(gold, gold, "m", "m")
    assert ok is True and same["delay_delta_pct"] == 0.0


# ---- elaboration -----------------------------------------------------------------------------

@pytest.fixture
def elaborator(monkeypatch):
    calls = []
    behaviour = {"gold_exists": True, "gate_raises": None, "gold_raises": None}
    pre = types.ModuleType("tarnis.sec.preprocess")

    def yosys_elaborate_to_verilog(**kw):
        calls.append(kw)
        is_gate = "flatten" in kw
        if is_gate and behaviour["gate_raises"]:
            raise behaviour["gate_raises"]
        if not is_gate and behaviour["gold_raises"]:
            raise behaviour["gold_raises"]
        if is_gate or behaviour["gold_exists"]:
            kw["output_path"].write_text("module x; endmodule\n")
            return types.SimpleNamespace(elaborated_path=str(kw["output_path"]))
        return types.SimpleNamespace(elaborated_path="/nonexistent/gold_elab.v")
    pre.yosys_elaborate_to_verilog = yosys_elaborate_to_verilog
    pre._strip_sva_for_yosys = lambda t: t
    monkeypatch.setitem(sys.modules, "tarnis.sec.preprocess", pre)
    orch = types.ModuleType("tarnis.sec.closed_loop._orchestrator")
    orch._sanitize_error_for_customer = lambda exc, code: f"safe[{code}]:{type(exc).__name__}"
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop._orchestrator", orch)
    return calls, behaviour


def elab(sorvane, tmp_path, sig, deps=()):
    return sorvane.elaborate_for_verification(sig=sig, iter_bundle=tmp_path, dep_files_iter=list(deps),
                                              gold_for_verify=tmp_path / "top.v", gate_for_verify=tmp_path / "gate.v",
                                              gold_module="top", gate_module="top", timeout_sec=30)


def test_elaboration_unchanged_case(sorvane, tmp_path, elaborator):
    calls, _ = elaborator
    sig = {"parameters": [{"name": "W", "concrete_for_sec": None}, {"name": "", "concrete_for_sec": 3}, {"concrete_for_sec": 1}]}
    r = elab(sorvane, tmp_path, sig)
    assert r == {"gold_path": tmp_path / "top.v", "gate_path": tmp_path / "gate.v", "deps": [], "param_overrides": {}}
    assert calls == [] and not (tmp_path / "_elab").exists()


def test_elaboration_with_overrides_and_deps(sorvane, tmp_path, elaborator):
    calls, _ = elaborator
    sig = {"parameters": [{"name": "W", "concrete_for_sec": 8}, {"name": "D", "concrete_for_sec": 0},
                          {"name": "W", "concrete_for_sec": "16'd4"}]}
    deps = [tmp_path / "lib.v"]
    r = elab(sorvane, tmp_path, sig, deps)
    assert r == {"gold_path": tmp_path / "_elab" / "gold_elab.v", "gate_path": tmp_path / "_elab" / "gate_elab.v",
                 "deps": [], "param_overrides": {"W": "16'd4", "D": 0}}
    gold_call, gate_call = calls
    assert list(gold_call) == ["rtl_path", "top_module", "dep_files", "output_path", "log_dir", "timeout_sec",
                               "parameter_overrides"]
    assert list(gate_call) == list(gold_call) + ["flatten"] and gate_call["flatten"] is False
    assert gold_call["dep_files"] == deps and gold_call["parameter_overrides"] == {"W": "16'd4", "D": 0}


def test_elaboration_preelaborated_and_missing_gold_output(sorvane, tmp_path, elaborator):
    calls, behaviour = elaborator
    r = elab(sorvane, tmp_path, {"_gold_pre_elaborated": True})
    assert r["gold_path"] == tmp_path / "top.v" and len(calls) == 1 and calls[0]["parameter_overrides"] is None
    behaviour["gold_exists"] = False
    r = elab(sorvane, tmp_path, {}, [tmp_path / "lib.v"])
    assert r["gold_path"] == tmp_path / "top.v" and r["gate_path"] == tmp_path / "_elab" / "gate_elab.v"


def test_elaboration_never_reuses_an_earlier_output(sorvane, tmp_path, elaborator, monkeypatch):
    calls, _ = elaborator
    write(tmp_path / "_elab" / "gate_elab.v", "module stale_gate; endmodule\n")
    write(tmp_path / "_elab" / "gold_elab.v", "module stale_gold; endmodule\n")
    pre = sys.modules["tarnis.sec.preprocess"]
    # An elaborator that names its output without writing it.
    monkeypatch.setattr(pre, "yosys_elaborate_to_verilog",
                        lambda **kw: types.SimpleNamespace(elaborated_path=str(kw["output_path"])))
    r = elab(sorvane, tmp_path, {}, [tmp_path / "lib.v"])
    assert r["gold_path"] == tmp_path / "top.v"
    assert not (tmp_path / "_elab" / "gate_elab.v").exists()


def test_elaboration_failures(sorvane, tmp_path, elaborator):
    calls, behaviour = elaborator
    behaviour["gate_raises"] = RuntimeError("x" * 5000)
    r = elab(sorvane, tmp_path, {}, [tmp_path / "lib.v"])
    assert list(r) == ["errored", "error_detail", "error_reason"]
    assert r["errored"] is True and len(r["error_detail"]) == 2025
    assert r["error_detail"].startswith("Gate elaboration failed: xxx")
    assert r["error_reason"] == "safe[gate_elaborate_failed]:RuntimeError"
    behaviour["gold_raises"] = ValueError("gold broke")
    calls.clear()
    with pytest.raises(ValueError, match="gold broke"):
        elab(sorvane, tmp_path, {}, [tmp_path / "lib.v"])
    assert len(calls) == 1


# ---- counterexample analysis -----------------------------------------------------------------

@pytest.fixture
def cex_services(monkeypatch):
    state = {"violations": [types.SimpleNamespace(first_divergent_signal="count_q", first_divergent_cycle=7)],
             "explanation": "e" * 400, "grounded": True, "explain_calls": []}
    wave = types.ModuleType("tarnis.sv.waveform")
    wave.analyze_from_ebmc_result = lambda r: types.SimpleNamespace(
        violations=state["violations"], signals_observed=["a", "b", "c"], format_human_readable=lambda: "summary")
    rca = types.ModuleType("tarnis.sv.rca_evidence")
    rca.build_waveform_rca_from_ebmc_result = lambda r: types.SimpleNamespace(to_dict=lambda: {"root": "cause"})
    cex = types.ModuleType("tarnis.sv.counterexample")

    def explain(**kw):
        state["explain_calls"].append(kw)
        return types.SimpleNamespace(explanation=state["explanation"], grounded=state["grounded"])
    cex.explain = explain
    for name, mod in (("tarnis.sv.waveform", wave), ("tarnis.sv.rca_evidence", rca), ("tarnis.sv.counterexample", cex)):
        monkeypatch.setitem(sys.modules, name, mod)
    return state


def test_analyze_bmc_failure_full(sorvane, cex_services):
    data, logs = {"keep": 1}, []
    sorvane.analyze_bmc_failure(types.SimpleNamespace(counterexample=42), data, "fifo_ctrl", logs.append)
    assert list(data) == ["keep", "rca_evidence", "first_divergent_signal", "first_divergent_cycle",
                          "signals_observed_count", "counterexample_summary", "counterexample_explanation"]
    assert data["signals_observed_count"] == 3 and data["counterexample_explanation"] == "e" * 400
    assert logs == ["  [cex] First divergence: count_q at cycle 7", "  [cex] Explanation: " + "e" * 150]
    assert cex_services["explain_calls"] == [{"ebmc_stdout": "", "ebmc_stderr": "", "counterexample": "42",
                                              "spec_context": "equivalence check: fifo_ctrl gold vs gate",
                                              "timeout_sec": 30}]


def test_analyze_bmc_failure_partial_paths(sorvane, cex_services, monkeypatch):
    cex_services["grounded"] = False
    data = {}
    sorvane.analyze_bmc_failure(object(), data, "m")
    assert "counterexample_explanation" not in data and "counterexample_summary" in data

    def boom(line):
        raise RuntimeError("log down")
    data = {}
    sorvane.analyze_bmc_failure(object(), data, "m", boom)
    assert list(data) == ["rca_evidence", "first_divergent_signal", "first_divergent_cycle", "signals_observed_count",
                          "counterexample_summary"]
    cex_services["violations"] = []
    data = {}
    sorvane.analyze_bmc_failure(object(), data, "m", boom)
    assert data == {"rca_evidence": {"root": "cause"}}
    monkeypatch.setitem(sys.modules, "tarnis.sv.waveform", None)
    data = {}
    sorvane.analyze_bmc_failure(object(), data, "m")
    assert data == {}
    with pytest.raises(TypeError):
        sorvane.analyze_bmc_failure(object(), [], "m")


def test_analyze_bmc_failure_lets_interrupts_through(sorvane, cex_services, monkeypatch):
    wave = types.ModuleType("tarnis.sv.waveform")

    def stop(r):
        raise KeyboardInterrupt
    wave.analyze_from_ebmc_result = stop
    monkeypatch.setitem(sys.modules, "tarnis.sv.waveform", wave)
    with pytest.raises(KeyboardInterrupt):
        sorvane.analyze_bmc_failure(object(), {}, "m")


# ---- EBMC audit capture ------------------------------------------------------------------------

def capture(sorvane, work, **over):
    args = dict(miter_path="m.sv", gold_path="g.sv", gate_path="t.sv", work_dir=work, mode="k_induction", bound=20,
                top_module="miter", reset_expr="!rst_n", timeout_sec=60, label="run 1/\u00e9")
    args.update(over)
    sorvane.capture_ebmc_subprocess(**args)


def read_audit(work, label):
    return tuple((work / f"ebmc_{label}{s}").read_text() for s in (".cmdline", ".stdout", ".stderr", ".exitcode"))


def test_capture_records_a_run(sorvane, tmp_path, monkeypatch):
    fake_program(tmp_path / "bin", "ebmc", 'printf "out\\r\\nline2\\r\\n"\necho "warn" >&2\nexit 10\n')
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
    work = tmp_path / "a" / "b" / "c"
    capture(sorvane, work)
    assert read_audit(work, "run_1__") == (
        "ebmc m.sv g.sv t.sv --bound 20 --module miter --reset !rst_n --k-induction\n", "out\nline2\n", "warn\n", "10\n")
    capture(sorvane, work, mode="K_INDUCTION", reset_expr="", label="", bound=3.9)
    assert read_audit(work, "")[0] == "ebmc m.sv g.sv t.sv --bound 3 --module miter --reset \n"
    capture(sorvane, work, label="x" * 100)
    assert (work / ("ebmc_" + "x" * 64 + ".exitcode")).exists()


def test_capture_timeout_and_missing_program(sorvane, tmp_path, monkeypatch):
    fake_program(tmp_path / "bin", "ebmc", 'echo "partial" >&2\nsleep 5\n')
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}/usr/bin:/bin")
    capture(sorvane, tmp_path, timeout_sec=1, label="t")
    _, out, err, code = read_audit(tmp_path, "t")
    assert (out, err, code) == ("", "partial\n\n[capture] subprocess.TimeoutExpired after 1s\n", "-1\n")
    monkeypatch.setenv("PATH", str(tmp_path / "none"))
    capture(sorvane, tmp_path, label="m")
    _, out, err, code = read_audit(tmp_path, "m")
    assert out == "" and code == "-2\n"
    assert err.startswith("[capture] subprocess error: FileNotFoundError: ") and err.endswith("\n")
    with pytest.raises(TypeError, match="mode"):
        capture(sorvane, tmp_path, mode=None)


def test_capture_never_runs_ebmc_on_a_refused_design(sorvane, tmp_path, monkeypatch):
    ran = tmp_path / "ran"
    fake_program(tmp_path / "bin", "ebmc", f"touch {ran}\n")
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
    gate = tmp_path / "t.sv"
    gate.write_text('module t; reg [7:0] m [0:1]; initial $readmemh("/etc/hostname", m); endmodule\n')
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    (tmp_path / "w").mkdir()
    (tmp_path / "w" / "ebmc_r.stdout").symlink_to(victim)  # a link planted at an audit file
    capture(sorvane, tmp_path / "w", gate_path=str(gate), label="r")
    _, out, err, code = read_audit(tmp_path / "w", "r")
    assert not ran.exists() and code == "-2\n" and victim.read_text() == "keep me"
    assert err == ("[capture] subprocess error: RuntimeError: design refused: $readmemh needs a literal relative "
                   "path inside the bundle (line 1)\n")
    assert not (tmp_path / "w" / "ebmc_r.stdout").is_symlink()
