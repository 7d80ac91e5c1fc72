"""
Proposer backends: spawn_claude_fleet runs role-specialised command-line agents through the host task runner.
"""

from tarnis.smart_orchestrator import (
    OrchestratorConfig as OrchestratorConfig,
    run_subagents as run_subagents
)


__all__: tuple = ('spawn_claude_fleet')

def spawn_claude_fleet(gold_text: object | None, sig: object | None, max_proposals: object | None, timeout_sec: object | None, target_module: object | None) -> object:
    """
    Ask up to five role-specialised command-line agents (at most three at a time) for one proposal each; returns (proposals, auth error texts).
    """
