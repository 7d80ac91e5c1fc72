"""Stand-in for the host's parallel proposer: K proposer branches merged into one result.

Each branch is one `propose_transformations` request of the LLM proposer with the branch's
model (`models` taken round-robin, the default model when none are given). The stand-in's model
client is a scripted queue, so the branches run one after another and take its answers in
order. Proposals of all branches are merged, duplicates (same gate text) dropped, and ranked by
claimed saving; the halt reason is "ok" when any branch gave proposals, else the first branch's.
"""

from dataclasses import dataclass, field

__all__ = ["ParallelRunResult", "propose_in_parallel"]


@dataclass(frozen=True)
class ParallelRunResult:
    proposals: list = field(default_factory=list)
    halt_reason: str = ""
    branch_halt_reasons: tuple = ()


def propose_in_parallel(*, bundle_path, target_module, K, models, timeout_sec, max_proposals_per_branch):
    from tarnis.model_presets import DEFAULT_SEC_PROPOSER_MODEL
    from tarnis.sec.closed_loop._proposer import propose_transformations

    branch_models = list(models) if models else [DEFAULT_SEC_PROPOSER_MODEL]
    merged, seen, halts = [], set(), []
    for k in range(int(K)):
        run = propose_transformations(bundle_path=bundle_path, target_module=target_module,
                                      model=branch_models[k % len(branch_models)],
                                      max_proposals=max_proposals_per_branch, timeout_sec=timeout_sec)
        halts.append(run.halt_reason)
        for p in run.proposals:
            if p.gate_sv not in seen:
                seen.add(p.gate_sv)
                merged.append(p)
    merged.sort(key=lambda p: p.claimed_area_delta_pct)
    halt = "ok" if merged else (halts[0] if halts else "no_branches")
    return ParallelRunResult(merged, halt, tuple(halts))
