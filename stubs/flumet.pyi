"""
Toggle-activity power measurement: gold against gate under identical LFSR stimulus.
"""

from collections.abc import Iterable
import dataclasses
import os

from tarnis.security.env_allowlist import (
    safe_env_for_eval_bash_host as safe_env_for_eval_bash_host
)
from tarnis.security.path_sanitizer import (
    validate_verilog_identifier as validate_verilog_identifier
)


@dataclasses.dataclass(frozen=True)
class SignalToggleCount:
    name: str
    width: int
    toggles: int

@dataclasses.dataclass(frozen=True)
class ToggleMeasurement:
    design_label: str
    total_toggles: int
    signal_counts: tuple[SignalToggleCount, ...]
    sim_cycles: int
    vcd_path: str

@dataclasses.dataclass(frozen=True)
class FlumetResult:
    gold: ToggleMeasurement
    gate: ToggleMeasurement
    toggle_delta_pct: float
    sim_cycles: int
    gold_total: int
    gate_total: int

def measure_flumet(*, gold_files: Iterable[str | os.PathLike[str]], gate_files: Iterable[str | os.PathLike[str]], gold_module: str, gate_module: str, ports: Iterable[dict[str, object]], clock_port: str = 'clk', reset_port: str = 'rst_n', reset_active_low: bool = True, sim_cycles: int | float = 200, seed: int | float = 42, work_dir: str | os.PathLike[str] | None = None, dep_files: Iterable[str | os.PathLike[str]] | None = None, timeout_sec: int | float = 120, param_overrides: dict[str, object] | None = None) -> FlumetResult:
    """
    Simulate gold and gate under the same seeded stimulus and compare their total toggles (FlumetResult).
    """

__all__: tuple = ('measure_flumet',)
