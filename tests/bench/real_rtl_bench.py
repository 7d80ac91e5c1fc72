"""Real code against the gate rules (not part of the test suite; tests/test_real_rtl.py reuses it).

Reads every `.v` file of a folder as a proposed gate (check_text with gate=True, the folder as the
bundle), prints how many are admitted and the refusals grouped by reason (line numbers and quoted
text left out), and, for each refused text, whether the tools read it apart: yosys's netlist of the
text (read as gate_fuzz reads it: `proc -noopt`, z as x, flatten, `check -assert`, memory) against
the text itself, both simulated in Icarus from the same random inputs after a reset. A text whose
top module is named after `__` in its file name (`repo__top.v`) has that top, else its last module.

    "apart"        a 0/1 output differs between the two readings
    "x only"       only x differs (one reading x where the other is 0/1)
    "alike"        no output differs
    "not compared" yosys or Icarus cannot read the text alone (a missing submodule or include), or
                   the simulation does not end

Run it from the repository root with the project's interpreter:

    PYTHONPATH=host .venv/bin/python tests/bench/real_rtl_bench.py FOLDER [--all] [--no-compare] [--show N]

A quick run, on the example bundle:

    PYTHONPATH=host .venv/bin/python tests/bench/real_rtl_bench.py examples/bundle_absdiff
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from collections import Counter, defaultdict
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS)
for p in (TESTS, os.path.join(ROOT, "host")):
    if p not in sys.path:
        sys.path.insert(0, p)

import gate_fuzz as gf  # noqa: E402
from tarnis.sec.closed_loop import _gate_policy as gp  # noqa: E402

CYCLES = 200
RESET_CYCLES = 4
_CLOCKED = re.compile(r"^\$(a?l?dffe?|sdffc?e?|adffe|aldffe|dffsre?)$")
_RESET_NAME = re.compile(r"(^|_)(a?rst|a?reset|clr|clear)(_?n|_?b)?($|_)", re.I)
_LOW_ACTIVE = re.compile(r"(_n|_b|n)$", re.I)


def texts(folder: str) -> list[str]:
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".v"))


def top_of(path: str, text: str) -> str | None:
    stem = os.path.basename(path)[:-2]
    if "__" in stem:
        return stem.rsplit("__", 1)[1]
    names = re.findall(r"^\s*module\s+([A-Za-z_][A-Za-z0-9_$]*)", text, re.M)
    return names[-1] if names else None


def check(path: str) -> str | None:
    """The gate rules' word on one file: a refusal line, or None when admitted."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    return gp.check_text(text, os.path.dirname(os.path.abspath(path)), gate=True)


def _ports(d: str, top: str):
    """(inputs, outputs, clocks) of the top from yosys's JSON after proc: a clock is an input bit
    that drives a flip-flop's clock."""
    with open(os.path.join(d, "ports.json")) as f:
        mod = json.load(f)["modules"][top]
    bit_of = {}
    ins, outs = [], []
    for name, p in mod["ports"].items():
        (ins if p["direction"] == "input" else outs if p["direction"] == "output" else []).append((name, len(p["bits"])))
        if p["direction"] == "input":
            for b in p["bits"]:
                bit_of[b] = name
    clocks = set()
    for cell in mod.get("cells", {}).values():
        if _CLOCKED.match(cell["type"]):
            for b in cell["connections"].get("CLK", []):
                if b in bit_of:
                    clocks.add(bit_of[b])
    return ins, outs, clocks


def _tb(top: str, ins, outs, clocks, seed: int) -> str:
    rnd = random.Random(seed)
    data = [(n, w) for n, w in ins if n not in clocks]
    resets = [n for n, w in data if w == 1 and _RESET_NAME.search(n)]
    lines = ["module tb;"]
    lines += [f"reg [{w - 1}:0] {n};" for n, w in ins]
    lines += [f"wire [{w - 1}:0] s_{n}, n_{n};" for n, w in outs]
    lines.append("integer nd = 0;")
    conn = lambda side: ", ".join([f".{n}({n})" for n, _ in ins] + [f".{n}({side}_{n})" for n, _ in outs])  # noqa: E731
    lines += [f"{top} s({conn('s')});", f"n_{top} n({conn('n')});"]
    check = "".join(f'if (s_{n} !== n_{n}) begin nd = nd + 1; if (nd <= 3) $display("D %0d {n} %b %b", c, s_{n}, n_{n}); end '
                    for n, _ in outs)
    lines += ["integer c = 0;", "initial begin"]
    lines += [f"{n} = 0;" for n in clocks]
    for cyc in range(CYCLES):
        sets = []
        for n, w in data:
            if n in resets:
                on = cyc < RESET_CYCLES or rnd.random() < 0.02
                v = int(on) ^ int(bool(_LOW_ACTIVE.search(n)))
            else:
                v = rnd.getrandbits(w)
            sets.append(f"{n} = {w}'h{v:x};")
        edge = " ".join(f"{n} = 1;" for n in clocks) + " #1; " + " ".join(f"{n} = 0;" for n in clocks) if clocks else ""
        # Compared after the reset cycles: until the reset lands both readings hold x of their own.
        chk = check if cyc >= RESET_CYCLES else ""
        lines.append(f"c = {cyc}; {' '.join(sets)} #1; {chk}{edge} #1; {chk}")
    lines += ['$display("END %0d", nd);', "end", "endmodule"]
    return "\n".join(lines) + "\n"


def compare(path: str, seed: int = 1, timeout: float = 300) -> tuple[str, str]:
    """("apart" | "x only" | "alike" | "not compared", detail) for one text."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    top = top_of(path, text)
    if top is None:
        return "not compared", "no module"
    d = tempfile.mkdtemp(prefix="real_rtl_")
    try:
        src = os.path.join(d, "src.v")
        with open(src, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
        # The text's own folder for includes, as the bundle would give them.
        inc = os.path.dirname(os.path.abspath(path))
        def netlist(proc):
            script = "\n".join([
                f"read_verilog -sv -I{inc} src.v", f"hierarchy -check -top {top}", proc, gp.Z_AS_X,
                "flatten", "check -assert", "write_json ports.json", "memory", "opt_clean",
                f"rename {top} n_{top}", f"select n_{top}", "write_verilog -noattr -selected net.v"])
            with open(os.path.join(d, "y.ys"), "w") as f:
                f.write(script + "\n")
            return gf._run([gf.YOSYS, "-q", "-s", "y.ys"], d, timeout)

        try:
            r = netlist("proc -noopt")
            # A memory filled by a loop in an initial block needs proc's own folding.
            if r.returncode != 0 and "in memory initialization" in r.stderr + r.stdout:
                r = netlist("proc")
        except subprocess.TimeoutExpired:
            return "not compared", "yosys does not end"
        if r.returncode != 0:
            err = next((ln for ln in (r.stderr + r.stdout).splitlines() if "ERROR" in ln), "yosys fails")
            return "not compared", err.strip()[:160]
        ins, outs, clocks = _ports(d, top)
        if not outs:
            return "not compared", "no outputs"
        with open(os.path.join(d, "tb.v"), "w") as f:
            f.write(_tb(top, ins, outs, clocks, seed))
        try:
            r = gf._run([gf.IVERILOG, "-g2012", f"-I{inc}", "-o", "sim.vvp", "tb.v", "src.v", "net.v"], d, timeout)
            if r.returncode != 0:
                err = next((ln for ln in (r.stderr + r.stdout).splitlines() if "error" in ln.lower()), "iverilog fails")
                return "not compared", "Icarus: " + err.strip()[:160]
            r = gf._run([gf.VVP, "-n", "sim.vvp"], d, timeout)
        except subprocess.TimeoutExpired:
            return "not compared", "the simulation does not end"
        if "END" not in r.stdout:
            return "not compared", "the simulation stops early"
        worst, shown = None, ""
        order = ["01", "src-x", "net-x"]
        for line in r.stdout.splitlines():
            p = line.split()
            if len(p) == 5 and p[0] == "D":
                k = gf._bit_kind(p[3], p[4])
                if k and (worst is None or order.index(k) < order.index(worst)):
                    worst, shown = k, f"cycle {p[1]} {p[2]}: source {p[3]} netlist {p[4]}"
        if worst is None:
            return "alike", ""
        return ("apart" if worst == "01" else "x only"), shown
    finally:
        shutil.rmtree(d, ignore_errors=True)


def run(folder: str, compare_all: bool = False, no_compare: bool = False, jobs: int = 2):
    """{path: (refusal or None, comparison or None)}"""
    paths = texts(folder)
    verdicts = {p: check(p) for p in paths}
    todo = [p for p in paths if (compare_all or verdicts[p] is not None) and not no_compare]
    with ThreadPoolExecutor(max_workers=jobs) as ex:
        cmp = dict(zip(todo, ex.map(compare, todo)))
    return {p: (verdicts[p], cmp.get(p)) for p in paths}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("folder")
    ap.add_argument("--all", action="store_true", help="compare admitted texts too")
    ap.add_argument("--no-compare", action="store_true", help="only run the gate rules")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--show", type=int, default=3, help="file names shown per reason")
    a = ap.parse_args()
    res = run(a.folder, a.all, a.no_compare, a.jobs)
    admitted = [p for p, (why, _) in res.items() if why is None]
    print(f"texts {len(res)}, admitted {len(admitted)} ({100 * len(admitted) / max(1, len(res)):.0f} %)")
    groups = defaultdict(list)
    for p, (why, c) in res.items():
        if why is not None:
            groups[gf.refusal_group(why)].append((p, why, c))
    print("\nrefusals by reason:")
    for g, items in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        tally = Counter(c[0] for _, _, c in items if c)
        print(f"{len(items):4d}  {g}" + (f"   [{', '.join(f'{k} {v}' for k, v in sorted(tally.items()))}]" if tally else ""))
        for p, why, c in items[:a.show]:
            print(f"        {os.path.basename(p)}: {why}" + (f"  -> {c[0]}{': ' + c[1] if c[1] else ''}" if c else ""))
    if a.all:
        tally = Counter(c[0] for p, (why, c) in res.items() if why is None and c)
        print("\nadmitted texts: " + ", ".join(f"{k} {v}" for k, v in sorted(tally.items())))
        for p, (why, c) in res.items():
            if why is None and c and c[0] == "apart":
                print(f"    APART {os.path.basename(p)}: {c[1]}")


if __name__ == "__main__":
    main()
