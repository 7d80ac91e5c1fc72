"""
Agent flow graph: agent roles, artifacts with SHA-256 integrity, hand-offs and flow validation.
"""

import dataclasses
import os


DEFAULT_SEC_PROPOSER_MODEL: str = 'anthropic/claude-sonnet-4'

@dataclasses.dataclass(frozen=True)
class AgentRole:
    name: str
    role: str
    model: str = 'anthropic/claude-sonnet-4'
    tools: tuple[str, ...] = ()
    budget_usd: float = 5.0
    timeout_sec: int = 600

@dataclasses.dataclass
class Artifact:
    path: str
    sha256: str
    producer: str
    artifact_type: str
    metadata: dict[str, object] = ...

    @classmethod
    def from_file(cls, path: os.PathLike[str], producer: str, artifact_type: str, **metadata: object) -> Artifact:
        """
        Make an Artifact from a file's SHA-256 digest; extra keywords become metadata.
        """

    def verify_integrity(self) -> bool:
        """Whether the file still has the recorded SHA-256 digest."""

@dataclasses.dataclass
class AgentHandoff:
    from_agent: str
    to_agent: str
    artifact: Artifact
    timestamp: float = 0.0
    verified: bool = False

    def __post_init__(self) -> None: ...

@dataclasses.dataclass
class FlowStep:
    agent: str
    action: str
    inputs: list[str] = ...
    outputs: list[str] = ...

@dataclasses.dataclass
class FlowGraph:
    agents: dict[str, AgentRole]
    steps: list[FlowStep]

    def validate(self) -> list[str]:
        """Every broken flow rule as a 'REJECTED: ' message."""

def load_flow_graph(config: dict[str, object]) -> FlowGraph:
    """
    Build a FlowGraph from a parsed flow configuration map, filling defaults; never validates.
    """

__all__: tuple = ('AgentRole', 'Artifact', 'AgentHandoff', 'FlowStep', 'FlowGraph', 'load_flow_graph')
