import copy
import json
import logging
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest
from fake_tools import link_chain, python_child_env

import tarnis.sec.closed_loop.pattern_invariants as pattern_invariants
import tarnis.security.env_allowlist as env_allowlist
import tarnis.security.path_sanitizer as path_sanitizer
import tarnis.sec.closed_loop.corbisk as corbisk
from tarnis.sec.closed_loop.corbisk import (detect_and_inject_pattern_invariants, discover_dependencies,
                                            elaborate_gold_to_verilog, load_signature)

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "bundle_counter"
HAVE_YOSYS = shutil.which("yosys") is not None
needs_yosys = pytest.mark.skipif(not HAVE_YOSYS, reason="yosys not installed")


@pytest.fixture
def bundle(tmp_path):
    dst = tmp_path / "bundle"
    shutil.copytree(EXAMPLE, dst)
    return dst


@pytest.fixture
def sig(bundle):
    return load_signature(bundle)


@pytest.fixture
def fake_yosys(tmp_path, monkeypatch):
    """Put a fake `yosys` first on PATH; it records its script and acts as told."""
    def make(rc=0, write_output=True, sleep=0.0):
        bindir = tmp_path / "fakebin"
        bindir.mkdir(exist_ok=True)
        log = tmp_path / "yosys_script.txt"
        exe = bindir / "yosys"
        exe.write_text(textwrap.dedent(f"""\
            #!{sys.executable}
            import pathlib, re, sys, time
            script = sys.argv[2]
            pathlib.Path({str(log)!r}).write_text(script)
            time.sleep({sleep})
            if {write_output}:
                pathlib.Path(re.findall(r'"([^"]*)"', script)[-1]).write_text("module m; endmodule\\n")
            sys.exit({rc})
            """))
        exe.chmod(0o755)
        monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")
        return log
    return make


def test_exports_and_host_bindings():
    assert corbisk.__all__ == ("load_signature", "detect_and_inject_pattern_invariants",
                               "elaborate_gold_to_verilog", "discover_dependencies")
    assert corbisk.sanitize_yosys_path is path_sanitizer.sanitize_yosys_path
    assert corbisk.validate_verilog_identifier is path_sanitizer.validate_verilog_identifier
    assert corbisk.safe_env_for_yosys is env_allowlist.safe_env_for_yosys


@pytest.mark.parametrize("blocked, loads", [
    ("tarnis.security.env_allowlist", False),
    ("tarnis.security.path_sanitizer", False),
    ("tarnis.sec.closed_loop.pattern_invariants", True),
])
def test_loading_needs_the_host_guards_but_not_the_pattern_module(blocked, loads):
    code = (f"import sys; sys.modules[{blocked!r}] = None\n"
            "import tarnis.sec.closed_loop.corbisk as c\n"
            "print(c.detect_and_inject_pattern_invariants({'gold_sv': 'x.v'}, __import__('pathlib').Path('.')))")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "host"))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    if loads:
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "[]"
    else:
        assert r.returncode != 0
        assert r.stderr.splitlines()[-1] == f"ModuleNotFoundError: import of {blocked} halted; None in sys.modules"


# A host that provides what intake names and nothing else: the load binds its two path services
# and the environment, and the pattern hint imports, at each call, the pattern module's two
# functions and then sandbox_path (a host without it still loads, and gets no hint); it calls
# sandbox_path before reading the gold.
HOST_SANITIZER = """
import os
CALLS = []
def sanitize_yosys_path(p):
    return os.fspath(p)
def validate_verilog_identifier(name, what):
    return name
"""
HOST_SANDBOX = """
def sandbox_path(path, allowed_roots):
    import tarnis.sec.closed_loop.pattern_invariants as p
    p.CALLS.append("sandbox_path")
    return path
"""
HOST_PATTERNS = """
CALLS = []
def detect_patterns(text):
    CALLS.append("detect_patterns")
    return ["p"]
def format_for_proposer(patterns):
    CALLS.append("format_for_proposer")
    return "hint"
"""


@pytest.mark.parametrize("with_sandbox", [False, True])
def test_a_host_with_only_the_named_services(tmp_path, with_sandbox):
    host = tmp_path / "host" / "tarnis"
    (host / "security").mkdir(parents=True)
    (host / "sec" / "closed_loop").mkdir(parents=True)
    (host / "security" / "path_sanitizer.py").write_text(HOST_SANITIZER + (HOST_SANDBOX if with_sandbox else ""))
    (host / "security" / "env_allowlist.py").write_text("def safe_env_for_yosys():\n    return {}\n")
    (host / "sec" / "closed_loop" / "pattern_invariants.py").write_text(HOST_PATTERNS)
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    (bundle / "gold.v").write_text("module m; endmodule\n")
    code = ("import pathlib, tarnis.sec.closed_loop.corbisk as c, tarnis.sec.closed_loop.pattern_invariants as p\n"
            "sig = {'gold_sv': 'gold.v'}\n"
            f"print(c.detect_and_inject_pattern_invariants(sig, pathlib.Path({str(bundle)!r})), p.CALLS, sig)")
    r = subprocess.run([sys.executable, "-c", code], env=python_child_env(tmp_path / "host"), capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    if with_sandbox:
        assert r.stdout.strip() == ("['p'] ['sandbox_path', 'detect_patterns', 'format_for_proposer'] "
                                    "{'gold_sv': 'gold.v', 'proposer_hints': [{'label': 'structural_invariants', "
                                    "'hint': 'hint'}]}")
    else:
        assert r.stdout.strip() == "[] [] {'gold_sv': 'gold.v'}"


# ---- load_signature ---------------------------------------------------------------------------

def test_load_signature_reads_the_example_bundle():
    sig = load_signature(EXAMPLE)
    assert sig == json.loads((EXAMPLE / "signature.json").read_text())
    for key in ("gold_sv", "dep_files", "parameters", "target_module", "gate_module", "ports", "clock_port",
                "proposer_hints"):
        assert key in sig


# Whatever is there but no regular file counts as missing, in the one text: a folder, a FIFO
# (whose read would block), a device, a dangling link, a chain of links too long to follow.
@pytest.mark.parametrize("make", [
    lambda b: None,
    lambda b: (b / "signature.json").mkdir(),
    lambda b: os.mkfifo(b / "signature.json"),
    lambda b: os.symlink("/dev/null", b / "signature.json"),
    lambda b: os.symlink("gone.json", b / "signature.json"),
    lambda b: link_chain(b, "signature.json", "real.json", 46),
], ids=["nothing", "folder", "fifo", "device", "dangling link", "46 links"])
def test_load_signature_without_a_signature_file(tmp_path, make):
    (tmp_path / "real.json").write_text("{}")
    make(tmp_path)
    with pytest.raises(FileNotFoundError) as exc:
        load_signature(tmp_path)
    assert str(exc.value) == f"signature.json missing in bundle: {tmp_path}"


def test_load_signature_follows_a_link_to_a_regular_file(tmp_path):
    (tmp_path / "real.json").write_text('{"a": 1}')
    link_chain(tmp_path, "signature.json", "real.json", 3)
    assert load_signature(tmp_path) == {"a": 1}


@pytest.mark.parametrize("call, error, message", [
    (lambda: load_signature(123), TypeError, "bundle_path must be str or os.PathLike, not int"),
    (lambda: load_signature("bundle\0x"), ValueError, "embedded null byte in bundle_path"),
    (lambda: discover_dependencies(123), TypeError, "rtl_path must be str or os.PathLike, not int"),
    (lambda: discover_dependencies("top\0.v"), ValueError, "embedded null byte in rtl_path"),
    (lambda: detect_and_inject_pattern_invariants({}, "b\0"), ValueError, "embedded null byte in bundle_path"),
    (lambda: detect_and_inject_pattern_invariants({}, 1.5), TypeError, "bundle_path must be str or os.PathLike"),
], ids=["load_signature type", "load_signature NUL", "discover_dependencies type", "discover_dependencies NUL",
        "pattern hint NUL", "pattern hint type"])
def test_path_arguments_are_refused_naming_the_argument(call, error, message):
    # A NUL byte would cut the path short in C++ and name another file (or none).
    with pytest.raises(error, match=re.escape(message)):
        call()


@pytest.mark.parametrize("text, kind", [("[1, 2]", "list"), ('"x"', "str"), ("3", "int"), ("2.5", "float"),
                                        ("true", "bool"), ("false", "bool"), ("null", "NoneType")])
def test_load_signature_refuses_a_non_object(tmp_path, text, kind):
    (tmp_path / "signature.json").write_text(text)
    with pytest.raises(TypeError) as exc:
        load_signature(tmp_path)
    assert "dict" in str(exc.value) and kind in str(exc.value)


def test_load_signature_empty_object_and_syntax_error(tmp_path):
    (tmp_path / "signature.json").write_text("{}")
    assert load_signature(tmp_path) == {}
    (tmp_path / "signature.json").write_text("{\"gold_sv\": ")
    with pytest.raises(json.JSONDecodeError):
        load_signature(tmp_path)


# ---- discover_dependencies --------------------------------------------------------------------

UNDECODABLE = b"\xff\xfe module never_read; endmodule"


@pytest.mark.parametrize("files, expected", [
    # stem match: A.sv is taken without being read (its bytes would not decode)
    ({"top.sv": "A u_a (.x(x));", "A.sv": UNDECODABLE}, ["A.sv"]),
    # declaration match: B.v declares the candidate A
    ({"top.sv": "A u_a (.x(x));", "B.v": "module A (input x);\nendmodule\n"}, ["B.v"]),
    # "endmodule A" is no declaration
    ({"top.sv": "A u_a (.x(x));", "C.v": "endmodule A\n"}, []),
    # keywords are no candidates; words outside the list stay ("automatic")
    ({"top.sv": "always begin if (a) x = 1; else if (b) x = 0; end\nfunction automatic f(input a); endfunction",
      "else.v": "", "if.sv": "", "automatic.v": ""}, ["automatic.v"]),
    # a parameterised instantiation gives no candidate for its module
    ({"top.sv": "A #(.W(8)) u_a (.x(x));", "A.sv": ""}, []),
    # ... but its file is still found through another candidate
    ({"top.sv": "A #(.W(8)) u_a (.x(x));\nB u_b (.x(x));", "lib.v": "module A; endmodule\nmodule B; endmodule"},
     ["lib.v"]),
    # the file itself never, even when its own stem is a candidate
    ({"top.sv": "top u_self (.x(x));"}, []),
    # subdirectories and headers are never searched
    ({"top.sv": "A u_a (.x(x));", "sub/A.sv": "module A; endmodule", "A.vh": "", "A.svh": ""}, []),
    # every *.sv before every *.v
    ({"top.sv": "A u_a (); B u_b ();", "A.v": "", "B.sv": ""}, ["B.sv", "A.v"]),
    # a sibling that cannot be read (a directory) is skipped, unless its stem matches
    ({"top.sv": "A u_a (); B u_b ();", "X.v/": None, "A.sv/": None}, ["A.sv"]),
    # no instantiation at all
    ({"top.sv": "module top (input a, output b);\n  assign b = a;\nendmodule", "A.sv": ""}, []),
    # the instantiation pattern spans lines and reads comments too
    ({"top.sv": "/* A\n   u_a\n   ( */\n", "A.v": ""}, ["A.v"]),
])
def test_discover_dependencies(tmp_path, files, expected):
    for name, content in files.items():
        path = tmp_path / name.rstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        if name.endswith("/"):
            path.mkdir()
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
    found = discover_dependencies(tmp_path / "top.sv")
    if len(expected) < 2:
        assert found == [tmp_path / n for n in expected]
    else:  # each suffix group keeps the directory order: compare the groups
        assert [p.suffix for p in found] == [pathlib.Path(n).suffix for n in expected]
        assert sorted(found) == sorted(tmp_path / n for n in expected)


def test_discover_dependencies_missing_file_and_relative_text_path(tmp_path, monkeypatch):
    assert discover_dependencies(tmp_path / "nope.sv") == []
    (tmp_path / "top.v").write_text("limit_detect u (.a(a));")
    (tmp_path / "limit_detect.v").write_text("")
    monkeypatch.chdir(tmp_path)
    assert discover_dependencies("top.v") == [pathlib.Path("limit_detect.v")]
    assert discover_dependencies(rtl_path="./top.v") == [pathlib.Path("limit_detect.v")]


def test_discover_dependencies_a_sibling_that_does_not_decode_fails(tmp_path):
    (tmp_path / "top.sv").write_text("A u_a ();")
    (tmp_path / "other.v").write_bytes(UNDECODABLE)
    with pytest.raises(UnicodeDecodeError):
        discover_dependencies(tmp_path / "top.sv")


def test_discover_dependencies_on_the_example_gold():
    assert discover_dependencies(EXAMPLE / "counter_top.sv") == [EXAMPLE / "limit_detect.v"]


# ---- _format_chparam_value --------------------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    (8, "8"), (-3, "-3"), (2**70, str(2**70)), ("  8'hFF \n", "8'hFF"), ("-12", "-12"), ("+4", "+4"),
    ("8'sd5", "8'sd5"), ("4'b1x?z", "4'b1x?z"), ("4'b9", "4'b9"), ("16'H_dead", "16'H_dead"),
])
def test_format_chparam_value_accepts(value, text):
    assert corbisk._format_chparam_value(value) == text


@pytest.mark.parametrize("value", [True, False, 8.0, None, [8], {"v": 8}, "1.5", "'hFF", "8'h", "8 'hFF",
                                   "", "8'hFF; shell", "8'hFF\nread_verilog x"])
def test_format_chparam_value_refuses(value):
    with pytest.raises(ValueError) as exc:
        corbisk._format_chparam_value(value)
    assert str(exc.value) == "concrete_for_sec must be an integer or Verilog numeric literal"


# ---- elaborate_gold_to_verilog with real yosys -----------------------------------------------

@needs_yosys
def test_elaboration_flattens_with_parameters_fixed_and_finds_the_header(bundle, sig):
    original = copy.deepcopy(sig)
    before = list(sig)
    assert elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "work") is None
    assert list(sig) == before + ["_gold_elab_sv", "_original_dep_files", "_gold_pre_elaborated"]
    assert sig["_gold_elab_sv"] == "work/_gold_elab/gold_elab.v"
    assert sig["_original_dep_files"] == original["dep_files"]
    assert sig["_original_dep_files"] is not original["dep_files"]
    assert sig["dep_files"] == [] and sig["_gold_pre_elaborated"] is True
    assert {k: v for k, v in sig.items() if k in original and k != "dep_files"} == \
        {k: v for k, v in original.items() if k != "dep_files"}

    out = (bundle / sig["_gold_elab_sv"]).read_text()
    # W fixed to 8 (the module's default is 4); the limit module is flattened in; the header's
    # macro (in include/, not beside the gold) was found.
    assert "output [7:0] count;" in out
    assert out.count("\nmodule ") == 1 and "module limit_detect" not in out
    assert "8'hff" in out


@needs_yosys
def test_elaboration_without_parameters_keeps_the_default(bundle, sig):
    del sig["parameters"]
    elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle)
    assert sig["_gold_elab_sv"] == "_gold_elab/gold_elab.v"
    assert "output [3:0] count;" in (bundle / "_gold_elab" / "gold_elab.v").read_text()


@needs_yosys
@pytest.mark.parametrize("change", [
    lambda s: s.update(dep_files=["include/counter_defs.vh"]),   # limit_detect missing: hierarchy -check fails
    lambda s: s.update(dep_files=["limit_detect.v"]),            # header not found
    lambda s: s.update(parameters=[{"name": "NOPE", "concrete_for_sec": 3}]),  # chparam on an unknown parameter
])
def test_a_failing_yosys_run_leaves_the_map_unchanged(bundle, sig, change):
    change(sig)
    original = copy.deepcopy(sig)
    elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "work")
    assert sig == original and list(sig) == list(original)
    assert (bundle / "work" / "_gold_elab").is_dir()


BROKEN_GOLDS = [
    # name, gold text (None: no file), what the warning must hold (after the gold's name)
    ("empty", "", "ERROR: Module `top' not found!"),
    ("syntax_error", "module top(input a, output y);\n  assign y = a +;\nendmodule\n",
     "gold.v:2: ERROR: syntax error, unexpected ';'"),
    ("missing_include", '`include "nope.vh"\nmodule top(input a, output y);\n  assign y = a;\nendmodule\n',
     "ERROR: Can't open include file `nope.vh'!"),
    ("wrong_module_name", "module top2(input a, output y);\n  assign y = a;\nendmodule\n",
     "ERROR: Module `top' not found!"),
    ("missing_file", None, "ERROR: Can't open input file `"),
]


@needs_yosys
@pytest.mark.parametrize("text, why", [c[1:] for c in BROKEN_GOLDS], ids=[c[0] for c in BROKEN_GOLDS])
def test_a_broken_gold_is_reported_in_yosys_words_with_the_map_unchanged(tmp_path, caplog, text, why):
    b = tmp_path / "b"
    b.mkdir()
    if text is not None:
        (b / "gold.v").write_text(text)
    sig = {"gold_sv": "gold.v", "target_module": "top", "dep_files": []}
    original = copy.deepcopy(sig)
    with caplog.at_level(logging.WARNING, logger="tarnis.corbisk"):
        elaborate_gold_to_verilog(sig, b, "top", b / "work")
    assert sig == original
    (message,) = [r.getMessage() for r in caplog.records if r.name == "tarnis.corbisk"]
    assert message.startswith("gold gold.v not pre-elaborated (the signature map is unchanged): "), message
    assert why in message, message
    # yosys read a private copy of the gold at most: the user's own file is the one named.
    if "gold.v:" in why:
        assert f"{b / 'gold.v'}:2: ERROR" in message


def test_no_yosys_on_path_changes_and_tests_nothing(tmp_path, monkeypatch):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    sig = {"dep_files": ["../../escape.v"], "parameters": None}
    assert elaborate_gold_to_verilog(sig, tmp_path, "top", tmp_path / "work") is None
    assert sig == {"dep_files": ["../../escape.v"], "parameters": None}
    assert not (tmp_path / "work").exists()


@pytest.mark.parametrize("sig, target", [
    (type("D", (dict,), {})(gold_sv="g.v"), "top"), (None, "top"),
    ({"gold_sv": "g.v"}, None), ({"gold_sv": "g.v"}, type("S", (str,), {})("top")),
])
def test_elaboration_type_checks_come_first(tmp_path, monkeypatch, sig, target):
    monkeypatch.setenv("PATH", str(tmp_path))  # even with no yosys
    with pytest.raises(TypeError):
        elaborate_gold_to_verilog(sig, tmp_path, target, tmp_path)


@needs_yosys
@pytest.mark.parametrize("key, value, message", [
    ("gold_sv", "../outside.sv", "gold_sv escapes bundle directory: ../outside.sv"),
    ("gold_sv", "include/../../outside.sv", "gold_sv escapes bundle directory: include/../../outside.sv"),
    ("gold_sv", "link_out.sv", "gold_sv escapes bundle directory: link_out.sv"),
    ("dep_files", ["limit_detect.v", "../outside.v"], "dep_file escapes bundle directory: ../outside.v"),
    ("dep_files", ["include/../../outside.vh"], "dep_file escapes bundle directory: include/../../outside.vh"),
])
def test_escaping_paths_are_refused(bundle, sig, key, value, message):
    (bundle.parent / "outside.sv").write_text("module counter_top; endmodule\n")
    (bundle / "link_out.sv").symlink_to(bundle.parent / "outside.sv")
    sig[key] = value
    original = copy.deepcopy(sig)
    with pytest.raises(ValueError) as exc:
        elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "work")
    assert str(exc.value) == message
    assert sig == original
    assert not (bundle / "work").exists()


@needs_yosys
def test_absolute_gold_path_inside_the_bundle_is_accepted(bundle, sig):
    sig["gold_sv"] = str(bundle / "counter_top.sv")
    elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "work")
    assert sig["_gold_pre_elaborated"] is True


@needs_yosys
@pytest.mark.parametrize("bundle_arg, work_arg, out_dir", [
    ("bundle", "{b}/work", "{b}/work"),
    ("{b}", "bundle/work", "{b}/work"),
    ("{b}", "{b}/../elsewhere", "{b}/../elsewhere"),   # textually below, really beside it
    ("{b}", "{b}/../outside", "{b}/../outside"),   # a read-only bundle, the work folder elsewhere
], ids=["relative-bundle", "relative-work", "parent-component", "outside"])
def test_work_dir_not_written_below_the_bundle_path(bundle, sig, monkeypatch, bundle_arg, work_arg, out_dir):
    monkeypatch.chdir(bundle.parent)
    original = copy.deepcopy(sig)
    work = pathlib.Path(work_arg.format(b=bundle))
    if work_arg.endswith("outside"):
        work = bundle.parent / "outside"
        bundle.chmod(0o555)
    try:
        with pytest.raises(ValueError) as exc:
            elaborate_gold_to_verilog(sig, pathlib.Path(bundle_arg.format(b=bundle)), "counter_top", work)
    finally:
        bundle.chmod(0o755)
    # Said before anything is made or run: the map stays and no output is left behind.
    assert str(exc.value).startswith(f"work directory is not below the bundle path: {work} (the flattened gold is "
                                     f"named relative to the bundle {bundle_arg.format(b=bundle)}")
    assert sig == original
    assert not pathlib.Path(out_dir.format(b=bundle), "_gold_elab").exists()


# ---- the script handed to yosys ---------------------------------------------------------------

def test_script_without_dependencies_or_parameters(bundle, fake_yosys):
    log = fake_yosys()
    sig = {"gold_sv": "counter_top.sv"}
    elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "w")
    gold, out = bundle.resolve() / "counter_top.sv", bundle / "w" / "_gold_elab" / "gold_elab.v"
    # yosys writes into a private folder; the result is moved to `out` without following links.
    script = log.read_text()
    head = (f'read_verilog -sv -formal -DFORMAL=0   "{gold}"; hierarchy -check -top counter_top; '
            f'proc; opt; flatten; opt; write_verilog -noattr "')
    assert script.startswith(head) and script.endswith('/gold_elab.v"')
    private = pathlib.Path(script[len(head):-1])
    assert private.parent.name.startswith("tarnis_gold_elab_") and not private.parent.exists()
    assert out.read_text() == "module m; endmodule\n"
    assert sig == {"gold_sv": "counter_top.sv", "_gold_elab_sv": "w/_gold_elab/gold_elab.v",
                   "_original_dep_files": [], "dep_files": [], "_gold_pre_elaborated": True}


def test_script_include_flags_sources_and_chparam(bundle, fake_yosys):
    log = fake_yosys()
    inc = bundle / "include"
    (inc / "more.svh").write_text("")
    (inc / "other.VH").write_text("")
    (bundle / "zz").mkdir()
    (bundle / "zz" / "z.inc").write_text("")
    sig = {"gold_sv": "counter_top.sv",
           "dep_files": ["zz/z.inc", "include/counter_defs.vh", "limit_detect.v", "include/more.svh", "include/other.VH"],
           "parameters": [{"name": "W", "concrete_for_sec": 8}, {"name": "", "concrete_for_sec": 1},
                          {"name": "D", "concrete_for_sec": None}, {"concrete_for_sec": 3}, {"name": "S", "concrete_for_sec": " 4'b1010 "}]}
    elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "w")
    root = bundle.resolve()
    script = log.read_text()
    # one unquoted -I per directory, in ascending order; a capitalised header suffix is a source
    assert script.startswith(f'read_verilog -sv -formal -DFORMAL=0 -I{root}/include -I{root}/zz '
                             f'"{root}/limit_detect.v" "{root}/include/other.VH" "{root}/counter_top.sv"; '
                             'chparam -set W 8 counter_top; chparam -set S 4\'b1010 counter_top; '
                             'hierarchy -check -top counter_top; ')
    assert sig["_original_dep_files"] == ["zz/z.inc", "include/counter_defs.vh", "limit_detect.v",
                                          "include/more.svh", "include/other.VH"]


@pytest.mark.parametrize("rc, write_output", [(0, False), (1, True), (-9, True)])
def test_fake_yosys_failure_or_no_output_leaves_the_map(bundle, sig, fake_yosys, rc, write_output):
    fake_yosys(rc=rc if rc >= 0 else 0, write_output=write_output, sleep=0)
    if rc < 0:  # killed by a signal
        (bundle.parent / "fakebin" / "yosys").write_text("#!/bin/sh\nkill -9 $$\n")
    original = copy.deepcopy(sig)
    elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "w")
    assert sig == original


def test_yosys_time_out_raises_with_the_map_unchanged(bundle, sig, fake_yosys, monkeypatch):
    fake_yosys(sleep=30)
    monkeypatch.setattr(corbisk, "_YOSYS_TIMEOUT_SEC", 0.5)
    original = copy.deepcopy(sig)
    with pytest.raises(subprocess.TimeoutExpired):
        elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "w")
    assert sig == original


@pytest.mark.parametrize("change, exc, work_made", [
    (lambda s: s.update(parameters=None), TypeError, True),
    (lambda s: s.update(parameters=5), TypeError, True),
    (lambda s: s.update(parameters=["W"]), AttributeError, True),
    (lambda s: s.update(parameters=[{"name": "W", "concrete_for_sec": 1.5}]), ValueError, True),
    (lambda s: s.update(parameters=[{"name": "W; !touch x", "concrete_for_sec": 1}]), ValueError, True),
    (lambda s: s.update(parameters=[{"name": "W", "concrete_for_sec": "8; !touch x"}]), ValueError, True),
    (lambda s: s.pop("gold_sv"), KeyError, False),
    (lambda s: s.update(gold_sv="counter top.sv"), ValueError, False),     # refused by the sanitizer
    (lambda s: s.update(gold_sv="a\";!touch x;\".sv"), ValueError, False),
])
def test_unsafe_or_malformed_inputs_raise_before_yosys_runs(bundle, sig, fake_yosys, change, exc, work_made):
    log = fake_yosys()
    change(sig)
    original = copy.deepcopy(sig)
    with pytest.raises(exc):
        elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "w")
    assert sig == original
    assert not log.exists()
    assert (bundle / "w" / "_gold_elab").is_dir() == work_made


@pytest.mark.parametrize("target", ["counter_top; !touch pwned", "module", "1top", ""])
def test_refused_module_name_after_the_output_directory(bundle, sig, fake_yosys, target):
    log = fake_yosys()
    with pytest.raises(ValueError):
        elaborate_gold_to_verilog(sig, bundle, target, bundle / "w")
    assert not log.exists()
    assert (bundle / "w" / "_gold_elab").is_dir()


def test_include_directory_that_cannot_stand_unquoted_is_refused(bundle, sig, fake_yosys, monkeypatch):
    # A host sanitizer that lets a blank through must not split the -I option in two.
    log = fake_yosys()
    monkeypatch.setattr(corbisk, "sanitize_yosys_path", lambda p: os.fspath(p))
    (bundle / "my inc").mkdir()
    (bundle / "my inc" / "d.vh").write_text("")
    sig["dep_files"] = ["my inc/d.vh"]
    with pytest.raises(ValueError, match="unquoted"):
        elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "w")
    assert not log.exists()


# ---- detect_and_inject_pattern_invariants -----------------------------------------------------

def test_pattern_hint_appended_to_the_existing_list(bundle, sig):
    hints = sig["proposer_hints"]
    hints.append({"label": "mine", "hint": "keep"})
    patterns = detect_and_inject_pattern_invariants(sig, bundle)
    assert [p["pattern"] for p in patterns] == ["counter"]
    assert sig["proposer_hints"] is hints
    assert hints[0] == {"label": "mine", "hint": "keep"}
    assert hints[1]["label"] == "structural_invariants" and "`count`" in hints[1]["hint"]
    detect_and_inject_pattern_invariants(sig=sig, bundle_path=bundle)
    assert [h["label"] for h in hints] == ["mine", "structural_invariants", "structural_invariants"]


def test_pattern_hint_creates_the_list_when_absent(bundle, sig):
    del sig["proposer_hints"]
    detect_and_inject_pattern_invariants(sig, bundle)
    assert list(sig)[-1] == "proposer_hints" and len(sig["proposer_hints"]) == 1


@pytest.mark.parametrize("change", [
    lambda s, b: s.update(gold_sv="../outside.sv"),
    lambda s, b: s.pop("gold_sv"),
    lambda s, b: s.update(gold_sv="missing.sv"),
    lambda s, b: s.update(gold_sv=5),
    lambda s, b: s.update(proposer_hints=None),
    lambda s, b: s.update(proposer_hints={"label": "x"}),
    lambda s, b: (b / "counter_top.sv").write_bytes(UNDECODABLE),
], ids=["escapes", "no-gold", "missing-file", "not-text", "hints-none", "hints-dict", "undecodable"])
def test_pattern_hint_failures_give_an_empty_result(bundle, sig, change):
    (bundle.parent / "outside.sv").write_text((bundle / "counter_top.sv").read_text())
    change(sig, bundle)
    original = copy.deepcopy(sig)
    assert detect_and_inject_pattern_invariants(sig, bundle) == []
    assert sig == original


def test_pattern_module_hooks(bundle, sig, monkeypatch):
    monkeypatch.setattr(pattern_invariants, "format_for_proposer", lambda p: "")
    assert detect_and_inject_pattern_invariants(sig, bundle)
    assert sig["proposer_hints"] == [{"label": "structural_invariants", "hint": ""}]

    monkeypatch.setattr(pattern_invariants, "detect_patterns", lambda text: ("tuple",))
    assert detect_and_inject_pattern_invariants(sig, bundle) == []
    assert len(sig["proposer_hints"]) == 2  # stored, though the result is not a list

    def boom(text):
        raise RuntimeError("detector broke")
    monkeypatch.setattr(pattern_invariants, "detect_patterns", boom)
    assert detect_and_inject_pattern_invariants(sig, bundle) == []

    empty = []
    monkeypatch.setattr(pattern_invariants, "detect_patterns", lambda text: empty)
    assert detect_and_inject_pattern_invariants(sig, bundle) is empty
    assert len(sig["proposer_hints"]) == 2

    def interrupt(text):
        raise KeyboardInterrupt
    monkeypatch.setattr(pattern_invariants, "detect_patterns", interrupt)
    with pytest.raises(KeyboardInterrupt):
        detect_and_inject_pattern_invariants(sig, bundle)


def test_pattern_module_missing_gives_no_hint(bundle, sig, monkeypatch):
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.pattern_invariants", None)
    assert detect_and_inject_pattern_invariants(sig, bundle) == []
    assert sig["proposer_hints"] == []


@pytest.mark.parametrize("bad", [None, type("D", (dict,), {})(), [("gold_sv", "x")]])
def test_pattern_hint_refuses_a_sig_that_is_not_a_dict(bundle, bad):
    with pytest.raises(TypeError):
        detect_and_inject_pattern_invariants(bad, bundle)


# ---- the host pattern detector ---------------------------------------------------------------

FSM_FIFO = """
module fifo4 (input clk, input push, input pop, input [7:0] din, output [7:0] dout);
  reg [7:0] mem [0:3];   // storage
  reg [2:0] wr_ptr, rd_ptr;
  always @(posedge clk) begin
    if (push) begin mem[wr_ptr[1:0]] <= din; wr_ptr <= wr_ptr + 1; end
    if (pop) rd_ptr <= rd_ptr + 3'd1;
  end
  assign dout = mem[rd_ptr[1:0]];
endmodule
module ctl (input clk, input rst, input go, output busy);
  localparam IDLE = 3'b001, RUN = 3'b010, DONE = 3'b100;
  reg [2:0] state;
  reg [3:0] sh;
  always @(posedge clk) begin
    sh <= {sh[2:0], go};
    if (rst) state <= IDLE;
    else case (state)
      IDLE: if (go) state <= RUN;
      RUN: state <= DONE;
      default: state <= IDLE;
    endcase
  end
  assign busy = state[1];
endmodule
"""


def test_pattern_detector_finds_fifo_counter_shift_and_onehot():
    found = pattern_invariants.detect_patterns(FSM_FIFO)
    kinds = {(p["pattern"], p["module"], p["signal"]) for p in found}
    assert kinds == {("counter", "fifo4", "wr_ptr"), ("counter", "fifo4", "rd_ptr"), ("fifo", "fifo4", "mem"),
                     ("shift_register", "ctl", "sh"), ("onehot_fsm", "ctl", "state")}
    text = pattern_invariants.format_for_proposer(found)
    assert text.count("\n- ") == 5 and "one-hot" in text and "FIFO" in text


def test_pattern_detector_ignores_comments_and_plain_logic():
    assert pattern_invariants.detect_patterns("// cnt <= cnt + 1;\nmodule a(input x, output y);\n"
                                              "assign y = ~x;\nendmodule\n") == []
    assert pattern_invariants.format_for_proposer([]) == ""


# ---- the main job -----------------------------------------------------------------------------

# The main job's intake on the example is checked in test_main_job.py, on the job's one run there.

def test_main_job_without_corbisk(capsys, monkeypatch):
    import tarnis_run
    monkeypatch.setitem(sys.modules, "tarnis.sec.closed_loop.corbisk", None)
    assert tarnis_run.main([]) == 0
    out = capsys.readouterr().out
    assert "tarnis.sec.closed_loop.corbisk: not built yet" in out
    assert "intake: corbisk not built yet, skipped" in out


# ---- links and file access planted in the bundle -----------------------------------------------

@needs_yosys
@pytest.mark.parametrize("plant", ["linked_work", "linked_elab_dir", "linked_output"])
def test_elaboration_never_writes_through_a_link_in_the_bundle(bundle, sig, tmp_path, plant):
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "gold_elab.v"
    victim.write_text("keep me")
    original = copy.deepcopy(sig)
    if plant == "linked_work":
        (bundle / "_work").symlink_to(outside)
        (outside / "_gold_elab").mkdir()
        (outside / "_gold_elab" / "gold_elab.v").symlink_to(victim)
    elif plant == "linked_elab_dir":
        (bundle / "_work").mkdir()
        (bundle / "_work" / "_gold_elab").symlink_to(outside)
    else:
        (bundle / "_work" / "_gold_elab").mkdir(parents=True)
        (bundle / "_work" / "_gold_elab" / "gold_elab.v").symlink_to(victim)
    if plant == "linked_output":
        elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "_work")
        out = bundle / "_work" / "_gold_elab" / "gold_elab.v"
        assert not out.is_symlink() and "module counter_top" in out.read_text()
        assert sig["_gold_elab_sv"] == "_work/_gold_elab/gold_elab.v"
    else:
        with pytest.raises(ValueError):
            elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "_work")
        assert sig == original
    assert victim.read_text() == "keep me"
    assert sorted(p.name for p in outside.rglob("*")) == sorted(
        ["gold_elab.v"] + (["_gold_elab", "gold_elab.v"] if plant == "linked_work" else []))


@pytest.mark.parametrize("line, message", [
    ('reg [7:0] m [0:1]; initial $readmemh("/etc/hostname", m);', "$readmemh needs a literal relative path"),
    ('integer f; initial f = $fopen("{victim}", "w");', "$fopen is not allowed in a design"),
    ('`include "../../outside.vh"', "`include needs a literal relative path"),
])
def test_elaboration_refuses_bundle_designs_that_touch_files(bundle, sig, fake_yosys, tmp_path, line, message):
    log = fake_yosys()
    victim = tmp_path / "victim"
    gold = bundle / "counter_top.sv"
    gold.write_text(gold.read_text().replace("endmodule", line.format(victim=victim) + "\nendmodule", 1))
    original = copy.deepcopy(sig)
    with pytest.raises(ValueError, match="^bundle design refused: " + re.escape(message)):
        elaborate_gold_to_verilog(sig, bundle, "counter_top", bundle / "w")
    assert sig == original and not log.exists() and not victim.exists()
