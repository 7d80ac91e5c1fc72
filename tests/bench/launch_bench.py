"""Launch cost of our child-process runner against `subprocess.run` (not part of the test suite).

Each mode starts a program N times the way it would start a tool: ours through a module entry
point that makes a private working folder and launches `yosys` with no environment of its own
(the runner copies the host's), the reference with `subprocess.run` doing the same by hand. The
`yosys` found on PATH is a link to `true`, so what is timed is the launch itself.

Run it from the repository root with the project's interpreter and the host stand-in on the
import path:

    PYTHONPATH=host .venv/bin/python tests/bench/launch_bench.py ours|subprocess|ab [-n 2000] [--hold-mb 1024]

A quick run:

    PYTHONPATH=host .venv/bin/python tests/bench/launch_bench.py ab -n 20

Run `ours` and `subprocess` each as a whole process under a timer (e.g. `/usr/bin/time -v`, or
hyperfine) and compare the two; each also prints its own mean per launch. `ab` alternates the
two launch by launch in one process and prints the median of each and their ratio, which holds
on a busy machine whose speed drifts. `--hold-mb` makes the host hold that much touched memory
first, as a large host would.
"""

import argparse
import os
import statistics
import shutil
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["ours", "subprocess", "ab"])
    ap.add_argument("-n", type=int, default=2000)
    ap.add_argument("--hold-mb", type=int, default=0)
    args = ap.parse_args()

    held = bytearray(args.hold_mb << 20)
    for i in range(0, len(held), 4096):
        held[i] = 1

    bin_dir = tempfile.mkdtemp(prefix="launch_bench_")
    yosys = os.path.join(bin_dir, "yosys")
    os.symlink(shutil.which("true"), yosys)
    os.environ["PATH"] = bin_dir + os.pathsep + os.environ["PATH"]
    design = os.path.join(bin_dir, "none.v")
    try:
        from tarnis.sec.closed_loop import tiskel

        def ours():
            assert tiskel._extract_ports(design, "m", 30) is None

        script = f"read_verilog -sv {design}; hierarchy -top m; proc; write_json -compat-int x"

        def reference():
            with tempfile.TemporaryDirectory(prefix="tarnis_ports_") as d:
                r = subprocess.run([shutil.which("yosys"), "-p", script], cwd=d, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=30)
                assert r.returncode == 0

        if args.mode == "ab":
            times = {"ours": [], "subprocess": []}
            for _ in range(args.n):
                for name, launch in (("ours", ours), ("subprocess", reference)):
                    t0 = time.perf_counter()
                    launch()
                    times[name].append(time.perf_counter() - t0)
            med = {k: statistics.median(v) for k, v in times.items()}
            print(f"ab: {args.n} launches each (held {args.hold_mb} MB): ours {med['ours'] * 1e6:.0f} us, "
                  f"subprocess {med['subprocess'] * 1e6:.0f} us, ratio {med['ours'] / med['subprocess']:.3f}")
            return
        launch = ours if args.mode == "ours" else reference
        launch()
        t0 = time.perf_counter()
        for _ in range(args.n):
            launch()
        per = (time.perf_counter() - t0) / args.n
        print(f"{args.mode}: {args.n} launches, {per * 1e6:.0f} us each (held {args.hold_mb} MB)", file=sys.stderr)
    finally:
        shutil.rmtree(bin_dir)


if __name__ == "__main__":
    main()
