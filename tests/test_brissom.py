import dataclasses
import hashlib
import pathlib
import pickle
import time

import pytest

import tarnis.model_presets
import tarnis.sec.closed_loop.brissom as brissom
from tarnis.sec.closed_loop.brissom import AgentHandoff, AgentRole, Artifact, FlowGraph, FlowStep, load_flow_graph

MSG_NO_VERIFY = ("REJECTED: flow has no 'verify' step. Every optimization MUST be formally verified. "
                 "Add a verify step.")
MSG_NO_MEASURE = ("REJECTED: flow has no 'measure' step. Every result MUST be measured post-synthesis. "
                  "Add a measure step.")
MSG_ORDER = ("REJECTED: 'measure' before 'verify'. Measurement must happen AFTER verification to ensure "
             "the measured artifact is the verified artifact.")


def msg_agent(name):
    return f"REJECTED: step references agent '{name}' which is not defined in the agents section."


def test_exports():
    assert set(brissom.__all__) == {"AgentRole", "Artifact", "AgentHandoff", "FlowStep", "FlowGraph", "load_flow_graph"}


# ---- records --------------------------------------------------------------------------------

def test_agent_role_is_frozen_hashable_and_picklable():
    a = AgentRole("opt", "optimizer")
    b = AgentRole(name="opt", role="optimizer")
    assert a == b and hash(a) == hash(b)
    assert a.model == tarnis.model_presets.DEFAULT_SEC_PROPOSER_MODEL
    assert (a.tools, a.budget_usd, a.timeout_sec) == ((), 5.0, 600)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.budget_usd = 1.0
    assert a.budget_usd == 5.0
    assert pickle.loads(pickle.dumps(a)) == a
    assert {a: 1}[b] == 1


@pytest.mark.parametrize("record", [
    lambda: Artifact("p", "d", "me", "rtl"),
    lambda: FlowStep("a", "verify"),
    lambda: FlowGraph({}, []),
])
def test_mutable_records_have_no_hash(record):
    r = record()
    with pytest.raises(TypeError):
        hash(r)


def test_container_defaults_are_not_shared():
    s1, s2 = FlowStep("a", "verify"), FlowStep("b", "measure")
    s1.inputs.append("x")
    s1.outputs.append("y")
    assert s2.inputs == [] and s2.outputs == []
    a1, a2 = Artifact("p", "d", "me", "rtl"), Artifact("p", "d", "me", "rtl")
    a1.metadata["k"] = 1
    assert a2.metadata == {}


def test_records_hold_caller_containers_and_values_unchanged():
    inputs = ["gold.v"]
    step = FlowStep("a", "verify", inputs)
    inputs.append("gate.v")
    assert step.inputs is inputs
    role = AgentRole("n", "r", tools="single", budget_usd=3, timeout_sec="slow")
    assert (role.tools, role.budget_usd, role.timeout_sec) == ("single", 3, "slow")


# ---- artifacts ------------------------------------------------------------------------------

def test_from_file_digest_path_and_metadata(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "gate.v").write_bytes(b"module m; endmodule\n")
    art = Artifact.from_file(pathlib.Path("gate.v"), "proposer", "rtl", round=2, engine="abc")
    assert art.path == "gate.v"
    assert art.sha256 == hashlib.sha256(b"module m; endmodule\n").hexdigest()
    assert list(art.metadata.items()) == [("round", 2), ("engine", "abc")]
    assert type(art) is Artifact


def test_from_file_empty_file(tmp_path):
    p = tmp_path / "empty"
    p.write_bytes(b"")
    art = Artifact.from_file(path=p, producer="x", artifact_type="y")
    assert art.sha256 == hashlib.sha256(b"").hexdigest()
    assert art.metadata == {}


@pytest.mark.parametrize("kwargs, error", [
    ({"producer": None, "artifact_type": "rtl"}, TypeError),
    ({"producer": "me", "artifact_type": 7}, TypeError),
])
def test_from_file_checks_text_before_reading(tmp_path, kwargs, error):
    with pytest.raises(error):
        Artifact.from_file(tmp_path / "does-not-exist", **kwargs)


@pytest.mark.parametrize("make_path, error", [
    (lambda d: str(d / "f.v"), AttributeError),
    (lambda d: d / "missing.v", FileNotFoundError),
    (lambda d: d, IsADirectoryError),
])
def test_from_file_errors(tmp_path, make_path, error):
    (tmp_path / "f.v").write_text("x")
    with pytest.raises(error):
        Artifact.from_file(make_path(tmp_path), "me", "rtl")


def test_verify_integrity_follows_the_file(tmp_path):
    p = tmp_path / "gate.v"
    p.write_bytes(b"abc")
    art = Artifact.from_file(p, "me", "rtl")
    assert art.verify_integrity() is True
    p.write_bytes(b"abd")
    assert art.verify_integrity() is False
    p.unlink()
    with pytest.raises(FileNotFoundError):
        art.verify_integrity()


def test_upper_case_digest_never_verifies(tmp_path):
    p = tmp_path / "gate.v"
    p.write_bytes(b"abc")
    art = Artifact(str(p), hashlib.sha256(b"abc").hexdigest().upper(), "me", "rtl")
    assert art.verify_integrity() is False


# ---- hand-offs ------------------------------------------------------------------------------

def test_handoff_timestamp(tmp_path):
    art = Artifact(str(tmp_path / "none"), "0" * 64, "me", "rtl")
    before = time.time()
    assert before <= AgentHandoff("a", "b", art).timestamp <= time.time()
    assert before <= AgentHandoff("a", "b", art, 0.0).timestamp
    assert AgentHandoff("a", "b", art, 12.5).timestamp == 12.5
    assert AgentHandoff("a", "b", art, -3.0).timestamp == -3.0


@pytest.mark.parametrize("state, passed, expected", [
    ("matching", False, True),
    ("changed", True, False),
    ("missing", True, True),
    ("missing", False, False),
    ("directory", True, True),
])
def test_handoff_verified(tmp_path, state, passed, expected):
    p = tmp_path / "gate.v"
    p.write_bytes(b"abc")
    art = Artifact.from_file(p, "me", "rtl")
    if state == "changed":
        p.write_bytes(b"xyz")
    elif state == "missing":
        p.unlink()
    elif state == "directory":
        p.unlink()
        p.mkdir()
    assert AgentHandoff("a", "b", art, verified=passed).verified is expected


# ---- loading and validation -----------------------------------------------------------------

def test_load_defaults():
    g = load_flow_graph({"agents": {"opt": {}}, "flow": [{}]})
    role = g.agents["opt"]
    assert role == AgentRole("opt", "opt", tarnis.model_presets.DEFAULT_SEC_PROPOSER_MODEL, (), 5.0, 600)
    assert type(role.budget_usd) is float and type(role.timeout_sec) is int
    assert g.steps == [FlowStep("", "", [], [])]


def test_load_passes_values_through():
    inputs = ["gold.v"]
    cfg = {"agents": {"b": {"tools": ["lint", "synth"], "role": None, "budget_usd": 2},
                      "a": {"tools": "single"}},
           "flow": [{"agent": "a", "action": "verify", "inputs": inputs, "extra": 1}], "other": 5}
    g = load_flow_graph(cfg)
    assert list(g.agents) == ["b", "a"]
    assert g.agents["b"].tools == ("lint", "synth")
    assert g.agents["b"].role is None and g.agents["b"].budget_usd == 2
    assert g.agents["a"].tools == "single"
    assert g.steps[0].inputs is inputs
    assert cfg["agents"]["b"]["tools"] == ["lint", "synth"]


@pytest.mark.parametrize("config, error", [
    (None, TypeError),
    ({"agents": None}, AttributeError),
    ({"agents": ["a"]}, AttributeError),
    ({"agents": {"a": "x"}}, AttributeError),
    ({"flow": None}, TypeError),
    ({"flow": 3}, TypeError),
    ({"flow": "vm"}, AttributeError),
    ({"flow": {"k": 1}}, AttributeError),
])
def test_load_errors(config, error):
    with pytest.raises(error):
        load_flow_graph(config)


def test_load_refuses_derived_map():
    class Config(dict):
        pass

    content = {"agents": {"a": {}}, "flow": [{"agent": "a", "action": "verify"}]}
    with pytest.raises(TypeError):
        load_flow_graph(Config(content))
    assert load_flow_graph(dict(content)).agents["a"].name == "a"


def steps(*pairs):
    return [{"agent": a, "action": act} for a, act in pairs]


@pytest.mark.parametrize("flow, agents, expected", [
    ([], {}, [MSG_NO_VERIFY, MSG_NO_MEASURE]),
    (steps(("a", "verify"), ("a", "measure")), {"a": {}}, []),
    (steps(("a", "measure"), ("a", "verify")), {"a": {}}, [MSG_ORDER]),
    (steps(("a", "verify"), ("a", "verify")), {"a": {}}, [MSG_NO_MEASURE]),
    (steps(("a", "measure")), {"a": {}}, [MSG_NO_VERIFY]),
    (steps(("a", "Verify"), ("a", "measure")), {"a": {}}, [MSG_NO_VERIFY]),
    (steps(("a", "verify"), ("a", "measure"), ("a", "measure")), {"a": {}}, []),
    (steps(("a", "measure"), ("a", "verify"), ("a", "measure")), {"a": {}}, [MSG_ORDER]),
    (steps(("x", "measure"), ("x", "verify"), ("x", "deploy")), {},
     [MSG_ORDER, msg_agent("x"), msg_agent("x"), msg_agent("x")]),
    ([{"action": "verify"}, {"agent": "a", "action": "measure"}], {"a": {}}, [msg_agent("")]),
    ([{"action": "verify"}, {"agent": "a", "action": "measure"}], {"a": {}, "": {}}, []),
    (steps((7, "verify"), ("a", "measure")), {"a": {}}, [msg_agent("7")]),
])
def test_validate(flow, agents, expected):
    g = load_flow_graph({"agents": agents, "flow": flow})
    assert g.validate() == expected
    assert g.validate() == expected


def test_validate_errors_only_on_malformed_records():
    g = FlowGraph({}, [FlowStep(["unhashable"], "verify")])
    with pytest.raises(TypeError):
        g.validate()
    g = FlowGraph({}, [object()])
    with pytest.raises(AttributeError):
        g.validate()
