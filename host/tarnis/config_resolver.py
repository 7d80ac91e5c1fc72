"""Stand-in for the host's configuration resolver.

`resolve_proposer_model()` gives the command-line agent's model identifier: `PROPOSER_MODEL` when
a test or the host sets it, else the default preset. The empty text means "the agent's own
default".
"""

from tarnis.model_presets import DEFAULT_SEC_PROPOSER_MODEL

PROPOSER_MODEL = None


def resolve_proposer_model():
    return DEFAULT_SEC_PROPOSER_MODEL if PROPOSER_MODEL is None else PROPOSER_MODEL
