"""Stand-in for the host's model client: `call_with_backoff` answers from a scripted queue."""

# No model is reachable here. Tests queue answers with `script(...)` (text, `tool_answer(...)`,
# `error_answer(...)`, any response-like object, or an exception to raise), read what was sent
# in `calls`, see how many answers are left with `pending()`, and clear both with `reset()`.

from dataclasses import dataclass, field

from tarnis.model_client._scripted import NoModelConfiguredError, ScriptedEndpoint

__all__ = [
    "ModelResponse",
    "NoModelConfiguredError",
    "call_with_backoff",
    "calls",
    "error_answer",
    "reset",
    "script",
    "tool_answer",
]


@dataclass
class ModelResponse:
    """The answer object as the proposer reads it."""

    content: str | None = None
    error: str | None = None
    tool_calls: list = field(default_factory=list)
    prompt_tokens: int = 0
    completion_tokens: int = 0


def _to_response(answer):
    if isinstance(answer, str):
        return ModelResponse(content=answer)
    return answer


_ENDPOINT = ScriptedEndpoint("call_with_backoff", _to_response)
calls = _ENDPOINT.calls
script = _ENDPOINT.script
reset = _ENDPOINT.reset
pending = _ENDPOINT.pending

_NOT_GIVEN = object()


def tool_answer(arguments, *, name="submit_proposals", content="", prompt_tokens=0, completion_tokens=0):
    """A response whose only tool call is `name` with `arguments` (a map, or JSON text)."""
    return ModelResponse(
        content=content,
        tool_calls=[{"name": name, "arguments": arguments}],
        prompt_tokens=prompt_tokens,
        completion_tokens=completion_tokens,
    )


def error_answer(error, *, content=None):
    """A response from a client that gave up, carrying `error`."""
    return ModelResponse(content=content, error=error)


def call_with_backoff(*, primary_model, system_prompt, user_prompt, tools, timeout_sec,
                      response_format=_NOT_GIVEN):
    """Record the call and return the next queued answer (retries belong to the real client)."""
    call = {
        "primary_model": primary_model,
        "system_prompt": system_prompt,
        "user_prompt": user_prompt,
        "tools": tools,
        "timeout_sec": timeout_sec,
    }
    # Only recorded when given, so tests can tell "passed as None" from "not passed".
    if response_format is not _NOT_GIVEN:
        call["response_format"] = response_format
    return _ENDPOINT.answer(call)
