"""Stand-in for the host's obligation gate: consents only to a verdict that is a proof.

The real gate also weighs the assumptions behind a proof; the stand-in has none to weigh, so it
consents exactly when the engine verdict is a member of the proved verdicts.
"""

from tarnis.proof_obligation import classify_obligation


def gate_acceptance(*, property_name, engine_verdict, engine_name):
    obligation = classify_obligation(property_name=property_name, engine_verdict=engine_verdict,
                                     engine_name=engine_name)
    return obligation.status == "discharged", obligation
