"""Stand-in for the host's proof-obligation ledger: one record per engine verdict."""

import dataclasses

from tarnis.verdict_invariants import PROVED_VERDICTS, REFUTED_VERDICTS


@dataclasses.dataclass(frozen=True)
class ProofObligation:
    property_name: str
    engine_verdict: str
    engine_name: str
    status: str
    assumption_detail: str = ""

    def to_ledger_entry(self):
        return {
            "property_name": self.property_name,
            "engine_verdict": self.engine_verdict,
            "engine_name": self.engine_name,
            "status": self.status,
            "assumption_detail": self.assumption_detail,
        }


def classify_obligation(*, property_name, engine_verdict, engine_name):
    """"discharged" only for a proved verdict; "refuted" for a refutation; otherwise "open"."""
    word = str(engine_verdict)
    if word in PROVED_VERDICTS:
        status, detail = "discharged", ""
    elif word in REFUTED_VERDICTS:
        status, detail = "refuted", f"{engine_name} refuted {property_name}"
    else:
        status, detail = "open", f"{engine_name} gave {word}: no proof"
    return ProofObligation(str(property_name), word, str(engine_name), status, detail)
