"""Fixtures for the sorvane tests.

Host stand-ins that another branch provides are used when they import; until then a minimal
local substitute (real yosys where cells are counted) is installed so the module can load.
"""

import importlib
import json
import os
import re
import shutil
import subprocess
import sys
import types

import pytest


def _fallback_measurement():
    mod = types.ModuleType("tarnis.sec.closed_loop.measurement")

    def measure_synthesis(path, module, liberty_file=None, sequential=False):
        yosys = shutil.which("yosys")
        if not yosys:
            return None
        script = f'read_verilog -sv "{os.fspath(path)}"; synth -top {module}; tee -q -o /dev/stdout stat -json'
        try:
            r = subprocess.run([yosys, "-q", "-p", script], capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            return None
        if r.returncode != 0:
            return None
        m = re.search(r'"num_cells":\s*(\d+)', r.stdout)
        return int(m.group(1)) if m else None

    def measure_flumet(**kwargs):
        return None

    mod.measure_synthesis = measure_synthesis
    mod.measure_flumet = measure_flumet
    return mod


def _fallback_preprocess():
    mod = types.ModuleType("tarnis.sec.preprocess")

    def _strip_sva_for_yosys(text):
        return re.sub(r"^\s*(\w+\s*:\s*)?(assert|assume|cover)\s+property\b.*?;\s*$", "", text, flags=re.M)

    mod._strip_sva_for_yosys = _strip_sva_for_yosys
    return mod


def _ensure(name, factory):
    try:
        importlib.import_module(name)
    except ImportError:
        sys.modules[name] = factory()


_ensure("tarnis.sec.closed_loop.measurement", _fallback_measurement)
_ensure("tarnis.sec.preprocess", _fallback_preprocess)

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
