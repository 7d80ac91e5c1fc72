"""Fixtures for the sorvane tests (the host stand-ins come from host/)."""

import shutil

import pytest

HAVE_YOSYS = shutil.which("yosys") is not None
needs_yosys = pytest.mark.skipif(not HAVE_YOSYS, reason="yosys not installed")


@pytest.fixture
def sorvane():
    import tarnis.sec.closed_loop.sorvane as sv
    sv._gold_synth_cache.clear()
    return sv


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path
