"""
PDR sequential equivalence: observational miter of gold and gate, proved or refuted by SymbiYosys with ABC pdr; set-up failures are inconclusive with their reason.
"""



def classify_tiskel_output(output: object | None, returncode: object | None) -> tuple:
    """
    (proved, refuted, detail) from a SymbiYosys transcript and its exit status.
    """

def run_tiskel(*, gold_path: object | None, gate_path: object | None, gold_module: object | None, gate_module: object | None, timeout_sec: object | None = 300) -> dict:
    """
    Prove or refute gate against gold with SymbiYosys ABC PDR; returns {proved, refuted, elapsed, detail}.
    """
