"""Shared helpers of the sorvane tests: tool markers, file writing, and for the cascade a
proposal, an observer, a recording block memory and the caller's EBMC confirmation built on the
host's EBMC wrapper."""

import shutil
import sys
import types

import pytest

HAVE_YOSYS = shutil.which("yosys") is not None
needs_yosys = pytest.mark.skipif(not HAVE_YOSYS, reason="yosys not installed")


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


class Proposal:
    def __init__(self, cls="structural", claimed=-5.0):
        self.transformation_class = types.SimpleNamespace(value=cls)
        self.claimed_area_delta_pct = claimed


class Obs:
    def __init__(self):
        self.events = []

    def emit(self, name, **kw):
        self.events.append((name, kw))


def ebmc_confirmation(*, gold_sv, gate_v, gold_module, gate_module, ports, mode, bound, clock_port, reset_port,
                      reset_active_low, timeout_sec, work_dir, dep_files):
    """The orchestrator's sequential check as a caller would write it: the host EBMC wrapper."""
    from tarnis.sv.ebmc import run_ebmc
    return run_ebmc([str(gold_sv), str(gate_v)], top_module="sec_miter", bound=bound, mode=mode,
                    timeout_sec=timeout_sec)


def install_block_memory(monkeypatch, fail=None):
    calls = []
    mod = types.ModuleType("tarnis.sec.closed_loop.block_memory")

    def record_success(**kw):
        calls.append(("success", kw))

    def record_refutation(**kw):
        if fail:
            raise fail
        calls.append(("refutation", kw))
    mod.record_success = record_success
    mod.record_refutation = record_refutation
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.block_memory", mod)
    return calls


def run_cascade(sorvane, bundle, sig, **over):
    args = dict(sig=sig, iter_bundle=bundle, inputs_dir=bundle.parent / "in", gold_for_verify=bundle / sig.get("gold_sv", "top.v"),
                gate_for_verify=bundle / "gate.v", gold_module="top", gate_module="top", deps_for_verify=[],
                timeout_sec=60, bound=10, ports=[], iteration_index=4, parent_run_id="run-1", proposal=Proposal(),
                gold_cells_pre=20, gate_cells_pre=15, obs=Obs(), verify_sec_fn=ebmc_confirmation, log_fn=None)
    args.update(over)
    return sorvane.run_yosys_equiv_verification(**args), args


NOT_ACCEPTED = ("inconclusive", "errored")
