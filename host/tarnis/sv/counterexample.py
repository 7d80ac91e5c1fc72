"""Stand-in for the host's model-written counterexample explanation. No model runs here."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class CounterexampleExplanation:
    explanation: str = ""
    grounded: bool = False
    detail: str = "no explanation model available"


def explain(*, ebmc_stdout="", ebmc_stderr="", counterexample="", spec_context="", timeout_sec=30):
    return CounterexampleExplanation()
