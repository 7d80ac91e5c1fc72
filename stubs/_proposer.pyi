"""
LLM proposer: proposal records, prompts, the fail-closed answer parser and propose_transformations.
"""

import dataclasses
import enum
import os
from typing import Any

from tarnis.security.path_sanitizer import (
    sanitize_yosys_path as sanitize_yosys_path,
    validate_verilog_identifier as validate_verilog_identifier
)


DEFAULT_SEC_PROPOSER_MODEL: str = 'anthropic/claude-sonnet-4'

class TransformationClass(str, enum.Enum):
    PARAMETERIZATION = 'parameterization'

    STRUCTURAL = 'structural'

    IMPL_SWAP = 'impl_swap'

@dataclasses.dataclass(frozen=True)
class TransformationProposal:
    transformation_class: TransformationClass
    gate_sv: str
    rationale: str
    claimed_area_delta_pct: float
    target_module: str
    proof_invariants: tuple[str, ...] = ()

@dataclasses.dataclass(frozen=True)
class ProposalRunResult:
    target_module: str
    proposals: list[TransformationProposal] = ...
    halt_reason: str = ''
    halt_reason_class: str | None = ''
    raw_llm_text: str = ''
    stage_timings: dict[str, float] = ...

    @property
    def is_auth_error(self) -> bool: ...

    def best(self) -> TransformationProposal | None:
        """The first proposal (the largest claimed saving), or None."""

def propose_transformations(bundle_path: str | os.PathLike[str], target_module: str, *, model: str = DEFAULT_SEC_PROPOSER_MODEL, max_proposals: int | float = 3, timeout_sec: int | float = 120, proposer_mode: str = 'full', toggle_activity: list[Any] | None = None, prior_attempts: list[Any] | None = None) -> ProposalRunResult:
    """
    Ask a model for area-reducing rewrites of target_module in the bundle; returns a ProposalRunResult with parse-checked proposals, most negative claimed area change first.
    """
