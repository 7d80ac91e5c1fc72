"""The simulation referee for the stand-ins' proofs: a proof of gold against gate counts only
where Icarus, simulating both from their source texts, agrees (see the core's
tarnis/sim_referee.hpp, reached through `_gate_policy.simulation_referee`)."""

import threading

from tarnis import _standin_yosys as ys
from tarnis.sec.closed_loop import _gate_policy


def dispute(gold_path, gate_path, gold_module, gate_module, *, timeout_sec=60, reset=None,
            context=None, counterexample=None):
    """None when the simulation agrees; otherwise the referee's result (a dict whose "verdict"
    is "refuted", "differs" or "unreadable" and whose "reason" and "trace" say why).
    `reset` is (port, asserted value) or None; `context` is what the stand-in's yosys reads
    besides the designs (`_standin_yosys.bundle_read_context`), or None. With `counterexample`
    (a SAT counterexample table), an engine's refutation is judged instead (see
    `refutation_unconfirmed`)."""
    kwargs = {}
    if counterexample is not None:
        kwargs["confirm"] = True
        found = ys.counterexample_vector(counterexample)
        if found is not None:
            kwargs["replay"], kwargs["replay_outputs"] = [found[0]], found[1]
    if reset is not None:
        kwargs.update(reset=reset[0], reset_active_low=reset[1] == 0)
    if context is not None:
        flags, sources, params = context
        kwargs["include_dirs"] = [f[2:] for f in flags.split() if f.startswith("-I")]
        kwargs["dep_files"] = list(sources)
        overrides = {}
        for option in params:
            _, name, value = option.split(" ", 2)
            overrides[name] = value
        kwargs["param_overrides"] = overrides
    try:
        result = _gate_policy.simulation_referee(gold_path, gate_path, gold_module, gate_module,
                                                 timeout_sec=max(1, timeout_sec), **kwargs)
    except ValueError as exc:
        # A parameter value the testbench cannot carry: nothing was simulated.
        return {"verdict": "unreadable", "agree": False, "trace": "", "cached": False,
                "reason": f"the simulator cannot read the designs: {exc}"}
    return None if result["agree"] else result


def refutation_unconfirmed(counterexample, *args, **kwargs):
    """Why a SAT miter's refutation does not stand, or None when it does (`counterexample` the
    miter's table, `args`, `kwargs` as for `dispute`). With registers it stands only where
    simulation of the source texts refutes the pair from reset too: the miter starts a register
    the reset leaves free apart in each design, and a reset the detector missed is never applied
    there. Without, only where Icarus shows the gold 0/1 and the gate another 0/1 value on the
    counterexample's own input vector: yosys may read a text otherwise than the simulator. Where
    the simulation agrees, only differs, cannot read a design or runs out of time, nothing is
    refuted."""
    try:
        judged = dispute(*args, counterexample=counterexample or "", **kwargs)
    except Exception as exc:  # noqa: BLE001 - no simulation, no counterexample
        return f"simulation of the source texts from reset could not run ({exc})"
    if judged is None or judged["reason"].startswith("simulation of the source texts shows no difference"):
        return ("simulation of the source texts from reset shows no difference (a register the reset "
                "leaves free, or a reset the detector missed)")
    if judged["verdict"] == "refuted":
        return None
    if judged["reason"].startswith(("yosys and the simulator read the pair apart",
                                    "the engine's counterexample cannot be replayed")):
        return judged["reason"]
    return f"simulation of the source texts from reset does not show it ({judged['reason']})"


def detail(result):
    """The referee's reason with its trace, for a verdict's detail text."""
    return result["reason"] + ("\n" + result["trace"] if result["trace"] else "")


class Pending:
    """`dispute` started on a thread of its own (the binding releases the GIL, so it runs beside
    the engines); `result()` waits for it and returns what `dispute` returned, or raises what
    it raised."""

    def __init__(self, *args, **kwargs):
        self._outcome = None
        self._thread = threading.Thread(target=self._run, args=args, kwargs=kwargs, daemon=True,
                                        name="tarnis-sim-referee")
        self._thread.start()

    def _run(self, *args, **kwargs):
        try:
            self._outcome = (dispute(*args, **kwargs), None)
        except BaseException as exc:  # handed to result()
            self._outcome = (None, exc)

    def result(self):
        self._thread.join()
        value, error = self._outcome
        if error is not None:
            raise error
        return value
