"""
PDR sequential equivalence: observational miter of gold and gate, proved or refuted by SymbiYosys with ABC pdr; set-up failures are inconclusive with their reason.
"""

import os

import tarnis.sec.closed_loop.sorvane


def classify_tiskel_output(output: str, returncode: int | float) -> tuple[bool, bool, str]:
    """
    (proved, refuted, detail) from a SymbiYosys transcript and its exit status.
    """

def run_tiskel(*, gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str], gold_module: str, gate_module: str, timeout_sec: int | float = 300) -> tarnis.sec.closed_loop.sorvane.PdrResult:
    """
    Prove or refute gate against gold with SymbiYosys ABC PDR; returns {proved, refuted, elapsed, detail}.
    """
