"""Stand-in for the host's command-line front end: only `auto_detect_clock_reset`, which the PDR
engine uses to find the clock and the reset of a gold design.

The detector reads the source text (comments removed). The clock is the input that the edge
lists (`@(posedge X ...)`) name most, a name that reads as a clock winning ties; a signal that
reads as a reset is never taken for the clock. The reset is the input whose name reads as a reset
(rst, reset, rst_n, arst, nreset, ...) and that the design uses; it is active low when the design
tests it that way (`negedge rst_n`, `if (!rst_n)`, `~rst_n`, `rst_n == 1'b0`), and otherwise when
only its name says so (a trailing or leading n). Nothing found gives empty names.
"""

import re
from collections import Counter

from tarnis.rtl_sanitize import strip_rtl_comments

_IDENT = r"[A-Za-z_][A-Za-z0-9_$]*"
_EDGE_LIST = re.compile(r"@\s*\(([^()]*)\)")
_EDGE = re.compile(r"\b(posedge|negedge)\s+(" + _IDENT + r")")
_CLOCK_NAME = re.compile(r"(^|_)(clk|clock|ck)(_|$)|clk|clock", re.IGNORECASE)
_RESET_NAME = re.compile(r"(^|_)n?(rst|reset|arst|srst|areset|sreset)n?(_|$)|rst|reset", re.IGNORECASE)
_LOW_NAME = re.compile(r"(_n|_b|n|_l)$|^n(rst|reset)", re.IGNORECASE)
_PORT_DECL = re.compile(r"\binput\b([^;]*?)(?=;|\)\s*;|\b(?:input|output|inout)\b)", re.DOTALL)
_DECL_WORDS = frozenset("wire reg logic bit signed unsigned var tri wand wor".split())


def _inputs(text):
    names = []
    for m in _PORT_DECL.finditer(text):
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
    return bool(_LOW_NAME.search(name))


def auto_detect_clock_reset(text):
    """Return (clock name, reset name, reset active low); a name is "" when none is found."""
    if not isinstance(text, str):
        raise TypeError("text must be str")
    code = strip_rtl_comments(text)
    inputs = _inputs(code)
    edges = Counter()
    for lst in _EDGE_LIST.finditer(code):
        for kind, name in _EDGE.findall(lst.group(1)):
            edges[(name, kind)] += 1

    def usable(name):
        return not inputs or name in inputs

    clocks = Counter()
    for (name, kind), count in edges.items():
        if kind == "posedge" and usable(name) and not _RESET_NAME.search(name):
            clocks[name] += count
    clk = ""
    if clocks:
        clk = max(clocks, key=lambda n: (clocks[n], bool(_CLOCK_NAME.search(n)), -list(clocks).index(n)))

    rst = ""
    candidates = [n for n in (inputs or []) if n != clk and _RESET_NAME.search(n)]
    if not inputs:
        candidates = [n for (n, _k) in edges if n != clk and _RESET_NAME.search(n)]
    # Declared and used: named at least twice.
    used = [n for n in candidates if len(re.findall(r"\b" + re.escape(n) + r"\b", code)) >= 2]
    if used:
        rst = used[0]
    elif candidates:
        rst = candidates[0]
    low = _active_low(code, rst, edges) if rst else False
    return clk, rst, low
