"""Stand-in for the host's model-call tracing.

`trace_llm_call(component, operation, model=...)` is a context manager around one model call. It
yields a dict the caller fills (`output_summary`, `token_count`); when the block ends the record
is appended to `records` with the exception type name under `error` (None on success). It never
swallows an exception. `reset()` empties `records`.
"""

import contextlib
import threading

records = []
_lock = threading.Lock()


@contextlib.contextmanager
def trace_llm_call(component, operation, *, model="", **extra):
    record = {}
    meta = {"component": component, "operation": operation, "model": model, "error": None}
    meta.update(extra)
    try:
        yield record
    except BaseException as exc:
        meta["error"] = type(exc).__name__
        raise
    finally:
        entry = dict(meta)
        entry.update(record)
        with _lock:
            records.append(entry)


def reset():
    with _lock:
        records.clear()
