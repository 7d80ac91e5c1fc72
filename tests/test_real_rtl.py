"""Real code against the gate rules: public modules in ../shared/real_rtl (beside the project, when
there) are read as proposed gates. The texts refused for a reason the README lists as a deliberate
refusal aside, at least 85 % must be admitted. The texts stay outside the project; the bench
tests/bench/real_rtl_bench.py prints the refusals and whether the tools read each one apart."""

import os
import re
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "real_rtl")
sys.path.insert(0, os.path.join(ROOT, "tests", "bench"))

import real_rtl_bench as bench  # noqa: E402


def deliberate_refusals() -> list[str]:
    """The quoted reason starts of the README's list of deliberate refusals."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^- Deliberate refusals of ordinary code.*?(?=^- |^#|\Z)", text, re.S | re.M)
    assert m, "README lists no deliberate refusals"
    return [" ".join(q.split()) for q in re.findall(r"\"([^\"]+)\"", m.group(0))]


def test_the_readme_lists_reason_classes_the_rules_give():
    starts = deliberate_refusals()
    assert len(starts) >= 5
    assert all(s == s.strip() and s for s in starts)


@pytest.mark.skipif(not os.path.isdir(os.path.join(CORPUS, "texts")), reason="no real_rtl corpus beside the project")
def test_real_modules_are_admitted_unless_refused_on_purpose():
    starts = deliberate_refusals()
    paths = bench.texts(os.path.join(CORPUS, "texts"))
    assert paths
    verdicts = {p: bench.check(p) for p in paths}
    counted = {p: why for p, why in verdicts.items() if why is None or not any(why.startswith(s) for s in starts)}
    admitted = sum(why is None for why in counted.values())
    refused = sorted(f"{os.path.basename(p)}: {why}" for p, why in counted.items() if why is not None)
    assert admitted >= 0.85 * len(counted), (f"{admitted} of {len(counted)} admitted; refused:\n" + "\n".join(refused))
