"""Stand-in for the host's child-process environments: a fresh allow-listed map per call."""

import os

_COMMON = ("HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "TZ")
# Where the tools live on a Debian machine, kept even if the caller's PATH lacks them.
_TOOL_DIRS = ("/usr/local/bin", "/usr/bin", "/bin")


def _base(extra=()):
    env = {k: os.environ[k] for k in _COMMON + tuple(extra) if k in os.environ}
    path = [p for p in os.environ.get("PATH", "").split(os.pathsep) if p]
    for d in _TOOL_DIRS:
        if d not in path:
            path.append(d)
    env["PATH"] = os.pathsep.join(path)
    return env


def safe_env_for_yosys():
    return _base()


def safe_env_for_ebmc():
    return _base()


def safe_env_for_eval_bash_host():
    return _base()


def safe_env_for_claude_subagent():
    return _base(("TERM",))
