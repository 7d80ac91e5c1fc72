"""
Command-line agent proposer: claude_propose runs the claude agent once per request.
"""

from typing import Any

import tarnis.sec.closed_loop.corbisk
from tarnis.trace_llm import trace_llm_call as trace_llm_call


__all__: list = ['claude_propose']

FALLBACK_CLAUDE_CONFIG_DIR: str = '/home/morvelt/.claude'

class ProposerAuthenticationError(Exception):
    """Raised when a subagent subprocess fails due to API key / auth issues."""

def claude_propose(gold_sv: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, Any], max_proposals: int | float = 1, system_prompt: str = '', timeout_sec: int | float = 120, max_turns: int | float = 5, proposer_mode: str = 'full') -> list[dict[str, object]]:
    """
    Ask the claude agent once for proposals; returns a list of maps with gate_sv, transformation_class, claimed_area_delta_pct and rationale. A failed run gives [] with one '[tarnis] ' line on standard error; an authentication failure raises ProposerAuthenticationError.
    """
