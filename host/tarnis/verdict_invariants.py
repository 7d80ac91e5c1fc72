"""Stand-in for the host's verdict classifier and verdict sets.

Fail-closed: a single refuted property makes the classification "refuted" whatever the
aggregates say, and "proved" needs every property proved with nothing refuted or left open.
A refutation is read leniently (any case, surrounding blanks), a proof strictly: the verdict
must be text that upper-cases to exactly "PROVED", and an aggregate proof must be true or a
positive integer count; a text such as "0" or "False", a negative count or NaN proves nothing.
"""

import dataclasses

PROVED_VERDICTS = frozenset({"PROVED"})
REFUTED_VERDICTS = frozenset({"REFUTED"})


@dataclasses.dataclass(frozen=True)
class VerdictClassification:
    status: str
    reason: str


def _refuted(verdict):
    return str(verdict).strip().upper() in REFUTED_VERDICTS


def _proved(verdict):
    return isinstance(verdict, str) and verdict.upper() in PROVED_VERDICTS


def _proved_count(value):
    if value is True:
        return True
    return isinstance(value, int) and not isinstance(value, bool) and value > 0


def classify_property_verdicts(property_verdicts, *, aggregate_proved=0, aggregate_refuted=0,
                               aggregate_unknown=0):
    verdicts = dict(property_verdicts or {})
    if not verdicts:
        if aggregate_refuted:
            return VerdictClassification("refuted", "no_properties")
        if _proved_count(aggregate_proved) and not aggregate_unknown:
            return VerdictClassification("proved", "no_properties")
        return VerdictClassification("unknown", "no_properties")
    words = list(verdicts.values())
    if any(_refuted(w) for w in words):
        return VerdictClassification("refuted", "property_refuted")
    if aggregate_refuted:
        return VerdictClassification("refuted", "aggregate_refuted")
    if all(_proved(w) for w in words) and not aggregate_unknown:
        return VerdictClassification("proved", "all_properties_proved")
    return VerdictClassification("unknown", "undecided_properties")
