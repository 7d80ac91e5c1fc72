"""Stand-in for the host's subagent runner: `call_subagent_proposer` answers from a scripted queue."""

# Models named "subagent/<name>" count as served by the runner. Queue answer texts (or
# exceptions to raise) with `script(...)`; `calls` records what was sent; `reset()` clears both.

from tarnis.model_client._scripted import NoModelConfiguredError, ScriptedEndpoint

__all__ = [
    "NoModelConfiguredError",
    "SUBAGENT_MODEL_PREFIX",
    "call_subagent_proposer",
    "calls",
    "is_subagent_model",
    "reset",
    "script",
]

SUBAGENT_MODEL_PREFIX = "subagent/"

_ENDPOINT = ScriptedEndpoint("call_subagent_proposer")
calls = _ENDPOINT.calls
script = _ENDPOINT.script
reset = _ENDPOINT.reset
pending = _ENDPOINT.pending


def is_subagent_model(model):
    return isinstance(model, str) and model.startswith(SUBAGENT_MODEL_PREFIX)


def call_subagent_proposer(*, system_prompt, user_prompt, timeout_sec):
    """Record the call and return the next queued answer text."""
    return _ENDPOINT.answer(
        {"system_prompt": system_prompt, "user_prompt": user_prompt, "timeout_sec": timeout_sec}
    )
