"""Take one proposal request for bundle_counter through dispatch_proposer, on the default path and
on the agent-fleet path, then send every proposal it returns through the iteration bundle, the
gates and the equivalence cascade (see verify_example.py), printing each proposal's verdict.

    PYTHONPATH=host python examples/propose_example.py

No model and no agent is reached: on the default path the host stand-in's model client is
SCRIPTED with the answers recorded in recorded_answers/bundle_counter.json, and on the fleet path
the `claude` program is the FAKE agent of the tests (tests/fakes/claude) answering that file's
recorded replies. The fake agent runs with a temporary empty home, so no credentials are read.
Exits 1 if a known-wrong gate is ever accepted.
"""

import contextlib
import importlib.util
import json
import logging
import os
import pathlib
import shutil
import sys
import tempfile

EXAMPLES = pathlib.Path(__file__).resolve().parent
ROOT = EXAMPLES.parent
RECORDED = EXAMPLES / "recorded_answers" / "bundle_counter.json"
FAKE_AGENT = ROOT / "tests" / "fakes" / "claude"


def _load_verify_example():
    spec = importlib.util.spec_from_file_location("verify_example", EXAMPLES / "verify_example.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@contextlib.contextmanager
def fake_agent(tmp, replies):
    """The fake `claude` first on PATH, answering `replies` by role text; an empty home."""
    import tarnis.sec.closed_loop.wembrol as wembrol

    bin_dir, home = tmp / "fake_agent_bin", tmp / "fake_agent_home"
    bin_dir.mkdir()
    home.mkdir()
    shutil.copy2(FAKE_AGENT, bin_dir / "claude")
    (bin_dir / "fake_claude.json").write_text(json.dumps({"default": {"stdout": ""}, "match": replies}))
    saved = {k: os.environ.get(k) for k in ("PATH", "HOME")}
    saved_fallback = wembrol.FALLBACK_CLAUDE_CONFIG_DIR
    os.environ["PATH"] = f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"
    os.environ["HOME"] = str(home)
    wembrol.FALLBACK_CLAUDE_CONFIG_DIR = str(tmp / "no_agent_config")
    try:
        yield
    finally:
        wembrol.FALLBACK_CLAUDE_CONFIG_DIR = saved_fallback
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def print_event(name, *, run_subtype, payload):
    print(f"  event {name} ({run_subtype}): {payload}")


def request(yarrent, bundle, sig, backend):
    return yarrent.dispatch_proposer(
        proposer_backend=backend, max_proposals=2, bundle_path=bundle, sig=sig, target_module=sig["target_module"],
        model="anthropic/claude-sonnet-4", proposer_timeout_sec=60, proposer_mode="full", parallel_proposer_count=1,
        parallel_proposer_models=None, toggle_activity=None, run_id="propose_example", emit_fn=print_event,
        log_fn=print, prior_failures=None)


def verify_all(verify, sv, sig, bundle, work, result, wrong_gates, first_index):
    print(f"  result: {len(result.proposals)} proposal(s), halt={result.halt_reason!r}")
    false_accepts = 0
    for i, p in enumerate(result.proposals, start=first_index):
        label = f"{p.transformation_class.value}, claimed {p.claimed_area_delta_pct:+.1f}%"
        outcome = verify.verify_gate(sv, sig, bundle, work, i, label, p.gate_sv)
        known_wrong = p.gate_sv in wrong_gates
        print(f"  verdict for proposal {i}: {outcome}" + (" (known wrong gate)" if known_wrong else ""))
        if known_wrong and outcome in ("accepted", "accepted_single_engine"):
            false_accepts += 1
    return false_accepts


def main(argv):
    import tarnis.sec.closed_loop._yarrent as yarrent
    import tarnis.sec.closed_loop.sorvane as sv
    from tarnis.model_client import _backoff

    verify = _load_verify_example()
    logging.getLogger("tarnis.sorvane").setLevel(logging.ERROR)
    fleet_log = logging.getLogger("tarnis.nivlock")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("  fleet log: %(message)s"))
    fleet_log.addHandler(handler)
    fleet_log.setLevel(logging.INFO)
    recorded = json.loads(RECORDED.read_text())
    wrong = set(recorded["known_wrong_gates"])
    false_accepts = 0
    try:
        with tempfile.TemporaryDirectory(prefix="tarnis_propose_example_") as tmp_text:
            tmp = pathlib.Path(tmp_text)
            bundle = tmp / "bundle_counter"
            shutil.copytree(EXAMPLES / "bundle_counter", bundle)
            sig = json.loads((bundle / "signature.json").read_text())

            print("== proposal request, default path: the model is SCRIPTED "
                  f"(answers recorded in {RECORDED.relative_to(ROOT)}; no model is reached)")
            _backoff.reset()
            _backoff.script(*recorded["model"])
            try:
                result = request(yarrent, bundle, sig, "default")
            finally:
                _backoff.reset()
            false_accepts += verify_all(verify, sv, sig, bundle, tmp / "work_default", result, wrong, 1)

            print("== proposal request, agent-fleet path: the claude agent is FAKE "
                  f"({FAKE_AGENT.relative_to(ROOT)} answering recorded replies; no agent is reached)")
            with fake_agent(tmp, recorded["agent"]):
                result = request(yarrent, bundle, sig, "claude-agent")
            false_accepts += verify_all(verify, sv, sig, bundle, tmp / "work_fleet", result, wrong, 1)
    finally:
        fleet_log.removeHandler(handler)
    return 1 if false_accepts else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
