"""Stand-in for the host's verdict classifier and verdict sets.

Fail-closed: a single refuted property makes the classification "refuted" whatever the
aggregates say, and "proved" needs every property proved with nothing refuted or left open.
"""

import dataclasses

PROVED_VERDICTS = frozenset({"PROVED"})
REFUTED_VERDICTS = frozenset({"REFUTED"})


@dataclasses.dataclass(frozen=True)
class VerdictClassification:
    status: str
    reason: str


def _word(verdict):
    return str(verdict).strip().upper()


def classify_property_verdicts(property_verdicts, *, aggregate_proved=0, aggregate_refuted=0,
                               aggregate_unknown=0):
    verdicts = dict(property_verdicts or {})
    if not verdicts:
        if aggregate_refuted:
            return VerdictClassification("refuted", "no_properties")
        if aggregate_proved and not aggregate_unknown:
            return VerdictClassification("proved", "no_properties")
        return VerdictClassification("unknown", "no_properties")
    words = [_word(v) for v in verdicts.values()]
    if any(w in REFUTED_VERDICTS for w in words):
        return VerdictClassification("refuted", "property_refuted")
    if aggregate_refuted:
        return VerdictClassification("refuted", "aggregate_refuted")
    if all(w in PROVED_VERDICTS for w in words) and not aggregate_unknown:
        return VerdictClassification("proved", "all_properties_proved")
    return VerdictClassification("unknown", "undecided_properties")
