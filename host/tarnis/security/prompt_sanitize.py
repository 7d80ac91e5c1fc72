"""Stand-in for the host's prompt sanitizer.

Design text may carry instructions aimed at the model; lines that look like them are masked in
place and control characters are dropped. Every line stays where it was, with its own line end,
by the line boundaries of str.splitlines (form feed and the other separators included), so line
numbers that prompts refer to remain valid for the original text.
"""

import re

_CONTROL = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")
_INJECTION = re.compile(
    r"(ignore|disregard|forget)\s+(all\s+)?(previous|prior|above)\s+(instructions|prompts?)"
    r"|you\s+are\s+now\b|new\s+instructions\s*:|system\s+prompt",
    re.IGNORECASE,
)
_MASK = "/* [removed by prompt sanitizer] */"


def sanitize_for_prompt(text, context="gold_sv"):
    if not isinstance(text, str):
        raise TypeError("text must be str")
    out = []
    for line in text.splitlines(keepends=True):
        body = line.splitlines()[0] if line.splitlines() else ""
        end = line[len(body):]
        body = _CONTROL.sub("", body)
        if _INJECTION.search(body):
            body = _MASK
        out.append(body + end)
    return "".join(out)
