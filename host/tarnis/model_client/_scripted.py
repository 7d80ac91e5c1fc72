"""Stand-in helper: a scripted answer queue that records every call made to a model endpoint."""

from collections import deque


class NoModelConfiguredError(RuntimeError):
    """Raised when a scripted endpoint is called with no answer queued."""


class ScriptedEndpoint:
    """Answers calls from a queue filled by a test; records each call's keyword arguments.

    A queued exception (instance or class) is raised instead of answered. Other answers pass
    through `convert`, which lets each endpoint accept its own short forms (e.g. plain text).
    """

    def __init__(self, name, convert=None):
        self.name = name
        self.calls = []
        self._answers = deque()
        self._convert = convert or (lambda answer: answer)

    def script(self, *answers):
        self._answers.extend(answers)

    def reset(self):
        # Cleared in place: callers may hold a reference to `calls`.
        self._answers.clear()
        self.calls.clear()

    def pending(self):
        return len(self._answers)

    def answer(self, call):
        self.calls.append(call)
        if not self._answers:
            raise NoModelConfiguredError(
                f"{self.name}: no language model is configured in this environment; "
                f"queue an answer with script() first"
            )
        answer = self._answers.popleft()
        if isinstance(answer, BaseException) or (
            isinstance(answer, type) and issubclass(answer, BaseException)
        ):
            raise answer
        return self._convert(answer)
