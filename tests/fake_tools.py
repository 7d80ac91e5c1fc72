"""Fake programs for tests that need a tool to misbehave in a way the real one cannot be made to,
a check that the processes they start are gone, the environment of a fresh interpreter, and
threads that launch while another changes the environment."""

import os
import stat
import threading
import time

# Python's own subprocess reads the live environment in its children when given none, so only
# launches that take a copy (ours, and the pool's workers) meet the churn.
CHURN = "TARNIS_TEST_CHURN_"


def fake_program(directory, name, body, shell="/bin/bash"):
    """Write an executable script `directory/name` running `body` under `shell`; returns its path."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    path.write_text(f"#!{shell}\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return path


def python_child_env(*path):
    """The caller's environment for a fresh interpreter, with an import path of exactly `path`
    (before its own site-packages): whatever PYTHONPATH the test run was started with never
    reaches the child, so a test of what a load needs sees the same path with it set or not."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if path:
        env["PYTHONPATH"] = os.pathsep.join(str(p) for p in path)
    return env


def alive(pid):
    """Whether `pid` runs. A zombie awaiting its reaper counts as gone: a killed orphan may linger
    as one when nothing reaps it (PID 1 in a container)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def processes_under(path):
    """Live processes (zombies excluded) whose working directory or command line names `path`:
    what a job run in a folder below `path` may have left behind."""
    path = str(path)
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if not alive(int(name)):
                continue
            cwd = os.readlink(f"/proc/{name}/cwd")
            with open(f"/proc/{name}/cmdline", "rb") as f:
                args = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if cwd.startswith(path) or path in args:
            found.append((int(name), cwd, args))
    return found


def referee_pair_writer(tmp_path):
    """What the referee tests' `pair` fixture gives: write(gold, gate, folder=".") writes gold.v
    and gate.v into that folder of tmp_path and returns their paths."""
    def write(gold, gate, folder="."):
        where = tmp_path / folder
        where.mkdir(exist_ok=True)
        (where / "gold.v").write_text(gold)
        (where / "gate.v").write_text(gate)
        return where / "gold.v", where / "gate.v"
    return write


def referee(gold, gate, **kw):
    """The simulation referee on a pair whose tops are both named top."""
    from tarnis.sec.closed_loop import _gate_policy
    return _gate_policy.simulation_referee(gold, gate, "top", "top", **kw)


def link_chain(folder, name, target, links):
    """`folder/name` that reaches `target` through `links` symbolic links."""
    prev = target
    for i in range(links - 1):
        os.symlink(prev, folder / f"{name}.{i}")
        prev = f"{name}.{i}"
    os.symlink(prev, folder / name)


def churn_environment(until):
    """Set and drop variables as fast as possible: setenv reallocates the environment array."""
    i = 0
    try:
        while time.monotonic() < until:
            os.environ[f"{CHURN}{i % 200}"] = "x" * (i % 5)
            if i % 200 == 199:
                for k in [k for k in os.environ if k.startswith(CHURN)]:
                    del os.environ[k]
            i += 1
    finally:
        for k in [k for k in os.environ if k.startswith(CHURN)]:
            del os.environ[k]


def run_threads(work, seconds):
    """Run each (kind, step) of `work` in a thread of its own, over and over for `seconds`;
    a kind of None runs its step once (given the end time). Returns the errors; every other kind
    must have run at least once."""
    until = time.monotonic() + seconds
    errors, counts = [], {}
    lock = threading.Lock()

    def loop(kind, step):
        n = 0
        while time.monotonic() < until:
            try:
                step()
                n += 1
            except Exception as e:  # noqa: BLE001 - every failure is what the test reports
                with lock:
                    errors.append((kind, repr(e)))
        counts[kind] = n

    threads = [threading.Thread(target=(lambda f=f: f(until)) if k is None else (lambda k=k, f=f: loop(k, f)),
                                daemon=True) for k, f in work]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, until + 60 - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a launch or a pool shutdown hung"
    assert all(counts.get(k, 0) > 0 for k, _ in work if k), counts
    return errors
