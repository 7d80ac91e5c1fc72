"""Stand-in for the host's RTL sanitizer: `strip_rtl_comments` removes Verilog comments."""

import re

# One token at a time: a string literal (kept), an escaped identifier (kept, it may hold "//"),
# a line comment or a block comment (removed; an unterminated one runs to the end of the text).
_TOKEN = re.compile(
    r'(?P<string>"(?:[^"\\\n]|\\.)*"?)'
    r"|(?P<escaped>\\\S*)"
    r"|(?P<line>//[^\r\n]*)"
    r"|(?P<block>/\*.*?(?:\*/|\Z))",
    re.DOTALL,
)


def strip_rtl_comments(text):
    """Return `text` without // and /* */ comments; string literals are left alone.

    Every line stays on its line: a block comment keeps the line feeds it spanned and becomes
    one blank within a line, so the tokens on either side stay apart. Lines that held a comment
    lose their trailing blanks, so a statement followed by a comment still ends with its ";".
    """
    if not isinstance(text, str):
        raise TypeError("text must be str")
    out = []
    pos = 0
    line = 0
    touched = set()
    for m in _TOKEN.finditer(text):
        before = text[pos:m.start()]
        out.append(before)
        line += before.count("\n")
        kind = m.lastgroup
        if kind in ("string", "escaped"):
            out.append(m.group())
            line += m.group().count("\n")
        else:
            breaks = m.group().count("\n") if kind == "block" else 0
            touched.update(range(line, line + breaks + 1))
            out.append("\n" * breaks if breaks else (" " if kind == "block" else ""))
            line += breaks
        pos = m.end()
    out.append(text[pos:])
    lines = "".join(out).split("\n")
    for i in touched:
        cr = "\r" if lines[i].endswith("\r") else ""
        lines[i] = lines[i].removesuffix("\r").rstrip(" \t") + cr
    return "\n".join(lines)
