"""
ACL2 escalation prover: discharge proof obligations with a caller's ACL2 script.
"""

import dataclasses
import os
from typing import Any


class QuandrelAttempt:
    """
    QuandrelAttempt(obligation_label: Any, thm_status: Any, elapsed_sec: Any, acl2_log_path: Any = None, fail_detail: Any = None)
    """

    acl2_log_path: None = None

    fail_detail: None = None

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, obligation_label: Any, thm_status: Any, elapsed_sec: Any, acl2_log_path: Any = None, fail_detail: Any = None) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    def __setattr__(self, name, value): ...

    def __delattr__(self, name): ...

    def __hash__(self): ...

    __match_args__: tuple = ...

class QuandrelResult:
    """
    QuandrelResult(bundle_path: Any, target_module: Any, obligation_set: Any, overall_status: Any, discharge_engine: Any, elapsed_sec_total: Any, timestamp: Any, attempts: Any, script_path: Any)
    """

    def to_dict(self) -> object:
        """The result as a JSON-ready map (a deep copy)."""

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, bundle_path: Any, target_module: Any, obligation_set: Any, overall_status: Any, discharge_engine: Any, elapsed_sec_total: Any, timestamp: Any, attempts: Any, script_path: Any) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    def __setattr__(self, name, value): ...

    def __delattr__(self, name): ...

    def __hash__(self): ...

    __match_args__: tuple = ...

def quandrel(*, bundle_path: str | os.PathLike[str], target_module: str, obligation_set: tuple[str, ...] | list[str], script_path: str | os.PathLike[str], timeout_sec: int | float = 600) -> QuandrelResult:
    """
    Run the ACL2 script through the host's runner and report one attempt per obligation label.
    """

__all__: list = ['quandrel']
