"""
Design bundle intake: signature loading, dependency discovery, gold pre-elaboration, pattern hints.
"""

import os
import pathlib
from typing import Any, TypedDict

from tarnis.security.env_allowlist import (
    safe_env_for_yosys as safe_env_for_yosys
)
from tarnis.security.path_sanitizer import (
    sanitize_yosys_path as sanitize_yosys_path,
    validate_verilog_identifier as validate_verilog_identifier
)


class PortRecord(TypedDict, total=False):
    """One port of the target module."""

    name: str
    direction: str
    width: int

class ParameterRecord(TypedDict, total=False):
    """One gold parameter with the value equivalence checking uses."""

    name: str
    concrete_for_sec: int | str

class ProposerHint(TypedDict, total=False):
    """Extra context for the proposer."""

    label: str
    hint: str

class Signature(TypedDict, total=False):
    """
    The signature map: a bundle's parsed signature.json, as intake leaves it.
    """

    gold_sv: str
    dep_files: list[str] | None
    parameters: list[ParameterRecord]
    target_module: str
    gate_module: str
    ports: list[PortRecord]
    clock_port: str | None
    proposer_hints: list[ProposerHint]
    _gold_elab_sv: str
    _original_dep_files: list[str]
    _gold_pre_elaborated: bool
    gate_v: str

def load_signature(bundle_path: str | os.PathLike[str]) -> Signature:
    """
    Read the bundle's signature.json; it must exist and hold a JSON object.
    """

def discover_dependencies(rtl_path: str | os.PathLike[str]) -> list[pathlib.Path]:
    """Sibling *.sv / *.v files that define modules the source instantiates."""

def detect_and_inject_pattern_invariants(sig: Signature | dict[str, Any], bundle_path: str | os.PathLike[str]) -> list[object]:
    """
    Append a structural-pattern hint to sig['proposer_hints']; returns the detected patterns or [].
    """

def elaborate_gold_to_verilog(sig: Signature | dict[str, Any], bundle_path: str | os.PathLike[str], target_module: str, work_dir: str | os.PathLike[str]) -> None:
    """
    Flatten the gold design with yosys into <work_dir>/_gold_elab/gold_elab.v and point sig at it.
    The map changes only on success; it stays as it was when yosys is missing or fails.
    """

__all__: tuple = ('load_signature', 'detect_and_inject_pattern_invariants', 'elaborate_gold_to_verilog', 'discover_dependencies')
