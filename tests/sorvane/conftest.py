"""Fixtures for the sorvane tests (the host stand-ins come from host/)."""

import pytest


@pytest.fixture
def sorvane():
    import tarnis.sec.closed_loop.sorvane as sv
    sv._gold_synth_cache.clear()
    return sv
