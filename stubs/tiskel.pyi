"""
PDR sequential equivalence: observational miter of gold and gate, proved or refuted by SymbiYosys with ABC pdr; set-up failures are inconclusive with their reason.
"""

import os
from typing import TypedDict


def classify_tiskel_output(output: str, returncode: int | float) -> tuple[bool, bool, str]:
    """
    (proved, refuted, detail) from a SymbiYosys transcript and its exit status.
    """

class PdrResult(TypedDict, total=True):
    """
    run_tiskel's result: proved and refuted (never both), elapsed wall-clock seconds and the detail (the verdict's words, or why the run is inconclusive).
    """

    proved: bool
    refuted: bool
    elapsed: float
    detail: str

def run_tiskel(*, gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str], gold_module: str, gate_module: str, timeout_sec: int | float = 300) -> PdrResult:
    """
    Prove or refute gate against gold with SymbiYosys ABC PDR; returns {proved, refuted, elapsed, detail}.
    """
