"""Stand-in for the host's `tarnis.ebmc`: `verify` runs the same yosys SAT check as `run_ebmc`."""

from tarnis.sv.ebmc import SecVerifyResult, run_ebmc  # noqa: F401


def verify(designs, *, top_module, bound, mode, reset_expr=None, timeout_sec=300):
    return run_ebmc(list(designs), top_module=top_module, bound=bound, mode=mode,
                    timeout_sec=timeout_sec, reset_expr=reset_expr)
