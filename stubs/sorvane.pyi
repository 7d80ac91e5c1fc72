"""
Proposal verification pipeline: iteration bundles, pre-verification gates, the equivalence cascade and its verdict mappers.
"""

from tarnis.sec.closed_loop.measurement import (
    measure_flumet as measure_flumet,
    measure_synthesis as measure_synthesis
)
from tarnis.security.env_allowlist import (
    safe_env_for_ebmc as safe_env_for_ebmc,
    safe_env_for_yosys as safe_env_for_yosys
)
from tarnis.security.path_sanitizer import (
    build_yosys_inc_flags as build_yosys_inc_flags,
    sanitize_yosys_path as sanitize_yosys_path
)


__all__: list = ['check_structural_gate', 'check_flumet_gate', 'select_engine', 'classify_bmc_outcome', 'diagnose_ebmc_outcome', 'iteration_outcome_from_bmc_result', 'capture_ebmc_subprocess', 'run_yosys_equiv_verification', 'prepare_iteration_bundle']

def prepare_iteration_bundle(*, sig: object | None, inputs_dir: object | None, work_dir: object | None, iteration_index: object | None, proposed_gate_text: object | None) -> tuple:
    """
    Build iter_<n>_bundle under work_dir; returns (iter_bundle, dep_files_iter).
    """

def check_structural_gate(gold_path: object | None, gate_path: object | None, gold_module: object | None, gate_module: object | None, *, liberty_file: object | None = None, sequential: object | None = False, ppa_objective: object | None = None, toggle_delta_pct: object | None = None, timing_delta_pct: object | None = None) -> tuple:
    """
    Cell-count gate: (passes, gold_cells, gate_cells); fails closed when a count is missing.
    """

def structural_reject_reason(gold_cells: object | None, gate_cells: object | None) -> str:
    """Reject reason of the cell-count gate, worded for the model."""

def check_flumet_gate(gold_path: object | None, gate_path: object | None, gold_module: object | None, gate_module: object | None, sig: object | None, work_dir: object | None, threshold_pct: object | None = 20.0) -> tuple:
    """
    Toggle-power gate: (passes, toggle_result); passes when nothing was measured.
    """

def check_register_width_mismatch(gold_path: object | None, gate_path: object | None) -> tuple:
    """Register-width gate: (passes, reason)."""

def check_flop_change_gate(gold_path: object | None, gate_path: object | None) -> tuple:
    """Flop-set gate: (passes, flops_changed, reason)."""

def select_engine(sig: object | None) -> str:
    """"sequential" for a clocked block, else "combo"."""

def classify_bmc_outcome(property_verdicts: object | None) -> tuple:
    """Per-property verdict words to (result_str, diagnostic_class)."""

def diagnose_ebmc_outcome(proved: object | None, refuted: object | None, has_inconclusive_props: object | None) -> tuple:
    """Proved/refuted/inconclusive flags to (result_str, diagnostic_class)."""

def iteration_outcome_from_bmc_result(bmc_result: object | None) -> tuple:
    """
    A model-checking result to (result_str, diagnostic_class) through the host's verdict classifier.
    """

def check_timing_gate(gold_path: object | None, gate_path: object | None, gold_module: object | None, gate_module: object | None, timing_constraint_ns: object | None = None, deps: object | None = None) -> tuple:
    """
    ABC delay gate: (passes, timing result); passes when a delay cannot be measured.
    """

def elaborate_for_verification(*, sig: object | None, iter_bundle: object | None, dep_files_iter: object | None, gold_for_verify: object | None, gate_for_verify: object | None, gold_module: object | None, gate_module: object | None, timeout_sec: object | None) -> dict:
    """Elaborate gold and gate into _elab when the design needs it."""

def analyze_bmc_failure(bmc_result: object | None, bmc_result_data: object | None, target_module: object | None, log_fn: object | None = None) -> None:
    """Add counterexample analysis of a failed BMC run to bmc_result_data."""

def capture_ebmc_subprocess(*, miter_path: object | None, gold_path: object | None, gate_path: object | None, work_dir: object | None, mode: object | None, bound: object | None, top_module: object | None, reset_expr: object | None, timeout_sec: object | None, label: object | None) -> None:
    """Run ebmc once and record the run in four audit files."""

def run_yosys_equiv_verification(*, sig: object | None, iter_bundle: object | None, inputs_dir: object | None, gold_for_verify: object | None, gate_for_verify: object | None, gold_module: object | None, gate_module: object | None, deps_for_verify: object | None, timeout_sec: object | None, bound: object | None, ports: object | None, iteration_index: object | None, parent_run_id: object | None, proposal: object | None, gold_cells_pre: object | None, gate_cells_pre: object | None, obs: object | None, verify_sec_fn: object | None, log_fn: object | None = None) -> dict:
    """
    The equivalence cascade for one proposal; returns the iteration result map.
    """
