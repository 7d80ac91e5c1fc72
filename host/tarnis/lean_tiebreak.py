"""Stand-in for the host's Lean tie-breaker. Lean is not installed here: it never proves."""

import dataclasses


@dataclasses.dataclass(frozen=True)
class LeanResult:
    proved: bool = False
    refuted: bool = False
    theorem_source: str = ""
    counterexample: str = ""
    detail: str = "Lean is not available: no hint"


def auto_theorem(gold_text, gate_text, width=16):
    return LeanResult()
