"""Hostile and oversized inputs through the modules' real entry points: no crash, no hang, bounded
memory, and the Python error a caller expects. Cases that could crash or hang the interpreter run
in a child interpreter with a wall-clock bound."""

import errno
import json
import math
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from fake_tools import alive, fake_program, link_chain

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "bundle_counter"
CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "host"), os.environ.get("PYTHONPATH", "")]))


def run_child(code, timeout=60, **kw):
    """Run `code` in a fresh interpreter; fail on a signal or a hang. Returns its stdout."""
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=timeout, env=CHILD_ENV, **kw)
    assert p.returncode == 0, f"child ended with {p.returncode}: {p.stderr[-2000:]}"
    return p.stdout



def copy_bundle(tmp_path):
    dst = tmp_path / "bundle"
    shutil.copytree(EXAMPLE, dst)
    return dst


def capture_args(work, **over):
    args = dict(miter_path="m.sv", gold_path="g.sv", gate_path="t.sv", work_dir=str(work), mode="bmc", bound=1,
                top_module="miter", reset_expr="rst", timeout_sec=60, label="t")
    args.update(over)
    return args



def wait_gone(pid, within=3.0):
    end = time.monotonic() + within
    while alive(pid) and time.monotonic() < end:
        time.sleep(0.02)
    return not alive(pid)


# ---- the child-process runner ------------------------------------------------------------------

def test_a_flood_of_output_keeps_head_and_tail_within_a_bounded_memory(tmp_path):
    # 600 MB on stdout: the host keeps the first and last 16 MiB and says what it dropped.
    fake_program(tmp_path / "bin", "ebmc", "printf 'HEAD\\n'\nhead -c 600000000 /dev/zero\nprintf '\\nTAIL\\n'\n")
    out = run_child(f"""
        import os, resource
        os.environ["PATH"] = {str(tmp_path / "bin")!r} + os.pathsep + os.environ["PATH"]
        import tarnis.sec.closed_loop.sorvane as sv
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        sv.capture_ebmc_subprocess(**{capture_args(tmp_path)!r})
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    grown_mb = int(out.split()[-1])
    assert grown_mb < 250
    kept = (tmp_path / "ebmc_t.stdout").read_bytes()
    assert kept.startswith(b"HEAD\n") and kept.endswith(b"\nTAIL\n")
    assert len(kept) < 33 * 2**20
    marker = re.search(rb"\n\[\.\.\. (\d+) bytes of output dropped \.\.\.\]\n", kept)
    assert marker and len(kept) - len(marker.group(0)) + int(marker.group(1)) == 5 + 600000000 + 6
    assert (tmp_path / "ebmc_t.exitcode").read_text() == "0\n"


@pytest.mark.skipif(shutil.which("iverilog") is None, reason="iverilog not installed")
def test_a_simulation_that_writes_forever_is_stopped_with_bounded_memory(tmp_path):
    # A design's `initial forever $write` once grew the host by 270 MB/s until the time-out.
    tb = "module tb; initial forever $write(\"0123456789abcdef0123456789abcdef\"); endmodule\n"
    out = run_child(f"""
        import resource, subprocess
        import tarnis.sec.closed_loop.flumet as fl
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            # Long enough for the flood to pass the 32 MiB cap on a slow machine too (about
            # 16 MB/s measured under load).
            fl._compile_and_simulate(design_files=(), testbench={tb!r}, vcd_path={str(tmp_path / "d.vcd")!r},
                                     label="flood", timeout_sec=6)
            print("no time-out")
        except subprocess.TimeoutExpired as e:
            print("timed out", len(e.output) < 33 * 2**20, b"bytes of output dropped" in e.output)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    lines = out.split("\n")
    assert lines[0] == "timed out True True"
    assert int(lines[1]) < 200


@pytest.mark.parametrize("trap", ["trap 'echo cleaned > \"$0.mark\"; exit 3' TERM", "trap '' TERM"])
def test_a_time_out_terminates_then_kills_the_whole_group(tmp_path, monkeypatch, trap):
    import tarnis.sec.closed_loop.sorvane as sv
    # The tool may clean up on SIGTERM; one that ignores it is killed after the grace, and so is
    # its background child.
    fake_program(tmp_path / "bin", "ebmc", f"{trap}\nsleep 300 &\necho $! > \"$0.child\"\nwait\nsleep 300\n")
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}/usr/bin:/bin")
    t0 = time.monotonic()
    sv.capture_ebmc_subprocess(**capture_args(tmp_path, timeout_sec=1))
    assert time.monotonic() - t0 < 4
    assert (tmp_path / "ebmc_t.exitcode").read_text() == "-1\n"
    assert wait_gone(int((tmp_path / "bin" / "ebmc.child").read_text()))
    assert (tmp_path / "bin" / "ebmc.mark").exists() == trap.startswith("trap 'echo")


def test_a_tool_gets_no_descriptor_of_the_host_but_the_standard_three(tmp_path, monkeypatch):
    # A pool's worker process holds its queues and its exit-notice pipe in inheritable
    # descriptors: a tool it starts must not keep them open.
    import tarnis.sec.closed_loop.sorvane as sv
    r, w = os.pipe()
    try:
        os.set_inheritable(w, True)
        fake_program(tmp_path / "bin", "ebmc", f"[ -e /proc/$$/fd/{w} ] && echo inherited || echo closed\n")
        monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}/usr/bin:/bin")
        sv.capture_ebmc_subprocess(**capture_args(tmp_path))
    finally:
        os.close(r)
        os.close(w)
    assert (tmp_path / "ebmc_t.stdout").read_text() == "closed\n"


def test_a_tool_starts_with_no_blocked_or_ignored_signals(tmp_path):
    # A host thread that blocks signals, or a host that ignores some, must not pass that on: a
    # tool with SIGTERM blocked or ignored could never clean up in the time-out's grace.
    fake_program(tmp_path / "bin", "ebmc", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status\n")
    out = run_child(f"""
        import os, signal, threading
        os.environ["PATH"] = {str(tmp_path / "bin")!r} + os.pathsep + os.environ["PATH"]
        import tarnis.sec.closed_loop.sorvane as sv
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        def work():
            signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGTERM, signal.SIGINT, signal.SIGUSR1}})
            sv.capture_ebmc_subprocess(**{capture_args(tmp_path)!r})
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print(open({str(tmp_path / "ebmc_t.stdout")!r}).read())
    """)
    assert re.search(r"SigBlk:\s*0+\n", out) and re.search(r"SigIgn:\s*0+\n", out), out


def test_an_interrupt_stops_the_agent_at_once_and_leaves_no_credentials(tmp_path):
    # Ctrl-C during a tool run once waited for the tool's whole time-out.
    fake_program(tmp_path / "bin", "claude", "echo $$ > \"$0.pid\"\nexec sleep 60\n")
    home, tmpdir = tmp_path / "home", tmp_path / "tmp"
    (home / ".claude").mkdir(parents=True)
    (home / ".claude" / ".credentials.json").write_text("secret")
    tmpdir.mkdir()
    out = run_child(f"""
        import os, signal, threading, time
        os.environ.update(PATH={str(tmp_path / "bin")!r} + ":/usr/bin:/bin", HOME={str(home)!r}, TMPDIR={str(tmpdir)!r})
        import tarnis.sec.closed_loop.wembrol as W
        # A child started in the background of a non-interactive shell inherits SIGINT ignored,
        # and Python then installs no handler: the signal would be lost and the agent run its
        # whole time-out.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        t0 = time.monotonic()
        try:
            threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
            W.claude_propose("module a; endmodule", {{}}, timeout_sec=30)
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - t0))
    """, timeout=20)
    assert out.split() == ["interrupted", "1"] or out.split() == ["interrupted", "0"], out
    assert os.listdir(tmpdir) == []
    assert wait_gone(int((tmp_path / "bin" / "claude.pid").read_text()))


def test_tools_die_with_the_host(tmp_path):
    fake_program(tmp_path / "bin", "ebmc", "echo $$ > \"$0.pid\"\nexec sleep 300\n")
    code = f"""
        import os
        os.environ["PATH"] = {str(tmp_path / "bin")!r} + os.pathsep + os.environ["PATH"]
        import tarnis.sec.closed_loop.sorvane as sv
        sv.capture_ebmc_subprocess(**{capture_args(tmp_path, timeout_sec=300)!r})
    """
    host = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=CHILD_ENV)
    pid_file = tmp_path / "bin" / "ebmc.pid"
    try:
        end = time.monotonic() + 20
        while not (pid_file.exists() and pid_file.read_text().strip()) and time.monotonic() < end:
            time.sleep(0.02)
        tool = int(pid_file.read_text())
        time.sleep(0.1)  # let it reach exec
        assert alive(tool)
    finally:
        host.send_signal(signal.SIGKILL)
        host.wait()
    assert wait_gone(tool)


def test_a_huge_time_out_is_clamped_not_an_immediate_time_out(tmp_path, monkeypatch):
    import tarnis.sec.closed_loop.sorvane as sv
    fake_program(tmp_path / "bin", "ebmc", "echo ran\n")
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}/usr/bin:/bin")
    for huge in (1e300, 10**400, math.inf):
        sv.capture_ebmc_subprocess(**capture_args(tmp_path, timeout_sec=huge))
        assert (tmp_path / "ebmc_t.stdout").read_text() == "ran\n"
        assert (tmp_path / "ebmc_t.exitcode").read_text() == "0\n"


def _timeout_entry_points(tmp_path):
    import tarnis.sec.closed_loop.flumet as fl
    import tarnis.sec.closed_loop.sorvane as sv
    from tarnis.sec.closed_loop import _nivlock, _proposer, _quandrel, _yarrent
    script = tmp_path / "s.lisp"
    script.write_text("(thm (equal 1 1))\n")
    return {
        "capture_ebmc_subprocess": lambda t: sv.capture_ebmc_subprocess(**capture_args(tmp_path, timeout_sec=t)),
        "_compile_and_simulate": lambda t: fl._compile_and_simulate(
            design_files=(), testbench=str(script), vcd_path=str(tmp_path / "v.vcd"), label="x", timeout_sec=t),
        "quandrel": lambda t: _quandrel.quandrel(bundle_path=str(tmp_path), target_module="m",
                                                 obligation_set=("a",), script_path=str(script), timeout_sec=t),
        "propose_transformations": lambda t: _proposer.propose_transformations(str(tmp_path), "m", timeout_sec=t),
        "spawn_claude_fleet": lambda t: _nivlock.spawn_claude_fleet("g", {}, 1, t, "m"),
        "dispatch_proposer": lambda t: _yarrent.dispatch_proposer(
            proposer_backend="default", max_proposals=1, bundle_path=str(tmp_path), sig={}, target_module="m",
            model="x", proposer_timeout_sec=t, proposer_mode="full", parallel_proposer_count=1,
            parallel_proposer_models=None, toggle_activity=None, run_id="r", emit_fn=None, log_fn=None),
    }


@pytest.mark.parametrize("value", [0, -1, -0.5, math.nan, -math.inf])
def test_non_positive_time_outs_are_refused(tmp_path, value):
    for name, call in _timeout_entry_points(tmp_path).items():
        with pytest.raises(ValueError, match="timeout_sec"):
            call(value)
    assert not list(tmp_path.glob("ebmc_*"))


def _expiring_timeout_entry_points(tmp_path):
    """The calls that take zero or less as a time-out that expires at once."""
    import tarnis.sec.closed_loop.tiskel as tk
    import tarnis.sec.closed_loop.wembrol as W
    design = tmp_path / "comb.v"
    design.write_text("module comb(input a, output y); assign y = ~a; endmodule\n")
    return {
        "run_tiskel": lambda t: tk.run_tiskel(gold_path=design, gate_path=design, gold_module="comb",
                                              gate_module="comb", timeout_sec=t)["detail"],
        "_extract_ports": lambda t: tk._extract_ports(design, "comb", t),
        "claude_propose": lambda t: W.claude_propose("module m; endmodule", {}, timeout_sec=t),
    }


@pytest.mark.parametrize("value", [1e308, math.inf, 10**30, 10**400], ids=["1e308", "inf", "10**30", "10**400"])
def test_time_outs_beyond_a_week_are_taken_as_a_week(tmp_path, monkeypatch, value):
    # No agent on PATH: claude_propose ends at once whatever its time-out.
    monkeypatch.setenv("PATH", "/usr/local/bin:/usr/bin:/bin")
    for name, call in _expiring_timeout_entry_points(tmp_path).items():
        assert call(value) == call(60), name


def test_a_nan_time_out_is_refused_naming_the_argument(tmp_path):
    for name, call in _expiring_timeout_entry_points(tmp_path).items():
        with pytest.raises(ValueError, match="^timeout_sec must be a number of seconds, got nan$"):
            call(math.nan)


# ---- string-keyed maps: a key of another type is refused before any work -------------------------

def _string_keyed_map_entry_points(tmp_path):
    """Every entry point taking a string-keyed map, called with `bad` in its place: (argument name, call)."""
    from tarnis.sec.closed_loop import (_nivlock, _proposer, _yarrent, brissom, corbisk, flumet, sorvane,
                                        wembrol)
    p = str(tmp_path)
    none = dict.fromkeys(["iter_bundle", "inputs_dir", "gold_for_verify", "gate_for_verify", "deps_for_verify",
                          "bound", "ports", "iteration_index", "parent_run_id", "proposal", "gold_cells_pre",
                          "gate_cells_pre", "obs", "verify_sec_fn"])
    return [
        ("sig", lambda bad: wembrol.claude_propose("module m; endmodule", bad)),
        ("sig", lambda bad: wembrol._build_subagent_prompt("g", bad, "", 1)),
        ("sig", lambda bad: wembrol._build_diff_prompt("g", bad, "", 1)),
        ("sig", lambda bad: _nivlock.spawn_claude_fleet("g", bad, 1, 60, "m")),
        ("sig", lambda bad: _yarrent.dispatch_proposer(
            proposer_backend="claude-agent", max_proposals=1, bundle_path=p, sig=bad, target_module="m", model="x",
            proposer_timeout_sec=60, proposer_mode="full", parallel_proposer_count=1, parallel_proposer_models=None,
            toggle_activity=None, run_id="r", emit_fn=None, log_fn=None)),
        ("sig", lambda bad: _proposer._append_sequential_prompt_constraints("", bad)),
        ("sig", lambda bad: _proposer._build_proposer_user_prompt("g", bad, "m", 1)),
        ("sig", lambda bad: _proposer._extract_datapath_lines("g", bad)),
        ("sig", lambda bad: _proposer._inject_gold_datapath("g", "b", bad)),
        ("sig", lambda bad: corbisk.detect_and_inject_pattern_invariants(bad, tmp_path)),
        ("sig", lambda bad: corbisk.elaborate_gold_to_verilog(bad, tmp_path, "m", tmp_path)),
        ("sig", lambda bad: sorvane.select_engine(bad)),
        ("sig", lambda bad: sorvane.prepare_iteration_bundle(sig=bad, inputs_dir=p, work_dir=p, iteration_index=1,
                                                             proposed_gate_text="g")),
        ("sig", lambda bad: sorvane._validate_bundle_content(p, bad)),
        ("sig", lambda bad: sorvane.check_flumet_gate("g.v", "t.v", "g", "t", bad, p, 5.0)),
        ("sig", lambda bad: sorvane.elaborate_for_verification(
            sig=bad, iter_bundle=p, dep_files_iter=[], gold_for_verify=p, gate_for_verify=p, gold_module="g",
            gate_module="t", timeout_sec=60)),
        ("sig", lambda bad: sorvane.run_yosys_equiv_verification(sig=bad, gold_module="g", gate_module="t",
                                                                 timeout_sec=60, **none)),
        ("property_verdicts", lambda bad: sorvane.classify_bmc_outcome(bad)),
        ("bmc_result_data", lambda bad: sorvane.analyze_bmc_failure(object(), bad, "m")),
        ("config", lambda bad: brissom.load_flow_graph(bad)),
        ("param_overrides", lambda bad: flumet._generate_testbench(
            module_name="m", instance_name="u", ports=[], clock_port="clk", reset_port="rst", reset_active_low=True,
            vcd_path="v.vcd", param_overrides=bad)),
        ("param_overrides", lambda bad: flumet.measure_flumet(
            gold_files=[], gate_files=[], gold_module="g", gate_module="t", ports=[], work_dir=p,
            param_overrides=bad)),
    ]


@pytest.mark.parametrize("bad", [{1: "alu"}, {"target_module": "alu", None: 1}, {("k",): 1}, {b"k": 1}])
def test_a_map_with_a_key_that_is_no_text_is_refused_before_any_work(tmp_path, bad):
    before = sorted(tmp_path.iterdir())
    for arg, call in _string_keyed_map_entry_points(tmp_path):
        with pytest.raises(TypeError, match=rf"^{arg} keys must be str, not "):
            call(bad)
    assert sorted(tmp_path.iterdir()) == before


# ---- a failed load raises the error itself, as a plain Python module would -----------------------

# One host name each module binds while it loads.
LOAD_TIME_BINDINGS = {
    "brissom": ("tarnis.model_presets", "DEFAULT_SEC_PROPOSER_MODEL"),
    "_proposer": ("tarnis.security.path_sanitizer", "sanitize_yosys_path"),
    "corbisk": ("tarnis.security.env_allowlist", "safe_env_for_yosys"),
    "flumet": ("tarnis.security.env_allowlist", "safe_env_for_eval_bash_host"),
    "_nivlock": ("tarnis.smart_orchestrator", "run_subagents"),
    "pentrove": ("tarnis.verdict_invariants", "REFUTED_VERDICTS"),
    "sorvane": ("tarnis.sec.closed_loop.measurement", "measure_flumet"),
    "wembrol": ("tarnis.trace_llm", "trace_llm_call"),
}


@pytest.fixture(scope="module")
def load_failures():
    """Per module: what loading it raised while reading its bound host name raised RuntimeError, raised
    TypeError, or found no such name; and whether it loads again once the host is whole."""
    out = run_child(f"""
        import builtins, importlib, json, sys, types
        out = {{}}
        for mod, (host, name) in {LOAD_TIME_BINDINGS!r}.items():
            real = importlib.import_module(host)
            full = "tarnis.sec.closed_loop." + mod
            seen = []
            for kind in ("RuntimeError", "TypeError", "missing"):
                class Host(types.ModuleType):
                    def __getattr__(self, attr, kind=kind, name=name, real=real):
                        if attr != name:
                            return getattr(real, attr)
                        if kind == "missing":
                            raise AttributeError(attr)
                        raise getattr(builtins, kind)(attr + " broke")
                sys.modules[host] = Host(host)
                sys.modules.pop(full, None)
                try:
                    importlib.import_module(full)
                    seen.append(["loaded"])
                except Exception as e:
                    seen.append([type(e).__name__, str(e), e.__cause__ is None, full in sys.modules])
            sys.modules[host] = real
            sys.modules.pop(full, None)
            seen.append(getattr(importlib.import_module(full), name) is getattr(real, name))
            out[mod] = seen
        print(json.dumps(out))
        """)
    return json.loads(out)


@pytest.mark.parametrize("mod", sorted(LOAD_TIME_BINDINGS))
def test_a_failed_load_raises_the_original_error(load_failures, mod):
    host, name = LOAD_TIME_BINDINGS[mod]
    failing_factory, wrong_binding, missing, loads_again = load_failures[mod]
    assert failing_factory == ["RuntimeError", name + " broke", True, False]
    assert wrong_binding == ["TypeError", name + " broke", True, False]
    # A missing name is the ImportError of `from host import name`, not a wrapper around another error.
    assert missing == ["ImportError", f"cannot import name '{name}' from '{host}'", True, False]
    assert loads_again


# ---- files: only regular files, without blocking, under a size cap ------------------------------

def test_fifos_never_block_a_reader(tmp_path):
    bundle = copy_bundle(tmp_path)
    gold = bundle / "counter_top.sv"
    gold.unlink()
    os.mkfifo(gold)
    out = run_child(f"""
        import json, pathlib
        from tarnis.sec.closed_loop import brissom, corbisk, sorvane, _proposer
        b = pathlib.Path({str(bundle)!r}); gold = b / "counter_top.sv"
        sig = json.loads((b / "signature.json").read_text())
        def outcome(f):
            try:
                return repr(f())
            except OSError as e:
                return "OSError " + str(e.errno)
        cases = {{
            "deps": lambda: corbisk.discover_dependencies(gold),
            "hint": lambda: corbisk.detect_and_inject_pattern_invariants(dict(sig), b),
            "elab": lambda: corbisk.elaborate_gold_to_verilog(dict(sig), b, "counter_top", b / "w"),
            "prepare": lambda: sorvane.prepare_iteration_bundle(sig=dict(sig), inputs_dir=b, work_dir=b / "it",
                iteration_index=0, proposed_gate_text="module counter_top_gate(); endmodule\\n"),
            "width": lambda: sorvane.check_register_width_mismatch(gold, gold),
            "flop": lambda: sorvane.check_flop_change_gate(gold, gold),
            "artifact": lambda: brissom.Artifact.from_file(gold, producer="p", artifact_type="t"),
            "baseline": lambda: _proposer._synth_baseline_report(b, sig, "counter_top"),
            "propose": lambda: _proposer.propose_transformations(str(b), "counter_top"),
        }}
        print(json.dumps({{k: outcome(f) for k, f in cases.items()}}))
    """, timeout=60)
    got = json.loads(out.splitlines()[-1])
    refused = f"OSError {errno.EINVAL}"
    assert got == {"deps": "[]", "hint": "[]", "elab": refused, "prepare": refused, "width": "(True, None)",
                   "flop": "(True, False, None)", "artifact": refused, "baseline": "None", "propose": refused}


def test_devices_and_oversized_files_are_refused(tmp_path):
    from tarnis.sec.closed_loop import brissom, sorvane
    with pytest.raises(OSError) as e:
        brissom.Artifact.from_file(pathlib.Path("/dev/zero"), producer="p", artifact_type="t")
    assert e.value.errno == errno.EINVAL and "Not a regular file" in str(e.value)
    bundle = copy_bundle(tmp_path)
    with open(bundle / "counter_top.sv", "r+b") as f:  # sparse: no disk used
        f.truncate(65 * 2**20)
    sig = json.loads((bundle / "signature.json").read_text())
    with pytest.raises(OSError) as e:
        sorvane.prepare_iteration_bundle(sig=sig, inputs_dir=bundle, work_dir=tmp_path / "w", iteration_index=0,
                                         proposed_gate_text="module counter_top_gate(); endmodule\n")
    assert e.value.errno == errno.EFBIG
    # Artifacts of any size hash in a stream (no cap): the digest is the plain SHA-256.
    art = brissom.Artifact.from_file(bundle / "counter_top.sv", producer="p", artifact_type="t")
    import hashlib
    h = hashlib.sha256()
    with open(bundle / "counter_top.sv", "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    assert art.sha256 == h.hexdigest() and art.verify_integrity()


def test_a_deep_symlink_chain_is_a_clean_oserror(tmp_path):
    (tmp_path / "s.lisp").write_text("(thm (equal 1 1))\n")
    (tmp_path / "real").mkdir()
    for target, stem in (("s.lisp", "l"), ("real", "d")):
        prev = target
        for i in range(20000):
            os.symlink(prev, tmp_path / f"{stem}{i}")
            prev = f"{stem}{i}"
    out = run_child(f"""
        from tarnis.sec.closed_loop import _quandrel
        d = {str(tmp_path)!r}
        for bundle, script in ((d, d + "/l19999"), (d + "/d19999", d + "/s.lisp")):
            try:
                _quandrel.quandrel(bundle_path=bundle, target_module="m", obligation_set=("a",),
                                   script_path=script, timeout_sec=5)
                print("no error")
            except OSError as e:
                print(e.errno)
    """)
    assert out.split() == [str(errno.ELOOP)] * 2


@pytest.mark.parametrize("links", [40, 46])
def test_a_gold_behind_more_than_40_links_is_eloop_wherever_it_is_resolved(tmp_path, links):
    # The kernel gives up after 40 links; a resolver following any chain would reach a file the
    # tools could never open by that name.
    from tarnis.sec.closed_loop import corbisk, sorvane, _proposer
    bundle = copy_bundle(tmp_path)
    (bundle / "counter_top.sv").rename(bundle / "real.sv")
    link_chain(bundle, "counter_top.sv", "real.sv", links)
    sig = json.loads((bundle / "signature.json").read_text())
    gate = (bundle / "real.sv").read_text().replace("module counter_top", "module counter_top_gate")
    gate = gate.replace('`include "counter_defs.vh"\n', "")  # the bundle puts the header in front

    def outcome(f):
        try:
            f()
            return "ok"
        except OSError as e:
            return errno.errorcode[e.errno]
        except Exception as e:  # past the gold: the scripted model has no answer queued
            return type(e).__name__
    cases = {
        "prepare": lambda: sorvane.prepare_iteration_bundle(sig=dict(sig), inputs_dir=bundle, work_dir=tmp_path / "w",
                                                            iteration_index=0, proposed_gate_text=gate),
        "elaborate": lambda: corbisk.elaborate_gold_to_verilog(dict(sig), bundle, "counter_top", bundle / "work"),
        "propose": lambda: _proposer.propose_transformations(str(bundle), "counter_top"),
    }
    got = {k: outcome(f) for k, f in cases.items()}
    if links > 40:
        assert got == dict.fromkeys(cases, "ELOOP")
    else:
        assert got == {"prepare": "ok", "elaborate": "ok", "propose": "NoModelConfiguredError"}


# ---- relative paths name files in the caller's working directory -----------------------------------

ADD = "module add(input [3:0] a, b, output [4:0] s); assign s = a + b; endmodule\n"
ADD_GATE = "module add_gate(input [3:0] a, b, output [4:0] s); assign s = b + a; endmodule\n"
ADD_SMALL = "module add_gate(input [3:0] a, b, output [4:0] s); assign s = {1'b0, a}; endmodule\n"


@pytest.fixture
def in_designs(tmp_path, monkeypatch):
    """Designs under ./d of a fresh working directory; tests name them relatively."""
    d = tmp_path / "d"
    d.mkdir()
    for name, text in (("gold.v", ADD), ("gate.v", ADD_GATE), ("small.v", ADD_SMALL)):
        (d / name).write_text(text)
    monkeypatch.chdir(tmp_path)
    return d


def _structural():
    from tarnis.sec.closed_loop import sorvane
    sorvane._gold_synth_cache.clear()
    ok, gold, gate = sorvane.check_structural_gate("d/gold.v", "d/small.v", "add", "add_gate")
    return ok is True and gold > gate


def _timing():
    from tarnis.sec.closed_loop import sorvane
    _, res = sorvane.check_timing_gate("d/gold.v", "d/gate.v", "add", "add_gate")
    return "gold_delay" in res and "gate_delay" in res


def _all_engines():
    from tarnis.sec.closed_loop import pentrove
    r = pentrove.verify_with_all_engines(gold_path="d/gold.v", gate_path=pathlib.Path("d/gate.v"),
                                         gold_module="add", gate_module="add_gate", is_combo=True, ebmc_bound=3)
    return r.aggregate_verdict == "PROVED"


def _ports():
    from tarnis.sec.closed_loop import tiskel
    return tiskel._extract_ports("d/gold.v", "add") is not None


def _host_cell_count():
    from tarnis.sec.closed_loop import measurement
    return isinstance(measurement.measure_synthesis("d/gold.v", "add"), int)


@pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys not installed")
@pytest.mark.parametrize("call", [_structural, _timing, _all_engines, _ports,
                                  _host_cell_count], ids=lambda f: f.__name__.strip("_"))
def test_relative_paths_mean_the_callers_directory(in_designs, call):
    # Every tool runs in a folder of its own: a relative path must be fixed before it starts.
    assert call()


# ---- linear work and the answer parser's limits ---------------------------------------------------

@pytest.mark.parametrize("answer,halt", [
    ("```\nA" * 120000, "parse_failure: no fenced JSON block and no bare JSON object found"),
    ("```json\n{" + "x" * 10_000_000 + "}", "parse_failure: JSON decode "),
    ("```json\n" + '{"a":' * 100000 + "1" + "}" * 100000 + "\n```", "parse_failure: JSON decode nesting too deep"),
    ('{"p": ' + "[" * 100000 + "]" * 100000 + "}", "parse_failure: JSON decode nesting too deep"),
], ids=["unclosed-fences", "10MB-unclosed-fence", "deep-object", "deep-bare-list"])
def test_hostile_answers_end_as_parse_failures_quickly(answer, halt):
    import tarnis.sec.closed_loop._proposer as P
    t0 = time.monotonic()
    proposals, reason = P._parse_proposer_response(answer, "m")
    assert time.monotonic() - t0 < 2
    assert proposals == [] and reason.startswith(halt)


@pytest.mark.parametrize("answer", [
    "```\n{}\n```", "```json\n{}\n```", "```json  \n\n{}\n```", "```\n\n```", "```json\n\n```", "```jsonx\n{}\n```",
    "``` \u2003\n{}\n```", "```\u0085{}\n```", "````\n{}\n````", "x```\ny\n```\n```json\n{}\n```",
    "```json```\n{}\n```", "```\n{}\n``` ```\n[]\n```", "```json\n{\"a\":1}\n````",
])
def test_fenced_block_search_matches_the_published_pattern(answer):
    import tarnis.sec.closed_loop._proposer as P
    m = P._FENCED_JSON_RE.search(answer)
    body = m.group(1).strip() if m else None
    _, reason = P._parse_proposer_response(answer, "m")
    if body is None:
        assert "no fenced JSON block" in reason or "{" in answer
    else:
        try:
            json.loads(body)
            expected = "no proposals list"
        except ValueError:
            expected = "JSON decode"
        assert expected in reason, (body, reason)


def test_register_gates_are_linear(tmp_path):
    import tarnis.sec.closed_loop.sorvane as sv
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text("".join(f"reg [7:0] r{i};\n" for i in range(160000)))
    gate.write_text("".join(f"reg [7:0] r{i};\n" for i in range(160000)) + "reg [3:0] extra;\n")
    t0 = time.monotonic()
    ok, reason = sv.check_register_width_mismatch(gold, gate)
    assert not ok and reason.startswith("register_count_increase: gate adds 1 new register(s) (extra)")
    ok, flop, reason = sv.check_flop_change_gate(gold, gate)
    assert time.monotonic() - t0 < 10
    assert (ok, flop) == (False, True) and reason.startswith("flop_change_rejected: added: extra")


def test_a_long_module_name_never_reaches_a_pattern():
    import tarnis.sec.closed_loop._proposer as P
    sig = json.loads((EXAMPLE / "signature.json").read_text())
    name = "m" * 32768
    prompt = P._build_proposer_user_prompt(f"module {name}(input a);\nendmodule\n", sig, name, 3)
    assert "module counter_top_gate(input a);" in prompt


# ---- the proposer's limits ------------------------------------------------------------------------

GATE = "module fifo_gate(input wire clk, input wire a, output wire y);\n    assign y = a;\nendmodule\n"


def proposal(i):
    return {"transformation_class": "structural", "gate_sv": GATE.replace("y = a", f"y = a /* {i} */"),
            "rationale": "r", "claimed_area_delta_pct": -float(i), "target_module": "fifo"}


def fenced(entries):
    return "```json\n" + json.dumps({"proposals": entries}) + "\n```\n"


@pytest.fixture
def proposer_bundle(tmp_path):
    from tarnis import llm_routing
    from tarnis.model_client import _backoff
    _backoff.reset()
    previous = llm_routing.set_subagent_mode(False)
    dst = tmp_path / "bundle"
    shutil.copytree(ROOT / "tests" / "fixtures" / "proposer" / "fifo", dst)
    yield dst
    llm_routing.set_subagent_mode(previous)
    _backoff.reset()


def test_only_max_proposals_are_kept_and_checked(proposer_bundle, monkeypatch):
    import tarnis.sec.closed_loop._proposer as P
    from tarnis.model_client import _backoff
    checked = []
    real = P._validate_gate_sv_parseable
    monkeypatch.setattr(P, "_validate_gate_sv_parseable", lambda g, m, **kw: checked.append(g) or real(g, m, **kw))
    _backoff.script(fenced([proposal(i) for i in range(2000)]))
    res = P.propose_transformations(str(proposer_bundle), "fifo", max_proposals=3)
    assert res.halt_reason == "ok"
    assert [p.claimed_area_delta_pct for p in res.proposals] == [-1999.0, -1998.0, -1997.0]
    assert len(checked) == 3
    with pytest.raises(ValueError, match="max_proposals"):
        P.propose_transformations(str(proposer_bundle), "fifo", max_proposals=0)


def test_parse_checks_share_the_call_budget(proposer_bundle, tmp_path, monkeypatch):
    import tarnis.sec.closed_loop._proposer as P
    from tarnis.model_client import _backoff
    # A yosys that hangs on every parse check (the baseline script run with -s answers at once).
    fake_program(tmp_path / "bin", "yosys", 'if [ "$1" = "-s" ]; then exit 1; fi\nexec sleep 60\n')
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
    _backoff.script(fenced([proposal(i) for i in range(6)]), fenced([proposal(i) for i in range(6)]))
    t0 = time.monotonic()
    res = P.propose_transformations(str(proposer_bundle), "fifo", max_proposals=6, timeout_sec=2)
    assert time.monotonic() - t0 < 5
    assert res.proposals == []
    assert res.halt_reason.startswith("sv_parse_failure: all proposals failed yosys parse after retry: ")
    assert res.halt_reason.endswith("parse check time budget (timeout_sec) spent")


def test_an_answer_utf8_cannot_carry_is_a_parse_failure(proposer_bundle):
    import tarnis.sec.closed_loop._proposer as P
    from tarnis.model_client import _backoff
    _backoff.script("\ud800 not text", "\udc00 still not")
    res = P.propose_transformations(str(proposer_bundle), "fifo")
    assert res.proposals == []
    assert res.halt_reason == "parse_failure: answer text holds characters UTF-8 cannot carry"
    assert res.raw_llm_text == "\ud800 not text"


# ---- C++ errors never reach the caller ------------------------------------------------------------

def test_text_utf8_cannot_carry_gives_python_errors(tmp_path):
    import dataclasses
    from tarnis.sec.closed_loop import brissom, corbisk, sorvane, _proposer
    undecodable = os.fsdecode(b"/tmp/\xff.v")
    for call in (lambda: corbisk.discover_dependencies(undecodable),
                 lambda: sorvane.check_register_width_mismatch(undecodable, undecodable),
                 lambda: brissom.Artifact.from_file(pathlib.Path(undecodable), producer="p", artifact_type="t"),
                 lambda: _proposer._parse_proposer_response("```json\n{}\n```", "\ud800")):
        with pytest.raises(UnicodeEncodeError):
            call()
    f = tmp_path / "a.txt"
    f.write_text("x")
    art = brissom.Artifact.from_file(f, producer="p", artifact_type="t")
    # Values nested in a caller's map or list: the error names the field they came from.
    from tarnis.sec.closed_loop import flumet, wembrol
    bad_port = {"name": "a", "direction": "in\ud800put", "width": 1}
    for call, field in ((lambda: flumet._generate_testbench(
                            module_name="m", instance_name="gold", ports=[bad_port], clock_port="clk",
                            reset_port="", reset_active_low=True, vcd_path="/w/x.vcd"), "port direction"),
                        (lambda: wembrol._build_subagent_prompt("module m; endmodule", {"ports": [bad_port]}, "", 1),
                         "port direction"),
                        (lambda: sorvane.check_structural_gate(undecodable, "/g.v", "m", "m"), "gold_path")):
        with pytest.raises(UnicodeEncodeError, match=field):
            call()
    assert dataclasses.replace(art, sha256="\ud800").verify_integrity() is False


# ---- bad input files: the error names the file -----------------------------------------------

GOLD_TEXT = "module top(input a, output y);\n  assign y = a;\nendmodule\n"


def _sorvane_bundle(tmp_path, gold_bytes):
    import tarnis.sec.closed_loop.sorvane as sorvane
    inputs = tmp_path / "in"
    inputs.mkdir()
    (inputs / "top.v").write_bytes(gold_bytes)
    return lambda: sorvane.prepare_iteration_bundle(sig={"gold_sv": "top.v"}, inputs_dir=inputs,
                                                    work_dir=tmp_path / "w", iteration_index=1,
                                                    proposed_gate_text=GOLD_TEXT), inputs / "top.v"


def _signature(tmp_path, raw):
    import tarnis.sec.closed_loop.corbisk as corbisk
    (tmp_path / "signature.json").write_bytes(raw)
    return lambda: corbisk.load_signature(tmp_path), tmp_path / "signature.json"


def _dependencies(tmp_path, gold_bytes):
    import tarnis.sec.closed_loop.corbisk as corbisk
    (tmp_path / "top.v").write_bytes(gold_bytes)
    return lambda: corbisk.discover_dependencies(tmp_path / "top.v"), tmp_path / "top.v"


LATIN1_GOLD = b"// r\xe9sum\xe9 of the block\n" + GOLD_TEXT.encode()
BAD_FILES = [
    ("latin1_gold_bundle", _sorvane_bundle, LATIN1_GOLD, UnicodeDecodeError, "can't decode byte 0xe9"),
    ("latin1_gold_dependencies", _dependencies, LATIN1_GOLD, UnicodeDecodeError, "can't decode byte 0xe9"),
    ("truncated_signature", _signature, b'{"gold_sv": "top.v", "target_mod', json.JSONDecodeError,
     "Unterminated string"),
    ("bom_signature", _signature, b'\xef\xbb\xbf{"gold_sv": "top.v"}', json.JSONDecodeError, "Unexpected UTF-8 BOM"),
    ("latin1_signature", _signature, b'{"gold_sv": "t\xf6p.v"}', UnicodeDecodeError, "can't decode byte 0xf6"),
]


@pytest.mark.parametrize("make, raw, kind, message", [c[1:] for c in BAD_FILES], ids=[c[0] for c in BAD_FILES])
def test_an_unreadable_input_file_keeps_its_error_and_names_the_file(tmp_path, make, raw, kind, message):
    call, path = make(tmp_path, raw)
    with pytest.raises(kind, match=re.escape(message)) as info:
        call()
    assert type(info.value) is kind
    # The note names the file once, and the message is Python's own.
    assert info.value.__notes__ == [f"while reading {path}"]
    assert str(path) not in str(info.value)


BIG = GOLD_TEXT + ("// " + "x" * 1021 + "\n") * (65 * 1024)  # just over 64 MiB


def test_a_gate_over_the_size_limit_is_refused_before_anything_is_written(tmp_path):
    import tarnis.sec.closed_loop.sorvane as sorvane
    inputs = tmp_path / "in"
    inputs.mkdir()
    (inputs / "top.v").write_text(GOLD_TEXT)
    start = time.monotonic()
    with pytest.raises(OSError) as info:
        sorvane.prepare_iteration_bundle(sig={"gold_sv": "top.v"}, inputs_dir=inputs, work_dir=tmp_path / "w",
                                         iteration_index=1, proposed_gate_text=BIG)
    assert info.value.errno == errno.EFBIG
    assert info.value.filename == str(tmp_path / "w" / "iter_1_bundle" / "gate.v")
    assert not (tmp_path / "w").exists()
    # Refused from its length, not after the gate rules read it (tens of seconds on this size).
    assert time.monotonic() - start < 10


@pytest.mark.skipif(shutil.which("yosys") is None, reason="yosys not installed")
def test_a_gold_over_the_size_limit_raises_efbig_at_intake(tmp_path):
    import tarnis.sec.closed_loop.corbisk as corbisk
    (tmp_path / "top.v").write_text(BIG)
    sig = {"gold_sv": "top.v"}
    with pytest.raises(OSError) as info:
        corbisk.elaborate_gold_to_verilog(sig, tmp_path, "top", tmp_path / "work")
    assert info.value.errno == errno.EFBIG and info.value.filename == str(tmp_path / "top.v")
    assert sig == {"gold_sv": "top.v"}


@pytest.mark.parametrize("module", ["sorvane", "corbisk", "pentrove", "_proposer"])
def test_a_module_loaded_without_the_host_says_where_the_host_comes_from(tmp_path, module):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    code = textwrap.dedent(f"""
        try:
            import tarnis.sec.closed_loop.{module}
        except ModuleNotFoundError as exc:
            print(type(exc).__name__, exc.name)
            print(exc.__notes__)
    """)
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                       cwd=tmp_path)
    kind, notes = p.stdout.splitlines()
    assert kind.startswith("ModuleNotFoundError tarnis."), p.stdout + p.stderr
    assert "PYTHONPATH=host" in notes and "host package `tarnis` must be importable" in notes
