"""Stand-in for the host's run observation: a run context that adds up model token counts."""

import contextlib
import contextvars

_CURRENT_CONTEXT = contextvars.ContextVar("tarnis_observe_run_context", default=None)


class RunContext:
    def __init__(self):
        self.prompt_tokens = 0
        self.completion_tokens = 0

    def accumulate_tokens(self, prompt_tokens, completion_tokens):
        self.prompt_tokens += prompt_tokens
        self.completion_tokens += completion_tokens


@contextlib.contextmanager
def run_context(context=None):
    """Make `context` (a new `RunContext` by default) the current one inside the block."""
    context = RunContext() if context is None else context
    token = _CURRENT_CONTEXT.set(context)
    try:
        yield context
    finally:
        _CURRENT_CONTEXT.reset(token)
