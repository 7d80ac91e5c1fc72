"""Stand-in for the host's structural-pattern detector.

A small real detector over the gold source text: it finds up/down counters, shift registers,
FIFOs (a memory array with write and read pointers) and one-hot state machines, and turns them
into a hint that tells the proposer which invariants a rewrite must keep. Text matching only,
no elaboration: it may miss a pattern, and a missed pattern only means a shorter hint.
"""

import re

_COMMENTS = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)
_MODULE = re.compile(r"\bmodule\s+(\w+)(.*?)\bendmodule\b", re.DOTALL)
# "x <= x + 1", "x = x - 4'd1", "x <= x + `STEP": a register stepped by a constant.
_COUNTER = re.compile(r"\b(\w+)\s*<?=\s*\1\s*([+-])\s*('?\d*'?[sS]?[bBoOdDhH]?[0-9a-fA-F_]+|`\w+)\s*;")
# "s <= {s[N-2:0], d}" or "s <= {d, s[N-1:1]}".
_SHIFT = re.compile(r"\b(\w+)\s*<?=\s*\{\s*(?:\1\s*\[[^\]]+\]\s*,\s*[^};]+|[^};,]+,\s*\1\s*\[[^\]]+\])\s*\}\s*;")
# "reg [7:0] mem [0:15];": a memory array (an unpacked dimension after the name).
_MEMORY = re.compile(r"\b(?:reg|logic)\b[^;]*?\b(\w+)\s*\[[^\]]+\]\s*;")
_WRITE_PTR = re.compile(r"\b((?:wr|w|write|head|in)_?(?:ptr|pointer|addr|idx))\b", re.IGNORECASE)
_READ_PTR = re.compile(r"\b((?:rd|r|read|tail|out)_?(?:ptr|pointer|addr|idx))\b", re.IGNORECASE)
# "localparam IDLE = 4'b0001," (also inside one localparam list).
_BIN_CONST = re.compile(r"\b(\w+)\s*=\s*(\d+)\s*'[bB]([01_]+)")
_CASE = re.compile(r"\bcase[xz]?\s*\(\s*(\w+)\s*\)(.*?)\bendcase\b", re.DOTALL)


def _one_hot_constants(body):
    """Names of sized binary constants with exactly one bit set, by width."""
    by_width = {}
    for name, width, bits in _BIN_CONST.findall(body):
        bits = bits.replace("_", "")
        if int(width) > 1 and bits.count("1") == 1:
            by_width.setdefault(int(width), []).append(name)
    return by_width


def _detect_in_module(module, body):
    found = []
    for signal, op, step in _COUNTER.findall(body):
        if not any(p["pattern"] == "counter" and p["signal"] == signal for p in found):
            found.append({"pattern": "counter", "module": module, "signal": signal,
                          "detail": f"{'up' if op == '+' else 'down'} by {step}"})
    for match in _SHIFT.finditer(body):
        signal = match.group(1)
        if not any(p["signal"] == signal for p in found):
            found.append({"pattern": "shift_register", "module": module, "signal": signal, "detail": ""})

    memories = _MEMORY.findall(body)
    writes, reads = _WRITE_PTR.findall(body), _READ_PTR.findall(body)
    if memories and writes and reads:
        found.append({"pattern": "fifo", "module": module, "signal": memories[0],
                      "detail": f"write pointer {writes[0]}, read pointer {reads[0]}"})

    one_hot = _one_hot_constants(body)
    for state, items in _CASE.findall(body):
        for names in one_hot.values():
            used = [n for n in names if re.search(rf"(^|[\s,;]){re.escape(n)}\s*:", items, re.MULTILINE)]
            if len(used) >= 2:
                found.append({"pattern": "onehot_fsm", "module": module, "signal": state,
                              "detail": ", ".join(names)})
                break
    return found


def detect_patterns(gold_text):
    """Structural patterns of every module in `gold_text`, in source order; [] when none."""
    if not isinstance(gold_text, str):
        raise TypeError("gold_text must be str")
    text = _COMMENTS.sub(" ", gold_text)
    patterns = []
    for module, body in _MODULE.findall(text):
        patterns.extend(_detect_in_module(module, body))
    return patterns


_INVARIANTS = {
    "counter": "register `{signal}` in `{module}` counts {detail}; keep its width, reset value and "
               "wrap-around exactly",
    "shift_register": "register `{signal}` in `{module}` is a shift register; keep its depth and the "
                      "order in which values leave it",
    "fifo": "memory `{signal}` in `{module}` is a FIFO ({detail}); keep first-in-first-out order and "
            "the full/empty conditions",
    "onehot_fsm": "state register `{signal}` in `{module}` is one-hot over {detail}; exactly one state "
                  "bit is set after reset, and a re-encoding must keep every output in every "
                  "reachable state",
}


def format_for_proposer(patterns):
    """Hint text for the proposer; empty for no patterns."""
    if not patterns:
        return ""
    lines = ["Structural patterns detected in the gold design (a rewrite must preserve them):"]
    for p in patterns:
        template = _INVARIANTS.get(p.get("pattern"), "`{signal}` in `{module}`: {detail}")
        lines.append("- " + template.format(**{k: p.get(k, "") for k in ("signal", "module", "detail")}))
    return "\n".join(lines)
