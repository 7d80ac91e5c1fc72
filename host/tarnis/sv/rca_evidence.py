"""Stand-in for the host's root-cause evidence: the divergence and the inputs that led to it."""

import dataclasses

from tarnis._standin_yosys import parse_counterexample
from tarnis.sv.waveform import analyze_from_ebmc_result


@dataclasses.dataclass(frozen=True)
class WaveformRca:
    first_divergent_signal: str | None
    first_divergent_cycle: int | None
    inputs: dict
    steps: int

    def to_dict(self):
        return dataclasses.asdict(self)


def build_waveform_rca_from_ebmc_result(bmc_result):
    analysis = analyze_from_ebmc_result(bmc_result)
    first = analysis.violations[0] if analysis.violations else None
    inputs = {}
    table = str(getattr(bmc_result, "counterexample", "") or "")
    for time, signal, _dec, binary in parse_counterexample(table):
        if time != "init" and signal.startswith("in_"):
            inputs.setdefault(signal[3:], []).append(binary)
    return WaveformRca(first.first_divergent_signal if first else None,
                       first.first_divergent_cycle if first else None, inputs, analysis.steps)
