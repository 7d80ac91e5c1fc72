"""
Proposer backends: dispatch_proposer routes one proposal request to a backend.
"""



__all__: tuple = ('dispatch_proposer')

def dispatch_proposer(*, proposer_backend: object | None, max_proposals: object | None, bundle_path: object | None, sig: object | None, target_module: object | None, model: object | None, proposer_timeout_sec: object | None, proposer_mode: object | None, parallel_proposer_count: object | None, parallel_proposer_models: object | None, toggle_activity: object | None, run_id: object | None, emit_fn: object | None, log_fn: object | None, prior_failures: object | None = None) -> object:
    """
    Route one proposal request (zero budget, 'local', 'claude-agent' fleet, parallel proposer, default LLM proposer) and return its ProposalRunResult; progress lines go to log_fn, one 'transformation_proposed' event per fleet proposal to emit_fn.
    """
