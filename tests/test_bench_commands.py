"""The benchmarks in tests/bench/ (not part of the suite) run as their docstrings write them:
each one's concrete command line, run from the repository root with no PYTHONPATH of the test
run's own, exits cleanly."""
import ast
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCHES = sorted((ROOT / "tests" / "bench").glob("*.py"))


def commands(script):
    doc = ast.get_docstring(ast.parse(script.read_text()))
    # Indented command lines; those holding a choice (`a|b`) or optional parts (`[-n 8]`) are
    # usage lines, not commands.
    lines = re.findall(r"^    (\S+=\S+ .*)$", doc, re.MULTILINE)
    return [line for line in lines if not re.search(r"[|\[]", line)]


@pytest.mark.parametrize("script", BENCHES, ids=lambda p: p.stem)
def test_the_documented_command_runs(script):
    found = commands(script)
    assert found, f"{script.name} documents no command to run"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    for cmd in found:
        r = subprocess.run(["bash", "-c", cmd], cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, f"{cmd}\n{r.stdout}{r.stderr}"
