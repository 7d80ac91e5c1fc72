"""Stand-in for the host's preprocessing: SVA stripping and yosys elaboration to plain Verilog."""

import dataclasses
import os
import re
from pathlib import Path

from tarnis import _standin_yosys as ys
from tarnis.security.path_sanitizer import build_yosys_inc_flags, validate_verilog_identifier

_HEADER_SUFFIXES = (".inc", ".vh", ".svh")
_VERILOG_LITERAL = re.compile(
    r"[ \t]*(?:\d[\d_]*[ \t]*)?'[sS]?[bBoOdDhH][ \t]*[0-9a-fA-FxXzZ?_]+[ \t]*|[ \t]*\d[\d_]*[ \t]*")
# Starts of concurrent assertion statements (optionally labelled) and of SVA declarations.
_SVA_STATEMENT = re.compile(
    r"(?:\b[A-Za-z_][A-Za-z0-9_$]*\s*:\s*)?\b(?:assert|assume|cover|restrict)\s+property\b"
    r"|\bdefault\s+disable\s+iff\b")
_SVA_BLOCK = re.compile(r"(?:\bdefault\s+)?\b(property|sequence|clocking)\b")
_BLOCK_END = {"property": "endproperty", "sequence": "endsequence", "clocking": "endclocking"}


def _blank(text, start, end):
    """The span replaced by its line breaks only, so later line numbers stay valid."""
    return text[:start] + "\n" * text.count("\n", start, end) + text[end:]


def _statement_end(text, pos):
    """Index just past the ';' that ends the statement starting at `pos` (depth 0, no strings)."""
    depth = 0
    i = pos
    while i < len(text):
        c = text[i]
        if c == '"':
            j = text.find('"', i + 1)
            while j != -1 and text[j - 1] == "\\":
                j = text.find('"', j + 1)
            i = len(text) if j == -1 else j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth = max(0, depth - 1)
        elif c == ";" and depth == 0:
            return i + 1
        i += 1
    return len(text)


def _code_only(text):
    """`text` with comments and string literals blanked (same length, line breaks kept)."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end == -1 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end == -1 else end + 2
        elif text[i] == '"':
            end = i + 1
            while end < n and text[end] not in '"\n':
                end += 2 if text[end] == "\\" else 1
            end = min(n, end + 1)
        else:
            i += 1
            continue
        for k in range(i, end):
            if out[k] != "\n":
                out[k] = " "
        i = end
    return "".join(out)


def _strip_sva_for_yosys(sv_text):
    """The text without concurrent assertions and property/sequence/clocking blocks.

    Keywords are only looked for in code: a comment or string that mentions `sequence` ...
    `endsequence` must never take the logic between them away (the verified text would then
    differ from the proposed one).
    """
    if not isinstance(sv_text, str):
        raise TypeError("sv_text must be str")
    text = sv_text
    code = _code_only(text)
    pos = 0
    while True:
        m = _SVA_BLOCK.search(code, pos)
        s = _SVA_STATEMENT.search(code, pos)
        if m is None and s is None:
            return text
        if s is not None and (m is None or s.start() <= m.start()):
            end = _statement_end(code, s.start())
            text, code = _blank(text, s.start(), end), _blank(code, s.start(), end)
            pos = s.start()
            continue
        # `assert property` was handled above, so a bare keyword here opens a declaration block.
        end_word = re.compile(r"\b" + _BLOCK_END[m.group(1)] + r"\b")
        e = end_word.search(code, m.end())
        if e is None:
            pos = m.end()
            continue
        text, code = _blank(text, m.start(), e.end()), _blank(code, m.start(), e.end())
        pos = m.start()


@dataclasses.dataclass(frozen=True)
class ElaborationResult:
    elaborated_path: Path
    log_path: Path | None


def _param_value(name, value):
    validate_verilog_identifier(name, "parameter name")
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise ValueError(f"parameter {name}: value must be an integer or a Verilog literal")
    text = str(value)
    if isinstance(value, str) and not _VERILOG_LITERAL.fullmatch(value):
        raise ValueError(f"parameter {name}: not a Verilog numeric literal: {value!r}")
    return text.strip().replace(" ", "")


def yosys_elaborate_to_verilog(*, rtl_path, top_module, dep_files=None, output_path,
                               log_dir=None, timeout_sec=ys.DEFAULT_TIMEOUT_SEC,
                               parameter_overrides=None, flatten=True):
    """Elaborate `top_module` with yosys and write it as plain Verilog; raise on failure."""
    validate_verilog_identifier(top_module, "top_module")
    deps = [os.fspath(d) for d in (dep_files or [])]
    sources = [d for d in deps if not d.endswith(_HEADER_SUFFIXES)] + [os.fspath(rtl_path)]
    inc = build_yosys_inc_flags([os.fspath(rtl_path)] + deps)
    read_opts = "-sv " + (inc + " " if inc else "")
    for dep in deps:
        ys.check_design(dep, "dep_files")
    # The gold (the flattened call) is read as the engines read it: its unique/priority cases as
    # plain cases, or yosys's x where no item matches would be written into the file they prove
    # against.
    read_path = ys.plain_case_path if flatten else ys.design_path
    cmds = [f"read_verilog {read_opts}{read_path(src, 'rtl_path')}" for src in sources]
    for name, value in (parameter_overrides or {}).items():
        cmds.append(f"chparam -set {name} {_param_value(name, value)} {top_module}")
    cmds += [f"hierarchy -check -top {top_module}", "proc"]
    if flatten:
        cmds.append("flatten")
    cmds += ["opt_clean", f"write_verilog -noattr {ys.quoted_path(output_path, 'output_path')}"]
    Path(output_path).parent.mkdir(parents=True, exist_ok=True)
    run = ys.run_yosys(cmds, timeout_sec=timeout_sec)
    log_path = None
    if log_dir is not None:
        log_path = Path(log_dir) / (Path(output_path).stem + ".yosys.log")
        log_path.parent.mkdir(parents=True, exist_ok=True)
        log_path.write_text(run.stdout + run.stderr, encoding="utf-8")
    if run.missing:
        raise FileNotFoundError("yosys not found")
    if not run.ok:
        raise RuntimeError(f"yosys elaboration of {top_module} failed: {run.failure_text()}")
    if not Path(output_path).is_file():
        raise RuntimeError(f"yosys elaboration of {top_module} wrote no output")
    return ElaborationResult(Path(output_path), log_path)
