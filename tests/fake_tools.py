"""Fake programs for tests that need a tool to misbehave in a way the real one cannot be made to."""

import stat


def fake_program(directory, name, body, shell="/bin/bash"):
    """Write an executable script `directory/name` running `body` under `shell`; returns its path."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    path.write_text(f"#!{shell}\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return path
