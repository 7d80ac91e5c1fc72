"""
Agent flow graph: agent roles, artifacts with SHA-256 integrity, hand-offs and flow validation.
"""

import dataclasses
import os
from typing import Any


DEFAULT_SEC_PROPOSER_MODEL: str = 'anthropic/claude-sonnet-4'

class AgentRole:
    """
    AgentRole(name: Any, role: Any, model: Any = 'anthropic/claude-sonnet-4', tools: Any = (), budget_usd: Any = 5.0, timeout_sec: Any = 600)
    """

    model: str = 'anthropic/claude-sonnet-4'

    tools: tuple = ()

    budget_usd: float = 5.0

    timeout_sec: int = 600

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, name: Any, role: Any, model: Any = 'anthropic/claude-sonnet-4', tools: Any = (), budget_usd: Any = 5.0, timeout_sec: Any = 600) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    def __setattr__(self, name, value): ...

    def __delattr__(self, name): ...

    def __hash__(self): ...

    __match_args__: tuple = ...

class Artifact:
    """
    Artifact(path: Any, sha256: Any, producer: Any, artifact_type: Any, metadata: Any = <factory>)
    """

    @classmethod
    def from_file(cls, path: os.PathLike[str], producer: str, artifact_type: str, **metadata: object) -> Artifact:
        """
        Make an Artifact from a file's SHA-256 digest; extra keywords become metadata.
        """

    def verify_integrity(self) -> bool:
        """Whether the file still has the recorded SHA-256 digest."""

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, path: Any, sha256: Any, producer: Any, artifact_type: Any, metadata: Any = ...) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    __hash__: None = None

    __match_args__: tuple = ...

class AgentHandoff:
    """
    AgentHandoff(from_agent: Any, to_agent: Any, artifact: Any, timestamp: Any = 0.0, verified: Any = False)
    """

    def __post_init__(self) -> None: ...

    timestamp: float = 0.0

    verified: bool = False

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, from_agent: Any, to_agent: Any, artifact: Any, timestamp: Any = 0.0, verified: Any = False) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    __hash__: None = None

    __match_args__: tuple = ...

class FlowStep:
    """
    FlowStep(agent: Any, action: Any, inputs: Any = <factory>, outputs: Any = <factory>)
    """

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, agent: Any, action: Any, inputs: Any = ..., outputs: Any = ...) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    __hash__: None = None

    __match_args__: tuple = ('agent', 'action', 'inputs', 'outputs')

class FlowGraph:
    """FlowGraph(agents: Any, steps: Any)"""

    def validate(self) -> list[str]:
        """Every broken flow rule as a 'REJECTED: ' message."""

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    def __init__(self, agents: Any, steps: Any) -> None: ...

    def __repr__(self): ...

    def __eq__(self, other): ...

    __hash__: None = None

    __match_args__: tuple = ('agents', 'steps')

def load_flow_graph(config: dict[str, object]) -> FlowGraph:
    """
    Build a FlowGraph from a parsed flow configuration map, filling defaults; never validates.
    """

__all__: tuple = ('AgentRole', 'Artifact', 'AgentHandoff', 'FlowStep', 'FlowGraph', 'load_flow_graph')
