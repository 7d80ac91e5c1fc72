"""
Proposal verification pipeline: iteration bundles, pre-verification gates, the equivalence cascade and its verdict mappers.
"""

from collections.abc import Callable
import os
import pathlib
from typing import Any, Protocol, TypeVar, TypedDict, Union

import tarnis.sec.closed_loop.corbisk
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

_PathT = TypeVar("_PathT", bound=Union[str, os.PathLike[str]])

class Elaboration(TypedDict, total=False):
    """
    What verification is to use: gold_path, gate_path, deps and param_overrides; or errored, error_detail and error_reason when the gate could not be elaborated.
    """

    gold_path: str | os.PathLike[str]
    gate_path: str | os.PathLike[str]
    deps: list[str | os.PathLike[str]]
    param_overrides: dict[str, int | str]
    errored: bool
    error_detail: str
    error_reason: str

class TimingResult(TypedDict, total=False):
    """
    gold_delay, gate_delay, delay_delta_pct and, when a rule fired, violation; or the partial delay map, gold and gate, holding the delays that were measured.
    """

    gold_delay: float
    gate_delay: float
    delay_delta_pct: float
    violation: str
    gold: float
    gate: float

class IterationResult(TypedDict, total=True):
    """
    The cascade's result for one proposal. outcome is 'accepted', 'accepted_single_engine', 'inconclusive' or 'errored'; property_verdicts maps each engine's property to 'PROVED', 'REFUTED' or 'INCONCLUSIVE' (a refutation: outcome 'inconclusive' with property_verdicts['combo_equiv'] == 'REFUTED').
    """

    iteration_index: int | float
    outcome: str
    outcome_reason: str
    transformation_class: str
    claimed_area_delta_pct: float
    bridges_used: list[Any]
    property_verdicts: dict[str, str]
    proof_obligations: list[Any]
    obligations: list[Any]
    gold_cells: int | float | None
    gate_cells: int | float | None
    measured_delta_pct: float | None

class PdrResult(TypedDict, total=True):
    """
    run_tiskel's result: proved and refuted (never both), elapsed wall-clock seconds and the detail (the verdict's words, or why the run is inconclusive).
    """

    proved: bool
    refuted: bool
    elapsed: float
    detail: str

class CascadeObserver(Protocol):
    """The run observer the cascade reports its engine attempts to."""

    def emit(self, event: str, /, *, run_subtype: str, payload: dict[str, object]) -> object:
        """Record one event of the cascade (one 'verify_attempt' per engine run)."""

class ConfirmationResult(Protocol):
    """What the host's EBMC check (verify_sec_fn) returns."""

    @property
    def proved(self) -> object:
        """True when the check proved."""

    @property
    def refuted(self) -> object:
        """True when the check refuted (never read as a proof)."""

class CascadeProposal(Protocol):
    """
    What the cascade reads of a proposal (the proposer's TransformationProposal has it).
    """

    @property
    def transformation_class(self) -> Any:
        """The proposal's class, an enumeration member whose value is read."""

    @property
    def claimed_area_delta_pct(self) -> float:
        """The area change the proposal claims, in percent."""

def prepare_iteration_bundle(*, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, Any], inputs_dir: str | os.PathLike[str], work_dir: str | os.PathLike[str], iteration_index: int, proposed_gate_text: str) -> tuple[pathlib.Path, list[pathlib.Path]]:
    """
    Build iter_<n>_bundle under work_dir; returns (iter_bundle, dep_files_iter).
    """

def check_structural_gate(gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str], gold_module: str, gate_module: str, *, liberty_file: str | os.PathLike[str] | None = None, sequential: bool = False, ppa_objective: object | None = None, toggle_delta_pct: float | None = None, timing_delta_pct: float | None = None) -> tuple[bool, int | None, int | None]:
    """
    Cell-count gate: (passes, gold_cells, gate_cells); fails closed when a count is missing.
    """

def structural_reject_reason(gold_cells: int | None, gate_cells: int | None) -> str:
    """Reject reason of the cell-count gate, worded for the model."""

def check_flumet_gate(gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str], gold_module: str, gate_module: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, Any], work_dir: str | os.PathLike[str], threshold_pct: float = 20.0) -> tuple[bool, object]:
    """
    Toggle-power gate: (passes, toggle_result); passes when nothing was measured.
    """

def check_register_width_mismatch(gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str]) -> tuple[bool, str | None]:
    """Register-width gate: (passes, reason)."""

def check_flop_change_gate(gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str]) -> tuple[bool, bool, str | None]:
    """Flop-set gate: (passes, flops_changed, reason)."""

def select_engine(sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, Any]) -> str:
    """"sequential" for a clocked block, else "combo"."""

def classify_bmc_outcome(property_verdicts: dict[str, object]) -> tuple[str, str | None]:
    """Per-property verdict words to (result_str, diagnostic_class)."""

def diagnose_ebmc_outcome(proved: object, refuted: object, has_inconclusive_props: object) -> tuple[str, str | None]:
    """Proved/refuted/inconclusive flags to (result_str, diagnostic_class)."""

def iteration_outcome_from_bmc_result(bmc_result: object) -> tuple[str, str | None]:
    """
    A model-checking result to (result_str, diagnostic_class) through the host's verdict classifier.
    """

def check_timing_gate(gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str], gold_module: str, gate_module: str, timing_constraint_ns: float | None = None, deps: list[_PathT] | None = None) -> tuple[bool, TimingResult | None]:
    """
    ABC delay gate: (passes, timing result); passes when a delay cannot be measured.
    """

def elaborate_for_verification(*, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, Any], iter_bundle: str | os.PathLike[str], dep_files_iter: list[_PathT], gold_for_verify: str | os.PathLike[str], gate_for_verify: str | os.PathLike[str], gold_module: str, gate_module: str, timeout_sec: int | float) -> Elaboration:
    """Elaborate gold and gate into _elab when the design needs it."""

def analyze_bmc_failure(bmc_result: object, bmc_result_data: dict[str, object], target_module: str, log_fn: Callable[[str], object] | None = None) -> None:
    """Add counterexample analysis of a failed BMC run to bmc_result_data."""

def capture_ebmc_subprocess(*, miter_path: str | os.PathLike[str], gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str], work_dir: str | os.PathLike[str], mode: str, bound: int | float, top_module: str, reset_expr: str, timeout_sec: int | float, label: str) -> None:
    """Run ebmc once and record the run in four audit files."""

def run_yosys_equiv_verification(*, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, Any], iter_bundle: str | os.PathLike[str], inputs_dir: str | os.PathLike[str], gold_for_verify: str | os.PathLike[str] | None, gate_for_verify: str | os.PathLike[str] | None, gold_module: str, gate_module: str, deps_for_verify: list[_PathT], timeout_sec: int | float, bound: int | float, ports: list[Any], iteration_index: int | float, parent_run_id: str, proposal: CascadeProposal, gold_cells_pre: int | float | None, gate_cells_pre: int | float | None, obs: CascadeObserver, verify_sec_fn: Callable[..., ConfirmationResult], log_fn: Callable[[str], object] | None = None) -> IterationResult:
    """
    The equivalence cascade for one proposal; returns the iteration result map.

    proposal is the proposer's record (its transformation_class.value and claimed_area_delta_pct are read); obs.emit(event, run_subtype=..., payload=...) gets one 'verify_attempt' per engine; verify_sec_fn(gold_sv=, gate_v=, gold_module=, gate_module=, ports=, mode='bmc', bound=, clock_port=, reset_port=, reset_active_low=, timeout_sec=, work_dir=, dep_files=) is the host's EBMC check, read through its result's proved and refuted; log_fn gets one progress line per call.
    """
