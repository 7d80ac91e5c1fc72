import dataclasses
import os
import pathlib
import pickle
import re
import shutil
import stat
import sys
import types

import pytest

import tarnis.sec.closed_loop._quandrel as qm
from tarnis import acl2 as host_acl2
from tarnis.sec.closed_loop._quandrel import QuandrelAttempt, QuandrelResult, quandrel

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "quandrel"
real_acl2 = pytest.mark.skipif(host_acl2.find_acl2() is None, reason="ACL2 is not installed")


def copy_fixture(name, dest):
    target = dest / name
    shutil.copyfile(FIXTURES / name, target)
    return target


@pytest.fixture
def fake_acl2_on_path(tmp_path, monkeypatch):
    """An executable named acl2 first on PATH, so the presence check passes without ACL2."""
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    prog = bin_dir / "acl2"
    prog.write_text("#!/bin/sh\nexit 3\n")
    prog.chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.environ.get("PATH", ""))
    return prog


@pytest.fixture
def runner(monkeypatch, fake_acl2_on_path):
    """Replace the host runner by a scripted one; records every call it gets."""

    class Runner:
        def __init__(self):
            self.calls = []
            self.reply = dict(timed_out=False, stdout="", stderr="", theorems_proved=(), theorems_failed=(),
                              elapsed_sec=1.0)
            self.raise_exc = None

        def __call__(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            if self.raise_exc is not None:
                raise self.raise_exc
            return types.SimpleNamespace(**self.reply)

    r = Runner()
    monkeypatch.setattr(host_acl2, "run_acl2", r)
    return r


@pytest.fixture
def script(tmp_path):
    p = tmp_path / "obligations.lisp"
    p.write_text("(defthm a (equal 1 1))\n")
    return p


def call(script, labels, **kw):
    args = dict(bundle_path=str(script.parent), target_module="top", obligation_set=labels, script_path=str(script))
    args.update(kw)
    return quandrel(**args)


# ---- real ACL2 ------------------------------------------------------------------------------


@real_acl2
def test_real_acl2_one_proved_one_refuted(tmp_path):
    script = copy_fixture("one_proved_one_false.lisp", tmp_path)
    labels = ["App-Nil", "plus-one-is-identity", "never-stated"]
    res = quandrel(bundle_path=tmp_path, target_module="counter", obligation_set=labels, script_path=script,
                   timeout_sec=60)

    assert [a.thm_status for a in res.attempts] == ["PROVED", "REFUTED", "INCONCLUSIVE"]
    assert [a.obligation_label for a in res.attempts] == labels
    assert res.attempts[0].fail_detail is None
    assert res.attempts[1].fail_detail == "ACL2 reported FAILED on this thm"
    assert res.attempts[2].fail_detail == (
        "ACL2 produced no Q.E.D. and no FAILED for 'never-stated'; thm form may be missing from the script")
    assert res.overall_status == "REFUTED"
    assert res.discharge_engine == "ACL2 refinement"
    assert res.obligation_set == tuple(labels)
    assert res.script_path == str(script.resolve())
    assert res.bundle_path == str(tmp_path.resolve())

    log = tmp_path / "one_proved_one_false.acl2.log"
    assert all(a.acl2_log_path == str(log) for a in res.attempts)
    text = log.read_text()
    assert "Q.E.D." in text and "******** FAILED ********" in text
    assert "\n--- STDERR ---\n" in text
    shares = {a.elapsed_sec for a in res.attempts}
    assert len(shares) == 1 and 0 < shares.pop() < res.elapsed_sec_total
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", res.timestamp)


@real_acl2
def test_real_acl2_time_out_proves_nothing_and_writes_no_log(tmp_path):
    script = copy_fixture("proved_then_loops.lisp", tmp_path)
    res = quandrel(bundle_path=tmp_path, target_module="top", obligation_set=("car-of-cons-ok", "later"),
                   script_path=script, timeout_sec=1.9)

    # The proof before the loop is never audited, so it does not count.
    assert [a.thm_status for a in res.attempts] == ["INCONCLUSIVE", "INCONCLUSIVE"]
    assert all(a.fail_detail == "ACL2 timed out after 1s" for a in res.attempts)
    assert res.overall_status == "INCONCLUSIVE"
    assert all(a.acl2_log_path is None for a in res.attempts)
    assert not (tmp_path / "proved_then_loops.acl2.log").exists()
    assert 1.0 <= res.elapsed_sec_total < 30


# ---- set-up errors --------------------------------------------------------------------------


def test_acl2_missing_reports_setup_error_and_touches_nothing(tmp_path, monkeypatch, script):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(host_acl2, "run_acl2", lambda *a, **k: pytest.fail("runner called"))
    assert qm._acl2_present() is False
    res = call(script, ["a", "a"])
    assert res.overall_status == "SETUP_ERROR"
    assert [(a.thm_status, a.fail_detail, a.elapsed_sec, a.acl2_log_path) for a in res.attempts] == [
        ("SETUP_ERROR", "acl2 binary not found on $PATH", 0.0, None)] * 2
    assert res.script_path == str(script.resolve())
    assert not (tmp_path / "obligations.acl2.log").exists()


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_acl2_missing_wins_over_script_problems(tmp_path, monkeypatch, kind):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    target = tmp_path / "scripts"
    if kind == "directory":
        target.mkdir()
    res = quandrel(bundle_path="b", target_module="t", obligation_set=(), script_path=target)
    assert res.overall_status == "SETUP_ERROR" and res.attempts == ()
    assert res.script_path == (str(target.resolve()) if kind == "directory" else None)


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_script_missing_with_acl2_present(tmp_path, runner, kind):
    target = tmp_path / "sub" / ".." / "nothing.lisp"
    if kind == "directory":
        (tmp_path / "nothing.lisp").mkdir()
    (tmp_path / "sub").mkdir()
    res = quandrel(bundle_path=tmp_path, target_module="t", obligation_set=["x"], script_path=str(target))
    assert runner.calls == []
    assert res.overall_status == "SETUP_ERROR" and res.script_path is None
    assert res.attempts[0].fail_detail == "script not found: " + str(tmp_path.resolve() / "nothing.lisp")


@pytest.mark.parametrize(
    "name, expected", [("acl2", True), ("saved_acl2", True), ("other", False)])
def test_acl2_present_looks_for_either_name(tmp_path, monkeypatch, name, expected):
    prog = tmp_path / name
    prog.write_text("#!/bin/sh\n")
    prog.chmod(0o755)
    monkeypatch.setenv("PATH", str(tmp_path))
    assert qm._acl2_present() is expected


def test_acl2_present_needs_an_executable_file(tmp_path, monkeypatch):
    (tmp_path / "acl2").write_text("not executable")
    (tmp_path / "saved_acl2").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path))
    assert qm._acl2_present() is False


def test_bundle_path_text_resolved_or_normalised(tmp_path, monkeypatch, runner, script):
    monkeypatch.chdir(tmp_path)
    real = tmp_path / "real_bundle"
    real.mkdir()
    (tmp_path / "link_bundle").symlink_to(real)
    # A run resolves the bundle whether or not it exists.
    assert call(script, [], bundle_path="gone//x/./").bundle_path == str(tmp_path.resolve() / "gone" / "x")
    assert call(script, [], bundle_path="link_bundle/").bundle_path == str(real.resolve())
    # A set-up error resolves only an existing bundle and keeps a missing one as given, tidied.
    setup = dict(target_module="t", obligations=(), elapsed=0, started_at="s", detail="d", script_path=None)
    assert qm._setup_error_result(bundle=pathlib.Path("link_bundle"), **setup).bundle_path == str(real.resolve())
    assert qm._setup_error_result(bundle="gone//x/./", **setup).bundle_path == "gone/x"
    assert qm._setup_error_result(bundle="../gone/", **setup).bundle_path == "../gone"


@pytest.mark.parametrize("make", ["plain", "dotdot", "loop", "chain"])
def test_script_path_resolves_like_realpath(tmp_path, monkeypatch, runner, make):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "s.lisp").write_text("")
    given = {
        "plain": "d/s.lisp",
        "dotdot": "d/../d/./s.lisp",
        "loop": "loop/s.lisp",
        "chain": "l1/s.lisp",
    }[make]
    if make == "loop":
        os.symlink("loop", tmp_path / "loop")
    if make == "chain":
        os.symlink("l2", tmp_path / "l1")
        os.symlink(str(tmp_path / "d"), tmp_path / "l2")
    res = call(tmp_path / "d" / "s.lisp", ["a"], script_path=given)
    expected = os.path.realpath(given)
    if make == "loop":
        assert res.overall_status == "SETUP_ERROR"
        assert res.attempts[0].fail_detail == "script not found: " + expected
    else:
        assert res.script_path == expected == str(tmp_path.resolve() / "d" / "s.lisp")


# ---- statuses from the runner's report -------------------------------------------------------


def test_runner_called_once_with_resolved_path_and_integer_timeout(tmp_path, runner, script, monkeypatch):
    monkeypatch.chdir(tmp_path)
    call(script, ["a"], script_path="./obligations.lisp", timeout_sec=7.9)
    assert len(runner.calls) == 1
    args, kwargs = runner.calls[0]
    assert args == (pathlib.Path(script.resolve()),) and isinstance(args[0], pathlib.PurePath)
    assert kwargs == {"timeout_sec": 7} and type(kwargs["timeout_sec"]) is int


@pytest.mark.parametrize(
    "labels, proved, failed, timed_out, statuses, overall",
    [
        (["A", "b"], ["a", "B"], [], False, ["PROVED", "PROVED"], "PROVED"),
        (["a", "b"], ["A"], ["b"], False, ["PROVED", "REFUTED"], "REFUTED"),
        (["a", "b"], [], ["B"], False, ["INCONCLUSIVE", "REFUTED"], "REFUTED"),
        (["a", "b"], ["a"], [], False, ["PROVED", "INCONCLUSIVE"], "INCONCLUSIVE"),
        # A failure outranks a proof, also of another spelling of the same name.
        (["both"], ["BOTH"], ["both"], False, ["REFUTED"], "REFUTED"),
        (["THM1"], ["thm1"], ["THM1"], False, ["REFUTED"], "REFUTED"),
        (["thm1", "THM2"], ["thm1", "thm2"], ["Thm2"], False, ["PROVED", "REFUTED"], "REFUTED"),
        (["a", "a", "b"], ["a"], [], False, ["PROVED", "PROVED", "INCONCLUSIVE"], "INCONCLUSIVE"),
        (["a", "b"], ["a", "b"], [], True, ["PROVED", "PROVED"], "PROVED"),
        (["a", "b", "c"], ["a"], ["b"], True, ["PROVED", "REFUTED", "INCONCLUSIVE"], "REFUTED"),
        ([], ["a"], [], False, [], "INCONCLUSIVE"),
        (["ǅx", "STRASSE"], ["ǆx", "straße"], [], False, ["PROVED", "INCONCLUSIVE"], "INCONCLUSIVE"),
    ],
)
def test_status_table(runner, script, labels, proved, failed, timed_out, statuses, overall):
    runner.reply.update(theorems_proved=proved, theorems_failed=failed, timed_out=timed_out, elapsed_sec=3)
    res = call(script, labels, timeout_sec=5)
    assert [a.thm_status for a in res.attempts] == statuses
    assert [a.obligation_label for a in res.attempts] == labels
    assert res.overall_status == overall
    assert res.obligation_set == tuple(labels)
    for a in res.attempts:
        assert a.elapsed_sec == 3 / len(labels) and type(a.elapsed_sec) is float
        assert (a.fail_detail is None) == (a.thm_status == "PROVED")
        if a.thm_status == "INCONCLUSIVE":
            assert a.fail_detail == ("ACL2 timed out after 5s" if timed_out else
                                     f"ACL2 produced no Q.E.D. and no FAILED for {a.obligation_label!r}; "
                                     "thm form may be missing from the script")
        assert a.acl2_log_path == (None if timed_out else str(script.with_suffix(".acl2.log")))
    assert script.with_suffix(".acl2.log").exists() is not timed_out


def test_default_timeout_is_600(runner, script):
    runner.reply.update(timed_out=True)
    res = call(script, ['say "hi"\\'])
    assert runner.calls[0][1] == {"timeout_sec": 600}
    assert res.attempts[0].fail_detail == "ACL2 timed out after 600s"


def test_quoted_label_in_detail_follows_python_repr(runner, script):
    labels = ["it's", 'say "hi"', "back\\slash", "tab\there"]
    res = call(script, labels)
    for label, attempt in zip(labels, res.attempts):
        assert attempt.fail_detail == (f"ACL2 produced no Q.E.D. and no FAILED for {label!r}; "
                                       "thm form may be missing from the script")


# ---- the log ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, log_name",
    [("obl.lisp", "obl.acl2.log"), ("a.b.c.lisp", "a.b.c.acl2.log"), ("script", "script.acl2.log"),
     (".hidden", ".hidden.acl2.log"), ("trailing.", "trailing..acl2.log")],
)
def test_log_name_and_exact_content(tmp_path, runner, name, log_name):
    script = tmp_path / name
    script.write_text("")
    (tmp_path / log_name).write_text("an older, longer log that must be replaced entirely\n" * 10)
    runner.reply.update(stdout="out ü\nlast", stderr="")
    res = call(script, ["x"])
    log = tmp_path / log_name
    assert res.attempts[0].acl2_log_path == str(log)
    assert log.read_bytes() == "out ü\nlast\n--- STDERR ---\n".encode()


@pytest.mark.parametrize("plant", ["script_link", "log_link", "log_dir_link"])
def test_log_never_leaves_the_scripts_folder(tmp_path, runner, plant):
    # A linked script's log lies beside the link; a link planted at the log's name is replaced,
    # never written through, and the file it pointed at stays as it was.
    (tmp_path / "outside").mkdir()
    (tmp_path / "bundle").mkdir()
    victim = tmp_path / "outside" / "proof.acl2.log"
    victim.write_text("keep me")
    script = tmp_path / "bundle" / "proof.lisp"
    if plant == "script_link":
        real = tmp_path / "outside" / "proof.lisp"
        real.write_text("")
        script.symlink_to(real)
    else:
        script.write_text("")
        log_link = tmp_path / "bundle" / "proof.acl2.log"
        log_link.symlink_to(victim if plant == "log_link" else tmp_path / "outside" / "missing.log")
    runner.reply.update(stdout="o", stderr="e")
    res = call(script, ["x"])
    log = tmp_path / "bundle" / "proof.acl2.log"
    assert not log.is_symlink() and log.read_text() == "o\n--- STDERR ---\ne"
    assert res.attempts[0].acl2_log_path == str(log)
    assert victim.read_text() == "keep me"
    assert sorted(p.name for p in (tmp_path / "outside").iterdir()) == sorted(
        ["proof.acl2.log"] + (["proof.lisp"] if plant == "script_link" else []))
    assert [p.name for p in (tmp_path / "bundle").iterdir() if p.name.startswith(".")] == []


# ---- what passes through ----------------------------------------------------------------------


def test_runner_exception_passes_through_without_log(runner, script):
    runner.raise_exc = RuntimeError("acl2 crashed")
    with pytest.raises(RuntimeError, match="acl2 crashed"):
        call(script, ["a"])
    assert not script.with_suffix(".acl2.log").exists()


def test_runner_import_failure_passes_through(monkeypatch, fake_acl2_on_path, script):
    monkeypatch.setitem(sys.modules, "tarnis.acl2", None)
    with pytest.raises(ImportError):
        call(script, ["a"])


@pytest.mark.parametrize(
    "change, exc, log_written",
    [
        ({"stdout": b"bytes"}, TypeError, False),
        ({"theorems_proved": [1]}, TypeError, True),
        ({"elapsed_sec": "slow"}, TypeError, True),
        ("drop elapsed_sec", AttributeError, True),
        ("drop timed_out", AttributeError, False),
    ],
)
def test_bad_run_results_raise(runner, script, change, exc, log_written):
    if isinstance(change, str):
        del runner.reply[change.split()[1]]
    else:
        runner.reply.update(change)
    with pytest.raises(exc):
        call(script, ["a"])
    assert script.with_suffix(".acl2.log").exists() is log_written


def test_non_text_label_raises_after_the_run(runner, script):
    with pytest.raises(TypeError):
        call(script, ["a", 3])
    assert len(runner.calls) == 1
    assert script.with_suffix(".acl2.log").exists()


# ---- argument checks ----------------------------------------------------------------------------


class StrChild(str):
    pass


@pytest.mark.parametrize(
    "change",
    [
        {"target_module": None},
        {"target_module": StrChild("top")},
        {"bundle_path": 3},
        {"bundle_path": b"/tmp"},
        {"script_path": None},
        {"script_path": StrChild("x.lisp")},
        {"obligation_set": {"a"}},
        {"obligation_set": "a"},
        {"timeout_sec": "600"},
        {"timeout_sec": None},
    ],
)
def test_argument_types_refused_before_anything(runner, script, change):
    with pytest.raises(TypeError):
        call(script, ["a"], **change)
    assert runner.calls == []
    assert not script.with_suffix(".acl2.log").exists()


def test_keyword_only_and_required(script):
    with pytest.raises(TypeError):
        quandrel(str(script.parent), "top", ["a"], str(script))
    with pytest.raises(TypeError):
        quandrel(bundle_path=".", target_module="top", obligation_set=["a"])


@pytest.mark.parametrize(
    "change",
    [{"bundle": 1}, {"target_module": 1}, {"obligations": {"a"}}, {"elapsed": "1"}, {"started_at": None},
     {"detail": 3}, {"script_path": pathlib.Path("x")}],
)
def test_setup_error_result_checks_types(change):
    args = dict(bundle="b", target_module="t", obligations=("a",), elapsed=1, started_at="s", detail="d",
                script_path=None)
    args.update(change)
    with pytest.raises(TypeError):
        qm._setup_error_result(**args)


def test_setup_error_result_fields():
    res = qm._setup_error_result(bundle="b", target_module="t", obligations=("a", "b"), elapsed=2,
                                 started_at="2026-01-01T00:00:00Z", detail="why", script_path="/s.lisp")
    assert res == QuandrelResult(
        bundle_path="b", target_module="t", obligation_set=("a", "b"), overall_status="SETUP_ERROR",
        discharge_engine="ACL2 refinement", elapsed_sec_total=2.0, timestamp="2026-01-01T00:00:00Z",
        attempts=(QuandrelAttempt("a", "SETUP_ERROR", 0.0, None, "why"),
                  QuandrelAttempt("b", "SETUP_ERROR", 0.0, None, "why")),
        script_path="/s.lisp")
    assert type(res.elapsed_sec_total) is float


# ---- records --------------------------------------------------------------------------------------


def test_records_are_frozen_values_and_to_dict_is_a_deep_copy(runner, script):
    runner.reply.update(theorems_proved=["a"])
    res = call(script, ("a", "b"))
    with pytest.raises(dataclasses.FrozenInstanceError):
        res.overall_status = "PROVED"
    with pytest.raises(dataclasses.FrozenInstanceError):
        res.attempts[0].thm_status = "PROVED"
    assert pickle.loads(pickle.dumps(res)) == res
    assert [f.name for f in dataclasses.fields(QuandrelAttempt)] == [
        "obligation_label", "thm_status", "elapsed_sec", "acl2_log_path", "fail_detail"]
    assert QuandrelAttempt("a", "PROVED", 1.0) == QuandrelAttempt("a", "PROVED", 1.0, None, None)
    assert not hasattr(QuandrelAttempt, "to_dict")

    d = res.to_dict()
    assert list(d) == ["bundle_path", "target_module", "obligation_set", "overall_status", "discharge_engine",
                       "elapsed_sec_total", "timestamp", "attempts", "script_path"]
    assert d["obligation_set"] == ("a", "b")
    assert isinstance(d["attempts"], tuple)
    assert list(d["attempts"][0]) == ["obligation_label", "thm_status", "elapsed_sec", "acl2_log_path",
                                      "fail_detail"]
    d["attempts"][0]["thm_status"] = "changed"
    assert res.attempts[0].thm_status == "PROVED"
    assert qm.__all__ == ["quandrel"]
