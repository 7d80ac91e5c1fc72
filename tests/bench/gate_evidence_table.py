"""The evidence table of docs/architecture.md ("Evidence for the gate rules"), from one fixed-seed
fuzz run: each construct kind the rules admit with the number of texts compared, and each rule
with how it was reached (texts it alone refuses that read apart or that a tool cannot read, or
the hand-written text of tests/test_gate_catalogue.py).

    PYTHONPATH=host .venv/bin/python tests/bench/gate_evidence_table.py [--texts 3000] [--seed 20261218]

A quick run:

    PYTHONPATH=host .venv/bin/python tests/bench/gate_evidence_table.py --texts 60
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(os.path.dirname(TESTS), "host"))

import gate_fuzz as gf  # noqa: E402
import test_gate_catalogue as cat  # noqa: E402


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--texts", type=int, default=cat.CI_TEXTS)
    ap.add_argument("--seed", type=int, default=cat.CI_SEED)
    a = ap.parse_args()
    cases, verdicts, seconds = gf.fixed_seed_run(a.texts, a.seed, cat.CHUNK)
    kinds = cat.compared_per_kind(verdicts)
    credit = cat.credit_per_rule(verdicts)
    # Each hand-written text: whether the rule alone refuses it, and whether the tools read it
    # apart or one of them rejects it.
    by_hand: dict[str, set] = {}
    hand = gf.compare([cat._case(body, ins, outs) for _, body, ins, outs, _ in cat.EVIDENCE], force=True)
    for (rule, _, _, _, guard), v in zip(cat.EVIDENCE, hand):
        shown = "reads apart" if v.finding else "a tool rejects it"
        by_hand.setdefault(rule, set()).add(f"{shown}, {'the rule alone' if guard is None else f'`{guard}` behind it'}")
    print(f"Seed {a.seed}, {len(cases)} texts, {sum(v.admitted for v in verdicts)} admitted, {seconds:.0f} s.\n")
    print("| kind | texts compared |\n| --- | --- |")
    for k in cat.KINDS:
        note = (" (not yet generated)" if k in cat.NOT_YET_GENERATED
                else " (refused: not yet shown to read alike)" if k in cat.REFUSED_KINDS else "")
        print(f"| `{k}` | {kinds[k]}{note} |")
    print("\n| rule | reached by |\n| --- | --- |")
    for r, switchable in cat.RULES.items():
        apart, unread = credit[r]
        how = []
        if apart:
            how.append(f"{apart} generated texts read apart")
        if unread:
            how.append(f"{unread} generated texts a tool cannot read")
        for h in sorted(by_hand.get(r, ())):
            how.append(f"hand-written text: {h}")
        if not switchable:
            how.append("guards the rules' own reading (not switched off)")
        if r in cat.NOT_YET_REACHED:
            how.append("not yet reached (gate files' leading text only)")
        print(f"| `{r}` | {'; '.join(how) or 'not yet reached'} |")


if __name__ == "__main__":
    main()
