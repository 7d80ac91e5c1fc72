"""Long sessions of the gate fuzzer, tests/gate_fuzz.py (not part of the test suite).

Prints texts tried, admitted and compared, refusals grouped by reason (line numbers and quoted
text left out), how often the rules admit texts holding each generated construct, and findings by
class with the number of texts it took to find each and the shortest text of each class. With
--shrink CLASS, Hypothesis replays the draws and shrinks the first finding of that class.

Run it from the repository root with the project's interpreter:

    PYTHONPATH=host .venv/bin/python tests/bench/gate_fuzz_bench.py [--texts 20000] [--seed 7] [--kind comb|seq|wide] [--shrink CLASS]

A quick run:

    PYTHONPATH=host .venv/bin/python tests/bench/gate_fuzz_bench.py --texts 100
"""

import argparse
import os
import sys
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(os.path.dirname(TESTS), "host"))

from hypothesis import HealthCheck, Phase, given, seed, settings  # noqa: E402

import gate_fuzz as gf  # noqa: E402


def collect(n: int, seed_value: int, kind: str | None) -> list:
    cases = []

    @seed(seed_value)
    @settings(max_examples=n, database=None, deadline=None, phases=[Phase.generate],
              suppress_health_check=list(HealthCheck))
    @given(gf.gate_case(kind))
    def run(case):
        cases.append(case)

    run()
    return cases


def shrink(seed_value: int, kind: str | None, cls: str, n: int) -> None:
    @seed(seed_value)
    @settings(max_examples=n, database=None, deadline=None, phases=[Phase.generate, Phase.shrink],
              suppress_health_check=list(HealthCheck))
    @given(gf.gate_case(kind))
    def run(case):
        f = gf.compare([case])[0].finding
        assert f is None or gf.finding_class(f) != cls, f"{f.kind} {f.detail}\n{case.text(0)}"

    try:
        run()
        print(f"no finding of class {cls}")
    except AssertionError as e:
        print(f"shrunk {cls}:\n{str(e).splitlines()[0]}\n" + "\n".join(str(e).splitlines()[1:]).split("Falsifying")[0])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--texts", type=int, default=5000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kind", choices=["comb", "seq", "wide"], default=None)
    ap.add_argument("--chunk", type=int, default=250)
    ap.add_argument("--shrink", metavar="CLASS", default=None)
    a = ap.parse_args()
    if a.shrink:
        shrink(a.seed, a.kind, a.shrink, a.texts)
        return
    t0 = time.monotonic()
    cases = collect(a.texts, a.seed, a.kind)
    t1 = time.monotonic()
    verdicts = []
    for k in range(0, len(cases), a.chunk):
        verdicts += gf.compare(cases[k:k + a.chunk], seed=a.seed + k)
    t2 = time.monotonic()
    s = gf.summarize(cases, verdicts)
    print(f"seed {a.seed}: {s['tried']} texts tried, {s['admitted']} admitted, {s['not_compared']} of them not "
          f"compared (a tool cannot read them); generation {t1 - t0:.0f} s, comparison {t2 - t1:.0f} s")
    print("\nrefused, by reason:")
    for r, n in s["refused"].most_common():
        print(f"  {n:6d}  {r}")
    tot, adm = Counter(), Counter()
    for c, v in zip(cases, verdicts):
        for f in c.features:
            tot[f] += 1
            adm[f] += v.admitted
    print("\nadmitted texts holding each construct:")
    for f in sorted(tot):
        print(f"  {adm[f]:6d} / {tot[f]:<6d} {f}")
    first, count, shortest = {}, Counter(), {}
    for j, v in enumerate(verdicts):
        if v.finding:
            cls = gf.finding_class(v.finding)
            first.setdefault(cls, j + 1)
            count[cls] += 1
            t = cases[j].text(0)
            if cls not in shortest or len(t) < len(shortest[cls][0]):
                shortest[cls] = (t, v.finding)
    print(f"\nfindings: {sum(count.values())}")
    for cls in sorted(count):
        t, f = shortest[cls]
        print(f"\n== {cls}: {count[cls]} findings, first after {first[cls]} texts; shortest ({f.kind}, {f.detail}):\n{t}")


if __name__ == "__main__":
    main()
