"""Differential fuzzing of the gate rules: generated gate texts that the rules admit must read the
same to Icarus (the source) and to yosys (the netlist the engines prove, written back as Verilog
and simulated in Icarus).

Shared by tests/test_gate_fuzz.py (a fixed-seed CI run) and tests/bench/gate_fuzz_bench.py (long
sessions). Texts come from Hypothesis strategies, so a finding shrinks to a minimal text.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
from collections import Counter

from hypothesis import strategies as st

from tarnis.sec.closed_loop import _gate_policy as gp

YOSYS = shutil.which("yosys") or "yosys"
IVERILOG = shutil.which("iverilog") or "iverilog"
VVP = shutil.which("vvp") or "vvp"

# Small texts: at most this many input bits, so every input vector is applied.
SMALL_INPUT_BITS = 10
SEQ_CYCLES = 48
WIDE_VECTORS = 48
MAX_DIFFS_SHOWN = 3


@dataclasses.dataclass
class Case:
    """One generated gate. `body` holds `@M` (the top's name) and `@S` (a prefix for submodule
    names), so many cases share one simulator run under their own names."""

    kind: str  # "comb", "seq" or "wide"
    body: str
    inputs: list  # [(name, width)] without clock and reset
    outputs: list  # [(name, width)]
    features: frozenset = frozenset()  # the constructs it holds, to count refusals by construct

    def text(self, uid: int | str = "") -> str:
        return self.body.replace("@M", f"m{uid}").replace("@S", f"s{uid}_")

    @property
    def input_bits(self) -> int:
        return sum(w for _, w in self.inputs)


# --------------------------------------------------------------------------------------------
# Generator
# --------------------------------------------------------------------------------------------


@dataclasses.dataclass
class Sig:
    name: str
    width: int
    signed: bool = False


class _Gen:
    """Builds one module from Hypothesis draws: each item defines new signals from those before,
    and every defined signal becomes an output, so nothing an item computes goes unseen."""

    def __init__(self, draw, kind: str):
        self.draw = draw
        self.kind = kind
        self.n = 0
        self.env: list[Sig] = []
        self.params: dict[str, tuple[int, bool, int]] = {}  # name -> (value, signed, width)
        self.decls: list[str] = []
        self.items: list[str] = []
        self.subs: list[str] = []
        self.results: list[Sig] = []
        self.funcs: list[tuple[str, list[int], int]] = []
        self.max_w = 64 if kind == "wide" else 8
        self.features: set[str] = set()
        self.sized_only = 0  # inside a concatenation, which takes no unsized operand

    def tag(self, f: str) -> None:
        self.features.add(f)

    # -- small helpers
    def fresh(self, p: str) -> str:
        self.n += 1
        return f"{p}{self.n}"

    def i(self, lo: int, hi: int) -> int:
        return self.draw(st.integers(lo, hi))

    def b(self) -> bool:
        return self.draw(st.booleans())

    def pick(self, xs):
        return self.draw(st.sampled_from(xs))

    def width(self) -> int:
        if self.kind == "wide":
            return self.pick([1, 3, 8, 16, 31, 32, 33, 48, 63, 64])
        return self.i(1, 8)

    @staticmethod
    def rng(w: int) -> str:
        return f" [{w - 1}:0]" if w > 1 else ""

    def decl(self, kw: str, s: Sig, init: str = "") -> str:
        sg = " signed" if s.signed else ""
        return f"{kw}{sg}{self.rng(s.width)} {s.name}{(' = ' + init) if init else ''};"

    # -- constants
    def const(self, w: int | None = None, allow_neg: bool = True) -> str:
        w = w or self.pick([1, 2, 3, 4, 8] if self.kind != "wide" else [8, 32, 33, 64])
        form = self.i(0, 6)
        if self.sized_only and form in (0, 5):
            form = 1
        v = self.draw(st.integers(0, (1 << w) - 1)) if w <= 64 else 0
        if form == 0:
            return str(self.i(0, 20))  # unsized
        if form == 1:
            return f"{w}'d{v}"
        if form == 2:
            return f"{w}'h{v:x}"
        if form == 3:
            return f"{w}'sd{v >> 1}"
        if form == 4 and allow_neg:
            return f"-{w}'sd{max(1, v >> 1)}"
        if form == 5 and allow_neg:
            return f"-{self.i(1, 9)}"
        if form == 6 and self.params:
            return self.pick(sorted(self.params))
        if form == 6 and not self.sized_only and self.i(0, 2) == 0:
            self.tag("'0 / '1")
            return self.pick(["'0", "'1"])
        return f"{w}'b{v:b}"

    # -- expressions over the signals defined so far
    def leaf(self, env: list[Sig]) -> str:
        r = self.i(0, 12)
        if r <= 1 or not env:
            return self.const()
        s = self.pick(env)
        if s.width == 1 and 2 <= r <= 5:
            return s.name  # Icarus selects no part of a scalar
        if r == 2:  # constant bit select, sometimes out of range
            k = self.i(0, s.width + 1)
            if k >= s.width:
                self.tag("x source")
            return f"{s.name}[{k}]"
        if r == 3 and s.width > 1:
            hi = self.i(0, s.width)
            lo = self.i(0, hi)
            if hi >= s.width:
                self.tag("x source")
            return f"{s.name}[{hi}:{lo}]"
        if r == 4 and s.width > 1:  # indexed part select, constant or signal base
            iw = self.i(1, min(4, s.width))
            op = self.pick(["+:", "-:"])
            self.tag("indexed part select")
            self.tag("x source")
            if self.b():
                base = str(self.i(0, s.width))
            else:
                o = self.pick(env)
                base = f"{o.name}[{min(2, o.width) - 1}:0]" if o.width > 1 else o.name
                if self.b():
                    base = f"{base} * {iw}"
            return f"{s.name}[{base} {op} {iw}]"
        if r == 5:  # variable bit select
            self.tag("x source")
            o = self.pick(env)
            return f"{s.name}[{o.name}]"
        return s.name

    def expr(self, env: list[Sig], depth: int = 2) -> str:
        if depth <= 0 or self.i(0, 3) == 0:
            return self.leaf(env)
        r = self.i(0, 12)
        a = lambda: self.expr(env, depth - 1)  # noqa: E731
        if r <= 3:
            op = self.pick(["+", "-", "&", "|", "^", "*", "==", "!=", "<", ">=", "&&", "||", "~^",
                            "/", "%", "===", "!==", ">", "<=", "**"])
            if op in ("/", "%", "**", "===", "!==", ">", "<="):
                self.tag(f"operator {op}")
            if op == "**":
                return f"({a()} ** {self.i(0, 3)})"
            return f"({a()} {op} {a()})"
        if r == 4:
            op = self.pick(["<<", ">>", ">>>", "<<<"])
            amt = self.pick(["c", "s", "sig"])
            if amt == "c":
                return f"({a()} {op} {self.i(0, self.max_w + 2)})"
            if env:
                s = self.pick(env)
                return f"({a()} {op} {s.name}[{min(s.width, 3) - 1}:0])" if s.width > 1 else f"({a()} {op} {s.name})"
            return f"({a()} {op} 1)"
        if r == 5:
            return f"{self.pick(['~', '-', '!', '&', '|', '^'])}({a()})"
        if r == 6:
            return f"({a()} ? {a()} : {a()})"
        if r == 7:
            f = self.pick(["$signed", "$unsigned"])
            return f"{f}({a()})"
        if r == 8:
            self.sized_only += 1
            parts = [self.sized(a()) for _ in range(self.i(1, 3))]
            if self.b():
                n = self.i(0, 3)
                rep = f"{{{n}{{{self.sized(self.leaf(env))}}}}}"
                if n == 0:
                    self.tag("replication count 0")
                parts.append(rep)
            self.sized_only -= 1
            return "{" + ", ".join(parts) + "}"
        if r == 9 and self.funcs:
            name, ws, _ = self.pick(self.funcs)
            return f"{name}(" + ", ".join(a() for _ in ws) + ")"
        if r == 10 and self.params:
            # A condition the parameters decide: only one arm is ever taken.
            self.tag("?: with a constant condition")
            p = self.pick(sorted(self.params))
            return f"(({p} {self.pick(['==', '>', '<'])} {self.i(0, 4)}) ? {a()} : {a()})"
        return f"({a()} {self.pick(['+', '^', '-'])} {a()})"

    def sized(self, e: str) -> str:
        """A concatenation takes no unsized constant."""
        return f"4'd{e}" if e.isdigit() else (f"-4'sd{e[1:]}" if re.fullmatch(r"-\d+", e) else e)

    def cond(self, env: list[Sig]) -> str:
        if env and self.b():
            s = self.pick(env)
            return f"{s.name}[{self.i(0, s.width - 1)}]" if s.width > 1 else s.name
        return self.expr(env, 1)

    # -- items
    def new_result(self, width=None, signed=None, p="n") -> Sig:
        s = Sig(self.fresh(p), width or self.width(), self.b() if signed is None else signed)
        return s

    def item_net(self):
        s = self.new_result()
        e = self.expr(self.env)
        if self.b():
            self.decls.append(self.decl("wire", s, e))
        else:
            self.decls.append(self.decl("wire", s))
            self.items.append(f"assign {s.name} = {e};")
        self.results.append(s)

    def item_var_init(self):
        # A module-level variable declared with a value: a constant (read alike) or an
        # expression over signals.
        s = self.new_result(p="v")
        kw = self.pick(["logic", "reg", "bit"])
        if self.b() and self.env:
            self.decls.append(self.decl(kw, s, self.expr(self.env)))
            self.tag("module variable = signals")
        else:
            self.tag("module variable = constant")
            self.decls.append(self.decl(kw, s, self.const(s.width, allow_neg=False)))
        self.results.append(s)

    def item_param(self):
        name = self.fresh("P")
        signed = self.b()
        w = self.i(2, 8)
        v = self.i(0, (1 << (w - 1)) - 1)
        sg = " signed" if signed else ""
        self.decls.append(f"localparam{sg} [{w - 1}:0] {name} = {w}'{'s' if signed else ''}d{v};")
        self.params[name] = (v, signed, w)

    def stmts(self, env, targets, depth=2):
        """Statements assigning the targets (block variables), reading env and, once written,
        the targets themselves."""
        out = []
        written: list[Sig] = []
        for t in targets:
            out.append(f"{t.name} = {self.expr(env + written)};")
            written.append(t)
            if depth > 0 and self.i(0, 2) == 0:
                c = self.cond(env + written)
                out.append(f"if ({c}) {t.name} = {self.expr(env + written)};")
                if self.b():
                    out[-1] += f" else {t.name} = {self.expr(env + written)};"
        return out

    def item_comb(self):
        n = self.i(1, 3)
        ts = [self.new_result(p="t") for _ in range(n)]
        for t in ts:
            self.decls.append(self.decl(self.pick(["reg", "logic"]), t))
        body = self.stmts(self.env, ts)
        if self.i(0, 5) == 0 and len(ts) >= 1:
            # Read a block variable before the block writes it (statements in the wrong order).
            t = ts[-1]
            y = self.new_result(p="t")
            self.decls.append(self.decl("reg", y))
            self.tag("comb read before write")
            body.insert(0, f"{y.name} = {self.cond(self.env)} ? {t.name} + {self.leaf(self.env)} : {self.expr(self.env, 1)};")
            ts.append(y)
        head = self.pick(["always @*", "always_comb", "always @(*)"])
        self.items.append(f"{head} begin\n  " + "\n  ".join(body) + "\nend")
        self.results.extend(ts)

    def item_case(self):
        o = self.new_result(p="c")
        self.decls.append(self.decl("reg", o))
        sw = self.i(1, 4)
        sel_src = self.pick(self.env) if self.env else None
        if sel_src is None:
            return
        if sel_src.width >= sw:
            sel = f"{sel_src.name}[{sw - 1}:0]" if sel_src.width > 1 else sel_src.name
        else:
            sel, sw = sel_src.name, sel_src.width
        kw = self.pick(["case", "casez", "casez", "casex"])
        qual = self.pick(["", "", "", "unique ", "priority "])
        if qual:
            self.tag("unique/priority case")
        self.tag(kw)
        lines = []
        fallback = self.b()
        if fallback:
            lines.append(f"{o.name} = {self.expr(self.env, 1)};")
        lines.append(f"{qual}{kw} ({sel})")
        seen = set()
        for _ in range(self.i(1, min(5, 1 << sw))):
            form = self.i(0, 7)
            v = self.i(0, (1 << sw) - 1)
            if form == 0 and self.params:
                lab = f"-{self.pick(sorted(self.params))}"
            elif form == 1:
                lab = f"{sw}'sd{v >> 1}" if self.b() else f"-{sw}'sd{max(1, v >> 1)}"
            elif form == 2:
                lab = f"{sw + self.i(1, 3)}'d{v}"
            elif form == 3 and kw != "case":
                bits = "".join(self.pick(["0", "1", "?", "z"] if kw == "casez" else ["0", "1", "?", "x"])
                               for _ in range(sw))
                lab = f"{sw}'b{bits}"
            elif form == 3 or (form == 5 and self.i(0, 3) == 0):
                # x digits in an item (the language compares them as they are)
                bits = "".join(self.pick(["0", "1", "x"]) for _ in range(sw))
                lab = f"{sw}'b{bits}"
                if "x" in bits:
                    self.tag("case item with x")
            elif form == 4:
                lab = str(v)
            else:
                lab = f"{sw}'d{v}"
            if lab in seen:
                continue
            seen.add(lab)
            lines.append(f"  {lab}: {o.name} = {self.expr(self.env, 1)};")
        if not fallback or self.i(0, 2):
            if self.b() or not fallback:
                lines.append(f"  default: {o.name} = {self.expr(self.env, 1)};")
        lines.append("endcase")
        self.items.append("always @* begin\n  " + "\n  ".join(lines) + "\nend")
        self.results.append(o)

    def item_for(self):
        o = self.new_result(p="f")
        self.decls.append(self.decl("reg", o))
        iv = self.fresh("i")
        self.decls.append(f"integer {iv};")
        src = self.pick(self.env) if self.env else Sig("1'b1", 1)
        n = self.i(1, max(1, min(8, src.width)))
        if self.b():
            hdr = f"for ({iv} = 0; {iv} < {n}; {iv} = {iv} + 1)"
        else:
            hdr = f"for ({iv} = {n}; {iv} > 0; {iv} = {iv} - 1)"
            self.tag("for counting down")
        self.tag("for loop")
        form = self.i(0, 4)
        if src.width == 1 and form in (2, 3):
            form = 0
        if form in (0, 1, 4):
            self.tag("shift by loop variable")
        if form == 0:
            step = f"{o.name} = {o.name} ^ ({src.name} >> {iv});"
        elif form == 1:
            step = f"{o.name} = {o.name} + ({src.name} >> ({iv} + 1));"
        elif form == 2 and src.width > 1:
            step = f"{o.name}[{iv} % {o.width}] = {src.name}[{iv} % {src.width}];"
        elif form == 3:
            step = f"if ({src.name}[{iv} % {src.width}]) {o.name} = {o.name} + {self.const(3, allow_neg=False)};"
        else:
            step = f"{o.name} = {o.name} ^ ({{{o.width}{{1'b1}}}} >> ({o.width} - {iv}));"
        self.items.append(f"always @* begin\n  {o.name} = {self.expr(self.env, 1)};\n  {hdr}\n    {step}\nend")
        self.results.append(o)

    def item_func(self):
        name = self.fresh("fn")
        self.tag("function")
        k = self.i(1, 2)
        ws = [self.i(1, 8) for _ in range(k)]
        rw = self.i(1, 8)
        args = [Sig(f"p{j}", w, self.b()) for j, w in enumerate(ws)]
        hdr_args = ", ".join(f"input{' signed' if a.signed else ''}{self.rng(a.width)} {a.name}" for a in args)
        sg = " signed" if self.b() else ""
        if self.b():
            tv = Sig("q", self.i(1, 8))
            body = (f"  reg{self.rng(tv.width)} q;\n  begin\n    q = {self.expr(args, 1)};\n"
                    f"    {name} = {self.expr(args + [tv], 2)};\n  end")
        else:
            body = f"  {name} = {self.expr(args, 2)};"
        self.decls.append(f"function{sg}{self.rng(rw)} {name}({hdr_args});\n{body}\nendfunction")
        self.funcs.append((name, ws, rw))
        s = self.new_result(p="u")
        self.decls.append(self.decl("wire", s))
        self.items.append(f"assign {s.name} = {name}(" + ", ".join(self.expr(self.env, 1) for _ in ws) + ");")
        self.results.append(s)

    def item_comb_nba(self):
        # A combinational block written with <=.
        self.tag("<= in a combinational block")
        o = self.new_result(p="t")
        self.decls.append(self.decl("reg", o))
        self.items.append(f"always @* {o.name} <= {self.expr(self.env)};")
        self.results.append(o)

    def item_initial(self):
        self.tag("initial block")
        o = self.new_result(p="z")
        self.decls.append(self.decl("reg", o))
        op = self.pick(["=", "<="])
        self.items.append(f"initial {o.name} {op} {self.const(o.width, allow_neg=False)};")
        self.results.append(o)

    def item_implicit(self):
        self.tag("implicit net")
        o = Sig(self.fresh("im"), 1)
        self.items.append(f"assign {o.name} = {self.cond(self.env)};")
        self.results.append(o)

    def item_task(self):
        name = self.fresh("tk")
        self.tag("task")
        w = self.i(1, 6)
        self.decls.append(f"task {name}(input{self.rng(w)} a, output{self.rng(w)} z);\n  z = {self.expr([Sig('a', w)], 2)};\nendtask")
        o = self.new_result(width=w, signed=False, p="k")
        self.decls.append(self.decl("reg", o))
        self.items.append(f"always @* {name}({self.expr(self.env, 1)}, {o.name});")
        self.results.append(o)

    def item_gen_for(self):
        src = self.pick(self.env)
        n = self.i(1, min(8, max(1, src.width)))
        o = self.new_result(width=n, signed=False, p="g")
        self.decls.append(f"wire [{n - 1}:0] {o.name};")  # Icarus selects no bit of a scalar
        k = self.fresh("k")
        self.decls.append(f"genvar {k};")
        form = self.i(0, 3)
        self.tag("generate for")
        if form in (1, 2):
            self.tag("shift by genvar")
        if form == 0:
            body = f"assign {o.name}[{k}] = {src.name}[{k}] ^ {src.name}[{n - 1} - {k}];"
        elif form == 1:
            body = f"assign {o.name}[{k}] = ^({src.name} >> {k});"
        elif form == 2:
            body = f"assign {o.name}[{k}] = |({src.name} >> ({n} - {k}));"
        else:
            body = f"wire tmp = {self.cond(self.env)};\n    assign {o.name}[{k}] = tmp ^ {src.name}[{k} % {src.width}];"
        lbl = self.fresh("gl")
        self.items.append(f"generate for ({k} = 0; {k} < {n}; {k} = {k} + 1) begin : {lbl}\n    {body}\n  end endgenerate")
        self.results.append(o)

    def item_gen_if(self):
        o = self.new_result(p="h")
        self.decls.append(self.decl("wire", o))
        if self.b():
            p = self.fresh("S")
            val = self.pick(["A", "XIL", "GEN"])
            self.decls.append(f'localparam {p} = "{val}";')
            c = f'{p} == "{self.pick(["A", "XIL", "GEN"])}"'
            self.tag("string parameter comparison")
        else:
            if not self.params:
                self.item_param()
            p = self.pick(sorted(self.params))
            c = f"{p} {self.pick(['>', '==', '<'])} {self.i(0, 5)}"
        self.tag("generate if")
        l1, l2 = self.fresh("gi"), self.fresh("ge")
        e1, e2 = self.expr(self.env), self.expr(self.env)
        self.items.append(f"generate if ({c}) begin : {l1}\n    assign {o.name} = {e1};\n  end else begin : {l2}\n    assign {o.name} = {e2};\n  end endgenerate")
        self.results.append(o)

    def item_inst(self):
        wi, wo = self.i(1, 6), self.i(1, 6)
        sub = self.fresh("@S")
        self.tag("instance")
        pw = self.b()
        if pw:
            hdr = f"module {sub} #(parameter W = {wi})(input [W-1:0] p, output [{wo - 1}:0] q);"
        else:
            hdr = f"module {sub}(input{self.rng(wi)} p, output{self.rng(wo)} q);"
        self.subs.append(f"{hdr}\n  assign q = {self.expr([Sig('p', wi)], 2)};\nendmodule")
        o = self.new_result(width=self.i(1, 7), signed=False, p="w")
        self.decls.append(self.decl("wire", o))
        ov = f" #(.W({self.i(1, 6)}))" if pw and self.b() else ""
        self.items.append(f"{sub}{ov} {self.fresh('u')} (.p({self.expr(self.env, 1)}), .q({o.name}));")
        self.results.append(o)

    def item_enum(self):
        en = self.fresh("E")
        self.tag("enum")
        names = [f"{en}_{j}" for j in range(self.i(2, 4))]
        w = self.i(2, 3)
        self.decls.append(f"typedef enum logic [{w - 1}:0] {{{', '.join(names)}}} {en}_t;")
        o = Sig(self.fresh("e"), w)
        self.decls.append(f"{en}_t {o.name};")
        c = self.cond(self.env)
        self.items.append(f"always @* begin\n  if ({c}) {o.name} = {self.pick(names)};\n  else {o.name} = {self.pick(names)};\nend")
        self.results.append(o)

    def item_case_signed_param(self):
        # Case items of another signedness than the selector: a negated signed localparam.
        s = self.pick(self.env)
        sw = min(3, s.width)
        self.tag("case item -signed localparam")
        if sw < 2 or self.b() or not any(v[1] for v in self.params.values()):
            p = self.fresh("K")
            kw = max(2, sw - self.i(0, 1))
            self.decls.append(f"localparam signed [{kw - 1}:0] {p} = {self.i(1, (1 << (kw - 1)) - 1)};")
            self.params[p] = (1, True, kw)
        else:
            p = self.pick(sorted(k for k, v in self.params.items() if v[1]))
        o = self.new_result(p="c", width=2, signed=False)
        self.decls.append(self.decl("reg", o))
        sel = f"{s.name}[{sw - 1}:0]" if s.width > 1 else s.name
        zw = sw + self.pick([1, 1, 2, 0])
        self.items.append(f"always @* begin\n  case ({sel})\n    -{p}: {o.name} = 2'd1;\n    {zw}'d0: {o.name} = 2'd2;\n    default: {o.name} = 2'd0;\n  endcase\nend")
        self.results.append(o)

    def item_sized_consts(self):
        # Constants built from $bits, $clog2 and parameters, used where a width is needed.
        s = self.pick(self.env)
        p = self.fresh("Q")
        form = self.i(0, 4)
        self.tag("$bits / $clog2 constant")
        if form == 0:
            self.tag("$bits of a signal in a constant")
            self.decls.append(f"localparam {p} = $bits({s.name});")
        elif form == 1:
            self.decls.append(f"localparam {p} = $clog2({self.i(1, 40)});")
        elif form == 2 and self.params:
            q = self.pick(sorted(self.params))
            self.decls.append(f"localparam {p} = $clog2({q} + 1) + {self.i(0, 2)};")
        elif form == 3:
            self.tag("$bits of a signal in a constant")
            o = self.new_result(p="h")
            self.decls.append(self.decl("wire", o))
            l1, l2 = self.fresh("gi"), self.fresh("ge")
            self.items.append(f"generate if ($bits({s.name}) == {self.pick([s.width, s.width + 1, 32])}) begin : {l1}\n"
                              f"    assign {o.name} = {self.expr(self.env)};\n  end else begin : {l2}\n"
                              f"    assign {o.name} = {self.expr(self.env)};\n  end endgenerate")
            self.results.append(o)
            return
        else:
            self.decls.append(f"localparam {p} = $bits({s.name}) + $clog2({s.width + 1});")
            self.tag("$bits of a signal in a constant")
        self.params[p] = (s.width, False, 32)
        # In a declaration's range (of a signal, which the rules refuse), and as a value.
        o = self.new_result(p="d", width=s.width, signed=False)
        rng = f"$bits({s.name})-1" if self.i(0, 3) == 0 else str(s.width - 1)
        self.decls.append(f"wire [{rng}:0] {o.name} = {s.name} ^ {p};")
        self.results.append(o)

    def item_ranges(self):
        # Ranges other than [w-1:0]: offset, ascending, and packed multi-dimensional.
        s = self.pick(self.env)
        w = max(2, min(s.width, 6))
        form = self.pick([0, 0, 1, 1, 2])  # yosys 0.23 reads no packed multi-dimensional array
        o = self.new_result(width=w, signed=False, p="r")
        if form == 0:
            lo = self.i(1, 4)
            self.tag("range [hi:lo] with lo > 0")
            self.decls.append(f"reg [{w - 1 + lo}:{lo}] {o.name};")
            self.items.append(f"always @* begin\n  {o.name} = {self.expr(self.env)};\n"
                              f"  {o.name}[{lo}] = {self.cond(self.env)};\nend")
        elif form == 1:
            self.tag("ascending range")
            self.decls.append(f"wire [0:{w - 1}] {o.name};")
            self.items.append(f"assign {o.name} = {self.expr(self.env)};")
        else:
            self.tag("packed multi-dimensional array")
            n = self.i(2, 3)
            pk = self.fresh("pk")
            self.decls.append(f"wire [{n - 1}:0][{w - 1}:0] {pk} = {{{', '.join(self.sized(self.expr(self.env, 1)) for _ in range(n))}}};")
            self.decls.append(f"wire [{w - 1}:0] {o.name} = {pk}[{self.i(0, n - 1)}] ^ {pk}[{n - 1}:{n - 2}];")
        self.results.append(o)

    def item_lhs(self):
        # Part selects and concatenations on the left.
        a, b = self.new_result(p="l"), self.new_result(p="l")
        self.tag("concatenation on the left")
        self.decls.append(self.decl("wire", a))
        self.decls.append(self.decl("wire", b))
        self.items.append(f"assign {{{a.name}, {b.name}}} = {self.expr(self.env)};")
        self.results += [a, b]
        if self.b():
            t = self.new_result(p="t", width=self.i(2, self.max_w), signed=False)
            self.tag("part select on the left")
            self.decls.append(self.decl("reg", t))
            hi = self.i(0, t.width - 1)
            lo = self.i(0, hi)
            self.items.append(f"always @* begin\n  {t.name} = {self.expr(self.env, 1)};\n"
                              f"  {t.name}[{hi}:{lo}] = {self.expr(self.env, 1)};\n"
                              f"  {{{t.name}[{lo}], {t.name}[{hi}]}} = {{{t.name}[{hi}], {t.name}[{lo}]}};\nend")
            self.results.append(t)

    def item_compound(self):
        # +=, ++, <<= and their kind in a combinational block.
        t = self.new_result(p="t")
        self.decls.append(self.decl(self.pick(["reg", "logic"]), t))
        lines = [f"{t.name} = {self.expr(self.env)};"]
        for _ in range(self.i(1, 3)):
            op = self.pick(["+=", "-=", "^=", "|=", "&=", "<<=", ">>=", "++", "--"])
            self.tag(f"compound {op}")
            if op in ("++", "--"):
                lines.append(f"{t.name}{op};")
            elif op in ("<<=", ">>="):
                lines.append(f"{t.name} {op} {self.i(0, t.width + 1)};")
            else:
                lines.append(f"{t.name} {op} {self.expr(self.env + [t], 1)};")
        self.items.append("always @* begin\n  " + "\n  ".join(lines) + "\nend")
        self.results.append(t)

    def item_loops(self):
        # while and repeat loops, and a for loop with an int variable.
        t = self.new_result(p="t")
        self.decls.append(self.decl("reg", t))
        n = self.i(1, 4)
        form = self.pick([0, 0, 1, 2, 2])  # yosys 0.23 reads while loops only in constant functions
        src = self.pick(self.env)
        if form == 0:
            self.tag("repeat loop")
            body = f"repeat ({n}) {t.name} = {t.name} + {src.name};"
        elif form == 1:
            self.tag("while loop")
            iv = self.fresh("i")
            self.decls.append(f"integer {iv};")
            body = f"{iv} = 0;\n  while ({iv} < {n}) begin\n    {t.name} = {t.name} ^ ({src.name} >> {iv});\n    {iv} = {iv} + 1;\n  end"
        else:
            self.tag("for loop over int")
            body = f"for (int j = 0; j < {n}; j++) {t.name} = ({t.name} << 1) ^ {src.name};"
        self.items.append(f"always @* begin\n  {t.name} = {self.expr(self.env, 1)};\n  {body}\nend")
        self.results.append(t)

    def item_func_loop(self):
        # A function with a loop and locals; automatic or not; one that fills a local array.
        name = self.fresh("fl")
        w = self.i(2, 6)
        auto = self.b()
        self.tag("function with a loop")
        if auto:
            self.tag("automatic function")
        form = self.i(0, 1)
        if form == 0:
            body = (f"  integer i;\n  reg [{w - 1}:0] acc;\n  begin\n    acc = {self.const(w, allow_neg=False)};\n"
                    f"    for (i = 0; i < {w}; i = i + 1)\n      if (x[i]) acc = acc + {self.i(1, 3)};\n    {name} = acc;\n  end")
        else:
            self.tag("function filling a local array")
            body = (f"  integer i;\n  reg [{w - 1}:0] m [0:{w - 1}];\n  begin\n"
                    f"    for (i = 0; i < {w}; i = i + 1) m[i] = x >> i;\n"
                    f"    {name} = m[{self.i(0, w - 1)}] ^ m[{w - 1}];\n  end")
        self.decls.append(f"function {'automatic ' if auto else ''}[{w - 1}:0] {name}(input [{w - 1}:0] x);\n{body}\nendfunction")
        o = self.new_result(width=w, signed=False, p="u")
        self.decls.append(self.decl("wire", o))
        self.items.append(f"assign {o.name} = {name}({self.expr(self.env, 1)});")
        self.results.append(o)

    def item_task2(self):
        # A task with two outputs.
        name = self.fresh("tk")
        self.tag("task with outputs")
        w = self.i(1, 5)
        self.decls.append(f"task {name}(input [{w - 1}:0] a, output [{w - 1}:0] z1, output z2);\n"
                          f"  begin\n    z1 = {self.expr([Sig('a', w)], 2)};\n    z2 = ^a;\n  end\nendtask")
        o1 = self.new_result(width=w, signed=False, p="k")
        o2 = self.new_result(width=1, signed=False, p="k")
        self.decls += [self.decl("reg", o1), self.decl("reg", o2)]
        self.items.append(f"always @* {name}({self.expr(self.env, 1)}, {o1.name}, {o2.name});")
        self.results += [o1, o2]

    def conn_expr(self, env):
        """An expression for an instance connection: signed or unsigned, of any width."""
        s = self.pick(env)
        form = self.i(0, 7)
        if form == 0:
            return s.name
        if form == 1 and s.width > 1:
            return f"$signed({s.name}[{s.width - 1}:{self.i(0, s.width - 1) if s.width > 2 else 0}])"
        if form == 2:
            return f"~$signed({s.name})"
        if form == 3:
            return f"$unsigned({s.name})"
        if form == 4:
            return f"-{s.name}"
        if form == 5:
            return f"({s.name} >>> 1)"
        if form == 6 and self.funcs:
            name, ws, _ = self.pick(self.funcs)
            return f"{name}(" + ", ".join(self.expr(env, 1) for _ in ws) + ")"
        return self.expr(env, 1)

    def item_inst_signed(self):
        # Signed and unsigned ports, wider and narrower than what is connected, both directions.
        wi, wo = self.i(1, 8), self.i(1, 8)
        si, so = self.b(), self.b()
        sub = self.fresh("@S")
        self.tag("signed ports")
        self.tag("signed or unsigned expression at a connection")
        self.subs.append(f"module {sub}(input{' signed' if si else ''}{self.rng(wi)} p, "
                         f"output{' signed' if so else ''}{self.rng(wo)} q);\n  assign q = {self.expr([Sig('p', wi, si)], 2)};\nendmodule")
        o = self.new_result(width=self.i(1, 8), p="w")
        self.decls.append(self.decl("wire", o))
        self.items.append(f"{sub} {self.fresh('u')} (.p({self.conn_expr(self.env)}), .q({o.name}));")
        self.results.append(o)

    def item_inst_multi(self):
        # Instance arrays, instances in a generate loop, overrides of any parameter.
        sub = self.fresh("@S")
        w = self.i(1, 3)
        self.subs.append(f"module {sub} #(parameter W = {w}, parameter K = {self.i(0, 3)}, parameter [3:0] M = 4'd{self.i(0, 15)})"
                         f"(input [W-1:0] p, output [W-1:0] q);\n  assign q = (p + K) ^ M[W-1:0];\nendmodule")
        n = self.i(2, 3)
        o = self.new_result(width=w * n, signed=False, p="w")
        self.decls.append(self.decl("wire", o))
        src = self.expr(self.env, 1)
        ov = self.pick(["", f" #(.K({self.i(0, 5)}))", f" #(.M(4'd{self.i(0, 15)}), .W({w}))", f" #({w}, {self.i(0, 2)})"])
        if ov:
            self.tag("parameter override")
        if self.b():
            self.tag("instance array")
            cat = self.fresh("ia")
            self.decls.append(f"wire [{w * n - 1}:0] {cat} = {{{n}{{{self.sized(src)}}}}};")
            self.items.append(f"{sub}{ov} {self.fresh('u')} [{n - 1}:0] (.p({cat}), .q({o.name}));")
        else:
            self.tag("instance in a generate loop")
            k, lbl = self.fresh("k"), self.fresh("gl")
            self.decls.append(f"genvar {k};")
            base = self.pick(self.env)
            # A concatenation keeps the connection unsigned whatever the base's sign.
            self.items.append(f"generate for ({k} = 0; {k} < {n}; {k} = {k} + 1) begin : {lbl}\n"
                              f"    {sub}{ov} u (.p({{{base.name}}} >> {k}), .q({o.name}[{k} * {w} +: {w}]));\n  end endgenerate")
        self.results.append(o)

    def item_int_types(self):
        kw = self.pick(["int", "byte", "shortint", "int unsigned", "integer"])
        self.tag(f"type {kw}")
        width = {"int": 32, "byte": 8, "shortint": 16, "int unsigned": 32, "integer": 32}[kw]
        o = Sig(self.fresh("v"), width, kw != "int unsigned")
        self.decls.append(f"{kw} {o.name};")
        self.items.append(f"always @* {o.name} = {self.expr(self.env)};")
        self.results.append(o)

    def item_onehot(self):
        # case (1'b1) with one-hot items, inverted items among them.
        s = self.pick([x for x in self.env if x.width > 1] or self.env)
        o = self.new_result(p="c")
        self.decls.append(self.decl("reg", o))
        self.tag("case (1'b1)")
        items = []
        for j in range(min(s.width, self.i(1, 4))):
            lab = f"{s.name}[{j}]" if s.width > 1 else s.name
            if self.b():
                lab = f"~{lab}"
                self.tag("inverted one-hot item")
            items.append(f"  {lab}: {o.name} = {self.expr(self.env, 1)};")
        items.append(f"  default: {o.name} = {self.expr(self.env, 1)};")
        self.items.append(f"always @* begin\n  case (1'b1)\n  " + "\n  ".join(items) + "\n  endcase\nend")
        self.results.append(o)

    def item_string_param(self):
        vals = ["B3_READ_BURSTING", "CLASSIC_WISHBONE", "A", "TWO_STAGE_PIPELINE_X"]
        p = self.fresh("S")
        self.tag("long string parameter")
        self.decls.append(f'localparam {p} = "{self.pick(vals)}";')
        o = self.new_result(p="h")
        self.decls.append(self.decl("wire", o))
        self.items.append(f'assign {o.name} = ({p} == "{self.pick(vals)}") ? {self.expr(self.env, 1)} : {self.expr(self.env, 1)};')
        self.results.append(o)

    def item_event_list(self):
        # Event lists: complete, incomplete, or with edges; the rules refuse the ones that read apart.
        a = self.pick(self.env)
        b = self.pick(self.env)
        o = self.new_result(p="t")
        self.decls.append(self.decl("reg", o))
        names = sorted({a.name, b.name})
        lst = self.pick([" or ".join(names), ", ".join(names), names[0]])
        self.tag("event list")
        self.items.append(f"always @({lst}) {o.name} = {a.name} ^ {b.name};")
        self.results.append(o)

    # -- admitted kinds the items above draw seldom or only where other rules refuse the text:
    # small forms that read alike on their own, each over whole signals (no x source).
    def clean(self, env, w: int | None = None) -> str:
        """An expression over whole signals and sized constants: nothing in it is ever x."""
        xs = [s.name for s in env] or ["1'b1"]
        e = self.pick(xs)
        for _ in range(self.i(0, 2)):
            op = self.pick(["+", "-", "^", "&", "|"])
            e = f"({e} {op} {self.pick(xs + [f'{w or 4}' + chr(39) + f'd{self.i(0, 9)}'])})"
        return e

    def ubits(self, s: Sig, w: int) -> str:
        """The low w bits of s, unsigned and w wide (a scalar zero-extended)."""
        if s.width == 1:
            return f"{{{w - 1}'d0, {s.name}}}" if w > 1 else f"{{{s.name}}}"
        if s.width >= w:
            return f"{s.name}[{w - 1}:0]" if w > 1 else f"{s.name}[0]"
        return f"{{{w - s.width}'d0, {s.name}}}"

    def item_kinds(self):
        getattr(self, f"_form_{self.pick(KIND_FORMS)}")()

    def _form_int_types(self):
        outs = []
        for kw, w in (("int unsigned", 32), ("byte", 8), ("shortint", 16), ("longint", 64)):
            if self.i(0, 3):
                o = Sig(self.fresh("v"), w, kw != "int unsigned")
                self.decls.append(f"{kw} {o.name};")
                outs.append(o)
        if not outs:
            return
        self.items.append("always @* begin\n  " + "\n  ".join(f"{o.name} = {self.clean(self.env)};" for o in outs) + "\nend")
        self.results += outs

    def _case_qualified(self, qual: str):
        srcs = [x for x in self.env if x.width > 1 or not x.signed]
        if not srcs:
            return
        s = self.pick(srcs)
        sw = min(s.width, 3)
        sel = f"{s.name}[{sw - 1}:0]" if s.width > 1 else s.name
        o = self.new_result(p="c", signed=False)
        self.decls.append(self.decl("reg", o))
        vals = sorted(set(self.draw(st.lists(st.integers(0, (1 << sw) - 1), min_size=1, max_size=4))))
        full = len(vals) == 1 << sw
        lines = [f"{o.name} = {self.clean(self.env)};"] if self.b() else []
        lines.append(f"{qual} case ({sel})")
        lines += [f"  {sw}'d{v}: {o.name} = {self.clean(self.env)};" for v in vals]
        if not full or self.b():
            lines.append(f"  default: {o.name} = {self.clean(self.env)};")
        lines.append("endcase")
        self.items.append("always @* begin\n  " + "\n  ".join(lines) + "\nend")
        self.results.append(o)

    def _form_unique_case(self):
        self._case_qualified("unique")

    def _form_priority_case(self):
        self._case_qualified("priority")

    def _form_sysfunc(self):
        # $clog2 of constants, in a value and a range; $bits of a signal as an operand in
        # procedural code.
        s = self.pick(self.env)
        q = self.fresh("Q")
        n = self.i(1, 40)
        self.decls.append(f"localparam {q} = $clog2({n});")
        self.params[q] = ((n - 1).bit_length(), False, 32)
        o = self.new_result(p="d", signed=False, width=(self.i(1, 6) - 1).bit_length() + 1)
        self.decls.append(f"wire [$clog2({1 << (o.width - 1)}):0] {o.name} = {self.clean(self.env)} ^ {q};")
        t = self.new_result(p="t", signed=False)
        self.decls.append(self.decl("reg", t))
        # Unsigned to Icarus, signed to yosys: bare beside a signed operand, the two read it apart.
        bits = f"$bits({s.name})" if self.i(0, 4) == 0 else f"$unsigned($bits({s.name}))"
        self.items.append(f"always @* {t.name} = {self.clean(self.env)} {self.pick(['+', '-', '^'])} {bits};")
        self.results += [o, t]

    def _form_const_ops(self):
        # ** and ===/!== that the reading works out: a power of two by a signal (a shift), and
        # both over parameters.
        s = self.pick(self.env)
        p = self.fresh("P")
        v = self.i(0, 5)
        self.decls.append(f"localparam [3:0] {p} = 4'd{v};")
        self.params[p] = (v, False, 4)
        w = self.i(2, 6)
        o = self.new_result(p="n", signed=False, width=w)
        ce = self.pick(["===", "!=="])
        self.decls.append(f"wire [{w - 1}:0] {o.name} = ({w}'d2 ** {self.ubits(s, 2)}) ^ ({p} ** {self.i(0, 2)}) ^ "
                          f"(({p} {ce} {self.i(0, 5)}) ? {self.clean(self.env)} : {self.clean(self.env)});")
        self.results.append(o)

    def _sub(self, wi: int, wo: int) -> str:
        sub = self.fresh("@S")
        self.subs.append(f"module {sub} #(parameter K = 1, parameter [2:0] M = 3'd1)(input [{wi - 1}:0] p, "
                         f"output [{wo - 1}:0] q);\n  assign q = (p + K) ^ M;\nendmodule")
        return sub

    def _form_positional(self):
        s = self.pick(self.env)
        wi, wo = self.i(1, 4), self.i(1, 4)
        sub = self._sub(wi, wo)
        o = self.new_result(p="w", signed=False, width=wo)
        self.decls.append(self.decl("wire", o))
        ov = self.pick(["", f" #({self.i(0, 3)})", f" #({self.i(0, 3)}, 3'd{self.i(0, 7)})"])
        self.items.append(f"{sub}{ov} {self.fresh('u')} ({self.ubits(s, wi)}, {o.name});")
        self.results.append(o)

    def _form_inst_generate(self):
        s = self.pick(self.env)
        wi, wo = self.i(1, 3), self.i(1, 3)
        sub = self._sub(wi, wo)
        n = self.i(1, 3)
        o = self.new_result(p="w", signed=False, width=wo * n)
        self.decls.append(self.decl("wire", o))
        k, lbl = self.fresh("k"), self.fresh("gl")
        self.decls.append(f"genvar {k};")
        gen = self.b()
        inst = (f"{sub} #(.K({k})) u (.p({self.ubits(s, wi)} ^ {k}), .q({o.name}[{k} * {wo} +: {wo}]));"
                if self.b() else f"{sub} #({k}) u ({self.ubits(s, wi)}, {o.name}[{k} * {wo} +: {wo}]);")
        loop = f"for ({k} = 0; {k} < {n}; {k} = {k} + 1) begin : {lbl}\n    {inst}\n  end"
        self.items.append(f"generate {loop} endgenerate" if gen else loop)
        self.results.append(o)

    def _form_generate_case(self):
        if not self.params or self.b():
            self.item_param()
        p = self.pick(sorted(self.params))
        o = self.new_result(p="h")
        self.decls.append(self.decl("wire", o))
        arms = []
        for v in sorted(set(self.draw(st.lists(st.integers(0, 4), min_size=1, max_size=3)))):
            arms.append(f"  {v}: begin : {self.fresh('gc')}\n    assign {o.name} = {self.clean(self.env)};\n  end")
        arms.append(f"  default: begin : {self.fresh('gc')}\n    assign {o.name} = {self.clean(self.env)};\n  end")
        body = f"case ({p})\n" + "\n".join(arms) + "\nendcase"
        self.items.append(f"generate {body} endgenerate" if self.b() else body)
        self.results.append(o)

    def _form_primitives(self):
        bits = [f"{s.name}[{j}]" if s.width > 1 else s.name for s in self.env for j in range(min(s.width, 3))]
        for _ in range(self.i(1, 3)):
            prim = self.pick(["and", "or", "xor", "nand", "nor", "xnor", "not", "buf"])
            o = Sig(self.fresh("gp"), 1)
            self.decls.append(f"wire {o.name};")
            ins = [self.pick(bits)] if prim in ("not", "buf") else [self.pick(bits) for _ in range(self.i(2, 3))]
            name = f" {self.fresh('g')}" if self.b() else ""
            self.items.append(f"{prim}{name} ({o.name}, {', '.join(ins)});")
            self.results.append(o)

    # -- sequential
    def item_clocked(self):
        n = self.i(1, 2)
        regs = [self.new_result(p="r") for _ in range(n)]
        for r in regs:
            self.decls.append(self.decl(self.pick(["reg", "logic", "bit"]), r))
        tmp = self.new_result(p="tq") if self.b() else None
        self.tag("clocked block")
        lines = []
        if tmp:
            self.decls.append(self.decl("reg", tmp))
            lines.append(f"{tmp.name} = {self.expr(self.env, 2)};")
        env = self.env + regs + ([tmp] if tmp else [])
        upd = []
        for r in regs:
            e = self.expr(env, 2)
            if self.b():
                upd.append(f"if ({self.cond(env)}) {r.name} <= {e};")
            else:
                upd.append(f"{r.name} <= {e};")
        rst = " ".join(f"{r.name} <= {self.const(r.width, allow_neg=False)};" for r in regs)
        head = self.pick(["always @(posedge clk)", "always_ff @(posedge clk)", "always_ff @(posedge clk)"])
        body = "\n    ".join(lines + upd)
        self.items.append(f"{head} begin\n  if (rst) begin {rst} end\n  else begin\n    {body}\n  end\nend")
        self.results.extend(regs)
        # Registers are state: make them visible to later items too.
        self.env.extend(regs)

    def item_fsm(self):
        en = self.fresh("F")
        self.tag("enum")
        names = [f"{en}_{j}" for j in range(self.i(2, 4))]
        self.decls.append(f"typedef enum logic [1:0] {{{', '.join(names)}}} {en}_t;")
        st_ = self.fresh("st")
        self.decls.append(f"{en}_t {st_};")
        arms = "\n      ".join(f"{nm}: if ({self.cond(self.env)}) {st_} <= {self.pick(names)};" for nm in names)
        head = self.pick(["always @(posedge clk)", "always_ff @(posedge clk)"])
        self.items.append(f"{head}\n  if (rst) {st_} <= {names[0]};\n  else\n    case ({st_})\n      {arms}\n      default: {st_} <= {names[0]};\n    endcase")
        self.results.append(Sig(st_, 2))
        self.env.append(Sig(st_, 2))


    def item_async(self):
        # Asynchronous reset, or an asynchronous load of a value.
        r = self.new_result(p="r")
        self.decls.append(self.decl("reg", r))
        head = self.pick(["always", "always_ff"])
        if self.pick([True, True, True, True, False]):  # a load is not compared yet (see _cell_rules)
            self.tag("asynchronous reset")
            self.items.append(f"{head} @(posedge clk or posedge rst)\n  if (rst) {r.name} <= {self.const(r.width, allow_neg=False)};\n"
                              f"  else {r.name} <= {self.expr(self.env + [r], 2)};")
        else:
            self.tag("asynchronous load")
            ld = self.pick(self.env)
            c = f"{ld.name}[0]" if ld.width > 1 else ld.name
            self.items.append(f"{head} @(posedge clk or posedge rst)\n  if (rst) {r.name} <= {self.expr(self.env, 1)};\n"
                              f"  else if ({c}) {r.name} <= {self.expr(self.env + [r], 1)};\n  else {r.name} <= {r.name} + 1'b1;")
        self.results.append(r)
        self.env.append(r)

    def item_clocked_mix(self):
        # A clocked loop, a write-first memory, and = beside <= (some of which the rules refuse).
        r = self.new_result(p="r")
        self.decls.append(self.decl("reg", r))
        form = self.i(0, 2)
        if form == 0:
            self.tag("loop in a clocked block")
            iv = self.fresh("i")
            self.decls.append(f"integer {iv};")
            self.items.append(f"always @(posedge clk) begin\n  if (rst) {r.name} <= 0;\n"
                              f"  else for ({iv} = 0; {iv} < {self.i(1, 3)}; {iv} = {iv} + 1) {r.name}[{iv}] <= {self.cond(self.env)};\nend")
        elif form == 1:
            self.tag("memory")
            mem = self.fresh("mem")
            a = self.pick(self.env)
            aw = min(2, a.width)
            addr = f"{a.name}[{aw - 1}:0]" if a.width > 1 else a.name
            self.decls.append(f"reg{self.rng(r.width)} {mem} [0:{(1 << aw) - 1}];")
            q = self.new_result(width=r.width, signed=False, p="q")
            self.decls.append(self.decl("reg", q))
            self.tag("write-first read with =")
            self.items.append(f"always @(posedge clk) begin\n  {mem}[{addr}] <= {self.expr(self.env, 1)};\n"
                              f"  {q.name} = {mem}[{addr}];\n  {r.name} <= {q.name};\nend")
            self.results.append(q)
        else:
            self.tag("= and <= mixed in a clocked block")
            t = self.new_result(p="tq")
            self.decls.append(self.decl("reg", t))
            self.items.append(f"always @(posedge clk) begin\n  {t.name} = {self.expr(self.env, 1)};\n  {r.name} <= {t.name};\nend")
            self.results.append(t)
        self.results.append(r)
        self.env.append(r)


ITEMS_COMB = ["net", "net", "var_init", "param", "comb", "comb", "case", "case", "for", "func", "task",
              "gen_for", "gen_if", "inst", "enum", "case_signed_param", "case_signed_param", "comb_nba",
              "initial", "implicit", "sized_consts", "ranges", "lhs", "compound", "loops", "func_loop", "task2",
              "inst_signed", "inst_signed", "inst_multi", "int_types", "onehot", "string_param", "event_list",
              "kinds", "kinds", "kinds", "kinds", "kinds"]
KIND_FORMS = ["int_types", "unique_case", "priority_case", "sysfunc", "const_ops", "positional", "inst_generate",
              "generate_case", "primitives"]


@st.composite
def gate_case(draw, kind: str | None = None) -> Case:
    """One gate text: a small combinational module, a clocked one, or a wide one."""
    kind = kind or draw(st.sampled_from(["comb", "comb", "comb", "seq", "wide"]))
    g = _Gen(draw, kind)
    # Inputs
    budget = SMALL_INPUT_BITS if kind == "comb" else (6 if kind == "seq" else 0)
    ins = []
    nin = g.i(1, 3)
    for j in range(nin):
        if kind == "wide":
            w = g.pick([8, 16, 32, 33, 48, 64])
        else:
            w = g.i(1, max(1, min(6, budget - sum(x.width for x in ins) - (nin - j - 1))))
        ins.append(Sig(f"a{j}", w, g.b()))
        if kind != "wide" and sum(x.width for x in ins) >= budget:
            break
    g.env = list(ins)
    items = ITEMS_COMB + (["clocked", "clocked", "fsm", "async", "async", "async", "clocked_mix"] if kind == "seq" else [])
    for _ in range(g.i(1, 4)):
        it = draw(st.sampled_from(items))
        getattr(g, f"item_{it}")()
        g.env.extend(s for s in g.results if s not in g.env)
    if not g.results:
        g.item_net()
    outs = [(f"y{j}", s.width) for j, s in enumerate(g.results)]
    ports = []
    if kind == "seq":
        ports += ["input clk", "input rst"]
    ports += [f"input{' signed' if s.signed else ''}{g.rng(s.width)} {s.name}" for s in ins]
    ports += [f"output{g.rng(w)} {n}" for n, w in outs]
    if g.b():
        lines = [f"module @M({', '.join(ports)});"]
    else:
        # Ports declared in the module's body, the Verilog-1995 style.
        g.tag("ports declared in the body")
        names = [p.split()[-1] for p in ports]
        lines = [f"module @M({', '.join(names)});"] + [f"{p};" for p in ports]
    lines += g.decls + g.items
    lines += [f"assign {n} = {s.name};" for (n, _), s in zip(outs, g.results)]
    lines.append("endmodule")
    body = "\n".join(lines) + "\n"
    if g.subs:
        body = "\n".join(g.subs) + "\n" + body
    return Case(kind, body, [(s.name, s.width) for s in ins], outs, frozenset(g.features))


def draw_cases(n: int, seed_value: int, kind: str | None = None) -> list[Case]:
    """n texts drawn from the strategies by a private random.Random(seed_value): the same texts in
    every process, whatever ran or was imported before. (Under @given, Hypothesis also draws
    constants it collects from every module imported so far, so one seed gave other texts after
    other imports.) Each text is drawn on its own, without the engine's search."""
    from hypothesis.errors import StopTest
    from hypothesis.internal.conjecture.data import ConjectureData
    from hypothesis.internal.conjecture.providers import HypothesisProvider

    class _OwnDraws(HypothesisProvider):
        def _maybe_draw_constant(self, choice_type, constraints, *, p=0.05):
            return None

    rnd = random.Random(seed_value)
    strategy = gate_case(kind)
    out: list[Case] = []
    while len(out) < n:
        data = ConjectureData(random=random.Random(rnd.getrandbits(64)), provider=_OwnDraws)
        try:
            out.append(data.draw(strategy))
        except StopTest:  # past the draw's size bound: the next seed
            continue
    return out


# --------------------------------------------------------------------------------------------
# Comparison
# --------------------------------------------------------------------------------------------


@dataclasses.dataclass
class Finding:
    case: Case
    kind: str  # "01": both 0/1 and different; "src-x": the source x where the netlist is 0/1;
    # "net-x": the netlist x where the source is 0/1 (an engine takes it as don't-care)
    detail: str
    never_runs: bool = False  # a `@*` block of the source never wakes (Icarus warns, or x throughout)
    first: str = ""  # the kind of the earliest difference
    optimized: bool = False  # the difference is against the netlist yosys's `opt` leaves


def _run(cmd, cwd, timeout):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)


# An event list with two edges: an asynchronous reset or load, which the engines model (PDR), so
# its cells are let through for the batch that holds one. The testbench raises and drops rst
# between clock edges, as the source expects of an asynchronous reset.
_TWO_EDGES = re.compile(r"@\s*\([^)]*\b(?:posedge|negedge)\b[^)]*\b(?:posedge|negedge)\b")


def asynchronous(c: Case) -> bool:
    return bool(_TWO_EDGES.search(c.body))


def _cell_rules(cases: dict[int, Case]) -> str:
    """The provable-subset cell rules, with asynchronous resets let through for a batch that holds
    one. An asynchronous load of a value ($aldff) stays out: while the load is held, the netlist's
    register follows the value and the source's only takes it at an edge."""
    if not any(map(asynchronous, cases.values())):
        return gp.provable_subset_cell_rules()
    return gp.provable_subset_cell_rules(allow_async=True) + "; select -assert-none t:$aldff t:$aldffe %u"


def _netlist(cases: dict[int, Case], d: str, timeout: float = 120):
    """yosys's reading of each case, as the engines prepare it, written back as Verilog twice in
    one run: as read (top renamed n<uid>, in net.v) and after `opt` (o<uid>, in opt.v), the
    netlist the engines that optimize prove (the AIGER export runs `opt` on this preparation,
    the SymbiYosys job `opt -keepdc`). `opt` folds constants by yosys's own cell semantics, which
    Icarus does not see in the unoptimized cells it reads back (a shift by a constant of 2**31 or
    more). With -keepdc an x stays x: `opt` alone may give it any value, synthesis's freedom, and
    the engines that run it refuse a design holding an x. None when yosys refuses the batch."""
    files = []
    for uid, c in cases.items():
        p = os.path.join(d, f"g{uid}.v")
        with open(p, "w") as f:
            f.write(c.text(uid))
        files.append(p)
    script = "; ".join(
        [f'read_verilog -sv "{p}"' for p in files]
        + ["hierarchy -check", "proc -noopt", gp.Z_AS_X, "flatten", "check -assert", "memory", "check -assert",
           "opt_clean", _cell_rules(cases)]
        + [f"rename m{u} n{u}" for u in cases]
        + ["select n*", f'write_verilog -noattr -selected "{d}/net.v"', "select -clear", "opt -keepdc"]
        + [f"rename n{u} o{u}" for u in cases]
        + ["select o*", f'write_verilog -noattr -selected "{d}/opt.v"']
    )
    sf = os.path.join(d, "y.ys")
    with open(sf, "w") as f:
        f.write(script.replace("; ", "\n") + "\n")
    r = _run([YOSYS, "-q", "-s", sf], d, timeout)
    return files if r.returncode == 0 else None


def _tb(uid: int, c: Case, rnd: random.Random) -> str:
    ins = ", ".join(f".{n}(iv[{lo + w - 1}:{lo}])" for (n, w), lo in zip(c.inputs, _offsets(c.inputs)))
    ow = sum(w for _, w in c.outputs)
    outs_s = ", ".join(f".{n}(so[{lo + w - 1}:{lo}])" for (n, w), lo in zip(c.outputs, _offsets(c.outputs)))
    iw = max(1, c.input_bits)
    clk = ".clk(clk), .rst(rst), " if c.kind == "seq" else ""

    def conns(outs):
        return ", ".join(x for x in (clk + ins, outs) if x)
    # Where the unoptimized netlist is x, `opt` may pick a value (an x is a don't-care to it):
    # the optimized netlist is compared on the other bits only (km), the plain one speaks there.
    check = (f"nc = nc + 1; if (so !== no) begin nd = nd + 1; if (nd <= {MAX_DIFFS_SHOWN}) "
             f'$display("D {uid} %0d %b %b", step, so, no); end '
             f"km = known(no); if ((so & km) !== (oo & km)) begin ndo = ndo + 1; if (ndo <= {MAX_DIFFS_SHOWN}) "
             f'$display("O {uid} %0d %b %b", step, so & km, oo & km); end')
    lines = [f"module tb{uid};", f"reg [{iw - 1}:0] iv;", "reg clk, rst;", "integer step = 0, nd = 0, ndo = 0, nc = 0;",
             f"wire [{ow - 1}:0] so, no, oo;", f"reg [{ow - 1}:0] km;",
             f"function [{ow - 1}:0] known(input [{ow - 1}:0] v); integer i; "
             f"for (i = 0; i < {ow}; i = i + 1) known[i] = v[i] === 1'b0 || v[i] === 1'b1; endfunction",
             f"m{uid} s({conns(outs_s)});", f"n{uid} n({conns(outs_s.replace('so[', 'no['))});",
             f"o{uid} o({conns(outs_s.replace('so[', 'oo['))});",
             # Every block waits for its inputs before the first vector arrives.
             "initial begin", "#1;"]
    if c.kind == "comb":
        lines.append(f"for (step = 0; step < {1 << c.input_bits}; step = step + 1) begin "
                     f"iv = step ^ (step >> 1); #1; {check} end")
    elif c.kind == "wide":
        vecs = _wide_vectors(c, rnd)
        for v in vecs:
            lines.append(f"iv = {iw}'h{v:x}; #1; {check} step = step + 1;")
    else:
        lines.append("clk = 0; rst = 1; iv = 0; #1 clk = 1; #1 clk = 0; #1 clk = 1; #1 clk = 0; rst = 0;")
        for _ in range(SEQ_CYCLES):
            v = rnd.getrandbits(iw)
            r = 1 if rnd.random() < 0.05 else 0
            lines.append(f"iv = {iw}'h{v:x}; rst = {r}; #1; {check} clk = 1; #1; {check} clk = 0; #1 step = step + 1;")
    lines += [f'$display("E {uid} %0d %0d %0d", nd, ndo, nc);', "end", "endmodule"]
    return "\n".join(lines) + "\n"


def _offsets(ports):
    out, lo = [], 0
    for _, w in ports:
        out.append(lo)
        lo += w
    return out


def _wide_vectors(c: Case, rnd: random.Random) -> list[int]:
    parts = []
    for _ in range(WIDE_VECTORS):
        v = 0
        for (_, w), lo in zip(c.inputs, _offsets(c.inputs)):
            m = (1 << w) - 1
            x = rnd.choice([0, m, 1, 1 << (w - 1), (1 << (w - 1)) - 1, m - 1, rnd.getrandbits(w), rnd.getrandbits(w)])
            v |= (x & m) << lo
        parts.append(v)
    # Each input bit alone changes too, on top of the last vector.
    if parts:
        v = parts[-1]
        for bit in rnd.sample(range(c.input_bits), min(c.input_bits, 16)):
            v ^= 1 << bit
            parts.append(v)
    return parts


def _bit_kind(s: str, n: str) -> str | None:
    s, n = s.lower().replace("z", "x"), n.lower().replace("z", "x")
    kinds = set()
    for a, b in zip(s, n):
        if a == b:
            continue
        if a in "01" and b in "01":
            kinds.add("01")
        elif a == "x":
            kinds.add("src-x")
        else:
            kinds.add("net-x")
    for k in ("01", "src-x", "net-x"):
        if k in kinds:
            return k
    return None


def _simulate(cases: dict[int, Case], files: list[str], d: str, seed: int, timeout: float = 120):
    """Run every case's testbench in one Icarus run, the source beside both netlists: {uid:
    Finding}, the difference against the plain netlist unless only the optimized one's is a
    finding. None when Icarus fails."""
    rnd = random.Random(seed)
    tb = os.path.join(d, "tb.v")
    with open(tb, "w") as f:
        for uid, c in cases.items():
            f.write(_tb(uid, c, rnd))
    img = os.path.join(d, "sim.vvp")
    nets = [os.path.join(d, "net.v"), os.path.join(d, "opt.v")]
    r = _run([IVERILOG, "-g2012", "-o", img, tb] + nets + files, d, timeout)
    if r.returncode != 0:
        return None
    asleep = {int(m) for m in re.findall(r"g(\d+)\.v:\d+: warning: @\* found no sensitivities", r.stderr)}
    # A source that never settles (a zero-delay loop) stops the whole run: the bound grows with
    # the batch, so halving it finds that text soon.
    # A text alone gets ample room, so a loaded machine never makes an ending text "does not end".
    r = _run([VVP, "-n", img], d, min(timeout, 45 if len(cases) == 1 else 10 + 0.6 * len(cases)))
    if r.returncode != 0:
        return None
    order = ["01", "src-x", "net-x"]
    found: dict[str, dict[int, Finding]] = {"D": {}, "O": {}}
    first: dict[tuple, str] = {}  # each case's lines come in time order
    every: set[tuple] = set()  # every check differed
    for line in r.stdout.splitlines():
        p = line.split()
        if len(p) == 5 and p[0] == "E":
            nc = p[4]
            every |= {(tag, int(p[1])) for tag, n in (("D", p[2]), ("O", p[3])) if n == nc != "0"}
        if len(p) != 5 or p[0] not in found:
            continue
        tag, uid = p[0], int(p[1])
        k = _bit_kind(p[3], p[4])
        if k is None:
            continue
        first.setdefault((tag, uid), k)
        old = found[tag].get(uid)
        if old is None or order.index(k) < order.index(old.kind):
            which = "netlist" if tag == "D" else "optimized netlist"
            found[tag][uid] = Finding(cases[uid], k, f"step {p[2]}: source {p[3]} {which} {p[4]}", uid in asleep,
                                      optimized=tag == "O")
    out: dict[int, Finding] = {}
    for tag in ("D", "O"):
        for uid, f in found[tag].items():
            # A source that is x at every step where the netlist is 0/1 never ran.
            f.never_runs = f.never_runs or (f.kind == "src-x" and (tag, uid) in every)
            f.first = first[(tag, uid)]
            if uid not in out or (finding_class(out[uid]) == "x-from-select" and finding_class(f) != "x-from-select"):
                out[uid] = f
    return out


@dataclasses.dataclass
class Verdict:
    admitted: bool
    reason: str | None = None  # the refusal, or why the text was not compared
    finding: Finding | None = None
    rule: str | None = None  # the rule that refused it (with `every`)
    kinds: frozenset = frozenset()  # the construct kinds it uses, as the rules' table names them
    alone: bool = False  # refused by `rule` alone (admitted with only that rule off), and compared
    unread: str | None = None  # a refused text compared: why the tools did not read it


def refusal_group(reason: str) -> str:
    """A refusal without its line number and quoted text, to count refusals by reason."""
    r = re.sub(r"\s*\(line \d+\)\s*$", "", reason)
    m = re.match(r"(.*?) \(.*\) (is not allowed.*)$", r, re.S)
    return f"{m.group(1)} (...) {m.group(2)}" if m else r


SWITCHABLE = {name for name, switchable in gp._gate_rules() if switchable}


def compare(cases: list[Case], seed: int = 1, bundle: str | None = None, every: bool = False,
            force: bool = False, alone_quota: dict | None = None) -> list[Verdict]:
    """Check every case against the gate rules and compare the admitted ones' two readings.
    With `every`, each verdict also names the refusing rule and the text's construct kinds, and
    a text that one rule alone refuses is compared too (its finding shows what the rule is for).
    With `force`, every text is compared, whatever the rules say. `alone_quota` (rule -> count,
    counted down) bounds how many texts each rule alone refuses are compared."""
    own = None
    if bundle is None:
        own = tempfile.mkdtemp(prefix="gate_fuzz_")
        bundle = own
    try:
        out, batches = _check_cases(cases, bundle, every, force, alone_quota)
        for todo in batches:
            _compare_batch(todo, out, seed, bundle)
        return out
    finally:
        if own:
            shutil.rmtree(own, ignore_errors=True)


def _check_cases(cases: list[Case], bundle: str, every: bool, force: bool, alone_quota: dict | None):
    """The rules' verdict on each case, and the batches to compare: the admitted ones, and apart
    from them those refused but compared (a text a tool rejects halves only its own batch)."""
    out: list[Verdict] = []
    todo: dict[int, Case] = {}
    refused: dict[int, Case] = {}
    for j, c in enumerate(cases):
        text = c.text(j)
        why = gp.check_text(text, bundle, gate=True)
        v = Verdict(why is None, why)
        if every or force:
            probed, v.rule, v.kinds = gp._check_text_rules(text, bundle)
            assert probed == why, (probed, why)  # the probe reads as production does
            if why is not None and v.rule in SWITCHABLE and (alone_quota is None or alone_quota.get(v.rule, 1) > 0):
                v.alone = gp._check_text_rules(text, bundle, disabled={v.rule})[0] is None
                if v.alone and alone_quota is not None:
                    alone_quota[v.rule] = alone_quota.get(v.rule, 1) - 1
        out.append(v)
        if why is None:
            todo[j] = c
        elif v.alone or force:
            refused[j] = c
    return out, [todo, refused]


def _compare_batch(todo: dict[int, Case], out: list[Verdict], seed: int, bundle: str) -> None:
    if not todo:
        return
    d = tempfile.mkdtemp(dir=bundle, prefix="b")
    try:
        files = None
        timed_out = False
        try:
            files = _netlist(todo, d)
            res = _simulate(todo, files, d, seed) if files is not None else None
        except subprocess.TimeoutExpired:
            res, timed_out = None, True
        if res is not None:
            for uid, fnd in res.items():
                out[uid].finding = fnd
            return
        if len(todo) == 1:
            uid = next(iter(todo))
            # A simulation that never ends proves nothing either: the referee's run times out
            # on such a gate and no proof of it counts.
            why = ("not compared: the simulation does not end" if timed_out
                   else "not compared: yosys refuses it or Icarus cannot read it")
            if out[uid].admitted:
                out[uid].reason = why
            else:
                out[uid].unread = why
            return
        items = list(todo.items())
        half = len(items) // 2
        _compare_batch(dict(items[:half]), out, seed, bundle)
        _compare_batch(dict(items[half:]), out, seed, bundle)
    finally:
        shutil.rmtree(d, ignore_errors=True)


_RUNS: dict = {}


# Texts each rule alone refuses that one run compares: enough to show what the rule is for, few
# enough to keep the run short.
ALONE_PER_RULE = 24


def _workers() -> int:
    """Processes for the tools' batches: the machine's cores, at most 8 (a CI runner may have 2)."""
    return max(1, min(8, os.cpu_count() or 1))


def fixed_seed_run(n: int, seed_value: int, chunk: int = 250):
    """The CI run: n texts drawn with the seed, each checked with its rule and kinds named, and
    compared where admitted or refused by one rule alone (the first ALONE_PER_RULE of each rule);
    (cases, verdicts, seconds). Kept for the process, so the tests that read it share one run.
    The rules decide every text first, in order (so the quota picks the same texts every time);
    then the chunks' yosys and Icarus runs go side by side, each with the seed of its chunk."""
    key = (n, seed_value, chunk)
    if key not in _RUNS:
        t0 = time.monotonic()
        cases = draw_cases(n, seed_value)
        quota = {rule: ALONE_PER_RULE for rule in SWITCHABLE}
        bundle = tempfile.mkdtemp(prefix="gate_fuzz_")
        try:
            chunks = []
            for k in range(0, n, chunk):
                out, batches = _check_cases(cases[k:k + chunk], bundle, True, False, quota)
                chunks.append((k, out, batches))
            # Threads suffice: the work is in the tools' processes. Each chunk's verdicts are its
            # own list, so the batches write apart.
            with concurrent.futures.ThreadPoolExecutor(_workers()) as pool:
                jobs = [pool.submit(_compare_batch, todo, out, seed_value + k, bundle)
                        for k, out, batches in chunks for todo in batches]
                for job in jobs:
                    job.result()
        finally:
            shutil.rmtree(bundle, ignore_errors=True)
        verdicts = [v for _, out, _ in chunks for v in out]
        _RUNS[key] = (cases, verdicts, time.monotonic() - t0)
    return _RUNS[key]


# --------------------------------------------------------------------------------------------
# Known classes of texts that read apart, told from the text of a finding
# --------------------------------------------------------------------------------------------

_ID = r"[A-Za-z_][A-Za-z0-9_$]*"


def _blocks(text: str, heads: str):
    """Bodies of always blocks whose head matches, up to the next item."""
    for m in re.finditer(heads, text):
        rest = text[m.end():]
        stop = re.search(r"\n(?=\S)", rest)
        yield rest[: stop.start()] if stop else rest


def _reads_before_write(body: str) -> bool:
    """Whether a combinational block reads one of its variables before an unconditional write."""
    targets = set(re.findall(rf"({_ID})\s*(?:\[[^\]]*\])?\s*=(?!=)", body))
    written: set[str] = set()
    in_case = 0
    for stmt in re.split(r";|\bbegin\b|\bend\b", body):
        st_ = stmt.strip()
        reads = ""
        cond = False
        while True:
            m = re.match(r"(?:unique\s+|priority\s+)?case[zx]?\s*\(((?:[^()]|\([^()]*\))*)\)\s*", st_)
            if m:
                reads += " " + m.group(1)
                in_case += 1
                st_ = st_[m.end():]
                continue
            m = re.match(r"endcase\b\s*", st_)
            if m:
                in_case -= 1
                st_ = st_[m.end():]
                continue
            m = re.match(r"(?:else\s+)?if\s*\(((?:[^()]|\([^()]*\))*)\)\s*", st_)
            if m:
                reads += " " + m.group(1)
                cond = True
                st_ = st_[m.end():]
                continue
            m = re.match(r"else\b\s*", st_)
            if m:
                cond = True
                st_ = st_[m.end():]
                continue
            m = re.match(r"(?:default|[^=:;?]+?)\s*:(?!:)\s*(?=\S+\s*(?:\[[^\]]*\])?\s*=)", st_)
            if m and in_case:
                reads += " " + st_[: m.end()]
                cond = True
                st_ = st_[m.end():]
                continue
            break
        m = re.match(rf"({_ID})\s*(\[[^\]]*\])?\s*=(?!=)(.*)", st_, re.S)
        if m:
            reads += " " + (m.group(2) or "") + " " + m.group(3)
        else:
            reads += " " + st_
        if any(r in targets and r not in written for r in re.findall(_ID, reads)):
            return True
        if m and not cond and not in_case:
            written.add(m.group(1))
    return False


def _signed_full_select_shift(text: str) -> bool:
    """A shift by a part select of a signed variable or argument that spans all its bits
    (`a >> s[2:0]` of `signed [2:0] s`) in procedural code: Icarus keeps the select signed and a
    negative amount shifts everything out; a continuous assignment and yosys read it unsigned."""
    signed = {m.group(3): int(m.group(1)) - int(m.group(2)) + 1 for m in re.finditer(
        rf"\b(?:input|output|wire|reg|logic|bit)\s+signed\s*\[(\d+):(\d+)\]\s*({_ID})", text)}
    for m in re.finditer(rf"(?:<<|>>)>?\s*\(?\s*({_ID})\s*\[(\d+):0\]", text):
        if signed.get(m.group(1)) == int(m.group(2)) + 1:
            return True
    return False


def _const_call_signed_arg(text: str) -> bool:
    """A call with constant arguments that mixes signedness: of a function that selects bits of
    a signed argument, or with a signed or negative constant argument. yosys works such a call
    out while reading and sizes it otherwise than Icarus (`p[0] + p` of a signed `p`; `-1'sd1`
    into an unsigned 6-bit argument)."""
    consts = set(re.findall(rf"\b(?:localparam|parameter)\b[^=;]*?({_ID})\s*=", text))
    fns = {}
    for m in re.finditer(rf"\bfunction\b[^;(]*?({_ID})\s*\((.*?)\bendfunction\b", text, re.S):
        fns[m.group(1)] = any(re.search(rf"\b{arg}\s*\[", m.group(2)) for arg in
                              re.findall(rf"\binput\s+signed\s*(?:\[[^\]]*\])?\s*({_ID})", m.group(2)))
    for name, selects_signed in fns.items():
        for m in re.finditer(rf"(?<![\w$]){name}\s*\(((?:[^()]|\([^()]*\))*)\)", text):
            if re.search(r"\binput\b", m.group(1)):
                continue
            args = re.sub(r"\d+'s?[bodhBODH][0-9a-fA-FxXzZ_?]+", "", m.group(1))
            if set(re.findall(_ID, args)) - consts - {"signed", "unsigned"}:
                continue
            if selects_signed or "'s" in m.group(1) or re.search(r"(?:^|[,(])\s*-", m.group(1)):
                return True
    return False


_KEYWORDS = {"begin", "end", "if", "else", "case", "casez", "casex", "endcase", "default", "for", "unique",
             "priority", "signed", "unsigned", "integer"}


def _comb_reads_only_constants(text: str) -> bool:
    """A combinational block whose reads are all variables declared with a constant value and
    never written: nothing ever wakes it in Icarus."""
    consts = set()
    for m in re.finditer(rf"(?m)^(?:logic|reg|bit)\b(?:\s+signed)?\s*(?:\[[^\]]*\])?\s*({_ID})\s*=\s*([^;]*);", text):
        if not re.search(r"[A-Za-z_]", re.sub(r"\d+'s?[bodhBODH][0-9a-fA-FxXzZ_?]+", "", m.group(2))):
            consts.add(m.group(1))
    consts = {c for c in consts if not re.search(rf"\b{c}\s*(?:\[[^\]]*\])?\s*<?=(?!=)", text.split(c, 2)[-1])}
    if not consts:
        return False
    skip = set(re.findall(rf"\b(?:function|task)\b[^;(]*?({_ID})\s*\(", text))
    skip |= set(re.findall(rf"\b(?:localparam|parameter)\b[^=;]*?({_ID})\s*=", text))
    for body in _blocks(text, r"always\s*(?:@\s*\*|@\s*\(\s*\*\s*\)|_comb)"):
        body = re.sub(r"\d+'s?[bodhBODH][0-9a-fA-FxXzZ_?]+", "", body)
        targets = set(re.findall(rf"({_ID})\s*(?:\[[^\]]*\])?\s*<?=(?!=)", body))
        calls = re.findall(rf"({_ID})\s*\(([^;]*)\)\s*;", body)
        for name, args in calls:  # a task's last argument is its output
            if name in skip:
                targets.add(args.split(",")[-1].strip())
        reads = set(re.findall(_ID, body)) - targets - skip - _KEYWORDS
        if reads and reads <= consts:
            return True
    return False


def _decl_widths(text: str) -> dict[str, int]:
    w = {}
    for m in re.finditer(rf"\b(?:input|output|wire|reg|logic|bit)\s*(?:signed\s*)?(?:\[(\d+):(\d+)\])?\s*({_ID})", text):
        w[m.group(3)] = int(m.group(1)) - int(m.group(2)) + 1 if m.group(1) else 1
    return w


def _case_mixes(text: str) -> bool:
    widths = _decl_widths(text)
    signed_params = set(re.findall(rf"localparam\s+signed\s*(?:\[[^\]]*\])?\s*({_ID})", text))
    for m in re.finditer(r"\bcase[zx]?\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)(.*?)\bendcase", text, re.S):
        sel, items = m.group(1).strip(), m.group(2)
        sm = re.fullmatch(rf"({_ID})\s*(?:\[(\d+)(?::(\d+))?\])?", sel)
        sw = None
        if sm:
            if sm.group(2) is None:
                sw = widths.get(sm.group(1))
            else:
                sw = int(sm.group(2)) - int(sm.group(3) or sm.group(2)) + 1
        for lab in re.findall(r"(?:^|\n)\s*([^:\n]+?)\s*:", items):
            if lab.strip() == "default":
                continue
            if "'s" in lab or lab.lstrip().startswith("-") or any(p in re.findall(_ID, lab) for p in signed_params):
                return True
            sz = re.match(r"\s*(\d+)'", lab)
            if sz and sw is not None and int(sz.group(1)) > sw:
                return True
    return False


def classify(text: str, kind: str, features=frozenset(), never_runs: bool = False) -> str:
    """The class a finding belongs to, told from its text, or "other" (a text holding two classes
    counts as the first checked). A netlist x where the source is 0/1 in a text that reads an
    out-of-range or signal-indexed select is the select's x taken as a mux select (the source's
    `if` takes the else branch): the engines make such an x a free choice, so it proves nothing
    wrong and is no finding ("x-from-select"); so is a source x where the netlist is 0/1 in a
    text with such a select or a division, once the classes above are ruled out."""
    if kind == "net-x":
        if any("default" not in m.group(1) for m in
               re.finditer(r"\b(?:unique|priority)\s+case[zx]?\b(.*?)\bendcase\b", text, re.S)):
            return "unique-case-uncovered"
        if re.search(r"(?m)^\s*[^:\n]*\d+'[bB][01?xXzZ_]*[xX][01?xXzZ_]*\s*:", text):
            return "case-item-x"
        if _comb_select_outside(text):
            # Icarus folds the select's x and may drop the block's other reads from its @*: the
            # block then never runs, whatever x the netlist shows.
            return "comb-block-never-runs"
        if "x source" in features or re.search(r"[%/]", text):
            return "x-from-select"  # a division by zero's x too: the gate must match every value
        return "other"
    if kind == "01" and re.search(r"\bunique\s+case", text):
        return "unique-case-overlap"
    if re.search(r"\bcasex\b", text) and "x source" in features:
        return "casex-x-selector"
    if _module_var_from_signal(text):
        return "module-var-nonconst-init"
    if never_runs or _comb_reads_only_constants(text):
        return "comb-block-never-runs"
    if _signed_full_select_shift(text):
        return "signed-full-select-shift"
    if _const_call_signed_arg(text):
        return "const-call-signed-arg"
    for body in _blocks(text, r"always\s*(?:@\s*\*|@\s*\(\s*\*\s*\)|_comb)"):
        if _reads_before_write(body):
            return "comb-read-before-write"
    if kind == "01" and _case_mixes(text):  # items matched apart give values, not x
        return "case-item-mixed"
    if kind == "src-x" and ("x source" in features or re.search(r"[%/]", text)):
        # A block whose reads stay x from the start (a select by a signal or outside its range,
        # a division by zero) does not run in Icarus until they change: the source is x where
        # the netlist folded the x away (`u ^ u`). More x in the source proves nothing wrong.
        return "x-from-select"
    return "other"


def _comb_select_outside(text: str) -> bool:
    """A constant select wholly outside the declared range of a vector (`t[4]` of `reg [2:0] t`)
    in a combinational block."""
    ranges = {}
    for m in re.finditer(rf"\b(?:input|output|wire|reg|logic|bit)\b(?:\s+signed)?\s*(?:\[(\d+):(\d+)\])?\s*({_ID})", text):
        hi, lo = (int(m.group(1)), int(m.group(2))) if m.group(1) else (0, 0)
        ranges[m.group(3)] = (min(hi, lo), max(hi, lo))
    for body in _blocks(text, r"always\s*(?:@\s*\*|@\s*\(\s*\*\s*\)|_comb)"):
        for m in re.finditer(rf"(?<![\w$.])({_ID})\s*\[\s*(\d+)\s*(?::\s*(\d+)\s*)?\]", body):
            if m.group(1) not in ranges:
                continue
            lo, hi = ranges[m.group(1)]
            ends = [int(x) for x in (m.group(2), m.group(3)) if x is not None]
            if max(ends) < lo or min(ends) > hi:  # wholly outside: a constant x
                return True
    return False


def _module_var_from_signal(text: str) -> bool:
    consts = set(re.findall(rf"\b(?:localparam|parameter)\b[^=;]*?({_ID})\s*=", text))
    depth = 0
    for line in text.splitlines():
        s = line.strip()
        if re.match(r"(function|task)\b", s):
            depth += 1
        if re.match(r"end(function|task)\b", s):
            depth -= 1
            continue
        if depth:
            continue
        m = re.match(rf"(?:logic|reg|bit|int|integer)\b(?:\s+signed)?\s*(?:\[[^\]]*\])?\s*{_ID}\s*=\s*([^;]*);", s)
        if m and any(n not in consts for n in re.findall(rf"(?<!')\b{_ID}", re.sub(r"\d+'s?[bodhBODH][0-9a-fA-FxXzZ_?]+", "", m.group(1)))):
            return True
    return False


def summarize(cases: list[Case], verdicts: list[Verdict]) -> dict:
    refused = Counter(refusal_group(v.reason) for v in verdicts if not v.admitted)
    return {
        "tried": len(cases),
        "admitted": sum(v.admitted for v in verdicts),
        "not_compared": sum(1 for v in verdicts if v.admitted and v.reason),
        "refused": refused,
        "findings": [v.finding for v in verdicts if v.admitted and v.finding],
    }


def finding_class(f: Finding) -> str:
    # A clocked text runs on from different states once the two readings differ. Where the first
    # difference is an x the netlist took from a select (the source's `if` took its else branch
    # and kept a 0/1 state), what follows is that x's doing: the netlist's x-pessimism resolves it
    # later to some value, while the engines take the x for a free choice of which the source's
    # path is one. Such a text is told by its first difference.
    kind = "net-x" if f.case.kind == "seq" and f.first == "net-x" else f.kind
    return classify(f.case.text(), kind, f.case.features, f.never_runs)
