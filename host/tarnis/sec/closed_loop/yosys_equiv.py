"""Stand-in for the host's combinational equivalence check, with two real yosys engines.

Engine 1: `equiv_make` / `equiv_simple` / `equiv_induct` / `equiv_status -assert` after `proc`.
Both engines compare only designs inside the provable subset (see `_standin_yosys`).
Engine 2: a SAT miter (`miter -equiv -flatten`, temporal induction from a free initial state).

The equiv engine ignores initial values, so it never decides alone: "proved" needs the SAT
miter's proof, and the method is "yosys_dual_engine" only when both engines proved. A
refutation needs a real SAT counterexample from reset (the reset the host's detector finds on
the gold held in the first cycle) or in a design without registers, with a defined output bit
that differs; its one-line trace ends the detail. A design that fails `check -assert` (conflicting
drivers, logic loops) is never proved. Missing yosys, a time-out or a tool error: inconclusive.
Headers and dependency modules are found as `_standin_yosys.bundle_read_context` describes.
"""

import dataclasses
import re
import time

from tarnis import _standin_yosys as ys
from tarnis import sim_referee

_EQUIV_STATUS = re.compile(r"Of those cells (\d+) are proven and (\d+) are unproven")
_SAT_STEPS = 20


@dataclasses.dataclass
class ComboEquivResult:
    proved: bool
    refuted: bool
    method: str
    detail: str
    proven_cells: int | None = None
    equiv_verdict: str = ys.INCONCLUSIVE
    sat_verdict: str = ys.INCONCLUSIVE
    counterexample: str = ""
    elapsed: float = 0.0
    tool_seconds: float = 0.0


def _equiv_engine(gold_path, gate_path, gold_module, gate_module, timeout_sec, context):
    cmds = ys.load_design_commands(gold_path, gold_module, "tarnis_gold", what="gold_path",
                                   context=context)
    cmds += ys.load_design_commands(gate_path, gate_module, "tarnis_gate", what="gate_path",
                                    context=context, gate=True)
    cmds += [
        "design -reset",
        "design -copy-from tarnis_gold_stash -as tarnis_gold tarnis_gold",
        "design -copy-from tarnis_gate_stash -as tarnis_gate tarnis_gate",
        "equiv_make tarnis_gold tarnis_gate tarnis_equiv",
        "hierarchy -top tarnis_equiv",
        # Inputs are shared here: gold and gate must both run on its one clock input.
        "design -save tarnis_equiv_checked",
    ] + ys.subset_clock_rules() + [
        "design -load tarnis_equiv_checked",
        "equiv_simple -undef",
        "equiv_induct -undef",
        "equiv_status -assert",
    ]
    run = ys.run_yosys(cmds, timeout_sec=timeout_sec)
    counts = _EQUIV_STATUS.findall(run.stdout)
    proven = int(counts[-1][0]) if counts else None
    if run.misread():
        return (ys.INCONCLUSIVE, "yosys cannot elaborate the design faithfully (asynchronous set "
                "and reset priority)", proven, run)
    if run.ok and "Equivalence successfully proven!" in run.stdout:
        return ys.PROVED, "equiv proved", proven, run
    if run.check_failed():
        return (ys.INCONCLUSIVE,
                "design check failed (check -assert: conflicting or missing drivers, logic loop)",
                proven, run)
    outside = ys.outside_subset(run)
    if outside is not None:
        return ys.INCONCLUSIVE, outside, proven, run
    if counts and int(counts[-1][1]) > 0:
        return ys.INCONCLUSIVE, f"equiv left {counts[-1][1]} unproven $equiv cells", proven, run
    return ys.INCONCLUSIVE, run.failure_text(), proven, run


def verify_combo_equiv(*, gold_path, gate_path, gold_module, gate_module, timeout_sec=120):
    ys.checked_module(gold_module, "gold_module")
    ys.checked_module(gate_module, "gate_module")
    ys.quoted_path(gold_path, "gold_path")
    ys.quoted_path(gate_path, "gate_path")
    start = time.monotonic()
    try:
        ys.check_design(gold_path, "gold_path")
        ys.check_design(gate_path, "gate_path", gate=True)
        context = ys.bundle_read_context(gold_path, gate_path)
    except ys.DesignRefused as exc:
        # Nothing a refused design holds is read, so nothing is proved.
        return ComboEquivResult(False, False, "none", f"design refused: {exc}",
                                elapsed=time.monotonic() - start)
    deadline = start + max(1, int(timeout_sec))

    eq_verdict, eq_detail, proven, eq_run = _equiv_engine(gold_path, gate_path, gold_module,
                                                          gate_module, timeout_sec, context)
    # A proof counts only where simulation of the source texts agrees. Once the first engine
    # proved (so the designs passed its checks), the simulation runs beside the second. The
    # reset the host's detector finds on the gold drives its stimulus (held inactive after the
    # first cycles, so deep states are reached); the same request confirms a SAT refutation
    # below, so the two share one run.
    referee_args = (gold_path, gate_path, gold_module, gate_module)
    confirm = ys.detected_reset(gold_path, prefix="")
    referee_kwargs = {"timeout_sec": max(1.0, deadline - time.monotonic()), "context": context,
                      "reset": confirm}
    pending = (sim_referee.Pending(*referee_args, **referee_kwargs) if eq_verdict == ys.PROVED
               else None)
    remaining = max(1.0, deadline - time.monotonic())
    sat = ys.sat_check(ys.miter_commands(gold_path, gate_path, gold_module, gate_module,
                                         context=context),
                       miter_top="sec_miter", induction=True, steps=_SAT_STEPS,
                       timeout_sec=remaining, confirm_reset=ys.detected_reset(gold_path),
                       strict_prep=ys.miter_commands(gold_path, gate_path, gold_module,
                                                     gate_module, gold_x="free", context=context))
    tool_seconds = eq_run.elapsed + sat.tool_seconds

    def result(proved, refuted, method, detail):
        return ComboEquivResult(proved, refuted, method, detail, proven, eq_verdict, sat.verdict,
                                sat.counterexample, time.monotonic() - start, tool_seconds)

    both = f"equiv: {eq_detail}; SAT miter: {sat.detail}"
    disputed = pending.result() if pending is not None else None
    if sat.verdict == ys.REFUTED:
        unconfirmed = sim_referee.refutation_unconfirmed(
            sat.counterexample, *referee_args, context=context, reset=confirm,
            timeout_sec=max(1.0, deadline - time.monotonic()))
        if unconfirmed is not None:
            return result(False, False, "none", both + "; but " + unconfirmed)
    if sat.verdict == ys.PROVED:
        if pending is None:
            disputed = sim_referee.dispute(*referee_args, context=context, reset=confirm,
                                           timeout_sec=max(1.0, deadline - time.monotonic()))
        if disputed is not None:
            # A difference only withholds the proof: the engines proved what yosys reads.
            return result(False, False, "simulation_referee", sim_referee.detail(disputed))
    if sat.verdict == ys.REFUTED:
        return result(False, True, "yosys_sat_miter", "counterexample found: " + both)
    if sat.verdict == ys.PROVED and eq_verdict == ys.PROVED:
        return result(True, False, "yosys_dual_engine", "equiv and SAT miter both proved")
    if sat.verdict == ys.PROVED:
        return result(True, False, "yosys_sat_miter", "SAT miter proved alone; " + both)
    # The caller prefixes its own "inconclusive": the detail says only what each engine found.
    return result(False, False, "yosys_equiv" if eq_verdict == ys.PROVED else "none", both)
