"""
Command-line agent proposer: claude_propose runs the claude agent once per request.
"""

from tarnis.trace_llm import trace_llm_call as trace_llm_call


__all__: list = ['claude_propose']

FALLBACK_CLAUDE_CONFIG_DIR: str = '/home/morvelt/.claude'

class ProposerAuthenticationError(Exception):
    """Raised when a subagent subprocess fails due to API key / auth issues."""

def claude_propose(gold_sv: object, sig: object, max_proposals: object = 1, system_prompt: object = '', timeout_sec: object = 120, max_turns: object = 5, proposer_mode: object = 'full') -> list:
    """
    Ask the claude agent once for proposals; returns a list of maps with gate_sv, transformation_class, claimed_area_delta_pct and rationale. A failed run gives [] with one '[tarnis] ' line on standard error; an authentication failure raises ProposerAuthenticationError.
    """
