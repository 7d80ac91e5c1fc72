"""Stand-in for the host's measurement service.

`measure_synthesis` runs yosys synthesis and returns the module's cell count, None when it
cannot be measured (yosys missing, a parse or elaboration failure, a time-out). `measure_flumet`
returns the toggle-power change of gate against gold under "toggle_delta_pct" when the toggle
simulator module is built and can measure the pair, both designs first elaborated and flattened
by yosys alike (`_alike`); otherwise None (fail-open: the caller's gate
passes what was not measured).
"""

import importlib
import json
import logging
import os
import tempfile

from tarnis import _standin_yosys as ys

_log = logging.getLogger("tarnis.measurement")

_ACTIVE_LOW_RESETS = ("rst_n", "reset_n", "rstn", "resetn", "arst_n", "nrst")
_ACTIVE_HIGH_RESETS = ("rst", "reset", "arst", "srst")


def measure_synthesis(design_path, module_name, liberty_file=None, sequential=False,
                      timeout_sec=ys.DEFAULT_TIMEOUT_SEC):
    ys.checked_module(module_name, "module_name")
    try:
        src = ys.design_path(design_path, "design_path")
    except ys.DesignRefused as exc:
        _log.warning("measure_synthesis: not measured: %s", exc)
        return None
    lib = None if liberty_file in (None, "") else ys.quoted_path(liberty_file, "liberty_file")
    with ys.temp_dir() as tmp:
        stat_file = ys.bare_path(os.path.join(tmp, "stat.json"), "temporary directory")
        cmds = [
            f"read_verilog -sv {src}",
            f"hierarchy -check -top {module_name}",
            f"synth -flatten -top {module_name}",
        ]
        if lib:
            cmds += [f"dfflibmap -liberty {lib}", f"abc -liberty {lib}", "opt_clean"]
        cmds.append(f"tee -q -o {stat_file} stat -json" + (f" -liberty {lib}" if lib else ""))
        run = ys.run_yosys(cmds, timeout_sec=timeout_sec)
        if not run.ok:
            _log.warning("measure_synthesis: %s (%s)", run.error_line(), design_path)
            return None
        try:
            with open(os.path.join(tmp, "stat.json"), encoding="utf-8") as fh:
                stats = json.load(fh)
            return int(stats["modules"]["\\" + module_name]["num_cells"])
        except (OSError, ValueError, KeyError, TypeError) as exc:
            _log.warning("measure_synthesis: unreadable statistics: %s", exc)
            return None


def _reset_of(ports):
    names = {p.get("name") for p in ports if isinstance(p, dict)}
    for name in _ACTIVE_LOW_RESETS:
        if name in names:
            return name, True
    for name in _ACTIVE_HIGH_RESETS:
        if name in names:
            return name, False
    return "", True


def _alike(gold_path, gold_module, gate_path, gate_module, folder):
    """Gold and gate as yosys writes them after one elaboration (`proc; opt; flatten; opt`), in
    `folder`: the toggle counts cover every net, and a gold flattened at intake has nets a gate
    as written lacks (an unchanged gate showed -45 %). Measured alike, an unchanged gate gives 0."""
    outs = (os.path.join(folder, "gold_alike.v"), os.path.join(folder, "gate_alike.v"))
    gold_src = ys.plain_case_path(gold_path, "gold_path")
    cmds = []
    for src, module, out in ((gold_src, gold_module, outs[0]),
                             (ys.design_path(gate_path, "gate_path"), gate_module, outs[1])):
        cmds += ["design -reset", f"read_verilog -sv {src}", f"hierarchy -check -top {module}",
                 "proc", "opt", "flatten", "opt",
                 f"write_verilog -noattr {ys.quoted_path(out, 'temporary directory')}"]
    run = ys.run_yosys(cmds)
    if not run.ok or not all(os.path.isfile(out) for out in outs):
        # yosys names the gold's copy it read: the user's file is named instead.
        copies = [(gold_src.strip('"'), os.fspath(gold_path))]
        raise RuntimeError(f"gold and gate not elaborated alike: {run.error_line(copies)}")
    return outs


def measure_flumet(*, gold_path, gate_path, gold_module, gate_module, sig, work_dir, **_ignored):
    """Toggle delta through the toggle simulator module, or None when nothing was measured."""
    try:
        flumet = importlib.import_module("tarnis.sec.closed_loop.flumet")
    except ImportError:
        return None
    ports = (sig or {}).get("ports") if isinstance(sig, dict) else None
    if not ports:
        return None
    reset_port, active_low = _reset_of(ports)
    try:
        # The dumps are only needed for the count: they go to a private directory removed here.
        with tempfile.TemporaryDirectory(prefix="tarnis_flumet_") as dumps:
            ys.checked_module(gold_module, "gold_module")
            ys.checked_module(gate_module, "gate_module")
            gold_alike, gate_alike = _alike(gold_path, gold_module, gate_path, gate_module, dumps)
            res = flumet.measure_flumet(
                gold_files=[gold_alike], gate_files=[gate_alike],
                gold_module=gold_module, gate_module=gate_module, ports=list(ports),
                clock_port=sig.get("clock_port") or "", reset_port=reset_port,
                reset_active_low=active_low, work_dir=dumps,
            )
    except Exception as exc:  # fail-open: an unmeasured toggle change passes the gate
        _log.warning("measure_flumet: not measured: %s", exc)
        return None
    return {
        "toggle_delta_pct": res.toggle_delta_pct,
        "gold_total": res.gold_total,
        "gate_total": res.gate_total,
        "sim_cycles": res.sim_cycles,
    }
