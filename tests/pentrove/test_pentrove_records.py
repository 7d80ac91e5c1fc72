import dataclasses
import importlib
import pickle
import sys

import pytest

from tarnis.sec.closed_loop import pentrove as pv
from tarnis.sec.closed_loop.pentrove import EngineVerdict as EV
from tarnis.sec.closed_loop.pentrove import PentroveResult as PR


def evs(*words):
    return [EV(f"e{i}", w) for i, w in enumerate(words)]


@pytest.mark.parametrize("words, expected", [
    ((), "INCONCLUSIVE"),
    (("SKIPPED", "SKIPPED"), "INCONCLUSIVE"),
    (("PROVED",), "INCONCLUSIVE"),
    (("PROVED", "SKIPPED", "SKIPPED"), "INCONCLUSIVE"),
    (("PROVED", "PROVED"), "PROVED"),
    (("PROVED", "PROVED", "SKIPPED"), "PROVED"),
    (("PROVED", "INCONCLUSIVE"), "INCONCLUSIVE"),
    (("PROVED", "ERROR"), "INCONCLUSIVE"),
    (("REFUTED",), "REFUTED"),
    (("PROVED", "REFUTED", "PROVED"), "REFUTED"),
    (("ERROR", "REFUTED"), "REFUTED"),
    # A word neither host set holds is active: it blocks a proof and refutes nothing.
    (("PROVED", "proved"), "INCONCLUSIVE"),
    (("PROVED", "PROVED", "skipped"), "INCONCLUSIVE"),
    (("refuted",), "INCONCLUSIVE"),
])
def test_aggregation_table(words, expected):
    assert pv.aggregate_engine_verdicts(evs(*words)) == expected
    assert pv.aggregate_engine_verdicts(verdicts=tuple(evs(*words))) == expected


def test_aggregation_reads_only_the_host_sets(monkeypatch):
    # The rule asks the host's sets, never compares words itself: a host that counts "ERROR" as
    # refuted turns PROVED+ERROR into REFUTED; an empty proved set can never give PROVED.
    monkeypatch.setattr(pv, "REFUTED_VERDICTS", frozenset({"REFUTED", "ERROR"}))
    assert pv.aggregate_engine_verdicts(evs("PROVED", "ERROR")) == "REFUTED"
    monkeypatch.setattr(pv, "PROVED_VERDICTS", frozenset())
    assert pv.aggregate_engine_verdicts(evs("PROVED", "PROVED")) == "INCONCLUSIVE"


def test_records_defaults_equality_and_immutability():
    v = EV("ebmc_bmc", "PROVED")
    assert (v.detail, v.elapsed_sec) == ("", 0.0)
    assert v == EV(engine="ebmc_bmc", verdict="PROVED", detail="", elapsed_sec=0.0)
    assert [f.name for f in dataclasses.fields(EV)] == ["engine", "verdict", "detail", "elapsed_sec"]
    r = PR((v,), "INCONCLUSIVE")
    assert (r.is_combo, r.obligations) == (False, ())
    assert [f.name for f in dataclasses.fields(PR)] == ["engine_verdicts", "aggregate_verdict", "is_combo",
                                                       "obligations"]
    for rec, field in ((v, "verdict"), (r, "aggregate_verdict")):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(rec, field, "PROVED")
    assert v.verdict == "PROVED" and r.aggregate_verdict == "INCONCLUSIVE"
    assert pickle.loads(pickle.dumps(r)) == r
    assert EV.__doc__ == "One engine's independent verdict."
    assert PR.__doc__ == "Aggregate result from all verification engines."


def test_all_proved_recomputes_and_summary_uses_stored_aggregate():
    one_real_proof = PR(tuple(evs("PROVED", "SKIPPED")), "PROVED")
    assert one_real_proof.all_proved is False
    assert one_real_proof.summary == "PROVED (e0: PROVED, e1: SKIPPED)"
    two = PR((EV("ebmc_bmc", "PROVED"), EV("yosys_equiv", "PROVED")), "INCONCLUSIVE")
    assert two.all_proved is True
    assert two.summary == "INCONCLUSIVE (ebmc_bmc: PROVED, yosys_equiv: PROVED)"
    assert PR((), "INCONCLUSIVE").summary == "INCONCLUSIVE ()"


def test_module_surface():
    assert pv.__all__ == ["EngineVerdict", "PentroveResult", "verify_with_all_engines",
                          "verify_properties_parallel", "extract_property_names"]
    assert pv._ADAPTIVE_BOUNDS == (5, 10, 32)
    assert pv._SVA_LABEL_LINE_RE.pattern == r"^\s*(\w+)\s*:\s*(?:assert|cover|assume)\s+property\b"
    for name in ("aggregate_engine_verdicts", "_run_yosys_equiv", "_verify_single_property",
                 "validate_verilog_identifier", "build_yosys_inc_flags", "sanitize_yosys_path",
                 "safe_env_for_yosys", "PROVED_VERDICTS", "REFUTED_VERDICTS"):
        assert hasattr(pv, name), name
    assert pv._verify_single_property.__module__ == "tarnis.sec.closed_loop.pentrove"


@pytest.mark.parametrize("module, name", [
    ("tarnis.security.path_sanitizer", "sanitize_yosys_path"),
    ("tarnis.security.env_allowlist", "safe_env_for_yosys"),
    ("tarnis.verdict_invariants", "REFUTED_VERDICTS"),
])
def test_a_missing_load_time_binding_fails_the_load(monkeypatch, module, name):
    host = importlib.import_module(module)
    monkeypatch.delattr(host, name)
    monkeypatch.delitem(sys.modules, "tarnis.sec.closed_loop.pentrove")
    with pytest.raises(ImportError, match=f"^cannot import name '{name}' from '{module}'$"):
        importlib.import_module("tarnis.sec.closed_loop.pentrove")
