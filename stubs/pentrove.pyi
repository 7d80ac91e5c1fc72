"""
Multi-engine verdict gate: EBMC bounded model checking, yosys equivalence and k-induction, aggregated fail-closed, whole-design or per SVA property on worker processes.
"""

from collections.abc import Iterable
import dataclasses
import os
import pathlib

from tarnis.security.env_allowlist import (
    safe_env_for_yosys as safe_env_for_yosys
)
from tarnis.security.path_sanitizer import (
    build_yosys_inc_flags as build_yosys_inc_flags,
    sanitize_yosys_path as sanitize_yosys_path,
    validate_verilog_identifier as validate_verilog_identifier
)


PROVED_VERDICTS: frozenset = ...

REFUTED_VERDICTS: frozenset = ...

@dataclasses.dataclass(frozen=True)
class EngineVerdict:
    """One engine's independent verdict."""

    engine: str
    verdict: str
    detail: str = ''
    elapsed_sec: float = 0.0

@dataclasses.dataclass(frozen=True)
class PentroveResult:
    """Aggregate result from all verification engines."""

    engine_verdicts: tuple[EngineVerdict, ...]
    aggregate_verdict: str
    is_combo: bool = False
    obligations: tuple[object, ...] = ()

    @property
    def all_proved(self) -> bool:
        """Whether the engine verdicts aggregate to PROVED (recomputed)."""

    @property
    def summary(self) -> str:
        """The stored aggregate followed by every engine and its verdict."""

def aggregate_engine_verdicts(verdicts: Iterable[EngineVerdict]) -> str:
    """
    "PROVED" when every active verdict is proved and there are at least two, "REFUTED" when one is refuted, else "INCONCLUSIVE".
    """

def verify_with_all_engines(*, gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str], gold_module: str, gate_module: str, ports: object | None = None, clock_port: str = 'clk', reset_port: str = 'reset_n', reset_active_low: bool = True, ebmc_bound: int | float = 32, ebmc_timeout_sec: int | float = 900, is_combo: bool = False, deps: list[str] | list[pathlib.Path] | list[str | os.PathLike[str]] | None = None, adaptive_bound: bool = True) -> PentroveResult:
    """
    EBMC bound ladder, yosys equivalence and k-induction on one gold/gate pair.
    """

def verify_properties_parallel(*, gold_path: str | os.PathLike[str], gate_path: str | os.PathLike[str], gold_module: str, gate_module: str, clock_port: str = 'clk', reset_port: str = 'reset_n', reset_active_low: bool = True, ebmc_bound: int | float = 32, ebmc_timeout_sec: int | float = 900, is_combo: bool = False, deps: list[str] | list[pathlib.Path] | list[str | os.PathLike[str]] | None = None, max_workers: int | float = 4) -> PentroveResult:
    """
    Per-property EBMC chains on worker processes, then the whole-design yosys check.
    """

def extract_property_names(sv_path: str | os.PathLike[str], module_name: str = '') -> list[str]:
    """
    Labels of labelled assert/cover/assume property statements, in file order.
    """

__all__: list = ['EngineVerdict', 'PentroveResult', 'verify_with_all_engines', 'verify_properties_parallel', 'extract_property_names']
