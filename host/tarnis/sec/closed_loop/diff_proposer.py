"""Stand-in for the host's diff mode: the prompt addendum, diff extraction and a strict unified-diff applier."""

import re

DIFF_MODE_PLACEHOLDER = "DIFF_MODE"

DIFF_MODE_SYSTEM_ADDENDUM = """

DIFF MODE:
Express each change as a unified diff against the RTL source exactly as it is shown to you,
instead of writing out the whole gate module.
- First give the fenced ```json block as specified above, with "gate_sv" set to the exact text
  "DIFF_MODE" in every proposal that the diff implements.
- Then, after the JSON block, give one fenced ```diff block:
  --- a/gold.sv
  +++ b/gold.sv
  @@ -<old start>,<old count> +<new start>,<new count> @@
   unchanged context line (starts with one blank)
  -removed line
  +added line
- Count lines from the first line of the source as shown. Copy context and removed lines
  character for character, give about three context lines around each change, keep hunks in
  file order and do not let them overlap.
- The diff is applied strictly: a context or removed line that does not match the source
  makes the whole diff fail.
"""

_FENCED_DIFF_RE = re.compile(r"```(?:diff|patch|udiff)[ \t]*\n(.*?)(?:\n```|\Z)", re.DOTALL)
_HUNK_RE = re.compile(r"@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@")
_BARE_START_RE = re.compile(r"^(?:--- \S.*\n\+\+\+ |@@ -\d)", re.MULTILINE)
_DIFF_LINE_RE = re.compile(r"(?:[ +\-\\@].*|diff .*|index .*|)")


class DiffApplyError(ValueError):
    """The diff is malformed or does not match the text it is applied to."""


def extract_diff_from_response(text):
    """Return the unified diff held in a model answer, or None when it holds none.

    A fenced ```diff (or ```patch) block wins; otherwise a bare diff starting at a file
    header or hunk header, up to the first line that cannot belong to a diff.
    """
    if text is None:
        return None
    if not isinstance(text, str):
        raise TypeError("text must be str or None")
    for m in _FENCED_DIFF_RE.finditer(text):
        if _HUNK_RE.search(m.group(1)):
            return m.group(1)
    m = _BARE_START_RE.search(text)
    if not m:
        return None
    kept = []
    for line in text[m.start():].split("\n"):
        if line.startswith("```") or not _DIFF_LINE_RE.fullmatch(line):
            break
        kept.append(line)
    while kept and not kept[-1].strip():
        kept.pop()
    diff = "\n".join(kept)
    return diff if _HUNK_RE.search(diff) else None


class _Hunk:
    def __init__(self, number, old_start, old_count):
        self.number = number
        self.old_start = old_start
        self.old_count = old_count
        self.items = []  # [tag, text, has_newline]

    def side(self, tags):
        return [item for item in self.items if item[0] in tags]


def _parse(diff):
    lines = diff.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    hunks = []
    seen_new_header = False
    i = 0
    while i < len(lines):
        line = lines[i]
        m = _HUNK_RE.match(line)
        if m:
            i = _parse_hunk(lines, i, m, len(hunks) + 1, hunks)
            continue
        if line.startswith("+++ "):
            if seen_new_header:
                raise DiffApplyError("the diff changes more than one file")
            seen_new_header = True
        elif hunks and line.strip() and line[:1] in "-+ " and not line.startswith("--- "):
            raise DiffApplyError(f"hunk {len(hunks)}: more lines than its header counts")
        elif not (line.startswith(("--- ", "diff ", "index ")) or not line.strip()):
            raise DiffApplyError(f"diff line {i + 1} is not part of a hunk: {line!r}")
        i += 1
    if not hunks:
        raise DiffApplyError("the diff holds no hunk")
    return hunks


def _parse_hunk(lines, i, m, number, hunks):
    old_count = 1 if m.group(2) is None else int(m.group(2))
    new_count = 1 if m.group(4) is None else int(m.group(4))
    hunk = _Hunk(number, int(m.group(1)), old_count)
    old_left, new_left = old_count, new_count
    i += 1
    while old_left > 0 or new_left > 0 or (i < len(lines) and lines[i].startswith("\\")):
        if i >= len(lines):
            raise DiffApplyError(
                f"hunk {number} ends early: {old_left} old and {new_left} new lines missing"
            )
        line = lines[i]
        # An empty line is a blank context line whose leading blank was lost.
        tag, text = (line[0], line[1:]) if line else (" ", "")
        if tag == "\\":
            if not hunk.items:
                raise DiffApplyError(f"hunk {number}: no-newline marker before any line")
            hunk.items[-1][2] = False
        elif tag in " -+":
            old_left -= tag != "+"
            new_left -= tag != "-"
            if old_left < 0 or new_left < 0:
                raise DiffApplyError(f"hunk {number}: more lines than its header counts")
            hunk.items.append([tag, text, True])
        else:
            raise DiffApplyError(f"hunk {number}: unexpected line {line!r}")
        i += 1
    hunks.append(hunk)
    return i


def _locate(hunk, lines, floor):
    old = [text for _, text, _ in hunk.side(" -")]
    if not old:
        # Nothing to anchor on: a pure insertion goes exactly where its header says.
        at = hunk.old_start
        if not floor <= at <= len(lines):
            raise DiffApplyError(f"hunk {hunk.number}: insertion point {at} is out of range")
        return at
    wanted = hunk.old_start - 1
    found = [p for p in range(floor, len(lines) - len(old) + 1) if lines[p:p + len(old)] == old]
    if not found:
        stated = hunk.old_start - 1
        got = lines[stated:stated + len(old)] if 0 <= stated < len(lines) else []
        for k, expected in enumerate(old):
            actual = got[k] if k < len(got) else None
            if actual != expected:
                raise DiffApplyError(
                    f"hunk {hunk.number}: line {stated + k + 1} does not match: "
                    f"expected {expected!r}, found {actual!r}"
                )
        raise DiffApplyError(f"hunk {hunk.number}: overlaps the hunk before it")
    best = min(abs(p - wanted) for p in found)
    nearest = [p for p in found if abs(p - wanted) == best]
    if len(nearest) > 1:
        raise DiffApplyError(
            f"hunk {hunk.number}: matches equally well at lines {nearest[0] + 1} and {nearest[1] + 1}"
        )
    return nearest[0]


def apply_diff(original, diff):
    """Return `original` with the unified diff `diff` applied.

    Every context and removed line must match the text exactly; a hunk whose lines sit
    elsewhere than its header says is applied where they match, nearest to the stated line
    first. Anything else (malformed diff, mismatch, overlap, ambiguity) raises
    DiffApplyError and nothing is applied.
    """
    if not isinstance(original, str):
        raise TypeError("original must be str")
    if not isinstance(diff, str):
        raise TypeError("diff must be str")
    hunks = _parse(diff)
    lines = original.split("\n")
    ends_with_newline = True
    if lines[-1] == "":
        lines.pop()
    else:
        ends_with_newline = False
    result = []
    floor = 0
    for hunk in hunks:
        at = _locate(hunk, lines, floor)
        old = hunk.side(" -")
        new = hunk.side(" +")
        end = at + len(old)
        reaches_end = end == len(lines)
        # The text shown to the model often lacks a final line feed the diff then assumes;
        # only a marker that claims a missing line feed where there is one is a mismatch.
        for k, (_, text, has_newline) in enumerate(old):
            if not has_newline and not (at + k == len(lines) - 1 and not ends_with_newline):
                raise DiffApplyError(
                    f"hunk {hunk.number}: line {at + k + 1} ends with a line feed, "
                    "the diff says it does not"
                )
        for k, (_, _, has_newline) in enumerate(new):
            if not has_newline and not (reaches_end and k == len(new) - 1):
                raise DiffApplyError(
                    f"hunk {hunk.number}: no-newline marker on a line that is not the last"
                )
        if reaches_end and new:
            if not new[-1][2]:
                ends_with_newline = False
            elif old and not old[-1][2]:
                ends_with_newline = True
        result.extend(lines[floor:at])
        result.extend(text for _, text, _ in new)
        floor = end
    result.extend(lines[floor:])
    if not result:
        return ""
    return "\n".join(result) + ("\n" if ends_with_newline else "")
