"""Efficiency of the per-property worker pool against an ideal pool (not part of the test suite).

`verify_properties_parallel` runs N labelled properties on W spawned workers; each task starts
one tool through our runner (an `ebmc` on PATH that sleeps S seconds, captured by
`capture_ebmc_subprocess`). An ideal pool needs ceil(N / W) * S seconds; the script prints the
call's wall time and ideal / measured. The yosys check after the pool is replaced by a fixed
verdict, so only the pool is timed.

Run it from the repository root with the project's interpreter and the host stand-in on the
import path:

    PYTHONPATH=host .venv/bin/python tests/bench/pool_bench.py [-n 8] [-w 4] [-s 1.0] [--repeat 3]

A quick run:

    PYTHONPATH=host .venv/bin/python tests/bench/pool_bench.py -n 4 -w 2 -s 0.2 --repeat 1
"""

import argparse
import math
import os
import shutil
import stat
import sys
import tempfile
import time

from tarnis.sec.closed_loop import pentrove as pv
from tarnis.sec.closed_loop import sorvane as sv
from tarnis.sec.closed_loop.pentrove import EngineVerdict as EV


def tool_task(gold, gate, name, *rest):
    # Runs in a worker: one tool launch through our runner, as an EBMC call would. Workers never
    # load the caller's main module, so main() hands them this function as `pool_bench.tool_task`.
    work = os.path.join(os.path.dirname(gate), f"w_{os.getpid()}")
    sv.capture_ebmc_subprocess(miter_path="m.sv", gold_path="g.sv", gate_path="t.sv", work_dir=work, mode="bmc",
                               bound=1, top_module="miter", reset_expr="rst", timeout_sec=60, label="t")
    return name, [EV(f"ebmc_bmc[{name}]", "PROVED", "", 0.0)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=8, help="properties")
    ap.add_argument("-w", type=int, default=4, help="workers")
    ap.add_argument("-s", type=float, default=1.0, help="seconds each tool runs")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="pool_bench_")
    try:
        ebmc = os.path.join(work, "ebmc")
        with open(ebmc, "w") as f:
            f.write(f"#!/bin/sh\nexec sleep {args.s}\n")
        os.chmod(ebmc, os.stat(ebmc).st_mode | stat.S_IEXEC)
        os.environ["PATH"] = work + os.pathsep + os.environ["PATH"]
        labels = "".join(f"  p{i}: assert property (s == a);\n" for i in range(args.n))
        gate = os.path.join(work, "gate.v")
        with open(gate, "w") as f:
            f.write(f"module g(input [3:0] a, output [3:0] s);\n  assign s = a;\n{labels}endmodule\n")
        import pool_bench  # this file by its module name (its folder is on the import path)

        pv._verify_single_property = pool_bench.tool_task
        pv._run_yosys_equiv = lambda *a, **kw: EV("yosys_equiv", "PROVED", "", 0.0)
        ideal = math.ceil(args.n / args.w) * args.s
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            r = pv.verify_properties_parallel(gold_path=gate, gate_path=gate, gold_module="g", gate_module="g",
                                              max_workers=args.w, is_combo=True)
            wall = time.perf_counter() - t0
            assert r.aggregate_verdict == "PROVED", r.summary
            print(f"{args.n} tasks on {args.w} workers, {args.s} s each: {wall:.3f} s, "
                  f"ideal {ideal:.3f} s, efficiency {ideal / wall:.3f}", file=sys.stderr)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
