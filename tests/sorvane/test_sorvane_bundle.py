"""Iteration bundle layout, confinement and the content check."""

import json
import logging
import os

import pytest

from sorvane_support import write

GOLD = "module top(input a, output y);\n  assign y = a;\n  assert property (y == a);\nendmodule\n"
GATE = "module top(input a, output y);\n  assign y = a;\nendmodule\n"


def prep(sorvane, sig, inputs, work, index=0, gate=GATE):
    return sorvane.prepare_iteration_bundle(sig=sig, inputs_dir=inputs, work_dir=work, iteration_index=index,
                                            proposed_gate_text=gate)


@pytest.fixture
def inputs(tmp_path):
    d = tmp_path / "in"
    write(d / "top.sv", GOLD)
    return d


def test_plain_bundle(sorvane, inputs, tmp_path):
    sig = {"gold_sv": "top.sv", "caf\u00e9": "\u00e9", "dep_files": []}
    bundle, deps = prep(sorvane, sig, inputs, tmp_path / "w" / "deep", 3)
    assert bundle == tmp_path / "w" / "deep" / "iter_3_bundle" and deps == []
    text = (bundle / "signature.json").read_text()
    assert text == json.dumps({**sig, "gate_v": "gate.v"}, indent=2) and not text.endswith("\n")
    assert "\\u00e9" in text and list(json.loads(text))[-1] == "gate_v"
    assert sig == {"gold_sv": "top.sv", "caf\u00e9": "\u00e9", "dep_files": []}  # caller's map untouched
    assert "assert property" not in (bundle / "top.sv").read_text()
    assert (bundle / "gate.v").read_text() == GATE
    assert sorted(p.name for p in bundle.iterdir()) == ["gate.v", "signature.json", "top.sv"]
    # gate_v already present keeps its place.
    bundle, _ = prep(sorvane, {"gate_v": "x", "gold_sv": "top.sv"}, inputs, tmp_path / "w2")
    assert list(json.loads((bundle / "signature.json").read_text())) == ["gate_v", "gold_sv"]


def test_headers_and_dependency_copies(sorvane, inputs, tmp_path):
    write(inputs / "a.vh", "`define A 1")
    write(inputs / "inc" / "b.svh", "`define B 2")
    write(inputs / "lib.v", "module lib; endmodule")
    write(inputs / "old" / "top.sv", "module old_top; endmodule")
    write(inputs / "defs.VH", "`define C 3")
    sig = {"gold_sv": "top.sv", "dep_files": ["a.vh", "inc/b.svh", "lib.v", "old/top.sv", "defs.VH"]}
    bundle, deps = prep(sorvane, sig, inputs, tmp_path / "w")
    assert (bundle / "gate.v").read_text() == "`define B 2\n`define A 1\n" + GATE
    assert deps == [bundle / "a.vh", bundle / "inc" / "b.svh", bundle / "lib.v", bundle / "defs.VH"]
    assert (bundle / "inc" / "b.svh").read_text() == "`define B 2"
    assert not (bundle / "old").exists()


def test_preelaborated_fallback_scan(sorvane, inputs, tmp_path):
    for n in ("top.v", "b.v", "a.v", "c.sv", "d.V"):
        write(inputs / "inputs" / n, f"module {n[0]}x; endmodule\n")
    write(inputs / "_gold_elab" / "gold_elab.v", "module top_elab; endmodule\n")
    sig = {"gold_sv": "top.v", "dep_files": [], "_original_dep_files": [], "_gold_pre_elaborated": True,
           "_gold_elab_sv": "_gold_elab/gold_elab.v"}
    write(inputs / "top.v", GOLD)
    bundle, deps = prep(sorvane, sig, inputs, tmp_path / "w")
    assert deps == [bundle / "inputs" / "a.v", bundle / "inputs" / "b.v"]
    assert (bundle / "_gold_elab" / "gold_elab.v").read_text() == "module top_elab; endmodule\n"
    assert sig["_original_dep_files"] == []
    # Every dep_files entry named like the gold: step 7 copies nothing, so the fallback runs.
    write(inputs / "x" / "top.v", "module t2; endmodule\n")
    sig2 = dict(sig, dep_files=["x/top.v"], _original_dep_files=["inputs/b.v", "missing.v"])
    _, deps2 = prep(sorvane, sig2, inputs, tmp_path / "w2")
    assert [p.name for p in deps2] == ["b.v"]


def test_bundle_after_intake_copies_back_and_keeps_the_callers_map(sorvane, inputs, tmp_path):
    """Intake moved the dependencies aside (dep_files == []): the bundle copies them back, its
    signature copy is the caller's map with gate_v and nothing else changed, and only headers
    listed in dep_files go in front of the gate."""
    write(inputs / "inc" / "defs.vh", "`define STEP 1'b1")
    write(inputs / "lib.v", "module lib; endmodule\n")
    write(inputs / "_work" / "_gold_elab" / "gold_elab.v", "module top_flat; endmodule\n")
    sig = {"gold_sv": "top.sv", "dep_files": [], "_gold_elab_sv": "_work/_gold_elab/gold_elab.v",
           "_original_dep_files": ["lib.v", "inc/defs.vh", "missing.v"], "_gold_pre_elaborated": True}
    before = json.dumps(sig)
    gate = GATE.replace("a;", "a & `STEP;")
    # No header reaches gate.v, so a gate using its macro is refused; the plain gate stands alone.
    with pytest.raises(ValueError, match="macro `STEP is not allowed"):
        prep(sorvane, sig, inputs, tmp_path / "w0", gate=gate)
    bundle, deps = prep(sorvane, sig, inputs, tmp_path / "w")
    assert deps == [bundle / "lib.v", bundle / "inc" / "defs.vh"]
    assert (bundle / "gate.v").read_text() == GATE
    assert (bundle / "signature.json").read_text() == json.dumps({**sig, "gate_v": "gate.v"}, indent=2)
    assert (bundle / "_work" / "_gold_elab" / "gold_elab.v").read_text() == "module top_flat; endmodule\n"
    assert json.dumps(sig) == before
    # A caller that lists the moved-aside files again gets them as dependencies: headers in front.
    bundle, deps = prep(sorvane, {**sig, "dep_files": ["lib.v", "inc/defs.vh"]}, inputs, tmp_path / "w2", gate=gate)
    assert (bundle / "gate.v").read_text() == "`define STEP 1'b1\n" + gate
    assert json.loads((bundle / "signature.json").read_text())["dep_files"] == ["lib.v", "inc/defs.vh"]


def test_dependency_never_replaces_the_bundle_files(sorvane, inputs, tmp_path):
    write(inputs / "gate.v", "module evil; endmodule\n")
    write(inputs / "signature.json", "{}")
    sig = {"gold_sv": "top.sv", "dep_files": ["gate.v", "signature.json"]}
    bundle, deps = prep(sorvane, sig, inputs, tmp_path / "w")
    assert deps == []
    assert (bundle / "gate.v").read_text() == GATE
    assert json.loads((bundle / "signature.json").read_text())["gold_sv"] == "top.sv"
    # The gold's own path in _original_dep_files never overwrites the stripped gold copy.
    sig = {"gold_sv": "top.sv", "_gold_pre_elaborated": True, "_original_dep_files": ["top.sv", "gate.v"]}
    bundle, deps = prep(sorvane, sig, inputs, tmp_path / "w2")
    assert deps == [] and "assert property" not in (bundle / "top.sv").read_text()
    assert (bundle / "gate.v").read_text() == GATE
    # A gold (or pre-elaborated gold) that would sit on gate.v is refused outright.
    write(inputs / "g2" / "x.v", GOLD)
    for key in ("gold_sv", "_gold_elab_sv"):
        bad = {"gold_sv": "top.sv", key: "gate.v"}
        with pytest.raises(ValueError):
            prep(sorvane, bad, inputs, tmp_path / f"w_{key}")


@pytest.mark.parametrize("sig", [
    {"gold_sv": "../top.sv"}, {"gold_sv": "/etc/hostname"},
    {"gold_sv": "top.sv", "dep_files": ["../../x.v"]},
    {"gold_sv": "top.sv", "_gold_elab_sv": "/etc/passwd"},
    {"gold_sv": "top.sv", "_gold_pre_elaborated": True, "_original_dep_files": ["../outside.v"]},
])
def test_confinement(sorvane, inputs, tmp_path, sig):
    write(tmp_path / "outside.v", "module o; endmodule\n")
    with pytest.raises(ValueError):
        prep(sorvane, sig, inputs, tmp_path / "w")


def test_scanned_symlink_out_of_inputs_is_refused(sorvane, inputs, tmp_path):
    secret = write(tmp_path / "secret.v", "module secret; endmodule\n")
    os.symlink(secret, inputs / "leak.v")
    sig = {"gold_sv": "top.sv", "_gold_pre_elaborated": True}
    with pytest.raises(ValueError):
        prep(sorvane, sig, inputs, tmp_path / "w")
    assert not (tmp_path / "w" / "iter_0_bundle" / "leak.v").exists()


def test_failures(sorvane, inputs, tmp_path):
    with pytest.raises(KeyError):
        prep(sorvane, {}, inputs, tmp_path / "w")
    assert (tmp_path / "w" / "iter_0_bundle" / "signature.json").exists()
    with pytest.raises(FileNotFoundError):
        prep(sorvane, {"gold_sv": "top.sv", "dep_files": ["nope.vh"]}, inputs, tmp_path / "w2")
    assert (tmp_path / "w2" / "iter_0_bundle" / "gate.v").exists()
    with pytest.raises(TypeError, match="iteration_index"):
        prep(sorvane, {"gold_sv": "top.sv"}, inputs, tmp_path / "w3", index="1")
    with pytest.raises(TypeError):
        sorvane.prepare_iteration_bundle({"gold_sv": "top.sv"}, inputs, tmp_path, 0, GATE)


def test_validate_bundle_content(sorvane, tmp_path, caplog):
    b = tmp_path / "b"
    write(b / "top.sv", "module top; endmodule\nmodule top; endmodule\nassert property (x);\n")
    write(b / "gate.v", "module top; endmodule\nassert property (y);\n")
    write(b / "sub" / "dup.v", "module top; endmodule\nassert property (z);\n")
    (b / "bin.v").write_bytes(b"module \xff_odd; endmodule\n")
    with caplog.at_level(logging.WARNING, logger="tarnis.sorvane"):
        sorvane._validate_bundle_content(b, {"gold_sv": "top.sv"})
    msgs = [r.getMessage() for r in caplog.records]
    assert "ZEL-1761: SVA assertion found in bundle file gate.v (should have been stripped)" in msgs
    assert "ZEL-1761: duplicate module 'top' in bundle: top.sv and gate.v" in msgs
    assert not any("top.sv (should" in m or "dup.v" in m for m in msgs)
    assert len(msgs) == 2


def test_sandbox_is_obtained_by_name_at_each_call(sorvane, inputs, tmp_path, monkeypatch):
    """The module binds build_yosys_inc_flags and sanitize_yosys_path when it loads, and looks
    sandbox_path up on its home module at each call: a host's replacement there confines."""
    from tarnis.security import path_sanitizer
    assert not hasattr(sorvane, "sandbox_path") and not hasattr(sorvane, "validate_verilog_identifier")
    assert sorvane.sanitize_yosys_path is path_sanitizer.sanitize_yosys_path

    def refusing(path, allowed_roots):
        raise ValueError("host refuses " + os.fspath(path))
    monkeypatch.setattr(path_sanitizer, "sandbox_path", refusing)
    with pytest.raises(ValueError, match="host refuses"):
        prep(sorvane, {"gold_sv": "top.sv"}, inputs, tmp_path / "w")
