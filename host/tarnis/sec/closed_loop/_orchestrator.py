"""Stand-in for the host orchestrator's customer-safe error text."""

import re

_PATH = re.compile(r"(?:[A-Za-z]:)?(?:/[^\s/'\"`:;,()]+){2,}/?")
_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")
_MAX = 300


def _sanitize_error_for_customer(error, reason_code):
    """The error's first line with file-system paths masked and control characters dropped."""
    text = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
    text = _PATH.sub("<path>", _CONTROL.sub("", text))
    if len(text) > _MAX:
        text = text[:_MAX] + "..."
    return f"{reason_code}: {text}"
