"""Take one proposal request for bundle_counter through dispatch_proposer, on the default path and
on the agent-fleet path, then send every proposal it returns through the iteration bundle, the
gates and the equivalence cascade (see verify_example.py), printing each proposal's final verdict
and the engine that decided it, and last a summary table.

    PATH=scripts/bin:$PATH TARNIS_TOOLS_PYTHON=.venv/bin/python PYTHONPATH=host .venv/bin/python examples/propose_example.py

(from the repository root; without scripts/bin on PATH the PDR engine has no SymbiYosys, and
the engine list printed first says so)

No model and no agent is reached: on the default path the host stand-in's model client is
SCRIPTED with the answers recorded in recorded_answers/bundle_counter.json, and on the fleet path
the `claude` program is the FAKE agent of the tests (tests/fakes/claude) answering that file's
recorded replies. The fake agent runs with a temporary empty home, so no credentials are read.
Exits 1 if a known-wrong gate is ever accepted, by any engine (the PDR engine included).
"""

import argparse
import contextlib
import importlib.util
import json
import logging
import io
import os
import pathlib
import re
import shutil
import sys
import tempfile
import time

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
    if name == "transformation_proposed":
        detail = (f"proposal {payload.get('iteration_index')}, {payload.get('transformation_class')}, "
                  f"claimed {payload.get('claimed_area_delta_pct'):+.1f} %")
    else:
        detail = ", ".join(f"{k} {v}" for k, v in payload.items())
    print(f"  event {name} ({run_subtype}): {detail}")


def print_progress(line):
    # The dispatcher numbers its step as it stands in the host's pipeline ("Phase 2: ..."); this
    # job runs that step alone, so the number would only puzzle.
    text = re.sub(r"^Phase \d+: ", "", str(line).strip())
    print(f"  proposer: {text}")


# What the agent wrapper writes on standard error for every answer: its length and a preview.
RAW_ANSWER = re.compile(r"\[tarnis\] proposer raw response \((\d+) chars\): (.*?)\.\.\.\n", re.S)


class AgentAnswers(io.TextIOBase):
    """Standard error while the fleet runs: each agent answer's raw preview, whose escaped JSON
    says nothing to a reader, becomes one line (its length and first line); anything else the
    wrapper writes is passed on as it is."""

    def __init__(self):
        self.pending = ""

    def writable(self):
        return True

    def write(self, text):
        self.pending += text
        while m := RAW_ANSWER.search(self.pending):
            if self.pending[:m.start()].strip():
                print(self.pending[:m.start()].rstrip())
            preview = m.group(2).strip()
            first = preview.splitlines()[0] if preview else "(empty)"
            more = " [then a fenced JSON answer]" if "```json" in preview else ""
            print(f"  agent answer ({m.group(1)} chars): {first}{more}")
            self.pending = self.pending[m.end():]
        return len(text)

    def close(self):
        if self.pending.strip():
            print(self.pending.rstrip())
        self.pending = ""
        super().close()


def request(yarrent, bundle, sig, backend):
    return yarrent.dispatch_proposer(
        proposer_backend=backend, max_proposals=2, bundle_path=bundle, sig=sig, target_module=sig["target_module"],
        model="anthropic/claude-sonnet-4", proposer_timeout_sec=60, proposer_mode="full", parallel_proposer_count=1,
        parallel_proposer_models=None, toggle_activity=None, run_id="propose_example", emit_fn=print_event,
        log_fn=print_progress, prior_failures=None)


def verify_all(verify, sv, sig, bundle, work, result, known, path, rows):
    """Verify every proposal of `result`; one report per proposal appended to `rows`."""
    print(f"  result: {len(result.proposals)} proposal(s), halt={result.halt_reason}")
    for i, p in enumerate(result.proposals, start=1):
        label = f"{p.transformation_class.value}, claimed {p.claimed_area_delta_pct:+.1f}%"
        verdict, engine, seconds = verify.verify_gate(sv, sig, bundle, work, i, label, p.gate_sv)
        expected = known.get(p.gate_sv, "not known")
        rows.append(verify.GateReport(f"{path} proposal {i}", expected, verdict, engine, seconds))


def run(rows, verify=None):
    """One proposal request on each path, every proposal verified; one report per proposal
    appended to `rows`."""
    import tarnis.sec.closed_loop._yarrent as yarrent
    import tarnis.sec.closed_loop.sorvane as sv
    from tarnis.model_client import _backoff

    verify = verify or _load_verify_example()
    logging.getLogger("tarnis.sorvane").setLevel(logging.ERROR)
    fleet_log = logging.getLogger("tarnis.nivlock")
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("  fleet log: %(message)s"))
    fleet_log.addHandler(handler)
    fleet_log.setLevel(logging.INFO)
    recorded = json.loads(RECORDED.read_text())
    known = {**{g: "equivalent" for g in recorded["known_equivalent_gates"]},
             **{g: "wrong" for g in recorded["known_wrong_gates"]}}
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
            verify_all(verify, sv, sig, bundle, tmp / "work_default", result, known, "default path", rows)

            print("== proposal request, agent-fleet path: the claude agent is FAKE "
                  f"({FAKE_AGENT.relative_to(ROOT)} answering recorded replies; no agent is reached)")
            with fake_agent(tmp, recorded["agent"]), contextlib.closing(AgentAnswers()) as answers, \
                    contextlib.redirect_stderr(answers):
                result = request(yarrent, bundle, sig, "claude-agent")
            verify_all(verify, sv, sig, bundle, tmp / "work_fleet", result, known, "fleet path", rows)
    finally:
        fleet_log.removeHandler(handler)


def parse_args(argv):
    """The driver takes no arguments: --help prints what it does, anything else is refused (exit 2)."""
    parser = argparse.ArgumentParser(prog="examples/propose_example.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    return parser.parse_args(argv)


def main(argv):
    parse_args(argv)
    start = time.monotonic()
    verify = _load_verify_example()
    verify.print_engines()
    rows = []
    run(rows, verify)
    return verify.finish_job(rows, time.monotonic() - start)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
