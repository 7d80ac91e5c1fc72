"""Stand-in for the host's model presets."""

DEFAULT_SEC_PROPOSER_MODEL = "anthropic/claude-sonnet-4"
