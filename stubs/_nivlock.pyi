"""
Proposer backends: spawn_claude_fleet runs role-specialised command-line agents through the host task runner.
"""

from typing import Any

import tarnis.sec.closed_loop.corbisk
from tarnis.smart_orchestrator import (
    OrchestratorConfig as OrchestratorConfig,
    run_subagents as run_subagents
)


__all__: tuple = ('spawn_claude_fleet',)

def spawn_claude_fleet(gold_text: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, Any], max_proposals: int | float, timeout_sec: int | float, target_module: str) -> tuple[list[object], list[str]]:
    """
    Ask up to five role-specialised command-line agents (at most three at a time) for one proposal each; returns (proposals, auth error texts).
    """
