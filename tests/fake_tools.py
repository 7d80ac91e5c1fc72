"""Fake programs for tests that need a tool to misbehave in a way the real one cannot be made to,
and a check that the processes they start are gone."""

import stat


def fake_program(directory, name, body, shell="/bin/bash"):
    """Write an executable script `directory/name` running `body` under `shell`; returns its path."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    path.write_text(f"#!{shell}\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return path


def alive(pid):
    """Whether `pid` runs. A zombie awaiting its reaper counts as gone: a killed orphan may linger
    as one when nothing reaps it (PID 1 in a container)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
