"""Stand-in for the host's task runner: runs (agent id, callable) tasks on a thread pool.

`run_subagents(tasks, config)` starts every task on a pool of `config.max_workers` threads and
reads their results as they finish ("stream_first"). A task that raises becomes a failed record
whose `error` is "<ExceptionType>: <message>"; one that is still running after
`config.timeout_sec` seconds becomes a failed record with a "TimeoutError: ..." error and is left
to end by itself (a Python thread cannot be stopped). When `config.good_enough` is given and
returns true for a finished task's result, the tasks not yet finished are cancelled (the queued
ones never start; the running ones are left to end and their results are dropped) and counted
in `cancelled_count`. Records come back in task order; cancelled tasks have none.

Interrupts (KeyboardInterrupt, SystemExit) raised in a task are not records: they cancel the
rest and reach the caller.
"""

import concurrent.futures
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable

__all__ = ["OrchestratorConfig", "SubagentResult", "OrchestratorOutcome", "run_subagents"]


@dataclass(frozen=True)
class OrchestratorConfig:
    max_workers: int = 3
    mode: str = "stream_first"
    timeout_sec: float = 300
    good_enough: Callable[[Any], bool] | None = None


@dataclass(frozen=True)
class SubagentResult:
    agent_id: str
    success: bool
    result: Any = None
    error: str | None = None
    elapsed_sec: float = 0.0


@dataclass(frozen=True)
class OrchestratorOutcome:
    results: list = field(default_factory=list)
    early_exit: bool = False
    cancelled_count: int = 0


_MODES = ("stream_first",)


def run_subagents(tasks, config):
    tasks = list(tasks)
    if config.mode not in _MODES:
        raise ValueError(f"unknown orchestrator mode: {config.mode!r}")
    if not tasks:
        return OrchestratorOutcome()
    if config.max_workers < 1:
        raise ValueError(f"max_workers must be at least 1, not {config.max_workers}")

    started = time.monotonic()
    deadline = started + config.timeout_sec
    records = {}
    early_exit = False
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=config.max_workers,
                                                 thread_name_prefix="tarnis-subagent")
    queued = list(enumerate(tasks))
    running = {}

    def start_next():
        # A task starts only when a worker is free, so a good-enough result stops the rest
        # before they begin.
        while queued and len(running) < config.max_workers:
            i, (agent_id, fn) = queued.pop(0)
            running[pool.submit(fn)] = (i, agent_id)

    try:
        start_next()
        while running and not early_exit:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            # A time-out beyond what a lock wait takes would raise OverflowError: wait in steps.
            done, _ = concurrent.futures.wait(running, timeout=min(remaining, threading.TIMEOUT_MAX),
                                              return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                i, agent_id = running.pop(fut)
                elapsed = time.monotonic() - started
                try:
                    value = fut.result()
                except Exception as exc:  # an interrupt is no record: it reaches the caller
                    records[i] = SubagentResult(agent_id, False, None, f"{type(exc).__name__}: {exc}", elapsed)
                    continue
                records[i] = SubagentResult(agent_id, True, value, None, elapsed)
                if config.good_enough is not None and config.good_enough(value):
                    early_exit = True
            if not early_exit:
                start_next()
        cancelled = len(running) + len(queued) if early_exit else 0
        if not early_exit:
            # Past the deadline: what still runs, or never got a worker, timed out.
            for fut, (i, agent_id) in list(running.items()) + [(None, (i, t[0])) for i, t in queued]:
                records[i] = SubagentResult(agent_id, False, None,
                                            f"TimeoutError: task exceeded {config.timeout_sec}s",
                                            time.monotonic() - started)
    finally:
        # Wait for the workers only when nothing is left running; otherwise they end on their own.
        pool.shutdown(wait=not running, cancel_futures=True)
    return OrchestratorOutcome([records[i] for i in sorted(records)], early_exit, cancelled)
