"""Stand-in for the host's EBMC wrapper. EBMC is not installable here.

`run_ebmc` runs the equivalent check with yosys SAT instead and reports that engine's real
verdict: a bounded check (`mode` "bmc", depth `bound`) or temporal k-induction (`mode`
"k_induction", at most `bound` steps). The design is either one self-contained miter file whose
top module's assertions are the properties, or a list (gold, gate) from which the miter
`sec_miter` is built. With a `property_name` ("<gate module>.<label>") and a (gold, gate) list,
the check is that one labelled assertion of the gate, proved or refuted on the gate alone with
every other assertion, assumption and cover removed (an assumption could hide a failure); a
label that names no statement raises, one that names an assumption or cover is inconclusive.
A missing yosys, a time-out or any tool error gives an "INCONCLUSIVE"
record, never a proof. See `tarnis._standin_yosys` for the initial-value convention.
"""

import dataclasses
import os
import time

from tarnis import _standin_yosys as ys
from tarnis import sim_referee


@dataclasses.dataclass
class SecVerifyResult:
    proved: int = 0
    refuted: int = 0
    unknown: int = 0
    property_verdicts: dict = dataclasses.field(default_factory=dict)
    stdout: str = ""
    stderr: str = ""
    counterexample: str = ""
    detail: str = ""
    engine: str = "yosys_sat"
    elapsed: float = 0.0
    tool_seconds: float = 0.0


_MODES = ("bmc", "k_induction")
# The properties a miter file states: the only cells beyond the provable subset it may hold.
_PROPERTY_CELLS = "$assert $assume $cover"


def _single_miter_commands(path, top):
    # The miter's own assumptions constrain its check; those of the designs inside it must not.
    return [
        "design -reset",
        f"read_verilog -sv -formal {ys.design_path(path, 'design')}",
        f"hierarchy -check -top {top}",
    ] + ys.PROC + [
        "check -assert",
        f"chformal -assume -remove */* {top}/* %d",
    ] + ys.FLATTEN_ALL + [
        "check -assert",
    ] + ys.INPUT_DRIVER_CHECK + [
        "memory",
        "opt_clean",
    # Clock rules before async2sync: it turns a flip-flop whose clock never ticks (a constant)
    # into a global-clock one that they would no longer see.
    ] + ys.subset_cell_rules(_PROPERTY_CELLS) + ys.subset_clock_rules() + [
        "async2sync",
    ]


def _gate_read(path, top):
    """The read command of a miter file, for a gate: same path checks, FORMAL left undefined."""
    return _single_miter_commands(path, top)[1].replace(" -formal ", " ", 1)


def _formal_cells(path, top, timeout_sec):
    """{label: cell type} of the formal statements of module `top` in the file at `path`."""
    cells = {}
    with ys.temp_dir() as tmp:
        outs = {kind: os.path.join(tmp, kind + ".txt") for kind in ("assert", "assume", "cover")}
        cmds = [_gate_read(path, top), f"hierarchy -check -top {top}"]
        cmds += [f"tee -q -o {ys.bare_path(out, 'temporary directory')} select -list {top}/t:${kind}"
                 for kind, out in outs.items()]
        run = ys.run_yosys(cmds, timeout_sec=timeout_sec)
        if not run.ok:
            raise RuntimeError(f"cannot list the properties of {top}: {run.failure_text()}")
        for kind, out in outs.items():
            with open(out, encoding="utf-8") as f:
                for line in f:
                    name = line.strip()
                    if name.startswith(top + "/"):
                        cells[name[len(top) + 1:]] = "$" + kind
    return cells


def _property_commands(path, top, label, miter_top):
    """The gate alone, checked and flattened like a miter file, keeping only the assertion
    `label` (an assumption could hide its failure)."""
    keep_only = f"chformal -remove {top}/* {top}/{label} %d"
    cmds = _single_miter_commands(path, top)
    cmds[1] = _gate_read(path, top)
    cmds[cmds.index(f"chformal -assume -remove */* {top}/* %d")] = keep_only
    return cmds + [f"rename {top} {miter_top}"]


def _run_property(design, *, top_module, bound, mode, timeout_sec, reset, property_name):
    """One labelled assertion of the gate (design[1]), keyed by `property_name`."""
    start = time.monotonic()
    module, _, label = property_name.rpartition(".")
    ys.checked_module(label, "property_name")
    top, why = ys.single_top(design[1], "design[1]", timeout_sec)
    if top is None:
        return SecVerifyResult(unknown=1, property_verdicts={property_name: ys.INCONCLUSIVE},
                               detail=why, elapsed=time.monotonic() - start)
    if module and module != top:
        raise ValueError(f"property {property_name!r}: the gate's top module is {top!r}")
    remaining = max(1.0, timeout_sec - (time.monotonic() - start))
    kind = _formal_cells(design[1], top, remaining).get(label)
    if kind is None:
        raise ValueError(f"property {property_name!r} not found in {os.fspath(design[1])}")
    if kind != "$assert":
        return SecVerifyResult(unknown=1, property_verdicts={property_name: ys.INCONCLUSIVE},
                               detail=f"{label} is not an assertion ({kind[1:]}): nothing to prove",
                               elapsed=time.monotonic() - start)
    remaining = max(1.0, timeout_sec - (time.monotonic() - start))
    steps = bound + (1 if reset is not None else 0)
    verdict = ys.sat_check(_property_commands(design[1], top, label, top_module),
                           miter_top=top_module, induction=(mode == "k_induction"), steps=steps,
                           reset=reset, timeout_sec=remaining)
    return _record(verdict, property_name, start)


def _record(verdict, prop, start):
    result = SecVerifyResult(stdout=verdict.stdout, stderr=verdict.stderr,
                             counterexample=verdict.counterexample, detail=verdict.detail,
                             elapsed=time.monotonic() - start, tool_seconds=verdict.tool_seconds)
    if verdict.no_properties:
        return result
    result.property_verdicts = {prop: verdict.verdict}
    if verdict.verdict == ys.PROVED:
        result.proved = 1
    elif verdict.verdict == ys.REFUTED:
        result.refuted = 1
    else:
        result.unknown = 1
    return result


def run_ebmc(design, *, top_module, bound, mode, timeout_sec=300, reset_expr=None,
             property_name=None):
    if mode not in _MODES:
        raise ValueError(f"mode: expected one of {_MODES}, got {mode!r}")
    bound = int(bound)
    if bound < 1:
        raise ValueError(f"bound: must be at least 1, got {bound}")
    ys.checked_module(top_module, "top_module")
    reset = ys.parse_reset_expr(reset_expr)
    start = time.monotonic()
    try:
        return _run_checked(design, top_module, bound, mode, timeout_sec, reset, property_name, start)
    except ys.DesignRefused as exc:
        # A design the file-access policy refuses is never read, so nothing is decided.
        prop = property_name or f"{top_module}." + (
            "equivalence" if isinstance(design, (list, tuple)) else "assertions")
        return SecVerifyResult(unknown=1, property_verdicts={prop: ys.INCONCLUSIVE},
                               detail=f"design refused: {exc}", elapsed=time.monotonic() - start)


def _reset_not_an_input(path, top, name, timeout_sec):
    """Why the reset assumption cannot hold `name`: it is no input port of the gold's top `top`
    (the assumption would bind nothing); "" when it is one or the check could not say."""
    run = ys.run_yosys([f"read_verilog -sv {ys.design_path(path, 'design[0]')}", f"hierarchy -top {top}",
                        f"select -assert-any {top}/i:{name}"], timeout_sec=timeout_sec)
    if not run.ok and run.failure_text().startswith("ERROR: Assertion failed: selection is empty"):
        return f'reset port "{name}" is not an input of the gold design ({top})'
    return ""


def _run_checked(design, top_module, bound, mode, timeout_sec, reset, property_name, start):
    if isinstance(design, (list, tuple)):
        if len(design) != 2:
            raise ValueError("design: expected [gold, gate]")
        ys.check_design(design[1], "design[1]", gate=True)
        if property_name is not None:
            return _run_property(design, top_module=top_module, bound=bound, mode=mode,
                                 timeout_sec=timeout_sec, reset=reset,
                                 property_name=property_name)
        tops = []
        for i, path in enumerate(design):
            remaining = max(1.0, timeout_sec - (time.monotonic() - start))
            top, why = ys.single_top(path, f"design[{i}]", remaining)
            if top is None:
                prop = property_name or f"{top_module}.equivalence"
                return SecVerifyResult(unknown=1, property_verdicts={prop: ys.INCONCLUSIVE},
                                       detail=why, elapsed=time.monotonic() - start)
            tops.append(top)
        if reset is not None:
            why = _reset_not_an_input(design[0], tops[0], reset[0], timeout_sec)
            if why:
                prop = property_name or f"{top_module}.equivalence"
                return SecVerifyResult(unknown=1, property_verdicts={prop: ys.INCONCLUSIVE},
                                       detail=why, elapsed=time.monotonic() - start)
        timeout_sec = max(1.0, timeout_sec - (time.monotonic() - start))
        prep = ys.miter_commands(design[0], design[1], tops[0], tops[1])
        strict = ys.miter_commands(design[0], design[1], tops[0], tops[1], gold_x="free")
        if top_module != "sec_miter":
            prep.append(f"rename sec_miter {top_module}")
            strict.append(f"rename sec_miter {top_module}")
        prop = property_name or f"{top_module}.equivalence"
        miter_port = lambda name: f"in_{name}"  # noqa: E731
        confirm_reset = ys.detected_reset(design[0]) if reset is None else None
    else:
        os.fspath(design)
        prep = _single_miter_commands(design, top_module)
        strict = None
        prop = property_name or f"{top_module}.assertions"
        miter_port = lambda name: name  # noqa: E731
        confirm_reset = ys.detected_reset(design, prefix="") if reset is None else None
    steps = bound + (1 if reset is not None else 0)
    verdict = ys.sat_check(prep, miter_top=top_module, induction=(mode == "k_induction"),
                           steps=steps,
                           reset=None if reset is None else (miter_port(reset[0]), reset[1]),
                           timeout_sec=timeout_sec, assumes=not isinstance(design, (list, tuple)),
                           strict_prep=strict, confirm_reset=confirm_reset)
    sat_refuted = verdict.verdict == ys.REFUTED
    if isinstance(design, (list, tuple)) and verdict.verdict == ys.PROVED:
        # A proof counts only where simulation of the source texts agrees.
        disputed = sim_referee.dispute(design[0], design[1], tops[0], tops[1], reset=reset,
                                       timeout_sec=max(1.0, timeout_sec - (time.monotonic() - start)))
        if disputed is not None:
            # A difference only withholds the proof: the SAT miter proved what yosys reads.
            verdict = dataclasses.replace(verdict, verdict=ys.INCONCLUSIVE,
                                          detail=sim_referee.detail(disputed))
    if isinstance(design, (list, tuple)) and sat_refuted:
        # The SAT miter's refutation stands only where simulation from reset refutes too.
        sim_reset = reset if reset is not None else ys.detected_reset(design[0], prefix="")
        unconfirmed = sim_referee.refutation_unconfirmed(
            verdict.counterexample, design[0], design[1], tops[0], tops[1], reset=sim_reset,
            timeout_sec=max(1.0, timeout_sec - (time.monotonic() - start)))
        if unconfirmed is not None:
            verdict = dataclasses.replace(
                verdict, verdict=ys.INCONCLUSIVE,
                detail=verdict.detail + "; but " + unconfirmed + ": inconclusive")
    return _record(verdict, prop, start)
