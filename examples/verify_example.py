"""Verify hand-written gates against the example bundles, standing where the host's orchestrator
would: intake (corbisk: signature, dependencies, yosys pre-elaboration of the gold, pattern hint),
then per gate the iteration bundle, elaboration, the cheap gates and the equivalence cascade, all
with the real-tool host stand-ins (yosys, ABC; EBMC is stood in for by a yosys SAT check).

After intake the signature map names the flattened gold (`_gold_elab_sv`) and its dependencies
are moved aside (`dep_files` is empty, `_original_dep_files` keeps them), while `gold_sv` still
names the user's gold, which needs them: verification takes the flattened copy in the iteration
bundle as `gold_for_verify` (see `gold_for_verify` below), never `gold_sv`.

    PATH=scripts/bin:$PATH TARNIS_TOOLS_PYTHON=.venv/bin/python PYTHONPATH=host .venv/bin/python examples/verify_example.py

(from the repository root; without scripts/bin on PATH the PDR engine has no SymbiYosys, and
the engine list printed first says so)

Prints, per gate, the cell counts, each gate's verdict, the cascade's outcome and its reason
(the delay and toggle gates are advisory here: reported, not enforced), and ends each gate on one
line with its final verdict and the engine that decided it; last, a summary table.
Exits 1 if a wrong gate is ever accepted, by any engine.

bundle_counter is sequential and initialised only by its reset, with its header in a
sub-directory: its smaller gate passes the area gate and reaches the equivalence check, but the
cascade has no reset to apply, so it stays inconclusive there; the PDR engine (tiskel, SymbiYosys
with ABC pdr, from reset) then proves it, while the wrong gate is refuted by both.
bundle_absdiff is combinational: its smaller, equivalent gate is accepted.
"""

import argparse
import dataclasses
import json
import logging
import pathlib
import re
import shutil
import sys
import tempfile
import time

EXAMPLES = pathlib.Path(__file__).resolve().parent

# Equivalent and smaller: the counter split into two halves, the upper half counting only when
# the lower one is full; the limit flag reuses the lower half's all-ones term.
GATE_EQUIVALENT = """module counter_top_gate #(
    parameter W = 4
) (
    input              clk,
    input              rst,
    input              en,
    output reg [W-1:0] count,
    output             at_max
);
    localparam H = W / 2;
    wire lo_full = &count[H-1:0];
    always @(posedge clk) begin
        if (rst)
            count[H-1:0] <= {H{1'b0}};
        else if (en)
            count[H-1:0] <= count[H-1:0] + `COUNTER_STEP;
    end
    always @(posedge clk) begin
        if (rst)
            count[W-1:H] <= {(W-H){1'b0}};
        else if (en & lo_full)
            count[W-1:H] <= count[W-1:H] + `COUNTER_STEP;
    end
    assign at_max = lo_full & (&count[W-1:H]);
endmodule
"""
# Wrong: the upper half counts whenever the lowest bit is one, not only when the lower half is full.
GATE_WRONG = GATE_EQUIVALENT.replace("else if (en & lo_full)", "else if (en & count[0])")


ABSDIFF_EQUIVALENT = """module absdiff (
    input  [7:0] a,
    input  [7:0] b,
    output [7:0] y
);
    // One subtractor: its borrow says which operand was larger.
    wire [8:0] d = {1'b0, a} - {1'b0, b};
    assign y = d[8] ? -d[7:0] : d[7:0];
endmodule
"""
# Wrong: the subtractor lost its borrow bit, so differences of 128 and more come out wrong.
ABSDIFF_WRONG = ABSDIFF_EQUIVALENT.replace("wire [8:0] d = {1'b0, a} - {1'b0, b};", "wire [8:0] d = {a[7], a} - {b[7], b};")

RUNS = [
    ("bundle_counter", [("equivalent", GATE_EQUIVALENT), ("wrong", GATE_WRONG)]),
    ("bundle_absdiff", [("equivalent", ABSDIFF_EQUIVALENT), ("wrong", ABSDIFF_WRONG)]),
]

# A gate's final verdict. Only ACCEPTED lets a gate through, whichever engine decided it.
ACCEPTED, REJECTED, REFUTED, INCONCLUSIVE, ERRORED = "accepted", "rejected", "refuted", "inconclusive", "errored"

# What the cascade's engine names stand for; "EBMC" here is always the yosys SAT stand-in.
ENGINE_NAMES = {
    "yosys_dual_engine": "yosys equiv + SAT miter",
    "yosys_sat_miter": "yosys SAT miter",
    "yosys_equiv": "yosys equiv",
    "ebmc_bmc_confirmatory": "EBMC stand-in",
}
PDR_ENGINE = "PDR (tiskel)"
# Cascade steps that report their verdict only in the log: (line text, engine, proved).
# (ABC dsec compares from the initial values and shows no trace: its difference refutes nothing.)
LOGGED_VERDICTS = [
    ("EBMC k-induction closed the gap", "EBMC stand-in k-induction", True),
    ("EBMC k-induction refuted", "EBMC stand-in k-induction", False),
    ("ABC dsec proved equivalence", "ABC dsec", True),
]
# A refutation's trace as the engines word it: "counterexample (<start>): cycle N: inputs ...;
# <port>: gold <value>, gate <value>" (the PDR engine with asynchronous controls: "step N").
COUNTEREXAMPLE = re.compile(r"counterexample \(([^()]*)\): ((?:cycle|step) \d+: .*?)(?=\. Optimization|$)")



def without_clock(steps, clock):
    """A trace by clock cycles with the clock input left out: each cycle is one rising edge, so
    the value an engine gives the clock inside it means nothing and would read as a clock that
    never toggles. A trace by steps (events between edges) keeps it: there it shows the edges."""
    if not clock or not steps.startswith("cycle "):
        return steps
    steps = re.sub(rf"(\) |; ){re.escape(clock)} [^;:]*; ", r"\1", steps, count=1)
    return re.sub(r"^(cycle \d+: inputs \([^()]*\)) (?=\w+: gold )", r"\1 none; ", steps)


def without_trace(text):
    """`text` with a refutation's trace left out: the verdict shows the shortest one, on its own
    line."""
    return COUNTEREXAMPLE.sub(r"counterexample (\1)", str(text))


@dataclasses.dataclass
class GateReport:
    """One row of the summary: a gate, what it is known to be, and what the job decided."""
    gate: str
    expected: str  # "equivalent", "wrong" or "not known"
    verdict: str
    engine: str  # the engine or check that decided the verdict
    seconds: float

    @property
    def false_accept(self):
        return self.verdict == ACCEPTED and self.expected == "wrong"


# The real tools the job uses, each found on PATH as the modules find it: (programs, what for).
REAL_TOOLS = [
    (("yosys",), "yosys (equivalence, SAT miter, cell counts)"),
    (("yosys-abc",), "ABC (delay, dsec)"),
    (("iverilog", "vvp"), "Icarus Verilog (simulation referee, toggle activity)"),
    (("sby",), f"SymbiYosys with ABC pdr: {PDR_ENGINE}, proving sequential gates from reset"),
]


def print_engines():
    """Say once which engines are real (their programs found on PATH), which are missing, which
    are stand-ins, and which gates only advise."""
    print("== engines")
    for programs, what in REAL_TOOLS:
        missing = [p for p in programs if shutil.which(p) is None]
        if not missing:
            print(f"  real: {what}")
        else:
            print(f"  missing: {what}: {', '.join(missing)} not found on PATH: its checks end without a proof")
    if shutil.which("sby") is None:
        print("           (scripts/bin holds the SymbiYosys launcher: put it on PATH, as scripts/run does)")
    print("  stand-in: EBMC cannot be installed here: every EBMC step and verdict below (\"EBMC PROVED\",")
    print("            \"EBMC stand-in\") is a yosys SAT check on the same designs (host stand-in tarnis.sv.ebmc)")
    print("  stand-in: Lean is not installed: the Lean tiebreaker never proves, it always ends inconclusive")
    print("  stand-in: no model or agent is reached: the model client is scripted and the claude agent is a")
    print("            fake, both answering recorded replies")
    print("  advisory: the delay and toggle gates are reported, not enforced (this job optimises area only)")


class CascadeTrace:
    """Observer and log of one cascade run: prints its steps and keeps which engines proved or
    refuted the gate."""

    def __init__(self):
        self.proved, self.refuted = [], []
        self.counterexamples = []  # (start, trace) of each refutation, in order

    def note_counterexample(self, text):
        m = COUNTEREXAMPLE.search(str(text))
        if m and m.groups() not in self.counterexamples:
            self.counterexamples.append(m.groups())

    def emit(self, name, *, run_subtype, payload):
        engine = ENGINE_NAMES.get(payload["engine"], payload["engine"])
        print(f"    cascade event {name}: {engine}: {payload['result']} ({payload['diagnostic_class']})")
        if payload["result"] == "PASS":
            self.proved.append(engine)
        elif payload["result"] == "FAIL":
            self.refuted.append(engine)
            self.note_counterexample(payload.get("detail", ""))

    def log(self, line):
        text = str(line).strip().removeprefix("[engine] ")
        if text.startswith("Lean tiebreaker: inconclusive"):
            text += " (Lean is not installed here)"
        for marker, engine, proved in LOGGED_VERDICTS:
            if marker in text:
                (self.proved if proved else self.refuted).append(engine)
        # A refutation's trace follows its verdict line, on a line of its own.
        self.note_counterexample(text)
        # The trace goes on its own line with the final verdict.
        print(f"    cascade: {without_trace(text)}")


def decide(outcome, trace, pdr):
    """The final verdict and what decided it, from the cascade's outcome, the PDR result and every
    engine's word. Only the cascade's acceptance or a PDR proof accepts, and a refuting engine is
    never outvoted."""
    accepted_by = [", ".join(trace.proved) or "equivalence cascade"] if outcome in (
        "accepted", "accepted_single_engine") else []
    refuted_by = list(trace.refuted)
    if pdr and pdr["proved"]:
        accepted_by.append(PDR_ENGINE)
    elif pdr and pdr["refuted"]:
        refuted_by.append(PDR_ENGINE)
    if refuted_by and accepted_by:
        return ERRORED, f"engines disagree: {', '.join(refuted_by)} refuted, {', '.join(accepted_by)} proved"
    if refuted_by:
        return REFUTED, ", ".join(refuted_by)
    if outcome == "errored":
        return ERRORED, "equivalence cascade"
    if accepted_by:
        return ACCEPTED, ", ".join(accepted_by)
    return INCONCLUSIVE, "none"


def ebmc_confirmation(*, gold_sv, gate_v, gold_module, gate_module, ports, mode, bound, clock_port, reset_port,
                      reset_active_low, timeout_sec, work_dir, dep_files):
    """The orchestrator's sequential check: the host EBMC wrapper on gold and gate."""
    from tarnis.sv.ebmc import run_ebmc
    return run_ebmc([str(gold_sv), str(gate_v)], top_module="sec_miter", bound=bound, mode=mode,
                    timeout_sec=timeout_sec)


class Proposal:
    """What the orchestrator passes for a proposal: its class and claimed saving."""
    def __init__(self, claimed):
        from types import SimpleNamespace
        self.transformation_class = SimpleNamespace(value="structural")
        self.claimed_area_delta_pct = claimed


def delay_text(timing):
    if not timing:
        return "not measured"
    if timing.get("violation"):
        return timing["violation"]
    if "gold_delay" in timing and "gate_delay" in timing:
        return f"gold {timing['gold_delay']}, gate {timing['gate_delay']} ({timing.get('delay_delta_pct')} %)"
    return "not measured"


def intake(corbisk, bundle):
    """Intake as the orchestrator runs it, on a copy of a bundle: the signature, the gold's sibling
    module files, yosys pre-elaboration of the gold and the structural-pattern hint. Returns the
    signature map, which from now on names the flattened gold."""
    sig = corbisk.load_signature(bundle)
    target = sig.get("target_module", "unknown")
    print(f"intake: {bundle.name}: target module {target}, gold {sig.get('gold_sv')}, "
          f"dep_files {sig.get('dep_files')}, parameters "
          + (", ".join(f"{p.get('name')}={p.get('concrete_for_sec')}" for p in sig.get("parameters") or [])
             or "none"))
    deps = corbisk.discover_dependencies(bundle / sig["gold_sv"])
    print("intake: sibling module files the gold instantiates: "
          + (", ".join(p.name for p in deps) if deps else "none"))
    corbisk.elaborate_gold_to_verilog(sig, bundle, target, bundle / "_work")
    if sig.get("_gold_pre_elaborated"):
        flat = (bundle / sig["_gold_elab_sv"]).read_text()
        modules = [line.split()[1].split("(")[0] for line in flat.splitlines() if line.startswith("module ")]
        print(f"intake: gold flattened by yosys into {sig['_gold_elab_sv']} "
              f"({len(flat.splitlines())} lines, module(s) {', '.join(modules)}); "
              f"dep_files {sig['dep_files']}, was {sig['_original_dep_files']}; the engines check the gates "
              "against it (gold_for_verify)")
    else:
        print("intake: gold not pre-elaborated (yosys missing or failed); the run uses the unflattened gold")
    patterns = corbisk.detect_and_inject_pattern_invariants(sig, bundle)
    print(f"intake: {len(patterns)} structural pattern(s) found; proposer_hints now holds "
          f"{len(sig.get('proposer_hints', []))} record(s)")
    for hint in sig.get("proposer_hints", []):
        for line in str(hint.get("hint", "")).splitlines():
            print(f"  | {line}")
    return sig


def gold_for_verify(bundle, sig):
    """The gold the engines check in an iteration bundle: the flattened gold intake made, when it
    made one. The bundle also holds the user's gold (`gold_sv`), whose headers and submodules
    intake moved aside (the driver lists them again for the bundle)."""
    return bundle / (sig.get("_gold_elab_sv") or sig["gold_sv"])


def verify_gate(sv, sig, inputs_dir, work_dir, index, label, gate_text):
    """Take one gate through the gates, the cascade and (sequential blocks) the PDR engine.
    Returns (final verdict, what decided it, seconds)."""
    start = time.monotonic()

    def final(verdict, engine):
        seconds = time.monotonic() - start
        by = "no engine decided" if verdict == INCONCLUSIVE else f"decided by {engine}"
        print(f"  final verdict: {verdict.upper()}, {by} [{seconds:.1f} s]")
        return verdict, engine, seconds

    print(f"gate {index} ({label}):")
    target, gate_module = sig["target_module"], sig.get("gate_module") or sig["target_module"]
    if sig.get("_gold_pre_elaborated") and not sig.get("dep_files") and sig.get("_original_dep_files"):
        # Intake moved the gold's dependencies aside; the bundle's copy of the user's gold (which
        # the combinational check reads) and a gate that uses the gold's header macros still
        # need them, so this iteration's map lists them again: the bundle copies them, lists them
        # in its signature copy and puts their headers in front of the gate.
        sig = {**sig, "dep_files": list(sig["_original_dep_files"])}
    bundle, deps = sv.prepare_iteration_bundle(sig=sig, inputs_dir=inputs_dir, work_dir=work_dir,
                                               iteration_index=index, proposed_gate_text=gate_text)
    gold_copy, gate_file = bundle / sig["gold_sv"], bundle / "gate.v"
    elab = sv.elaborate_for_verification(sig=sig, iter_bundle=bundle, dep_files_iter=deps,
                                         gold_for_verify=gold_for_verify(bundle, sig),
                                         gate_for_verify=gate_file, gold_module=target, gate_module=gate_module,
                                         timeout_sec=120)
    if elab.get("errored"):
        print(f"  rejected: {elab['error_reason']}")
        return final(REJECTED, "elaboration (yosys)")
    gold_v, gate_v = elab["gold_path"], elab["gate_path"]
    sequential = sv.select_engine(sig) == "sequential"
    print(f"  engine class: {sv.select_engine(sig)}")

    ok, gold_cells, gate_cells = sv.check_structural_gate(gold_v, gate_v, target, gate_module, sequential=sequential)
    print(f"  cells: gold {gold_cells}, gate {gate_cells}")
    if not ok:
        print(f"  rejected: {sv.structural_reject_reason(gold_cells, gate_cells)}")
        return final(REJECTED, "area gate (yosys cell count)")
    # This driver optimises area: the delay and toggle verdicts are reported, not enforced (a
    # host would weigh them in its PPA objective).
    ok, timing = sv.check_timing_gate(gold_v, gate_v, target, gate_module)
    print(f"  delay gate (advisory): {'passes' if ok else 'would reject'}: {delay_text(timing)}")
    ok, toggles = sv.check_flumet_gate(gold_v, gate_v, target, gate_module, sig, bundle)
    delta = toggles.get("toggle_delta_pct") if toggles else None
    print(f"  toggle gate (advisory): {'passes' if ok else 'would reject'}: "
          + (f"toggle activity {delta:+} %" if delta is not None else "not measured"))
    for check, name in ((sv.check_register_width_mismatch, "register width check"),
                        (sv.check_flop_change_gate, "flop change check")):
        verdict = check(gold_copy, gate_file)
        if not verdict[0]:
            print(f"  rejected: {verdict[-1]}")
            return final(REJECTED, name)

    trace = CascadeTrace()
    result = sv.run_yosys_equiv_verification(
        sig=sig, iter_bundle=bundle, inputs_dir=inputs_dir, gold_for_verify=gold_v, gate_for_verify=gate_v,
        gold_module=target, gate_module=gate_module, deps_for_verify=elab["deps"], timeout_sec=120, bound=10,
        ports=sig.get("ports", []), iteration_index=index, parent_run_id="verify_example",
        proposal=Proposal(round((gate_cells - gold_cells) / gold_cells * 100, 2) if gold_cells else 0.0),
        gold_cells_pre=gold_cells, gate_cells_pre=gate_cells, obs=trace, verify_sec_fn=ebmc_confirmation,
        log_fn=trace.log)
    outcome = result["outcome"]
    then = " (the PDR engine runs next)" if sequential and outcome == "inconclusive" else ""
    print(f"  cascade outcome: {outcome}{then}")
    trace.note_counterexample(result["outcome_reason"])
    print(f"  cascade reason: {without_trace(result['outcome_reason'])}")
    print(f"  measured area change: {result['measured_delta_pct']} %")
    pdr, pdr_log = run_pdr(gold_v, gate_v, target, gate_module) if sequential else (None, [])
    if pdr and pdr["refuted"]:
        for line in pdr_log:
            trace.note_counterexample(line)
    verdict, engine = decide(outcome, trace, pdr)
    if verdict in (REFUTED, ERRORED) and trace.counterexamples:
        # the shortest of the engines' traces
        start_state, steps = min(trace.counterexamples, key=lambda c: int(c[1].split(":")[0].split()[1]))
        print(f"  counterexample ({start_state}):\n    {without_clock(steps, sig.get('clock_port'))}")
    elif verdict == REFUTED:
        print(f"  counterexample: {pdr['detail'] if pdr and pdr['refuted'] else 'none given'}")
    return final(verdict, engine)


class EngineLog(logging.Handler):
    """The lines an engine logs while it runs: its trace and its tools' error lines, which its
    result leaves out."""

    def __init__(self, name):
        super().__init__(logging.INFO)
        self.lines = []
        self.logger = logging.getLogger(name)

    def emit(self, record):
        self.lines.append(record.getMessage())

    def __enter__(self):
        self.level = self.logger.level
        self.logger.setLevel(logging.INFO)
        self.logger.addHandler(self)
        self.propagate = self.logger.propagate
        self.logger.propagate = False  # shown here, not again by the root logger
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self)
        self.logger.setLevel(self.level)
        self.logger.propagate = self.propagate


def run_pdr(gold_v, gate_v, gold_module, gate_module):
    """The deeper sequential check: the PDR engine on the elaborated gold and gate, from reset,
    with no register correspondence (SymbiYosys with ABC pdr). Returns its result and what it
    logged (a refutation's trace, a tool's error line)."""
    try:
        import tarnis.sec.closed_loop.tiskel as tiskel
    except ImportError:
        print(f"  {PDR_ENGINE}: not built, skipped")
        return None, []
    with EngineLog("tarnis.tiskel") as log:
        r = tiskel.run_tiskel(gold_path=gold_v, gate_path=gate_v, gold_module=gold_module, gate_module=gate_module,
                              timeout_sec=120)
    verdict = "proved" if r["proved"] else "refuted" if r["refuted"] else "inconclusive"
    print(f"  {PDR_ENGINE}: {verdict} in {r['elapsed']:.1f} s: {without_trace(r['detail'])}")
    for line in log.lines:
        if not COUNTEREXAMPLE.search(line):
            print(f"    {PDR_ENGINE}: {line.splitlines()[0]}")
    return r, log.lines


def print_summary(rows, total_seconds):
    """The closing table: one line per gate, then the total time."""
    header = ("gate", "expected", "verdict", "deciding engine", "time")
    table = [header] + [(r.gate, r.expected, r.verdict, r.engine, f"{r.seconds:.1f} s") for r in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(header) - 1)]
    print("== summary")
    for row in table:
        print("  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1].rjust(6))
    print(f"total time: {total_seconds:.1f} s")


def finish_job(rows, total_seconds):
    """Print the summary; 1 if any known-wrong gate was accepted, by any engine."""
    print_summary(rows, total_seconds)
    wrong = [r.gate for r in rows if r.false_accept]
    if wrong:
        print(f"FAILED: known-wrong gate(s) accepted: {', '.join(wrong)}")
    return 1 if wrong else 0


def run(rows):
    """Verify every hand-written gate, one GateReport per gate appended to `rows`."""
    import tarnis.sec.closed_loop.sorvane as sv
    try:
        import tarnis.sec.closed_loop.corbisk as corbisk
    except ImportError:
        corbisk = None
        print("intake: corbisk not built yet, skipped: the gates are checked against the unflattened gold")
    # Gate and gold copy define the same module by design; the bundle check's warning about it
    # would only clutter the report.
    logging.getLogger("tarnis.sorvane").setLevel(logging.ERROR)
    for name, gates in RUNS:
        print(f"== {name}: intake, then hand-written gates")
        with tempfile.TemporaryDirectory(prefix="tarnis_verify_example_") as tmp:
            inputs = pathlib.Path(tmp) / name
            shutil.copytree(EXAMPLES / name, inputs)
            sig = intake(corbisk, inputs) if corbisk else json.loads((inputs / "signature.json").read_text())
            for i, (expected, text) in enumerate(gates, start=1):
                verdict, engine, seconds = verify_gate(sv, sig, inputs, pathlib.Path(tmp) / "work", i, expected, text)
                rows.append(GateReport(f"{name} gate {i}", expected, verdict, engine, seconds))


def parse_args(argv):
    """The driver takes no arguments: --help prints what it does, anything else is refused (exit 2)."""
    parser = argparse.ArgumentParser(prog="examples/verify_example.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    return parser.parse_args(argv)


def main(argv):
    parse_args(argv)
    start = time.monotonic()
    print_engines()
    rows = []
    run(rows)
    return finish_job(rows, time.monotonic() - start)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
