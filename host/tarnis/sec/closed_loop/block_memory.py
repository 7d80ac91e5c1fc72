"""Stand-in for the host's per-block result memory.

Records stay in memory for the process; when TARNIS_BLOCK_MEMORY_FILE names a file they are
also kept there as a JSON list (the newest _LIMIT records), replaced atomically on each write.
"""

import json
import os
import tempfile
import threading

_LIMIT = 500
_records = []
_lock = threading.Lock()


def records():
    with _lock:
        return [dict(r) for r in _records]


def clear():
    with _lock:
        _records.clear()


def _persist(snapshot):
    path = os.environ.get("TARNIS_BLOCK_MEMORY_FILE")
    if not path:
        return
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".tarnis_block_memory_", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as fh:
            json.dump(snapshot, fh, indent=2)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def _load():
    path = os.environ.get("TARNIS_BLOCK_MEMORY_FILE")
    if not path or not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8") as fh:
        data = json.load(fh)
    return data if isinstance(data, list) else []


def _record(entry):
    with _lock:
        _records.append(entry)
        del _records[:-_LIMIT]
        if os.environ.get("TARNIS_BLOCK_MEMORY_FILE"):
            stored = _load() + [entry]
            _persist(stored[-_LIMIT:])


def record_success(*, block_path, transformation_class, measured_delta_pct, gold_cells,
                   gate_cells, engine, elapsed_seconds):
    _record({"kind": "success", "block_path": str(block_path),
             "transformation_class": transformation_class,
             "measured_delta_pct": measured_delta_pct, "gold_cells": gold_cells,
             "gate_cells": gate_cells, "engine": engine, "elapsed_seconds": elapsed_seconds})


def record_refutation(*, block_path, transformation_class, claimed_delta_pct, refutation_reason,
                      elapsed_seconds):
    _record({"kind": "refutation", "block_path": str(block_path),
             "transformation_class": transformation_class,
             "claimed_delta_pct": claimed_delta_pct,
             "refutation_reason": str(refutation_reason)[:500],
             "elapsed_seconds": elapsed_seconds})
