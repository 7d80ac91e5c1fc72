"""Shared yosys runner of the host stand-in's verification services.

Every stand-in that measures or proves runs yosys through here, so that the rules hold in one
place: argument vector only, the allow-listed environment, a time-out that kills the whole
process group, a private temporary directory removed on every path, paths and module names
checked before they go into a script.

The SAT miter follows the project's initial-value convention: a register without an initial
value starts at any value. A proof is therefore run from a free start (init attributes honoured,
the optional reset applied in the first step) and holds for every start. A counterexample is a
refutation only when it starts as silicon does: with the reset held in the first step (the
caller's, or for a gold/gate pair the one the host's detector finds on the gold), registers
without reset or initial value free, or in a design without registers; and only when a compared
bit is 0/1 on both sides and differs. Any other difference (from a free or all-zero start, or
one the gate's x alone makes) is inconclusive with the reason: such a start may be no state the
designs can reach from reset.

A proof is never read from text the design can print (a design's `initial $display` runs while
it is read): only the `sat` command's own log counts. Designs are refused (not provable) when
they drive their own inputs, keep a blackbox cell after flattening, or use constructs yosys
elaborates unfaithfully; a gold x may match any gate value only if the gate also matches every
value that x can take.
"""

import dataclasses
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from tarnis.sec.closed_loop import _gate_policy
from tarnis.security.env_allowlist import safe_env_for_yosys
from tarnis.security.path_sanitizer import (build_yosys_inc_flags, sandbox_path,
                                            sanitize_yosys_path, validate_verilog_identifier)

PROVED = "PROVED"
REFUTED = "REFUTED"
INCONCLUSIVE = "INCONCLUSIVE"

DEFAULT_TIMEOUT_SEC = 120

_RESET_EXPR = re.compile(r"\s*(!?)\s*([A-Za-z_][A-Za-z0-9_$]*)\s*")
_CHECK_FAILED = re.compile(r"Found (\d+) problems in 'check -assert'")
# yosys 0.23 elaborates several asynchronous set/reset signals by its own priority, not the
# source's (`if (s) q <= 1; else if (r) q <= 0;` comes out reset-first): a proof about its
# reading says nothing about the design.
_MISREAD_WARNINGS = ("Complex async reset for dff",)
_TABLE_ROW = re.compile(r"^\s+(init|\d+)\s+\\(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*$")


@dataclasses.dataclass
class YosysRun:
    """Outcome of one yosys child process."""

    returncode: int | None
    stdout: str
    stderr: str
    timed_out: bool = False
    missing: bool = False
    elapsed: float = 0.0
    # The log of the `sat` command alone (see `_run_sat`); verdicts are read from it only.
    sat_text: str = ""
    # How many storage cells the checked module holds, and how many of them have no initial
    # value (see `_run_sat`); None when not counted.
    storage: int | None = None
    uninitialised: int | None = None
    # The nets that clock the checked module's storage cells (see `_run_sat`).
    clocks: frozenset = frozenset()

    @property
    def ok(self):
        return self.returncode == 0 and not self.timed_out and not self.missing

    def failure_text(self):
        if self.missing:
            return "yosys not found"
        if self.timed_out:
            return "yosys timed out"
        for line in (self.stdout + "\n" + self.stderr).splitlines():
            if "ERROR:" in line:
                return line[line.index("ERROR:"):].strip()
        return f"yosys exited with status {self.returncode}"

    def error_line(self, copies=()):
        """`failure_text` for a user: yosys's first error line whole, with the file and line it
        names ("file:line: ERROR: ..."), each `(copy, original)` file name put back."""
        if self.missing or self.timed_out:
            return self.failure_text()
        for line in (self.stderr + "\n" + self.stdout).splitlines():
            if "ERROR:" in line:
                line = line.strip()
                for copy, original in copies:
                    line = line.replace(copy, original)
                return line
        return self.failure_text()

    def check_failed(self):
        """True when a `check -assert` run found problems (drivers, loops)."""
        return bool(_CHECK_FAILED.search(self.stdout + "\n" + self.stderr))

    def misread(self):
        """True when yosys warned that it elaborated a construct other than the source says."""
        text = self.stdout + "\n" + self.stderr
        return any(w in text for w in _MISREAD_WARNINGS)


def find_program(name, env):
    # A relative PATH entry names a folder of the caller's working directory now: the tools run
    # in folders of their own, where it would name another.
    found = shutil.which(name, path=env.get("PATH", ""))
    return os.path.abspath(found) if found else None


def run_program(argv, *, env, timeout_sec, cwd=None):
    """Run `argv` with a time-out that kills the process group; both pipes drained."""
    start = time.monotonic()
    try:
        proc = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, cwd=cwd, start_new_session=True,
        )
    except FileNotFoundError:
        return YosysRun(None, "", "", missing=True)
    try:
        out, err = proc.communicate(timeout=timeout_sec)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, err = proc.communicate()
        return YosysRun(None, _text(out), _text(err), timed_out=True,
                        elapsed=time.monotonic() - start)
    return YosysRun(proc.returncode, _text(out), _text(err), elapsed=time.monotonic() - start)


def _text(data):
    return data.decode("utf-8", errors="replace") if data else ""


def run_yosys(commands, *, timeout_sec=DEFAULT_TIMEOUT_SEC, cwd=None):
    """Run one yosys script given as a list of commands (each built from checked parts).

    Without `cwd` yosys runs in an empty private directory: it looks for a relative `$readmem`
    or `` `include `` name there first, then beside the design, where the policy confined it.
    """
    env = safe_env_for_yosys()
    yosys = find_program("yosys", env)
    if yosys is None:
        return YosysRun(None, "", "", missing=True)
    for cmd in commands:
        if "\n" in cmd or "\r" in cmd:
            raise ValueError("yosys command holds a line break")
    if cwd is not None:
        return run_program([yosys, "-p", "; ".join(commands)], env=env, timeout_sec=timeout_sec, cwd=cwd)
    with tempfile.TemporaryDirectory(prefix="tarnis_yosys_") as empty:
        return run_program([yosys, "-p", "; ".join(commands)], env=env, timeout_sec=timeout_sec,
                           cwd=empty)


def caller_path(path):
    """`path` as text, a relative one joined to the working directory now (no link followed, no
    ".." folded): yosys runs in a folder of its own, where a relative name finds nothing."""
    text = os.fspath(path)
    if isinstance(text, str) and text and not os.path.isabs(text):
        return os.path.join(os.getcwd(), text)
    return text


def quoted_path(path, what):
    """The absolute path's text between double quotes, after the host's check; ValueError names
    `what`."""
    try:
        return '"' + sanitize_yosys_path(caller_path(path)) + '"'
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{what}: {exc}") from exc


class DesignRefused(ValueError):
    """A design file the file-access policy refuses: no tool may read it."""


def check_design(path, what, *, gate=False):
    """Refuse (DesignRefused naming `what`) a design that would make yosys touch files outside
    its own folder, or, with `gate`, a gate that a simulator would read otherwise than yosys; a
    missing file is left to yosys to report."""
    text = os.fspath(path)
    if not os.path.exists(text):
        return
    refusal = _gate_policy.check_file(text, os.path.dirname(os.path.abspath(text)), gate=gate)
    if refusal is not None:
        raise DesignRefused(f"{what}: {refusal}")


def design_path(path, what, *, gate=False):
    """`quoted_path` of a design file yosys will read, after the design-text policy."""
    check_design(path, what, gate=gate)
    return quoted_path(path, what)


_plain_case_root = None


def plain_case_path(path, what):
    """`design_path` of a gold (or a dependency) as the engines read it: yosys takes a `unique` or
    `priority` case (and full_case/parallel_case directives) as an x the simulator never shows, and
    a gold's x is a don't-care, so it reads a copy in which they mean nothing
    (`_gate_policy.plain_case_file`). Copies live in one private folder of the process, removed at
    exit: the commands built here run later, some more than once."""
    global _plain_case_root
    src = design_path(path, what)
    if not os.path.isfile(caller_path(path)):
        return src
    if _plain_case_root is None:
        import atexit

        _plain_case_root = tempfile.mkdtemp(prefix="tarnis_plain_")
        atexit.register(shutil.rmtree, _plain_case_root, True)
    copy = _gate_policy.plain_case_file(caller_path(path), _plain_case_root)
    return src if copy == caller_path(path) else quoted_path(copy, what)


def bare_path(path, what):
    """The checked path's text without quotes, for options (`tee -o`, `-I`) that keep quotes."""
    return quoted_path(path, what)[1:-1]


def checked_module(name, what):
    if name is None:
        return None
    validate_verilog_identifier(name, what)
    return name


def temp_dir():
    return tempfile.TemporaryDirectory(prefix="tarnis_standin_")


# SAT and equiv step every flip-flop once per time step whatever its clock or edge, and read
# two-valued logic: a design is only compared when it lies in the provable subset the engines
# share (flattened, memories mapped): the cell rules per design, the clock rules on the miter,
# where the two designs' inputs are shared, so both must run on its one clock input.
def subset_cell_rules(extra_allowed=""):
    return [_gate_policy.provable_subset_cell_rules(extra_allowed)]


def subset_clock_rules(clock=""):
    return ["opt_clean", _gate_policy.provable_subset_clock_rules(clock)]


def outside_subset(run):
    """The reason naming the construct when a run stopped on the provable subset, else None."""
    return _gate_policy.provable_subset_violation(run.stderr + "\n" + run.stdout)


# proc without its closing opt_expr, which folds a shift by an x or z amount into no shift;
# then z constants become x, before any other pass can read a z as a defined value. The x an
# out-of-range select ($shiftx) gives needs no lowering here: `sat -enable_undef` and
# `equiv_simple -undef` read the cell itself and model those bits as x.
PROC = ["proc -noopt", _gate_policy.Z_AS_X]


# `check` misses an input port that the design drives itself (`assign a = 1'b1;` on an input):
# the connection only shows as a second driver once it is a buffer cell. In a miter such a
# design would pin the shared input and hide every difference that needs another value.
INPUT_DRIVER_CHECK = ["design -save tarnis_unbuffered", "insbuf", "check -assert",
                      "design -load tarnis_unbuffered"]


HEADER_SUFFIXES = (".inc", ".vh", ".svh")


def bundle_read_context(gold_path, gate_path):
    """`read_verilog` include options and dependency sources for a gold and gate pair.

    Headers are looked for in the directories of the gold, the gate and, when the gate lies in
    an iteration bundle (a `signature.json` beside it), of the bundle's `dep_files`; the
    bundle's dependency sources (non-headers) are read before each design and its
    `parameters` values `concrete_for_sec` set on both tops, as the host's elaborator does.
    Dependency paths must stay inside the bundle (ValueError otherwise).
    Returns (options text, list of dependency source paths, list of `chparam` option texts).
    """
    from tarnis.sec.preprocess import _param_value

    bundle = os.path.dirname(os.path.abspath(os.fspath(gate_path)))
    deps, params = [], []
    sig_path = os.path.join(bundle, "signature.json")
    if os.path.isfile(sig_path):
        with open(sig_path, encoding="utf-8") as f:
            sig = json.load(f)
        sig = sig if isinstance(sig, dict) else {}
        records = sig.get("parameters")
        for rec in records if isinstance(records, list) else []:
            if isinstance(rec, dict) and rec.get("name") and rec.get("concrete_for_sec") is not None:
                params.append(f"-set {rec['name']} {_param_value(rec['name'], rec['concrete_for_sec'])}")
        entries = sig.get("dep_files")
        for entry in entries if isinstance(entries, list) else []:
            if not isinstance(entry, str) or not entry:
                continue
            dep = os.fspath(sandbox_path(os.path.join(bundle, entry), [bundle]))
            if os.path.isfile(dep):
                check_design(dep, "dependency")  # headers too: yosys reads them through -I
                deps.append(dep)
    flags = build_yosys_inc_flags([os.fspath(gold_path), os.fspath(gate_path)] + deps)
    sources = [d for d in deps if not d.endswith(HEADER_SUFFIXES)
               and not _same_file(d, gold_path) and not _same_file(d, gate_path)]
    return flags, sources, params


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


# Flatten through keep_hierarchy, then refuse any cell left that is not a yosys primitive (a
# blackbox): in the miter such a cell would be resolved by name against the other design's
# modules, and a gate's `(* blackbox *) module tarnis_gold` would become the gold itself.
FLATTEN_ALL = ["setattr -mod -unset keep_hierarchy", "setattr -unset keep_hierarchy", "flatten",
               "select -assert-none t:* t:$* %d"]


def single_top(path, what, timeout_sec=DEFAULT_TIMEOUT_SEC):
    """(name, "") of the one module of the file at `path` that no other module instantiates,
    else (None, why).

    yosys's -auto-top picks among several such modules by depth, so an extra module could
    stand in for the real top of a design file: a file with several candidates is not taken.
    """
    src = design_path(path, what)
    with temp_dir() as tmp:
        listed = os.path.join(tmp, "modules.txt")
        used = os.path.join(tmp, "used.txt")
        run = run_yosys([f"read_verilog -sv {src}",
                         f"tee -q -o {bare_path(listed, 'temporary directory')} ls",
                         f"tee -q -o {bare_path(used, 'temporary directory')} select -list */t:* %M"],
                        timeout_sec=timeout_sec)
        if not run.ok:
            return None, run.failure_text()
        try:
            with open(listed, encoding="utf-8") as f:
                modules = [line.strip() for line in f if line.startswith("  ") and line.strip()]
            with open(used, encoding="utf-8") as f:
                instantiated = {line.strip() for line in f if line.strip() and "/" not in line}
        except OSError as exc:
            return None, f"module list unreadable: {exc}"
    tops = [m for m in modules if m not in instantiated]
    if len(tops) != 1:
        return None, f"{what} has {len(tops)} top modules, not one: not provable"
    return tops[0], ""


def load_design_commands(path, module, as_name, *, what, formal=False, context=("", [], []), gate=False):
    """Commands that read one design into its own stash: elaborated, checked, flattened, renamed.

    Each design is read alone (two tops of the same name would clash), `check -assert` runs after
    `proc` and again after flattening (conflicting drivers, inputs driven from inside and logic
    loops make SAT and equiv prove vacuously), and the design's own assume/assert statements are dropped so that they
    can neither constrain nor widen the comparison.
    """
    src = design_path(path, what, gate=gate) if gate else plain_case_path(path, what)
    top = f"-top {module}" if module else "-auto-top"
    read = "read_verilog -sv -formal" if formal else "read_verilog -sv"
    inc, deps, params = context
    if inc:
        read += " " + inc
    if params and not module:
        raise ValueError(f"{what}: the module must be named to set the bundle's parameters")
    return [
        "design -reset",
    ] + [f"{read} {plain_case_path(d, 'dependency')}" for d in deps] + [
        f"{read} {src}",
    ] + [f"chparam {p} {module}" for p in params] + [
        f"hierarchy -check {top}",
    ] + PROC + [
        "check -assert",
    ] + FLATTEN_ALL + [
        "check -assert",
    ] + INPUT_DRIVER_CHECK + [
        "chformal -remove",
        "memory",
        "opt_clean",
    # The clock rules run here too, before async2sync: it turns a flip-flop whose clock never
    # ticks (a constant) into a global-clock one that they would no longer see.
    ] + subset_cell_rules() + subset_clock_rules() + [
        "async2sync",
        f"rename -top {as_name}",
        f"design -stash {as_name}_stash",
    ]


def miter_commands(gold_path, gate_path, gold_module, gate_module, *, gold_x="dont_care",
                   context=("", [], [])):
    """The SAT miter `sec_miter` of gold and gate.

    `gold_x` "dont_care": an x of the gold output matches any gate value (-ignore_gold_x).
    "free": each x constant of the gold becomes a free value instead and the gate must match
    every choice; this is what confirms a "dont_care" proof (see `sat_check`).
    """
    cmds = load_design_commands(gold_path, gold_module, "tarnis_gold", what="gold_path",
                                context=context)
    cmds += load_design_commands(gate_path, gate_module, "tarnis_gate", what="gate_path",
                                 context=context, gate=True)
    cmds += [
        "design -reset",
        "design -copy-from tarnis_gold_stash -as tarnis_gold tarnis_gold",
        "design -copy-from tarnis_gate_stash -as tarnis_gate tarnis_gate",
    ]
    if gold_x == "free":
        cmds += ["setundef -anyseq tarnis_gold",
                 "miter -equiv -flatten -make_assert -make_outputs tarnis_gold tarnis_gate sec_miter"]
    else:
        cmds.append("miter -equiv -flatten -make_assert -make_outputs -ignore_gold_x tarnis_gold "
                    "tarnis_gate sec_miter")
    cmds += ["hierarchy -top sec_miter"] + subset_clock_rules()
    return cmds


def parse_reset_expr(reset_expr):
    """'rst' -> ('rst', 1), '!rst_n' -> ('rst_n', 0); None/'' -> None. Anything else: ValueError."""
    if reset_expr is None or reset_expr == "":
        return None
    m = _RESET_EXPR.fullmatch(reset_expr)
    if not m:
        raise ValueError(f"reset_expr: unsupported reset expression {reset_expr!r}")
    name = m.group(2)
    validate_verilog_identifier(name, "reset_expr")
    return name, 0 if m.group(1) else 1


def detected_reset(path, prefix="in_"):
    """(input, active value) of the reset the host's detector finds in the design text at
    `path` (named `prefix` + name: `miter -equiv` calls a shared input `in_<name>`), or None.
    Used only to confirm a counterexample from reset: a wrong guess can lose a refutation,
    never make a proof.
    """
    from tarnis.sec.closed_loop.optimize_cli import auto_detect_clock_reset

    try:
        with open(os.fspath(path), encoding="utf-8", errors="replace") as f:
            _clock, name, active_low = auto_detect_clock_reset(f.read())
    except OSError:
        return None
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
        return None
    return prefix + name, 0 if active_low else 1


@dataclasses.dataclass
class SatVerdict:
    verdict: str
    detail: str
    stdout: str = ""
    stderr: str = ""
    counterexample: str = ""
    elapsed: float = 0.0
    tool_seconds: float = 0.0
    no_properties: bool = False


def _sat_command(*, induction, steps, reset, miter_top, assumes=False):
    """One `sat` call. `reset` is (miter signal, value) held in step 1, or None.

    Bounded checks are one SAT problem over all steps (`-seq N`): the step-wise base-case loop of
    `-tempinduct-baseonly` can take minutes on instances that `-seq` solves at once.
    """
    # No -verify: with it yosys stops before printing a base-case model.
    # x bits are modelled: a gate that outputs x where the gold is defined is a difference
    # (synthesis may pick any value), while an x of the gold matches anything (-ignore_gold_x).
    # Inputs and free initial values are defined but arbitrary.
    parts = ["sat", "-prove-asserts", "-show-ports", "-enable_undef", "-set-def-inputs"]
    if assumes:
        parts.append("-set-assumes")
    # Registers without an initial value start free (a value the solver picks).
    parts.append("-set-init-def")
    if induction:
        if reset is not None:
            # Step 1 holds the reset; the outputs are compared from step 2 on.
            parts += ["-seq", "1"]
        parts += ["-tempinduct", "-maxsteps", str(steps)]
    else:
        parts += ["-seq", str(steps)]
        if reset is not None:
            parts += ["-prove-skip", "1"]
    if reset is not None:
        parts += ["-set-at", "1", reset[0], str(reset[1])]
    parts.append(miter_top)
    return " ".join(parts)


# Every kind of storage cell yosys may leave in a flattened design (word-level and gate-level
# flip-flops, latches, memories): a design without any is combinational.
_STORAGE = ("t:$*ff* t:$*FF* %u t:$*latch* %u t:$*LATCH* %u t:$sr %u t:$_SR_* %u t:$mem* %u")


def _storage_select(top):
    return " ".join(part if part.startswith("%") else f"{top}/{part}" for part in _STORAGE.split())


def _run_sat(prep_commands, sat_command, timeout_sec, top=None):
    """Run `sat_command` after `prep_commands`, its own log kept apart in `sat_text`; with `top`,
    `storage` and `uninitialised` count the storage cells of that module (None when a list was
    not written) and `clocks` names the nets that clock them.

    The whole transcript is not evidence: a design's `initial $display("...")` prints any text
    while it is read, a forged "Induction step proven: SUCCESS!" included.
    """
    with temp_dir() as tmp:
        log = os.path.join(tmp, "sat.log")
        lists = {"storage": _storage_select(top) if top else "",
                 # the outputs of storage cells without an initial value
                 "uninitialised": _storage_select(top) + " %co:+[Q] w:* %i a:init %d" if top else "",
                 "clocks": _storage_select(top) + " %ci1:+[CLK] w:* %i" if top else ""}
        paths = {k: os.path.join(tmp, k + ".txt") for k in lists}
        listing = [f"tee -q -o {bare_path(paths[k], 'temporary directory')} select -list {sel}"
                   for k, sel in lists.items() if sel]
        run = run_yosys(prep_commands + listing + [f"tee -o {bare_path(log, 'temporary directory')} "
                                                   f"{sat_command}"], timeout_sec=timeout_sec)
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                run.sat_text = f.read()
        except OSError:
            run.sat_text = ""
        for k in lists:
            try:
                with open(paths[k], encoding="utf-8", errors="replace") as f:
                    names = [line.strip() for line in f if line.strip()]
            except OSError:
                names = None
            if k == "clocks":
                run.clocks = frozenset(n.rsplit("/", 1)[-1] for n in names or ())
            else:
                setattr(run, k, None if names is None else len(names))
    return run


def classify_sat_output(run):
    """PROVED / REFUTED (a base-case model) / INCONCLUSIVE from one sat run's own log."""
    out = run.sat_text
    if run.missing or run.timed_out:
        return INCONCLUSIVE
    if run.returncode == 0 and ("Induction step proven: SUCCESS!" in out
                                or "proved base case for" in out and "SUCCESS!" in out
                                or "SAT proof finished - no model found: SUCCESS!" in out):
        return PROVED
    if "model found for base case: FAIL!" in out or "SAT proof finished - model found: FAIL!" in out:
        return REFUTED
    return INCONCLUSIVE


def counterexample_table(stdout):
    """The last counterexample table of a sat transcript, as text ('' when none)."""
    lines = stdout.splitlines()
    start = None
    for i, line in enumerate(lines):
        if line.strip().startswith("Time Signal Name"):
            start = i
    if start is None:
        return ""
    table = [lines[start]]
    for line in lines[start + 1:]:
        if not line.strip():
            break
        table.append(line)
    return "\n".join(table)


def parse_counterexample(table):
    """Rows (time, signal, decimal text, binary text) of a counterexample table."""
    rows = []
    for line in table.splitlines():
        m = _TABLE_ROW.match(line)
        if m and not set(m.group(3)) <= {"-"}:
            rows.append((m.group(1), m.group(2), m.group(3), m.group(5)))
    return rows


def _trace_steps(table):
    """{step: {signal: binary text}} of a counterexample table, its init rows left out."""
    steps = {}
    for line in table.splitlines():
        m = _TABLE_ROW.match(line)
        if m and m.group(1) != "init":
            steps.setdefault(int(m.group(1)), {})[m.group(2)] = m.group(5)
    return steps


def counterexample_vector(table):
    """({input: bits}, [outputs]) at the first step of a miter's counterexample table where an
    output pair gold_<port>/gate_<port> differs in a bit that is 0/1 in both (the outputs that
    differ there, as `describe_trace` reads them), or None when none does."""
    steps = _trace_steps(table)
    for t in sorted(steps):
        row = steps[t]
        outputs = [name[5:] for name in sorted(row) if name.startswith("gold_")
                   and _defined_difference(row[name], row.get("gate_" + name[5:], ""))]
        if outputs:
            return {n[3:]: v for n, v in row.items() if n.startswith("in_")}, outputs
    return None


def _defined_difference(gold, gate):
    """True when a bit is 0/1 in both values and differs: an x or z on either side never counts."""
    return len(gold) == len(gate) and any(
        g in "01" and h in "01" and g != h for g, h in zip(gold, gate))


def describe_trace(table, first_step=1, clocks=()):
    """The counterexample in one line, as every trace reads (`_gate_policy.trace_line`): the
    first step from `first_step` on where an output pair gold_<port>/gate_<port> differs in a
    bit that is 0/1 on both sides, the inputs of every step from the table's first up to it and
    both outputs. yosys counts the start as step 1; the trace counts it as cycle 0. A table
    without such pairs (a property check) gives its last step's inputs. None when the pairs
    never differ in a defined bit.

    Each step is one clock edge: the value SAT gives a clock input (`clocks`) means nothing and
    would read as a clock that never toggles, so it is left out.
    """
    steps = _trace_steps(table)
    pairs = any(name.startswith("gold_") for row in steps.values() for name in row)
    for t in sorted(steps):
        row = steps[t]
        differing = [name[5:] for name in sorted(row) if name.startswith("gold_")
                     and _defined_difference(row[name], row.get("gate_" + name[5:], ""))]
        if t < first_step or (pairs and not differing) or (not pairs and t != max(steps)):
            continue
        shown = [u for u in sorted(steps) if u <= t]
        names = sorted({n for u in shown for n in steps[u]
                        if not n.startswith(("gold_", "gate_")) and n != "trigger" and n not in clocks})
        inputs = [[n[3:] if pairs and n.startswith("in_") else n,
                   [_gate_policy.trace_value(steps[u][n]) if n in steps[u] else "?" for u in shown]]
                  for n in names]
        differences = [[port, _gate_policy.trace_value(row["gold_" + port]),
                        _gate_policy.trace_value(row["gate_" + port])] for port in differing] if pairs else []
        return _gate_policy.trace_line("cycle", len(shown) - 1, inputs, differences)
    return None


def sat_check(prep_commands, *, miter_top, induction, steps, reset=None, timeout_sec,
              assumes=False, strict_prep=None, confirm_reset=None):
    """Run the SAT miter from a free start; a counterexample is confirmed from reset.

    The SAT model over-approximates x: `t ^ t` of an x `t` is x, although every circuit built
    from it gives 0. A proof that lets such a gold x match anything is therefore only kept when
    `strict_prep` (the same miter with the gold's x constants made free values) proves as well.

    A counterexample of the free run is a refutation only when it holds from reset: `reset`
    (held in step 1 of every run) or else `confirm_reset` (held in step 1 of the confirming run
    only: a detected reset may be wrong, so it never helps a proof), registers without reset or
    initial value free; a design without storage needs no reset. The confirming trace must show
    an output bit that is 0/1 on both sides and differs (`describe_trace`).
    """
    start = time.monotonic()
    free = _run_sat(prep_commands, _sat_command(induction=induction, steps=steps, reset=reset,
                                                miter_top=miter_top,
                                                assumes=assumes), timeout_sec, top=miter_top)
    tool_seconds = free.elapsed
    verdict = classify_sat_output(free)
    if free.ok and "Import proof for assert" not in free.sat_text:
        # Nothing was asserted: a "proof" here would be vacuous.
        return SatVerdict(INCONCLUSIVE, "no properties to check", free.stdout, free.stderr, "",
                          time.monotonic() - start, tool_seconds, no_properties=True)
    if free.misread():
        return SatVerdict(INCONCLUSIVE,
                          "yosys cannot elaborate the design faithfully (asynchronous set and "
                          "reset priority): not provable", free.stdout, free.stderr, "",
                          time.monotonic() - start, tool_seconds)
    if verdict == PROVED and strict_prep is not None:
        remaining = max(1.0, timeout_sec - (time.monotonic() - start))
        strict = _run_sat(strict_prep, _sat_command(induction=induction, steps=steps,
                                                    reset=reset, miter_top=miter_top, assumes=assumes),
                          remaining)
        tool_seconds += strict.elapsed
        if classify_sat_output(strict) != PROVED:
            return SatVerdict(INCONCLUSIVE,
                              "SAT miter proof relies on x (don't-care) values of the gold that "
                              "the model over-approximates: inconclusive", free.stdout,
                              free.stderr, "", time.monotonic() - start, tool_seconds)
    if verdict == PROVED:
        how = "k-induction" if induction else f"bounded check to depth {steps}"
        return SatVerdict(PROVED, f"SAT miter proved ({how}, free initial state)", free.stdout,
                          free.stderr, "", time.monotonic() - start, tool_seconds)
    if verdict == INCONCLUSIVE:
        outside = outside_subset(free)
        if free.check_failed():
            detail = ("design check failed (check -assert: conflicting or missing drivers, logic "
                      "loop): not provable")
        elif outside is not None:
            detail = outside + ": not provable"
        elif not free.ok:
            detail = free.failure_text()
        else:
            detail = "SAT miter inconclusive (no proof within the step limit)"
        return SatVerdict(INCONCLUSIVE, detail, free.stdout, free.stderr, "",
                          time.monotonic() - start, tool_seconds)
    return _confirm_from_reset(prep_commands, free, miter_top=miter_top, steps=steps,
                               reset=reset, confirm_reset=confirm_reset, assumes=assumes,
                               timeout_sec=timeout_sec, start=start, tool_seconds=tool_seconds)


def _confirm_from_reset(prep_commands, free, *, miter_top, steps, reset, confirm_reset, assumes,
                        timeout_sec, start, tool_seconds):
    """The verdict on the free run's counterexample (see `sat_check`)."""
    def inconclusive(why, run):
        return SatVerdict(INCONCLUSIVE, why + ": inconclusive", run.stdout, run.stderr,
                          counterexample_table(run.sat_text), time.monotonic() - start,
                          tool_seconds)

    # A design without storage needs no start. Otherwise the reset decides where silicon starts
    # (initial values may differ before it); only when none is known is the start the one the
    # designs declare, every register with an initial value.
    if free.storage == 0:
        from_reset = None
    elif reset is not None or confirm_reset is not None:
        from_reset = reset if reset is not None else confirm_reset
    elif free.uninitialised == 0:
        from_reset = None
    else:
        return inconclusive("SAT miter difference only from a start that may be no reset state "
                            "(registers without an initial value, and no reset is known)", free)
    extra = 1 if reset is None and from_reset is not None else 0
    remaining = max(1.0, timeout_sec - (time.monotonic() - start))
    confirm = _run_sat(prep_commands, _sat_command(induction=False, steps=steps + extra,
                                                   reset=from_reset, miter_top=miter_top, assumes=assumes),
                       remaining)
    tool_seconds += confirm.elapsed
    held = "" if from_reset is None else \
        f", {from_reset[0].removeprefix('in_')}={from_reset[1]} held in cycle 0"
    if classify_sat_output(confirm) != REFUTED:
        return inconclusive(f"SAT miter difference only from a start that is no reset state "
                            f"(none from reset{held})", free)
    table = counterexample_table(confirm.sat_text)
    trace = describe_trace(table, 1 if from_reset is None else 2, free.clocks)
    if trace is None:
        return inconclusive("SAT miter difference only where an output is x (no bit that is 0/1 "
                            "in both designs differs)", confirm)
    start_text = ("from the initial values" if free.storage else "no registers") if from_reset is None \
        else "from reset" + held
    return SatVerdict(REFUTED, f"SAT miter counterexample ({start_text}): {trace}",
                      confirm.stdout, confirm.stderr, table, time.monotonic() - start,
                      tool_seconds)
