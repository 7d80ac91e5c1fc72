"""Stand-in for the host's routing switch: `is_subagent_mode` is off unless a test turns it on."""

_subagent_mode = False


def is_subagent_mode():
    return _subagent_mode


def set_subagent_mode(on):
    """Switch subagent routing for this process; returns the previous setting."""
    global _subagent_mode
    previous, _subagent_mode = _subagent_mode, bool(on)
    return previous
