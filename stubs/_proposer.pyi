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

class TransformationProposal:
    """
    TransformationProposal(transformation_class: Any, gate_sv: Any, rationale: Any, claimed_area_delta_pct: Any, target_module: Any, proof_invariants: Any = ())
    """

    proof_invariants: tuple = ()

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, transformation_class: Any, gate_sv: Any, rationale: Any, claimed_area_delta_pct: Any, target_module: Any, proof_invariants: Any = ()) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    def __setattr__(self, name, value): ...

    def __delattr__(self, name): ...

    def __hash__(self): ...

    __match_args__: tuple = ...

class ProposalRunResult:
    """
    ProposalRunResult(target_module: Any, proposals: Any = <factory>, halt_reason: Any = '', halt_reason_class: Any = '', raw_llm_text: Any = '', stage_timings: Any = <factory>)
    """

    @property
    def is_auth_error(self) -> bool: ...

    def best(self) -> TransformationProposal | None:
        """The first proposal (the largest claimed saving), or None."""

    halt_reason: str = ''

    halt_reason_class: str = ''

    raw_llm_text: str = ''

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, target_module: Any, proposals: Any = ..., halt_reason: Any = '', halt_reason_class: Any = '', raw_llm_text: Any = '', stage_timings: Any = ...) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    def __setattr__(self, name, value): ...

    def __delattr__(self, name): ...

    def __hash__(self): ...

    __match_args__: tuple = ...

def propose_transformations(bundle_path: str | os.PathLike[str], target_module: str, *, model: str = DEFAULT_SEC_PROPOSER_MODEL, max_proposals: int | float = 3, timeout_sec: int | float = 120, proposer_mode: str = 'full', toggle_activity: list[object] | None = None, prior_attempts: list[object] | None = None) -> ProposalRunResult:
    """
    Ask a model for area-reducing rewrites of target_module in the bundle; returns a ProposalRunResult with parse-checked proposals, most negative claimed area change first.
    """
