"""Host ACL2 runner: runs a caller's ACL2 script with the real ACL2 and reports which theorems
it proved and which it reported FAILED.

Program choice: `acl2` is looked up on PATH first, then `saved_acl2`. A found `acl2` that is a
shell wrapper (Debian's `/usr/bin/acl2`) is not run itself: without the books package it
prints "The directory .../books/ does not exist" and still exits 0, so nothing it runs could
ever prove. The saved image that the wrapper `exec`s is run directly instead, with
ACL2_SYSTEM_BOOKS naming an existing directory (the caller's setting when that exists,
otherwise a fresh empty directory removed after the run).

The script is fed to ACL2 on standard input (no shell, no path quoted into a Lisp form), with
the script's directory as working directory so relative book paths behave as under `ld`.

Reading the transcript. The text between two top-level prompts ("ACL2 !>", "ACL2 p!>", ...)
is the output of one top-level form. A theorem counts as proved only when

  * its top-level form printed no "ACL2 Error" and no "******** FAILED ********",
  * a later top-level prompt closed that form's output (so output cut short by a time-out or
    an exit never counts), and
  * "Q.E.D." was printed after the previous event summary and before the theorem's own
    summary line "Form:  ( DEFTHM NAME ...)".

So `skip-proofs`, `defaxiom`, a redundant event and a proof whose output was inhibited are
never reported proved (no Q.E.D. of their own), and a `:by nil` proof, which prints Q.E.D.
and then fails, is reported failed. A theorem inside an ENCAPSULATE or PROGN that fails as a
whole is not reported proved. A theorem is reported failed when ACL2 printed
"ACL2 Error [Failure] in ( DEFTHM NAME ...)", the line that comes with its FAILED banner.

The transcript alone can be forged (a script can print "Q.E.D." and a summary line with
`cw`) and cannot show a proof that only went through because of an earlier axiom or skipped
proof. So after the script the runner sends an audit of ACL2's own logical world, marked with
a fresh random token the script cannot know in advance. A theorem is reported proved only
when the transcript shows its proof and the audit lists it, and the audit lists nothing when
the session ever skipped a proof (`skip-proofs`, `set-ld-skip-proofsp`, also inside an
encapsulate), used a trust tag or redefined a name, and lists no theorem that comes after a
`defaxiom` or an `include-book` (whose events were not proved here). A run whose audit did
not print exactly once (time-out, `quit`, an error exit, a script that swallowed the audit
form, a script that left the loop for raw Lisp with `:q`) reports no theorem proved. Left
open: raw Lisp reached without that message (a trust tag, or output redirected first) can
do anything in the process; only a separate checker process could close that.
"""

from __future__ import annotations

import dataclasses
import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import time

__all__ = ["Acl2Run", "find_acl2", "parse_transcript", "run_acl2"]


@dataclasses.dataclass(frozen=True)
class Acl2Run:
    timed_out: bool
    stdout: str
    stderr: str
    theorems_proved: tuple
    theorems_failed: tuple
    elapsed_sec: float
    returncode: int | None
    program: str


# A top-level prompt at the start of a line: "ACL2 !>", "ACL2 p!>", "ACL2 !s>" (proofs
# skipped), "ACL2 >"; nested `ld` levels ("ACL2 !>>") belong to the form that opened them.
_TOP_PROMPT = re.compile(r"^ACL2 [a-z!]*>(?!>)", re.MULTILINE)
# Symbol names as ACL2 prints them: plain upper-case names or |bar-quoted| ones.
_NAME = r"(\|[^|]*\||[^\s()|]+)"
_SUMMARY_FORM = re.compile(r"^Form:  \( DEFTHM " + _NAME + r" \.\.\.\)", re.MULTILINE)
_FAILURE = re.compile(r"^ACL2 Error \[Failure\] in \( DEFTHM " + _NAME + r" \.\.\.\)", re.MULTILINE)
# Proof-tree output can follow Q.E.D. on its line ("Q.E.D.#>\\>").
_QED = re.compile(r"^Q\.E\.D\.", re.MULTILINE)
_FAILED_BANNER = "******** FAILED ********"
_WRAPPER_EXEC = re.compile(r"^\s*exec\s+(\S*saved_acl2)\b", re.MULTILINE)


def _unbar(name: str) -> str:
    return name[1:-1] if len(name) >= 2 and name[0] == name[-1] == "|" else name


def parse_transcript(text: str) -> tuple[tuple[str, ...], tuple[str, ...]]:
    """Theorem names proved and failed, each in order of appearance, without repeats."""
    proved: list[str] = []
    failed: list[str] = []
    for m in _FAILURE.finditer(text):
        name = _unbar(m.group(1))
        if name not in failed:
            failed.append(name)
    # Only forms whose output a later prompt closed count: the text after the last prompt may
    # have been cut by a time-out or an exit before a FAILED banner.
    prompts = [m.start() for m in _TOP_PROMPT.finditer(text)]
    for start, end in zip(prompts, prompts[1:]):
        chunk = text[start:end]
        if _FAILED_BANNER in chunk or "ACL2 Error" in chunk:
            continue
        last = 0
        for m in _SUMMARY_FORM.finditer(chunk):
            if _QED.search(chunk, last, m.start()):
                name = _unbar(m.group(1))
                if name not in proved:
                    proved.append(name)
            last = m.end()
    return tuple(proved), tuple(failed)


# The audit sent after the script. ACL2 walks its world from the newest event back to the end
# of the boot-strap, oldest user event first in the result; the token reaches the output only
# through the format string, so the echo of this form never shows it at a line start.
_AUDIT_TEMPLATE = """
(in-package "ACL2")
(defun tarnis-audit-{token} (wrld acc)
  (declare (xargs :mode :program))
  (cond ((endp wrld) acc)
        ((and (eq (caar wrld) 'command-landmark)
              (equal (access-command-tuple-form (cddar wrld)) '(exit-boot-strap-mode)))
         acc)
        ((and (eq (caar wrld) 'event-landmark) (eq (cadar wrld) 'global-value))
         (tarnis-audit-{token} (cdr wrld)
                               (cons (cons (access-event-tuple-type (cddar wrld))
                                           (access-event-tuple-namex (cddar wrld)))
                                     acc)))
        (t (tarnis-audit-{token} (cdr wrld) acc))))
(defun tarnis-audit-clean-{token} (events acc)
  (declare (xargs :mode :program))
  (cond ((endp events) (reverse acc))
        ((member-eq (caar events) '(defaxiom include-book)) (reverse acc))
        ((and (eq (caar events) 'defthm) (symbolp (cdar events)))
         (tarnis-audit-clean-{token} (cdr events) (cons (cdar events) acc)))
        (t (tarnis-audit-clean-{token} (cdr events) acc))))
(value-triple
 (cw "~%TARNIS-AUDIT-{token} BEGIN~%~x0~%TARNIS-AUDIT-{token} END~%"
     (if (or (global-val 'skip-proofs-seen (w state))
             (global-val 'ttags-seen (w state))
             (global-val 'redef-seen (w state))
             (f-get-global 'ld-skip-proofsp state))
         nil
       (tarnis-audit-clean-{token} (tarnis-audit-{token} (w state) nil) nil))))
"""
_NAME_TOKEN = re.compile(_NAME)
# Printed when a script leaves the ACL2 loop for raw Lisp (`:q`), where it could read the audit
# form ahead and print a forged answer.
_LEFT_LOOP = "Exiting the ACL2 read-eval-print loop."


def _audited_theorems(text: str, token: str) -> set[str] | None:
    """The theorem names that the audit listed, as the transcript writes them; None when the
    audit did not print exactly once."""
    begin = re.compile(r"^TARNIS-AUDIT-" + token + r" BEGIN\n", re.MULTILINE)
    end = re.compile(r"^TARNIS-AUDIT-" + token + r" END$", re.MULTILINE)
    if _LEFT_LOOP in text:
        return None
    starts, ends = list(begin.finditer(text)), list(end.finditer(text))
    if len(starts) != 1 or len(ends) != 1 or ends[0].start() < starts[0].end():
        return None
    body = text[starts[0].end():ends[0].start()].replace("(", " ").replace(")", " ")
    return {_unbar(m.group(1)) for m in _NAME_TOKEN.finditer(body)} - {"NIL"}


def _is_script(path: str) -> bool:
    try:
        with open(path, "rb") as fh:
            return fh.read(2) == b"#!"
    except OSError:
        return False


def _image_behind_wrapper(path: str) -> str | None:
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as fh:
            text = fh.read(65536)
    except OSError:
        return None
    for m in _WRAPPER_EXEC.finditer(text):
        image = m.group(1)
        if os.path.isabs(image) and os.path.isfile(image) and os.access(image, os.X_OK):
            return image
    return None


def find_acl2(path: str | None = None) -> str | None:
    """The ACL2 program to run: `acl2` on PATH, else `saved_acl2`; a wrapper script found as
    `acl2` is replaced by the saved image it starts. None when neither is on PATH."""
    # Absolute: a relative PATH entry names a folder of the caller's working directory now.
    found = shutil.which("acl2", path=path)
    if found is None:
        saved = shutil.which("saved_acl2", path=path)
        return os.path.abspath(saved) if saved else None
    found = os.path.abspath(found)
    if _is_script(found):
        return _image_behind_wrapper(found) or found
    return found


def _kill_group(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_acl2(script_path, timeout_sec=600) -> Acl2Run:
    """Run the ACL2 script at `script_path` under a wall-clock cap of `timeout_sec` seconds.

    Raises FileNotFoundError when ACL2 is not on PATH and OSError when the script cannot be
    read. A time-out is no error: the result says `timed_out` and carries the output so far.
    """
    program = find_acl2()
    if program is None:
        raise FileNotFoundError("acl2 binary not found on $PATH")
    script = os.fspath(script_path)
    with open(script, "rb") as fh:
        source = fh.read()
    if not source.endswith(b"\n"):
        source += b"\n"
    token = secrets.token_hex(16).upper()
    source += _AUDIT_TEMPLATE.replace("{token}", token).encode("ascii")
    timeout = max(float(timeout_sec), 0.0)

    env = dict(os.environ)
    books = env.get("ACL2_SYSTEM_BOOKS", "")
    private_books = None
    if not (books and os.path.isdir(books)):
        private_books = tempfile.mkdtemp(prefix="tarnis_acl2_books_")
        env["ACL2_SYSTEM_BOOKS"] = private_books
    try:
        started = time.monotonic()
        proc = subprocess.Popen(
            [program],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=os.path.dirname(os.path.abspath(script)) or None,
            env=env,
            start_new_session=True,
        )
        timed_out = False
        try:
            out, err = proc.communicate(source, timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            _kill_group(proc)
            out, err = proc.communicate()
        except BaseException:
            _kill_group(proc)
            proc.wait()
            raise
        elapsed = time.monotonic() - started
    finally:
        if private_books is not None:
            shutil.rmtree(private_books, ignore_errors=True)

    stdout = out.decode("utf-8", errors="replace")
    stderr = err.decode("utf-8", errors="replace")
    proved, failed = parse_transcript(stdout)
    audited = _audited_theorems(stdout, token)
    proved = tuple(name for name in proved if audited is not None and name in audited)
    return Acl2Run(
        timed_out=timed_out,
        stdout=stdout,
        stderr=stderr,
        theorems_proved=proved,
        theorems_failed=failed,
        elapsed_sec=elapsed,
        returncode=None if timed_out else proc.returncode,
        program=program,
    )
