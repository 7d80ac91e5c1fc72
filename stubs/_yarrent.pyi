"""
Proposer backends: dispatch_proposer routes one proposal request to a backend.
"""

from collections.abc import Callable
import os
from typing import Any

import tarnis.sec.closed_loop._proposer
import tarnis.sec.closed_loop.corbisk


__all__: tuple = ('dispatch_proposer',)

def dispatch_proposer(*, proposer_backend: str, max_proposals: int | float, bundle_path: str | os.PathLike[str], sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, object], target_module: str, model: str, proposer_timeout_sec: int | float, proposer_mode: str, parallel_proposer_count: int | float, parallel_proposer_models: tuple[str, ...] | None, toggle_activity: list[Any] | None, run_id: str, emit_fn: Callable[..., object], log_fn: Callable[[str], object], prior_failures: list[Any] | None = None) -> tarnis.sec.closed_loop._proposer.ProposalRunResult:
    """
    Route one proposal request (zero budget, 'local', 'claude-agent' fleet, parallel proposer, default LLM proposer) and return its ProposalRunResult; progress lines go to log_fn, one 'transformation_proposed' event per fleet proposal to emit_fn.
    """
