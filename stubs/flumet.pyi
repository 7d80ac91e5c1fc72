"""
Toggle-activity power measurement: gold against gate under identical LFSR stimulus.
"""

from collections.abc import Iterable
import dataclasses
import os
from typing import Any

from tarnis.security.env_allowlist import (
    safe_env_for_eval_bash_host as safe_env_for_eval_bash_host
)
from tarnis.security.path_sanitizer import (
    validate_verilog_identifier as validate_verilog_identifier
)


class SignalToggleCount:
    """SignalToggleCount(name: Any, width: Any, toggles: Any)"""

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, name: Any, width: Any, toggles: Any) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    def __setattr__(self, name, value): ...

    def __delattr__(self, name): ...

    def __hash__(self): ...

    __match_args__: tuple = ('name', 'width', 'toggles')

class ToggleMeasurement:
    """
    ToggleMeasurement(design_label: Any, total_toggles: Any, signal_counts: Any, sim_cycles: Any, vcd_path: Any)
    """

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, design_label: Any, total_toggles: Any, signal_counts: Any, sim_cycles: Any, vcd_path: Any) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    def __setattr__(self, name, value): ...

    def __delattr__(self, name): ...

    def __hash__(self): ...

    __match_args__: tuple = ...

class FlumetResult:
    """
    FlumetResult(gold: Any, gate: Any, toggle_delta_pct: Any, sim_cycles: Any, gold_total: Any, gate_total: Any)
    """

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, gold: Any, gate: Any, toggle_delta_pct: Any, sim_cycles: Any, gold_total: Any, gate_total: Any) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    def __setattr__(self, name, value): ...

    def __delattr__(self, name): ...

    def __hash__(self): ...

    __match_args__: tuple = ...

def measure_flumet(*, gold_files: Iterable[str | os.PathLike[str]], gate_files: Iterable[str | os.PathLike[str]], gold_module: str, gate_module: str, ports: Iterable[dict[str, object]], clock_port: str = 'clk', reset_port: str = 'rst_n', reset_active_low: bool = True, sim_cycles: int | float = 200, seed: int | float = 42, work_dir: str | os.PathLike[str] | None = None, dep_files: Iterable[str | os.PathLike[str]] | None = None, timeout_sec: int | float = 120, param_overrides: dict[str, object] | None = None) -> FlumetResult:
    """
    Simulate gold and gate under the same seeded stimulus and compare their total toggles (FlumetResult).
    """

__all__: tuple = ('measure_flumet')
