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
"""

from __future__ import annotations

import dataclasses
import os
import re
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
    found = shutil.which("acl2", path=path)
    if found is None:
        return shutil.which("saved_acl2", path=path)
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
