"""The shipped stubs, read by a type checker (mypy): they check cleanly, correct uses of the
modules pass, and wrong ones (a field of the wrong type, a property called, a callback missing
what the cascade reads) are errors on their own lines. The records' own annotations resolve at
run time too."""
import dataclasses
import importlib
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import typing

import pytest

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed (scripts/setup installs it)")

ROOT = pathlib.Path(__file__).resolve().parents[1]

GOOD = '''
from tarnis.sec.closed_loop.pentrove import EngineVerdict, PentroveResult
from tarnis.sec.closed_loop._proposer import ProposalRunResult, TransformationClass, TransformationProposal
from tarnis.sec.closed_loop._quandrel import QuandrelAttempt
from tarnis.sec.closed_loop.brissom import AgentRole, FlowGraph, FlowStep
from tarnis.sec.closed_loop.flumet import FlumetResult
from tarnis.sec.closed_loop import sorvane
from tarnis.sec.closed_loop._yarrent import *
from tarnis.sec.closed_loop.flumet import *
from tarnis.sec.closed_loop._nivlock import *

r = PentroveResult(engine_verdicts=(EngineVerdict("yosys", "PROVED"), EngineVerdict(engine="ebmc", verdict="PROVED",
                                                                               detail="", elapsed_sec=1.5)),
                   aggregate_verdict="PROVED")
if r.all_proved:
    print(r.summary.upper(), r.aggregate_verdict.lower(), r.engine_verdicts[0].elapsed_sec + 1.0, r.is_combo)

p = ProposalRunResult(target_module="m")
for prop in p.proposals:
    print(prop.gate_sv.strip(), prop.claimed_area_delta_pct + 1.0, prop.transformation_class.value)
best = p.best()
print(best.rationale if best else "", p.stage_timings.get("total_ms", 0.0), p.is_auth_error)
p.proposals.append(TransformationProposal(TransformationClass.STRUCTURAL, "module m; endmodule", "why", -5.0, "m"))

a = QuandrelAttempt("lemma", "PROVED", 0.5)
print(a.acl2_log_path or "", a.elapsed_sec * 2)
g = FlowGraph(agents={"x": AgentRole("x", "proposer")}, steps=[FlowStep("x", "verify")])
print(g.agents["x"].timeout_sec + 1, g.steps[0].inputs, g.validate())


def toggles(f: FlumetResult) -> float:
    return f.toggle_delta_pct + f.gold.total_toggles + f.gate.signal_counts[0].toggles


print(dispatch_proposer, measure_flumet, spawn_claude_fleet)


class Observer:
    def emit(self, event_type: str, run_subtype: str = "", payload: dict[str, object] | None = None) -> None:
        print(event_type, run_subtype, payload)


class Check:
    proved = True
    refuted = False


def confirm(**kwargs: object) -> Check:
    return Check()


sorvane.run_yosys_equiv_verification(
    sig={}, iter_bundle="b", inputs_dir="i", gold_for_verify=None, gate_for_verify=None, gold_module="m",
    gate_module="m_gate", deps_for_verify=[], timeout_sec=60, bound=5, ports=[], iteration_index=0,
    parent_run_id="run", proposal=p.proposals[0], gold_cells_pre=None, gate_cells_pre=None, obs=Observer(),
    verify_sec_fn=confirm, log_fn=print)


# The README's intake-to-verification flow, its values handed on as they come back.
import pathlib
from tarnis.sec.closed_loop import corbisk, pentrove, tiskel


def intake_to_verification(bundle: pathlib.Path, work: pathlib.Path, gate: str) -> None:
    sig = corbisk.load_signature(bundle)
    target = sig.get("target_module", "top")
    corbisk.elaborate_gold_to_verilog(sig, bundle, target, bundle / "_work")
    iter_bundle, deps = sorvane.prepare_iteration_bundle(sig=sig, inputs_dir=bundle, work_dir=work,
                                                         iteration_index=0, proposed_gate_text=gate)
    gold = iter_bundle / sig.get("_gold_elab_sv", sig["gold_sv"])
    elab = sorvane.elaborate_for_verification(sig=sig, iter_bundle=iter_bundle, dep_files_iter=deps,
                                              gold_for_verify=gold, gate_for_verify=iter_bundle / "gate.v",
                                              gold_module=target, gate_module=target + "_gate", timeout_sec=60)
    if elab.get("errored"):
        print(elab["error_detail"].upper(), elab["error_reason"])
        return
    ports = sig.get("ports", [])
    print([port["name"].upper() for port in ports], sum(port.get("width", 1) for port in ports))
    print([(rec["name"], rec["concrete_for_sec"]) for rec in sig.get("parameters", [])])
    result = sorvane.run_yosys_equiv_verification(
        sig=sig, iter_bundle=iter_bundle, inputs_dir=bundle, gold_for_verify=elab["gold_path"],
        gate_for_verify=elab["gate_path"], gold_module=target, gate_module=target + "_gate",
        deps_for_verify=elab["deps"], timeout_sec=60, bound=5, ports=ports, iteration_index=0, parent_run_id="run",
        proposal=p.proposals[0], gold_cells_pre=None, gate_cells_pre=None, obs=Observer(), verify_sec_fn=confirm)
    # A refutation reads as outcome "inconclusive" with the combinational verdict "REFUTED".
    refuted = result["outcome"] == "inconclusive" and result["property_verdicts"].get("combo_equiv") == "REFUTED"
    print(refuted, result["outcome_reason"].strip(), (result["measured_delta_pct"] or 0.0) + 1.0)
    r = pentrove.verify_properties_parallel(gold_path=elab["gold_path"], gate_path=elab["gate_path"],
                                            gold_module=target, gate_module=target + "_gate", deps=deps)
    passes, timing = sorvane.check_timing_gate(gold, iter_bundle / "gate.v", target, target, deps=deps)
    if timing is not None:
        print(r.summary, passes, timing.get("violation", "").strip(), timing.get("gate_delay", 0.0) + 1.0)
    pdr = tiskel.run_tiskel(gold_path=elab["gold_path"], gate_path=elab["gate_path"], gold_module=target,
                            gate_module=target + "_gate")
    print(float(pdr["elapsed"]) + 1.0, pdr["detail"].strip(), pdr["proved"] and not pdr["refuted"])
    # The proposer side takes the same map.
    print(spawn_claude_fleet(gold.read_text(), sig, 1, 60, target))

    # A map the caller wrote itself, of plain text values, is a signature map as well.
    own = {"gold_sv": "top.v", "target_module": "top"}
    print(sorvane.select_engine(own), corbisk.detect_and_inject_pattern_invariants(own, bundle))
'''

# One wrong use per line of the checked file (after GOOD's imports); each must be an error there.
WRONG = {
    "field of the wrong type": 'EngineVerdict(engine=1, verdict="PROVED")',
    "required field missing": 'EngineVerdict(engine="ebmc")',
    "property called": 'r.all_proved()',
    "frozen record assigned": 'r.aggregate_verdict = "REFUTED"',
    "wrong item in a typed list": 'p.proposals.append("gate text")',
    "optional field used unchecked": 'print(a.acl2_log_path.upper())',
    "unknown field": 'print(p.no_such_field)',
    "observer without emit": 'sorvane.run_yosys_equiv_verification(sig={}, iter_bundle="b", inputs_dir="i", '
                             'gold_for_verify=None, gate_for_verify=None, gold_module="m", gate_module="g", '
                             'deps_for_verify=[], timeout_sec=60, bound=5, ports=[], iteration_index=0, '
                             'parent_run_id="r", proposal=p.proposals[0], gold_cells_pre=None, gate_cells_pre=None, '
                             'obs=object(), verify_sec_fn=confirm)',
    "check whose result has no verdict": 'sorvane.run_yosys_equiv_verification(sig={}, iter_bundle="b", '
                                         'inputs_dir="i", gold_for_verify=None, gate_for_verify=None, '
                                         'gold_module="m", gate_module="g", deps_for_verify=[], timeout_sec=60, '
                                         'bound=5, ports=[], iteration_index=0, parent_run_id="r", '
                                         'proposal=p.proposals[0], gold_cells_pre=None, gate_cells_pre=None, '
                                         'obs=Observer(), verify_sec_fn=lambda **kw: 1)',
    "log function taking no line": 'sorvane.analyze_bmc_failure(None, {}, "m", log_fn=lambda: None)',
    "signature value of the wrong type": 'print(corbisk.load_signature("b")["ports"][0]["width"].upper())',
    "unknown key of the elaboration map": 'print(sorvane.elaborate_for_verification(sig={}, iter_bundle="b", '
                                          'dep_files_iter=[], gold_for_verify="g", gate_for_verify="t", '
                                          'gold_module="m", gate_module="g", timeout_sec=1)["gold"])',
    "unknown key of the iteration result": 'print(sorvane.run_yosys_equiv_verification(sig={}, iter_bundle="b", '
                                           'inputs_dir="i", gold_for_verify=None, gate_for_verify=None, '
                                           'gold_module="m", gate_module="g", deps_for_verify=[], timeout_sec=60, '
                                           'bound=5, ports=[], iteration_index=0, parent_run_id="r", '
                                           'proposal=p.proposals[0], gold_cells_pre=None, gate_cells_pre=None, '
                                           'obs=Observer(), verify_sec_fn=confirm)["verdict"])',
    "PDR detail used as a number": 'print(tiskel.run_tiskel(gold_path="g", gate_path="t", gold_module="m", '
                                   'gate_module="g")["detail"] + 1)',
    "timing result used unchecked": 'print(sorvane.check_timing_gate("g", "t", "m", "g")[1]["gold_delay"])',
    "dependency list of numbers": 'sorvane.check_timing_gate("g", "t", "m", "g", deps=[1, 2])',
    # The calls take exact lists (a tuple raises TypeError naming the argument): no Sequence.
    "dependency tuple": 'pentrove.verify_properties_parallel(gold_path="g", gate_path="t", gold_module="m", '
                        'gate_module="g", deps=("a.v",))',
    "port tuple": 'sorvane.run_yosys_equiv_verification(sig={}, iter_bundle="b", inputs_dir="i", '
                  'gold_for_verify=None, gate_for_verify=None, gold_module="m", gate_module="g", '
                  'deps_for_verify=[], timeout_sec=60, bound=5, ports=(), iteration_index=0, parent_run_id="r", '
                  'proposal=p.proposals[0], gold_cells_pre=None, gate_cells_pre=None, obs=Observer(), '
                  'verify_sec_fn=confirm)',
    "dependency tuple, whole design": 'pentrove.verify_with_all_engines(gold_path="g", gate_path="t", gold_module="m", '
                        'gate_module="g", deps=("d.v",))',
    "verification dependencies as a tuple": 'sorvane.run_yosys_equiv_verification(sig={"gold_sv": "g.v"}, iter_bundle="b", '
                                 'inputs_dir="i", gold_for_verify="g", gate_for_verify="t", gold_module="m", '
                                 'gate_module="g", deps_for_verify=(), timeout_sec=1, bound=5, ports=[], '
                                 'iteration_index=0, parent_run_id="r", proposal=p.proposals[0], '
                                 'gold_cells_pre=None, gate_cells_pre=None, obs=Observer(), verify_sec_fn=confirm)',
}


def run_mypy(tmp: pathlib.Path, source: str) -> subprocess.CompletedProcess:
    """mypy on `source` and on the installed stubs (copied into a tree of their own, beside the
    host stand-in), not on whatever the environment's site-packages hold."""
    stubs = tmp / "stubs" / "tarnis" / "sec" / "closed_loop"
    if not stubs.is_dir():
        stubs.mkdir(parents=True)
        installed = pathlib.Path(importlib.import_module("tarnis.sec.closed_loop.tiskel").__file__).parent
        for pyi in installed.glob("*.pyi"):
            shutil.copy(pyi, stubs / pyi.name)
    usage = tmp / "usage.py"
    usage.write_text(source)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    env["MYPYPATH"] = os.pathsep.join([str(tmp / "stubs"), str(ROOT / "host")])
    # The host stand-in is untyped Python: only the stubs and the usage file are checked.
    argv = [sys.executable, "-m", "mypy", "--no-site-packages", "--namespace-packages", "--explicit-package-bases",
            "--follow-imports=silent", "--cache-dir", str(tmp / "cache"), "--no-error-summary", str(usage),
            *sorted(str(p) for p in stubs.glob("*.pyi"))]
    return subprocess.run(argv, cwd=tmp, env=env, capture_output=True, text=True, timeout=120)


@needs_mypy
def test_stubs_check_cleanly_and_correct_uses_pass(tmp_path):
    r = run_mypy(tmp_path, GOOD)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture(scope="module")
def wrong_use_errors(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("mypy_wrong")
    first = GOOD.count("\n") + 1
    lines = {name: first + i for i, name in enumerate(WRONG)}
    r = run_mypy(tmp, GOOD + "\n".join(WRONG.values()) + "\n")
    errors = {}
    for out in r.stdout.splitlines():
        head, _, message = out.partition(": error: ")
        if message and head.startswith("usage.py:"):
            errors.setdefault(int(head.split(":")[1]), []).append(message)
    return lines, errors, r.stdout + r.stderr


@needs_mypy
@pytest.mark.parametrize("case", list(WRONG))
def test_a_wrong_use_is_an_error_on_its_line(wrong_use_errors, case):
    lines, errors, output = wrong_use_errors
    assert lines[case] in errors, f"{case!r} passed the type check:\n{textwrap.indent(output, '  ')}"


@needs_mypy
def test_only_the_wrong_uses_fail(wrong_use_errors):
    lines, errors, output = wrong_use_errors
    assert set(errors) <= set(lines.values()), output


# What the stubs type as a list the calls take as an exact list: a tuple is refused at run time,
# naming the argument, before any tool runs.
TUPLE_REFUSED = {
    "deps": lambda sv, pv, d: pv.verify_with_all_engines(gold_path=d / "g.v", gate_path=d / "t.v", gold_module="m",
                                                         gate_module="g", deps=(d / "a.v",)),
    "dep_files_iter": lambda sv, pv, d: sv.elaborate_for_verification(
        sig={}, iter_bundle=d, dep_files_iter=(), gold_for_verify=d / "g.v", gate_for_verify=d / "t.v",
        gold_module="m", gate_module="g", timeout_sec=1),
    "ports": lambda sv, pv, d: sv.run_yosys_equiv_verification(
        sig={}, iter_bundle=d, inputs_dir=d, gold_for_verify=None, gate_for_verify=None, gold_module="m",
        gate_module="g", deps_for_verify=[], timeout_sec=1, bound=1, ports=(), iteration_index=0, parent_run_id="r",
        proposal=None, gold_cells_pre=None, gate_cells_pre=None, obs=None, verify_sec_fn=None),
}


@pytest.mark.parametrize("arg", list(TUPLE_REFUSED))
def test_a_tuple_where_the_stub_says_list_is_refused(tmp_path, arg):
    from tarnis.sec.closed_loop import pentrove, sorvane
    for name in ("g.v", "t.v", "a.v"):
        (tmp_path / name).write_text("module m; endmodule\n")
    with pytest.raises(TypeError, match=f"^{arg} must be list, not tuple$"):
        TUPLE_REFUSED[arg](sorvane, pentrove, tmp_path)


RECORD_MODULES = ["pentrove", "_proposer", "brissom", "flumet", "_quandrel"]


@pytest.mark.parametrize("name", RECORD_MODULES)
def test_every_record_field_has_a_type_that_resolves(name):
    """typing.get_type_hints (dataclass tools, serialisers) reads the annotations in the module's
    own namespace: a field type naming anything else fails there."""
    mod = importlib.import_module(f"tarnis.sec.closed_loop.{name}")
    records = [v for v in vars(mod).values() if isinstance(v, type) and dataclasses.is_dataclass(v)]
    assert records
    for record in records:
        hints = typing.get_type_hints(record)
        assert set(hints) == {f.name for f in dataclasses.fields(record)}, record
        assert typing.Any not in hints.values(), record


@pytest.mark.parametrize("name", ["corbisk", "sorvane"])
def test_every_typed_dict_key_has_a_type_that_resolves(name):
    """The same for the typed dicts of the maps a module returns or reads (a path type names
    os.PathLike, which the module's own namespace does not hold)."""
    mod = importlib.import_module(f"tarnis.sec.closed_loop.{name}")
    typed_dicts = [v for v in vars(mod).values() if isinstance(v, type) and typing.is_typeddict(v)]
    assert typed_dicts
    for td in typed_dicts:
        hints = typing.get_type_hints(td)
        assert list(hints) == list(td.__annotations__) and typing.Any not in hints.values(), td


def test_the_typed_results_hold_the_keys_the_calls_return_in_their_order(tmp_path):
    tiskel = importlib.import_module("tarnis.sec.closed_loop.tiskel")
    sorvane = importlib.import_module("tarnis.sec.closed_loop.sorvane")
    r = tiskel.run_tiskel(gold_path=tmp_path / "missing.v", gate_path=tmp_path / "missing.v", gold_module="m",
                          gate_module="m")
    # Declared in sorvane: loading tiskel defines its four functions only.
    assert list(r) == list(sorvane.PdrResult.__annotations__) and sorvane.PdrResult.__total__
    assert list(sorvane.IterationResult.__annotations__) == [
        "iteration_index", "outcome", "outcome_reason", "transformation_class", "claimed_area_delta_pct",
        "bridges_used", "property_verdicts", "proof_obligations", "obligations", "gold_cells", "gate_cells",
        "measured_delta_pct"]
    assert list(sorvane.TimingResult.__annotations__)[:4] == ["gold_delay", "gate_delay", "delay_delta_pct",
                                                              "violation"]
    # They resolve at run time as the records' annotations do.
    for td in (sorvane.PdrResult, sorvane.IterationResult, sorvane.TimingResult):
        assert typing.get_type_hints(td)
