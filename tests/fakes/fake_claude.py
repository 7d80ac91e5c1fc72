"""Test helper around the fake `claude` program in this directory.

    agent = install(tmp_path, monkeypatch)       # fake first on PATH, records under tmp_path
    agent.reply(stdout="...", exit=0)             # every run answers this
    agent.queue({"stdout": "a"}, {"exit": 1})     # or one reply per run, in order
    agent.match("role text", stdout="...")        # or by text in the prompt
    agent.runs()                                  # the records of the runs, oldest first

See the comment at the top of `claude` for the control file and the record format.
"""

import json
import os
import sys

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "claude")


class FakeClaude:
    def __init__(self, bin_dir, record_dir):
        self.bin_dir = str(bin_dir)
        self.record_dir = str(record_dir)
        self.control_path = os.path.join(self.bin_dir, "fake_claude.json")
        self._control = {"record_dir": self.record_dir, "default": {}, "queue": [], "match": []}
        self._write()

    def _write(self):
        with open(self.control_path, "w", encoding="utf-8") as fh:
            json.dump(self._control, fh)

    def reply(self, stdout="", stderr="", exit=0, sleep=0, signal=None):
        self._control["default"] = _reply(stdout, stderr, exit, sleep, signal)
        self._write()

    def queue(self, *replies):
        self._control["queue"] = [dict(r) for r in replies]
        self._write()

    def match(self, prompt_contains, stdout="", stderr="", exit=0, sleep=0, signal=None):
        rule = _reply(stdout, stderr, exit, sleep, signal)
        rule["prompt_contains"] = prompt_contains
        self._control["match"].append(rule)
        self._write()

    def runs(self):
        out = []
        for name in os.listdir(self.record_dir):
            path = os.path.join(self.record_dir, name)
            with open(path, encoding="utf-8") as fh:
                rec = json.load(fh)
            rec["_mtime"] = os.stat(path).st_mtime_ns
            out.append(rec)
        out.sort(key=lambda r: r["_mtime"])
        return out

    def config_bytes(self, run, name=".credentials.json"):
        return bytes.fromhex(run["config_files"][name]["hex"])


def _reply(stdout, stderr, exit, sleep, signal):
    r = {"stdout": stdout, "stderr": stderr, "exit": exit, "sleep": sleep}
    if signal is not None:
        r["signal"] = signal
    return r


def install(tmp_path, monkeypatch):
    """Put a copy of the fake first on PATH and return its controller."""
    bin_dir = tmp_path / "fake_bin"
    record_dir = tmp_path / "fake_runs"
    bin_dir.mkdir()
    record_dir.mkdir()
    # Started by this interpreter directly (no launcher shims, no site packages): a run costs
    # tens of milliseconds instead of hundreds.
    with open(FAKE, encoding="utf-8") as fh:
        body = fh.read().split("\n", 1)[1]
    target = bin_dir / "claude"
    target.write_text("#!" + sys.executable + " -IS\n" + body, encoding="utf-8")
    target.chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ.get("PATH", ""))
    return FakeClaude(bin_dir, record_dir)
