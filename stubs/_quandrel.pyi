"""
ACL2 escalation prover: discharge proof obligations with a caller's ACL2 script.
"""

import dataclasses
import os
from typing import Any


@dataclasses.dataclass(frozen=True)
class QuandrelAttempt:
    obligation_label: str
    thm_status: str
    elapsed_sec: float
    acl2_log_path: str | None = None
    fail_detail: str | None = None

@dataclasses.dataclass(frozen=True)
class QuandrelResult:
    bundle_path: str
    target_module: str
    obligation_set: tuple[str, ...] | list[str]
    overall_status: str
    discharge_engine: str
    elapsed_sec_total: float
    timestamp: str
    attempts: tuple[QuandrelAttempt, ...]
    script_path: str | None

    def to_dict(self) -> dict[str, Any]:
        """The result as a JSON-ready map (a deep copy)."""

def quandrel(*, bundle_path: str | os.PathLike[str], target_module: str, obligation_set: tuple[str, ...] | list[str], script_path: str | os.PathLike[str], timeout_sec: int | float = 600) -> QuandrelResult:
    """
    Run the ACL2 script through the host's runner and report one attempt per obligation label.
    """

__all__: list = ['quandrel']
