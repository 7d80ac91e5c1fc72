"""Stand-in for the host's path and identifier guards.

Paths are confined by resolving them (links followed) and testing that they stay under a
resolved root. Paths bound for yosys scripts are refused, never escaped, when they hold
anything that could end an argument or a command there.
"""

import os
import re
from pathlib import Path

_UNSAFE_PATH_CHARS = re.compile(r"[\s\"'`;#\\\x00-\x1f\x7f]")
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_$]*")
# Verilog/SystemVerilog words that cannot name a module or parameter.
_RESERVED = frozenset(
    "always and assign automatic begin buf bufif0 bufif1 case casex casez cell cmos config deassign "
    "default defparam design disable edge else end endcase endconfig endfunction endgenerate endmodule "
    "endprimitive endspecify endtable endtask event for force forever fork function generate genvar "
    "highz0 highz1 if ifnone incdir include initial inout input instance integer join large liblist "
    "library localparam macromodule medium module nand negedge nmos nor noshowcancelled not notif0 "
    "notif1 or output parameter pmos posedge primitive pull0 pull1 pulldown pullup "
    "pulsestyle_onevent pulsestyle_ondetect rcmos real realtime reg release repeat rnmos rpmos rtran "
    "rtranif0 rtranif1 scalared showcancelled signed small specify specparam strong0 strong1 supply0 "
    "supply1 table task time tran tranif0 tranif1 tri tri0 tri1 triand trior trireg unsigned use "
    "uwire vectored wait wand weak0 weak1 while wire wor xnor xor logic bit byte int shortint longint "
    "always_ff always_comb always_latch interface endinterface package endpackage typedef enum struct "
    "union assert assume cover property sequence".split()
)


def sandbox_path(path, allowed_roots):
    """Return the resolved `path` when it lies inside one of `allowed_roots`; else ValueError."""
    resolved = Path(path).resolve()
    for root in allowed_roots:
        root_resolved = Path(root).resolve()
        if resolved == root_resolved or root_resolved in resolved.parents:
            return resolved
    raise ValueError(f"path escapes sandbox: {path}")


def sanitize_yosys_path(path):
    """Return the path's text unchanged when it can stand alone in a yosys command."""
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("path must be text or a path object")
    if not text:
        raise ValueError("empty path")
    if text.startswith("-"):
        raise ValueError(f"path starts with '-': {text!r}")
    if _UNSAFE_PATH_CHARS.search(text):
        raise ValueError(f"path holds characters unsafe in a yosys script: {text!r}")
    return text


def validate_verilog_identifier(name, what):
    """Raise ValueError unless `name` is a plain (non-escaped) Verilog identifier."""
    if not isinstance(name, str) or not _IDENTIFIER.fullmatch(name) or name in _RESERVED:
        raise ValueError(f"invalid Verilog identifier for {what}: {name!r}")
    return name


def build_yosys_inc_flags(paths):
    """`read_verilog` include options for the directories of `paths` (unquoted: yosys keeps quotes)."""
    seen = []
    for p in paths:
        if p is None or os.fspath(p) == "":
            continue
        directory = os.path.dirname(os.path.abspath(os.fspath(p)))
        if directory not in seen:
            seen.append(directory)
    return " ".join("-I" + sanitize_yosys_path(d) for d in seen)
