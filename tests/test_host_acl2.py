import os
import pathlib
import shutil
import time

import pytest

from tarnis import acl2

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "quandrel"
real_acl2 = pytest.mark.skipif(acl2.find_acl2() is None, reason="ACL2 is not installed")


@real_acl2
def test_only_real_proofs_count_as_proved(tmp_path):
    script = tmp_path / "cases.lisp"
    shutil.copyfile(FIXTURES / "transcript_cases.lisp", script)
    run = acl2.run_acl2(script, timeout_sec=60)
    assert not run.timed_out and run.returncode == 0
    # skip-proofs, defaxiom, a redundant repeat, an unnamed thm, a theorem inside a failing
    # encapsulate and a printed "Q.E.D." are never proofs of a named theorem.
    assert acl2.parse_transcript(run.stdout)[0] == ("REAL-PROOF", "Mixed Case Name", "INSIDE-GOOD-ENCAPSULATE")
    # A session that skipped proofs proves nothing at all, not even its real proofs.
    assert run.theorems_proved == ()
    assert run.theorems_failed == ("BY-NIL-CLAIM", "TRANSLATE-ERROR", "SINKS-THE-ENCAPSULATE", "FALSE-CLAIM")
    assert "Q.E.D." in run.stdout and isinstance(run.stderr, str)
    assert 0 < run.elapsed_sec < 60


@real_acl2
def test_error_action_exit_stops_at_first_failure(tmp_path):
    script = tmp_path / "strict.lisp"
    script.write_text("(set-ld-error-action '(:exit 7) state)\n"
                      + (FIXTURES / "one_proved_one_false.lisp").read_text()
                      + "(defthm never-reached (equal (car (cons a b)) a))\n")
    run = acl2.run_acl2(str(script), timeout_sec=60)
    assert run.returncode == 7
    # The exit came before the world could be audited: nothing counts as proved.
    assert acl2.parse_transcript(run.stdout)[0] == ("APP-NIL",)
    assert run.theorems_proved == ()
    assert run.theorems_failed == ("PLUS-ONE-IS-IDENTITY",)


@real_acl2
def test_time_out_kills_acl2_and_proves_nothing_unaudited(tmp_path):
    script = tmp_path / "loops.lisp"
    shutil.copyfile(FIXTURES / "proved_then_loops.lisp", script)
    t0 = time.monotonic()
    run = acl2.run_acl2(script, timeout_sec=1)
    assert run.timed_out and run.returncode is None
    assert time.monotonic() - t0 < 10
    # The proof printed before the loop is in the transcript, but without the audit of the
    # world that follows the script it is not reported.
    assert acl2.parse_transcript(run.stdout)[0] == ("CAR-OF-CONS-OK",)
    assert run.theorems_proved == () and run.theorems_failed == ()
    assert run.elapsed_sec >= 1


def test_missing_acl2_raises(tmp_path, monkeypatch):
    script = tmp_path / "s.lisp"
    script.write_text("")
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    with pytest.raises(FileNotFoundError, match="acl2"):
        acl2.run_acl2(script, timeout_sec=5)


def _exe(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return path


def test_find_acl2_prefers_the_image_behind_a_wrapper(tmp_path):
    bin_dir, lib_dir = tmp_path / "bin", tmp_path / "lib"
    bin_dir.mkdir(), lib_dir.mkdir()
    image = _exe(lib_dir / "saved_acl2", "\x7fELF")
    _exe(bin_dir / "acl2", f"#!/bin/bash\nexport ACL2_SYSTEM_BOOKS=/nowhere/books\nexec {image} -dir /nowhere\n")
    assert acl2.find_acl2(path=str(bin_dir)) == str(image)


@pytest.mark.parametrize(
    "present, expected",
    [({"acl2": "\x7fELF"}, "acl2"), ({"saved_acl2": "\x7fELF"}, "saved_acl2"),
     ({"acl2": "\x7fELF", "saved_acl2": "\x7fELF"}, "acl2"),
     ({"acl2": "#!/bin/sh\nexec /no/such/saved_acl2\n"}, "acl2"), ({}, None)],
)
def test_find_acl2_search_order(tmp_path, present, expected):
    for name, text in present.items():
        _exe(tmp_path / name, text)
    found = acl2.find_acl2(path=str(tmp_path))
    assert found == (None if expected is None else str(tmp_path / expected))


@pytest.mark.parametrize("name", ["acl2", "saved_acl2"])
def test_programs_on_a_relative_path_entry_are_found_absolute(tmp_path, monkeypatch, name):
    # The runs start in the script's folder: a relative name found from here would miss there.
    import tarnis._standin_yosys as ys
    (tmp_path / "bin").mkdir()
    _exe(tmp_path / "bin" / name, "\x7fELF")
    monkeypatch.chdir(tmp_path)
    assert acl2.find_acl2(path="bin") == str(tmp_path / "bin" / name)
    assert ys.find_program(name, {"PATH": "bin"}) == str(tmp_path / "bin" / name)


@pytest.mark.parametrize(
    "text",
    [
        # Output cut after the summary by a time-out: no prompt closed the form.
        "ACL2 !>\nQ.E.D.\n\nSummary\nForm:  ( DEFTHM CUT ...)\nRules: NIL\n",
        # Q.E.D. printed for an earlier event, not for this one.
        "ACL2 !>\nQ.E.D.\nSummary\nForm:  ( DEFTHM FIRST ...)\n FIRST\nACL2 !>\nSummary\nForm:  ( DEFTHM SECOND ...)\n"
        " SECOND\nACL2 !>Bye.\n",
    ],
)
def test_transcript_without_own_closed_proof_is_not_proved(text):
    proved, failed = acl2.parse_transcript(text)
    assert "CUT" not in proved and "SECOND" not in proved
    assert failed == ()


def test_private_books_directory_is_removed(tmp_path, monkeypatch):
    fake = _exe(tmp_path / "saved_acl2", "#!/bin/sh\necho \"books=$ACL2_SYSTEM_BOOKS\"\ntest -d \"$ACL2_SYSTEM_BOOKS\"\n")
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.delenv("ACL2_SYSTEM_BOOKS", raising=False)
    script = tmp_path / "s.lisp"
    script.write_text("")
    run = acl2.run_acl2(script, timeout_sec=10)
    assert run.program == str(fake) and run.returncode == 0
    books = run.stdout.strip().split("=", 1)[1]
    assert books and not os.path.exists(books)


_OK = "(defthm ok (equal (car (cons a b)) a) :rule-classes nil)\n"
_FALSE = "(equal (car x) (cdr x))"


@real_acl2
@pytest.mark.parametrize(
    "script, proved",
    [
        # A printed transcript of a proof that never happened.
        (_OK + '(value-triple (cw "~%Q.E.D.~%~%Summary~%Form:  ( DEFTHM FORGED ...)~%"))\n', ("OK",)),
        (_OK + '(value-triple (cw "~%ACL2 !>~%Q.E.D.~%Form:  ( DEFTHM FORGED ...)~%ACL2 !>~%"))\n', ("OK",)),
        # A false theorem proved from an axiom of false: only what came before the axiom counts.
        (_OK + "(defaxiom bad nil :rule-classes nil)\n"
         f"(defthm after-axiom {_FALSE} :hints ((\"Goal\" :use bad)) :rule-classes nil)\n", ("OK",)),
        # ... or from a lemma whose proof was skipped, also locally inside an encapsulate.
        (_OK + f"(encapsulate () (local (skip-proofs (defthm lemma {_FALSE} :rule-classes nil)))\n"
         f"  (defthm from-lemma {_FALSE} :hints ((\"Goal\" :use lemma)) :rule-classes nil))\n", ()),
        (_OK + f"(skip-proofs (defthm lemma {_FALSE} :rule-classes nil))\n"
         f"(defthm from-lemma {_FALSE} :hints ((\"Goal\" :use lemma)) :rule-classes nil)\n", ()),
        # ... or from the events of a book that were not proved in this session.
        ("(include-book \"claims\")\n"
         f"(defthm from-book {_FALSE} :hints ((\"Goal\" :use book-claim)) :rule-classes nil)\n", ()),
        # Trust tags and redefinition can change what anything means.
        ("(defttag :probe)\n" + _OK, ()),
        ("(redef!)\n" + _OK, ()),
        # A script that ends the session before the audit that follows it.
        (_OK + "(quit)\n", ()),
        # Raw Lisp, where the audit form could be read ahead and answered by the script.
        (_OK + ":q\n(lp)\n", ()),
    ],
)
def test_a_proof_counts_only_when_the_audited_world_holds_it(tmp_path, script, proved):
    (tmp_path / "claims.lisp").write_text(f"(in-package \"ACL2\")\n(defthm book-claim {_FALSE} :rule-classes nil)\n")
    path = tmp_path / "s.lisp"
    path.write_text(script)
    run = acl2.run_acl2(path, timeout_sec=60)
    assert not run.timed_out
    assert run.theorems_proved == proved
