"""Stand-in for the host's command-line front end: only `auto_detect_clock_reset`, which the PDR
engine uses to find the clock and the reset of a gold design.

The detector reads the source text (comments removed). The clock is the input that the edge
lists (`@(posedge X ...)`) name most, a name that reads as a clock winning ties; a signal that
reads as a reset is never taken for the clock. The reset is the input whose name reads as a reset
and that the design uses; it is active low when the design tests it that way (`negedge rst_n`,
`if (!rst_n)`, `~rst_n`, `rst_n == 1'b0`), and otherwise when only its name says so. Whether a
name reads as a reset, and whether it says active low, is the core's one rule, the one the
simulation referee reads (`_gate_policy.reset_name_active_low`): a whole name part split at `_`
(rst, reset, rst_n, arst, sys_rst, nreset, rst_sync, ...), never letters inside another word
(burst_en, first). An output (a status such as reset_done) is never the reset. Nothing found
gives empty names.
"""

import re
from collections import Counter

from tarnis.rtl_sanitize import strip_rtl_comments
from tarnis.sec.closed_loop import _gate_policy

_IDENT = r"[A-Za-z_][A-Za-z0-9_$]*"
_EDGE_LIST = re.compile(r"@\s*\(([^()]*)\)")
_EDGE = re.compile(r"\b(posedge|negedge)\s+(" + _IDENT + r")")
_CLOCK_NAME = re.compile(r"(^|_)(clk|clock|ck)(_|$)|clk|clock", re.IGNORECASE)
_PORT_DECL = {d: re.compile(r"\b" + d + r"\b([^;]*?)(?=;|\)\s*;|\b(?:input|output|inout)\b)", re.DOTALL)
              for d in ("input", "output")}
_DECL_WORDS = frozenset("wire reg logic bit signed unsigned var tri wand wor".split())


def _reset_named(name):
    return _gate_policy.reset_name_active_low(name) is not None


def _ports(text, direction):
    names = []
    for m in _PORT_DECL[direction].finditer(text):
        body = re.sub(r"\[[^\]]*\]", " ", m.group(1))
        for name in re.findall(_IDENT, body):
            if name not in _DECL_WORDS and name not in names:
                names.append(name)
    return names


def _active_low(text, name, edges):
    n = re.escape(name)
    if edges.get((name, "negedge")):
        return True
    if re.search(r"(!|~)\s*" + n + r"\b", text) or re.search(r"\b" + n + r"\s*==\s*(1'b0|1'h0|0)\b", text):
        return True
    if edges.get((name, "posedge")) or re.search(r"\bif\s*\(\s*" + n + r"\s*\)", text):
        return False
    return bool(_gate_policy.reset_name_active_low(name))


def auto_detect_clock_reset(text):
    """Return (clock name, reset name, reset active low); a name is "" when none is found."""
    if not isinstance(text, str):
        raise TypeError("text must be str")
    code = strip_rtl_comments(text)
    inputs = _ports(code, "input")
    outputs = set(_ports(code, "output"))
    edges = Counter()
    for lst in _EDGE_LIST.finditer(code):
        for kind, name in _EDGE.findall(lst.group(1)):
            edges[(name, kind)] += 1

    def usable(name):
        return not inputs or name in inputs

    clocks = Counter()
    for (name, kind), count in edges.items():
        if kind == "posedge" and usable(name) and not _reset_named(name):
            clocks[name] += count
    clk = ""
    if clocks:
        clk = max(clocks, key=lambda n: (clocks[n], bool(_CLOCK_NAME.search(n)), -list(clocks).index(n)))

    rst = ""
    candidates = [n for n in inputs if n != clk and _reset_named(n)]
    if not inputs:
        candidates = [n for (n, _k) in edges if n != clk and n not in outputs and _reset_named(n)]
    # Declared and used: named at least twice.
    used = [n for n in candidates if len(re.findall(r"\b" + re.escape(n) + r"\b", code)) >= 2]
    if used:
        rst = used[0]
    elif candidates:
        rst = candidates[0]
    low = _active_low(code, rst, edges) if rst else False
    return clk, rst, low
