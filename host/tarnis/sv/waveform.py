"""Stand-in for the host's waveform analysis of a counterexample.

Reads the counterexample table that the EBMC stand-in takes from yosys SAT: miter outputs come
in pairs gold_<port> / gate_<port>; the first step at which a pair differs is the divergence.
Cycles and values read as in every trace (`_gate_policy.trace_line`): yosys's step 1, the start,
is cycle 0, and a value is a Verilog sized constant.
"""

import dataclasses

from tarnis._standin_yosys import parse_counterexample
from tarnis.sec.closed_loop import _gate_policy


@dataclasses.dataclass(frozen=True)
class Violation:
    first_divergent_signal: str
    first_divergent_cycle: int
    gold_value: str
    gate_value: str


@dataclasses.dataclass(frozen=True)
class WaveformAnalysis:
    violations: list
    signals_observed: list
    steps: int

    def format_human_readable(self):
        if not self.violations:
            return f"No divergence in {self.steps} step(s) of {len(self.signals_observed)} signals."
        v = self.violations[0]
        return (f"{len(self.violations)} diverging output(s) over {self.steps} step(s); first: "
                f"{v.first_divergent_signal} at cycle {v.first_divergent_cycle} "
                f"(gold {_gate_policy.trace_value(v.gold_value)}, gate {_gate_policy.trace_value(v.gate_value)}).")


def analyze_from_ebmc_result(bmc_result):
    table = str(getattr(bmc_result, "counterexample", "") or "")
    values = {}
    signals = []
    for time, signal, _dec, binary in parse_counterexample(table):
        if time == "init":
            continue
        if signal not in signals:
            signals.append(signal)
        values[(int(time), signal)] = binary
    steps = max((t for t, _ in values), default=0)
    violations = []
    for signal in signals:
        if not signal.startswith("gold_"):
            continue
        port = signal[len("gold_"):]
        for t in range(1, steps + 1):
            g, x = values.get((t, signal)), values.get((t, "gate_" + port))
            if g is not None and x is not None and g != x:
                violations.append(Violation(port, t - 1, g, x))
                break
    violations.sort(key=lambda v: (v.first_divergent_cycle, v.first_divergent_signal))
    return WaveformAnalysis(violations, signals, steps)
