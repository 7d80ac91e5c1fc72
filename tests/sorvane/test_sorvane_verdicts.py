"""Engine selection and the verdict mappers."""

import sys
import types

import pytest


@pytest.mark.parametrize("sig,engine", [
    ({"clock_port": "clk"}, "sequential"), ({}, "combo"), ({"clock_port": ""}, "combo"),
    ({"clock_port": None}, "combo"), ({"clock_port": 0}, "combo"), ({"clock_port": True}, "sequential")])
def test_select_engine(sorvane, sig, engine):
    assert sorvane.select_engine(sig) == engine


@pytest.mark.parametrize("verdicts,pair", [
    ({}, ("INCONCLUSIVE", "empty_verdicts")),
    ({"a": "proved", "b": "PROVED"}, ("PASS", "bmc_proved")),
    ({"a": "Refuted"}, ("FAIL", "bmc_counterexample")),
    ({"a": "REFUTED", "b": "INCONCLUSIVE"}, ("FAIL", "bmc_counterexample")),
    ({"combo_equiv": "PROVED", "ebmc_confirmatory": "timeout_or_error"}, ("INCONCLUSIVE", "bmc_inconclusive")),
    ({"a": " PROVED"}, ("INCONCLUSIVE", "bmc_inconclusive")),
    ({"a": True}, ("INCONCLUSIVE", "bmc_inconclusive")),
    ({"a": "ERROR", "b": "PROVED"}, ("INCONCLUSIVE", "bmc_inconclusive")),
])
def test_classify_bmc_outcome(sorvane, verdicts, pair):
    assert sorvane.classify_bmc_outcome(verdicts) == pair


def test_classify_bmc_outcome_errors(sorvane):
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")
    with pytest.raises(RuntimeError):
        sorvane.classify_bmc_outcome({"a": "REFUTED", "b": Bad()})

    class D(dict):
        pass
    with pytest.raises(TypeError):
        sorvane.classify_bmc_outcome(D())
    with pytest.raises(TypeError):
        sorvane.select_engine(None)


@pytest.mark.parametrize("flags,pair", [
    ((True, True, True), ("FAIL", "bmc_counterexample")),
    ((True, False, True), ("INCONCLUSIVE", "missing_inductive_invariant")),
    ((True, False, False), ("PASS", None)),
    ((False, False, False), ("INCONCLUSIVE", "kinduction_inconclusive")),
    ((0, [1], 0), ("FAIL", "bmc_counterexample")),
    (("", None, ""), ("INCONCLUSIVE", "kinduction_inconclusive")),
])
def test_diagnose_ebmc_outcome(sorvane, flags, pair):
    assert sorvane.diagnose_ebmc_outcome(*flags) == pair
    assert sorvane.diagnose_ebmc_outcome(proved=flags[0], refuted=flags[1], has_inconclusive_props=flags[2]) == pair


@pytest.fixture
def classifier(monkeypatch):
    calls = []
    answer = {}

    def classify_property_verdicts(verdicts, **kw):
        calls.append((verdicts, kw))
        return types.SimpleNamespace(**answer)
    mod = types.ModuleType("tarnis.verdict_invariants")
    mod.classify_property_verdicts = classify_property_verdicts
    monkeypatch.setitem(sys.modules, "tarnis.verdict_invariants", mod)
    return calls, answer


@pytest.mark.parametrize("status,reason,pair", [
    ("refuted", "no_properties", ("FAIL", "bmc_counterexample")),
    ("proved", "x", ("PASS", None)),
    ("PROVED", "no_properties", ("INCONCLUSIVE", "empty_verdicts")),
    ("unknown", "no_properties", ("INCONCLUSIVE", "empty_verdicts")),
    ("unknown", "open", ("INCONCLUSIVE", "missing_inductive_invariant")),
])
def test_iteration_outcome_from_bmc_result(sorvane, classifier, status, reason, pair):
    calls, answer = classifier
    answer.update(status=status, reason=reason)
    assert sorvane.iteration_outcome_from_bmc_result(object()) == pair
    assert calls == [(None, {"aggregate_proved": 0, "aggregate_refuted": 0, "aggregate_unknown": 0})]


def test_iteration_outcome_attribute_defaults(sorvane, classifier):
    calls, answer = classifier
    answer.update(status="refuted", reason="")
    r = types.SimpleNamespace(property_verdicts={"p": "REFUTED"}, proved=None, refuted=2, unknown=False)
    assert sorvane.iteration_outcome_from_bmc_result(r) == ("FAIL", "bmc_counterexample")
    assert calls[-1] == ({"p": "REFUTED"}, {"aggregate_proved": 0, "aggregate_refuted": 2, "aggregate_unknown": 0})

    class Broken:
        @property
        def proved(self):
            raise RuntimeError("boom")
    with pytest.raises(RuntimeError, match="boom"):
        sorvane.iteration_outcome_from_bmc_result(Broken())
    answer.clear()
    answer.update(reason="x")
    with pytest.raises(AttributeError):
        sorvane.iteration_outcome_from_bmc_result(object())


def test_iteration_outcome_missing_host_module(sorvane, monkeypatch):
    monkeypatch.setitem(sys.modules, "tarnis.verdict_invariants", None)
    with pytest.raises(ImportError):
        sorvane.iteration_outcome_from_bmc_result(object())


@pytest.mark.parametrize("attrs,pair", [
    # Aggregates that only look like a proof.
    ({"proved": "0"}, ("INCONCLUSIVE", "empty_verdicts")),
    ({"proved": "False"}, ("INCONCLUSIVE", "empty_verdicts")),
    ({"proved": -1}, ("INCONCLUSIVE", "empty_verdicts")),
    ({"proved": float("nan")}, ("INCONCLUSIVE", "empty_verdicts")),
    ({"proved": [0]}, ("INCONCLUSIVE", "empty_verdicts")),
    # Verdict words with blanks are no proof, but still a refutation.
    ({"property_verdicts": {"p": "PROVED "}}, ("INCONCLUSIVE", "missing_inductive_invariant")),
    ({"property_verdicts": {"p": " proved"}}, ("INCONCLUSIVE", "missing_inductive_invariant")),
    ({"property_verdicts": {"p": "PROVED\n"}}, ("INCONCLUSIVE", "missing_inductive_invariant")),
    ({"property_verdicts": {"p": "PROVED", "q": " refuted "}}, ("FAIL", "bmc_counterexample")),
    # Contradictions and what stays a pass.
    ({"property_verdicts": {"p": "PROVED"}, "proved": 1, "refuted": 1}, ("FAIL", "bmc_counterexample")),
    ({"proved": 1, "refuted": "0"}, ("FAIL", "bmc_counterexample")),
    ({"property_verdicts": {"p": "proved"}, "proved": 1}, ("PASS", None)),
    ({"proved": True}, ("PASS", None)),
])
def test_iteration_outcome_with_the_host_classifier_never_passes_odd_values(sorvane, attrs, pair):
    assert sorvane.iteration_outcome_from_bmc_result(types.SimpleNamespace(**attrs)) == pair
