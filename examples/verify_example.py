"""Verify hand-written gates against the example bundles, standing where the host's orchestrator
would: iteration bundle, elaboration, the cheap gates, then the equivalence cascade, all with the
real-tool host stand-ins (yosys, ABC; EBMC is stood in for by a yosys SAT check).

    PYTHONPATH=host python examples/verify_example.py

Prints, per gate, the cell counts, each gate's verdict, the cascade's outcome and its reason
(the delay and toggle gates are reported but, in this area-only driver, not enforced).
Exits 1 if a wrong gate is ever accepted or proved.

bundle_counter is sequential and initialised only by its reset, with its header in a
sub-directory: its smaller gate passes the area gate and reaches the equivalence check, but the
cascade has no reset to apply, so it stays inconclusive there; the PDR engine (tiskel, SymbiYosys
with ABC pdr, from reset) then proves it, while the wrong gate is refuted by both.
bundle_absdiff is combinational: its smaller, equivalent gate is accepted.
"""

import json
import logging
import pathlib
import shutil
import sys
import tempfile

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
    ("bundle_absdiff", [("equivalent, smaller", ABSDIFF_EQUIVALENT), ("wrong", ABSDIFF_WRONG)]),
]


class PrintObserver:
    def emit(self, name, *, run_subtype, payload):
        print(f"    event {name}: {payload['engine']} -> {payload['result']} ({payload['diagnostic_class']})")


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


def verify_gate(sv, sig, inputs_dir, work_dir, index, label, gate_text):
    print(f"gate {index} ({label}):")
    target, gate_module = sig["target_module"], sig.get("gate_module") or sig["target_module"]
    bundle, deps = sv.prepare_iteration_bundle(sig=sig, inputs_dir=inputs_dir, work_dir=work_dir,
                                               iteration_index=index, proposed_gate_text=gate_text)
    gold_copy, gate_file = bundle / sig["gold_sv"], bundle / "gate.v"
    elab = sv.elaborate_for_verification(sig=sig, iter_bundle=bundle, dep_files_iter=deps, gold_for_verify=gold_copy,
                                         gate_for_verify=gate_file, gold_module=target, gate_module=gate_module,
                                         timeout_sec=120)
    if elab.get("errored"):
        print(f"  rejected: {elab['error_reason']}")
        return "rejected"
    gold_v, gate_v = elab["gold_path"], elab["gate_path"]
    sequential = sv.select_engine(sig) == "sequential"
    print(f"  engine class: {sv.select_engine(sig)}")

    ok, gold_cells, gate_cells = sv.check_structural_gate(gold_v, gate_v, target, gate_module, sequential=sequential)
    print(f"  cells: gold {gold_cells}, gate {gate_cells}")
    if not ok:
        print(f"  rejected: {sv.structural_reject_reason(gold_cells, gate_cells)}")
        return "rejected"
    # This driver optimises area: the delay and toggle verdicts are reported, not enforced (a
    # host would weigh them in its PPA objective).
    ok, timing = sv.check_timing_gate(gold_v, gate_v, target, gate_module)
    print(f"  delay gate: {'passes' if ok else 'would reject'}: {timing}")
    ok, toggles = sv.check_flumet_gate(gold_v, gate_v, target, gate_module, sig, bundle)
    print(f"  toggle gate: {'passes' if ok else 'would reject'}: "
          f"{toggles.get('toggle_delta_pct') if toggles else 'not measured'} %")
    for check in (sv.check_register_width_mismatch, sv.check_flop_change_gate):
        verdict = check(gold_copy, gate_file)
        if not verdict[0]:
            print(f"  rejected: {verdict[-1]}")
            return "rejected"

    result = sv.run_yosys_equiv_verification(
        sig=sig, iter_bundle=bundle, inputs_dir=inputs_dir, gold_for_verify=gold_v, gate_for_verify=gate_v,
        gold_module=target, gate_module=gate_module, deps_for_verify=elab["deps"], timeout_sec=120, bound=10,
        ports=sig.get("ports", []), iteration_index=index, parent_run_id="verify_example",
        proposal=Proposal(round((gate_cells - gold_cells) / gold_cells * 100, 2) if gold_cells else 0.0),
        gold_cells_pre=gold_cells, gate_cells_pre=gate_cells, obs=PrintObserver(), verify_sec_fn=ebmc_confirmation,
        log_fn=print)
    print(f"  outcome: {result['outcome']}")
    print(f"  reason: {result['outcome_reason']}")
    print(f"  measured area change: {result['measured_delta_pct']} %")
    if sequential:
        pdr = run_pdr(gold_v, gate_v, target, gate_module)
        if pdr and pdr["proved"]:
            return "pdr_proved"
    return result["outcome"]


def run_pdr(gold_v, gate_v, gold_module, gate_module):
    """The deeper sequential check: the PDR engine on the elaborated gold and gate, from reset,
    with no register correspondence (SymbiYosys with ABC pdr)."""
    try:
        import tarnis.sec.closed_loop.tiskel as tiskel
    except ImportError:
        print("  PDR (tiskel): not built, skipped")
        return None
    r = tiskel.run_tiskel(gold_path=gold_v, gate_path=gate_v, gold_module=gold_module, gate_module=gate_module,
                          timeout_sec=120)
    verdict = "proved" if r["proved"] else "refuted" if r["refuted"] else "inconclusive"
    print(f"  PDR (tiskel): {verdict} in {r['elapsed']:.1f} s: {r['detail']}")
    return r


def main(argv):
    import tarnis.sec.closed_loop.sorvane as sv
    # Gate and gold copy define the same module by design; the bundle check's warning about it
    # would only clutter the report.
    logging.getLogger("tarnis.sorvane").setLevel(logging.ERROR)
    false_accepts = 0
    for name, gates in RUNS:
        print(f"== {name}")
        with tempfile.TemporaryDirectory(prefix="tarnis_verify_example_") as tmp:
            inputs = pathlib.Path(tmp) / name
            shutil.copytree(EXAMPLES / name, inputs)
            sig = json.loads((inputs / "signature.json").read_text())
            for i, (label, text) in enumerate(gates, start=1):
                outcome = verify_gate(sv, sig, inputs, pathlib.Path(tmp) / "work", i, label, text)
                if label == "wrong" and outcome in ("accepted", "accepted_single_engine", "pdr_proved"):
                    false_accepts += 1
    return 1 if false_accepts else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
