import os
import types

import pytest

import tarnis.ebmc as host_ebmc
import tarnis.proof_obligation as host_ob
from tarnis.sec.closed_loop import pentrove as pv
from tarnis.sec.closed_loop.pentrove import EngineVerdict as EV


class FakeEbmc:
    """Scripted `tarnis.ebmc.verify`: one reply per call ("P", "R", "I" or an exception)."""

    def __init__(self, bmc=(), kind="P"):
        self.bmc = list(bmc)
        self.kind = kind
        self.calls = []

    def __call__(self, designs, **kw):
        self.calls.append((designs, kw))
        reply = self.bmc.pop(0) if kw["mode"] == "bmc" else self.kind
        if isinstance(reply, BaseException):
            raise reply
        return types.SimpleNamespace(proved=reply == "P", refuted=reply == "R")


@pytest.fixture
def engines(monkeypatch):
    """A fake EBMC and a fake yosys step that records its calls."""
    yosys_calls = []

    def fake_yosys(*args, **kw):
        yosys_calls.append((args, kw))
        return EV("yosys_equiv", "PROVED", "equiv_simple + equiv_status PASSED", 0.5)

    monkeypatch.setattr(pv, "_run_yosys_equiv", fake_yosys)

    def install(**kw):
        fake = FakeEbmc(**kw)
        monkeypatch.setattr(host_ebmc, "verify", fake)
        return fake

    install.yosys_calls = yosys_calls
    return install


@pytest.fixture
def wrong_gate(tmp_path, monkeypatch):
    """gold.v and gate.v in the working folder, a gate simulation shows wrong: a refutation of
    the pair stands only where Icarus shows it."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "gold.v").write_text("module gold(input [3:0] a, output [3:0] y);\nassign y = a;\nendmodule\n")
    (tmp_path / "gate.v").write_text("module gate(input [3:0] a, output [3:0] y);\nassign y = ~a;\nendmodule\n")


def run(**kw):
    args = dict(gold_path="gold.v", gate_path="gate.v", gold_module="gold", gate_module="gate")
    args.update(kw)
    return pv.verify_with_all_engines(**args)


def bmc_bounds(fake):
    return [kw["bound"] for _, kw in fake.calls if kw["mode"] == "bmc"]


@pytest.mark.parametrize("kw, replies, bounds, detail", [
    ({}, "PPP", [5, 10, 32], "proved at bound=32"),
    ({"ebmc_bound": 8}, "PP", [5, 8], "proved at bound=8"),
    ({"ebmc_bound": 3}, "P", [3], "proved at bound=3"),
    ({"ebmc_bound": 10}, "PP", [5, 10], "proved at bound=10"),
    ({"ebmc_bound": 50}, "PPPP", [5, 10, 32, 50], "proved at bound=50"),
    ({"ebmc_bound": 8.9, "adaptive_bound": False}, "P", [8], "proved at bound=8"),
    ({"adaptive_bound": None, "ebmc_bound": 32}, "P", [32], "proved at bound=32"),
])
def test_bound_ladder_proofs(engines, kw, replies, bounds, detail):
    fake = engines(bmc=list(replies))
    r = run(**kw)
    assert bmc_bounds(fake) == bounds
    bmc, yosys, kind = r.engine_verdicts
    assert (bmc.engine, bmc.verdict, bmc.detail) == ("ebmc_bmc", "PROVED", detail)
    assert bmc.elapsed_sec > 0
    assert yosys.verdict == "PROVED"
    assert (kind.engine, kind.verdict, kind.detail) == ("ebmc_kinduction", "PROVED", "")
    k_calls = [kw2 for _, kw2 in fake.calls if kw2["mode"] == "k_induction"]
    assert [c["bound"] for c in k_calls] == [bounds[-1]]
    assert r.aggregate_verdict == "PROVED" and r.all_proved
    assert [o.property_name for o in r.obligations] == ["multi_ebmc_bmc", "multi_yosys_equiv",
                                                       "multi_ebmc_kinduction"]


def test_every_ebmc_call_has_the_fixed_form(engines):
    fake = engines(bmc=["P", "P", "P"])
    run(gold_path="/b/gold.v", ebmc_timeout_sec=77.5, reset_port="rst", deps=["/b/inc.vh"])
    designs, kw = fake.calls[0]
    # A relative name reaches the engines joined to the working directory of the call.
    gate = os.path.join(os.getcwd(), "gate.v")
    assert designs == ["/b/gold.v", gate]
    assert list(kw) == ["top_module", "bound", "mode", "reset_expr", "timeout_sec"]
    assert kw == {"top_module": "sec_miter", "bound": 5, "mode": "bmc", "reset_expr": "!rst", "timeout_sec": 77}
    (args, ykw), = engines.yosys_calls
    assert [str(a) for a in args] == ["/b/gold.v", gate, "gold", "gate"] and ykw == {"deps": ["/b/inc.vh"]}


def test_refutation_after_a_proof_ends_the_check(engines, wrong_gate):
    fake = engines(bmc=["P", "R"])
    r = run()
    assert [(v.engine, v.verdict, v.detail) for v in r.engine_verdicts] == [
        ("ebmc_bmc", "REFUTED", "refuted at bound=10"),
        ("yosys_equiv", "SKIPPED", "skipped: BMC refuted"),
        ("ebmc_kinduction", "SKIPPED", "skipped: BMC refuted"),
    ]
    assert r.aggregate_verdict == "REFUTED"
    assert [(o.property_name, o.engine_verdict, o.engine_name) for o in r.obligations] == [
        ("multi_ebmc_bmc", "REFUTED", "ebmc_bmc")]
    assert engines.yosys_calls == [] and len(fake.calls) == 2


def test_inconclusive_rung_ends_ladder_and_the_rest_still_runs(engines):
    fake = engines(bmc=["I"], kind="I")
    r = run()
    assert bmc_bounds(fake) == [5]
    assert [(v.verdict, v.detail) for v in r.engine_verdicts] == [
        ("INCONCLUSIVE", "inconclusive at bound=5"), ("PROVED", "equiv_simple + equiv_status PASSED"),
        ("INCONCLUSIVE", "")]
    assert r.aggregate_verdict == "INCONCLUSIVE"


def test_error_mid_ladder_drops_earlier_proofs(engines):
    fake = engines(bmc=["P", RuntimeError("x" * 500)])
    r = run()
    bmc = r.engine_verdicts[0]
    assert (bmc.verdict, bmc.detail, bmc.elapsed_sec) == ("ERROR", "x" * 200, 0.0)
    assert [v.engine for v in r.engine_verdicts] == ["ebmc_bmc", "yosys_equiv", "ebmc_kinduction"]
    assert r.engine_verdicts[2].verdict == "PROVED"
    assert r.aggregate_verdict == "INCONCLUSIVE" and not r.all_proved
    assert len(engines.yosys_calls) == 1 and len(fake.calls) == 3


def test_k_induction_never_refutes_and_its_errors_are_verdicts(engines, monkeypatch):
    engines(bmc=["P", "P", "P"], kind="R")
    assert run().engine_verdicts[2].verdict == "INCONCLUSIVE"
    engines(bmc=["P", "P", "P"], kind=ValueError("boom"))
    assert [(v.verdict, v.detail) for v in run().engine_verdicts][2] == ("ERROR", "boom")


def test_missing_ebmc_entry_is_an_error_for_both_ebmc_engines(engines, monkeypatch):
    monkeypatch.delattr(host_ebmc, "verify")
    r = run()
    bmc, _, kind = r.engine_verdicts
    assert bmc.verdict == "ERROR" and "verify" in bmc.detail
    assert kind.verdict == "ERROR" and "verify" in kind.detail
    assert r.aggregate_verdict == "INCONCLUSIVE"


@pytest.mark.parametrize("replies, third", [("PPP", ("SKIPPED", "combo block")),
                                             ("R", ("SKIPPED", "skipped: BMC refuted"))])
def test_combinational_blocks(engines, wrong_gate, replies, third):
    fake = engines(bmc=list(replies))
    r = run(is_combo=1, ports=[object()], clock_port="anything")
    assert all(kw["reset_expr"] is None for _, kw in fake.calls)
    assert (r.engine_verdicts[2].verdict, r.engine_verdicts[2].detail) == third
    assert r.is_combo is True


@pytest.mark.parametrize("low, expected", [(True, "!reset_n"), (False, "reset_n"), (None, "reset_n")])
def test_reset_expression(engines, low, expected):
    fake = engines(bmc=["P", "P", "P"])
    run(reset_active_low=low)
    assert {kw["reset_expr"] for _, kw in fake.calls} == {expected}


def test_yosys_check_errors_reach_the_caller_unless_bmc_refuted(engines, monkeypatch):
    monkeypatch.undo()  # the real yosys step: its identifier check raises before yosys starts
    engines(bmc=["P", "P", "P"])
    with pytest.raises(ValueError, match="gold_module"):
        run(gold_module="1bad")
    # A refutation no simulation can show (the simulator cannot be given that module) does not
    # stand: the ladder ends inconclusive and the yosys step runs, so its check raises too.
    engines(bmc=["R"])
    with pytest.raises(ValueError, match="gold_module"):
        run(gold_module="1bad")


def test_obligation_failure_reaches_the_caller_after_the_engines(engines, monkeypatch):
    fake = engines(bmc=["P", "P", "P"])

    def broken(**kw):
        raise RuntimeError("ledger down")

    monkeypatch.setattr(host_ob, "classify_obligation", broken)
    with pytest.raises(RuntimeError, match="ledger down"):
        run()
    assert len(fake.calls) == 4


@pytest.mark.parametrize("kw, arg", [
    ({"gold_path": 3}, "gold_path"), ({"gate_module": None}, "gate_module"), ({"ebmc_bound": "8"}, "ebmc_bound"),
    ({"deps": ("a.v",)}, "deps"), ({"clock_port": None}, "clock_port"), ({"ebmc_timeout_sec": True}, "ebmc_timeout_sec"),
])
def test_wrong_types_raise_before_anything_runs(engines, kw, arg):
    fake = engines(bmc=[])
    with pytest.raises(TypeError, match=arg):
        run(**kw)
    assert fake.calls == []
    with pytest.raises(TypeError):
        pv.verify_with_all_engines("gold.v", "gate.v", "gold", "gate")


@pytest.mark.parametrize("entry", [pv.verify_with_all_engines, pv.verify_properties_parallel])
@pytest.mark.parametrize("timeout", [0, -1, -0.5, float("nan")])
def test_a_time_out_that_is_no_positive_number_is_refused(engines, entry, timeout):
    # The runner reads zero or less as "no time-out": such a value must never reach EBMC.
    fake = engines(bmc=["P", "P", "P"])
    with pytest.raises(ValueError, match="^ebmc_timeout_sec must be a positive number"):
        entry(gold_path="gold.v", gate_path="gate.v", gold_module="gold", gate_module="gate",
              ebmc_timeout_sec=timeout)
    assert fake.calls == [] and engines.yosys_calls == []
