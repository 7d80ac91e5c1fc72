import pytest

from tarnis.sec.closed_loop import pentrove as pv


@pytest.mark.parametrize("text, expected", [
    ("p_sum: assert property (a);\n  p_ovf : cover property (b);\n", ["p_sum", "p_ovf"]),
    ("p: assert property (a);\nq: assume property (b);\np: assert property (c);\n", ["p", "q", "p"]),
    ("\n\n   p_next:\n  assert property (a);\n", ["p_next"]),
    ("p: restrict property (a);\n", []),
    ("p: assert final (a);\n", []),
    ("assert property (a);\n", []),
    ("x = 1; p: assert property (a);\n", []),
    ("// p: assert property (a);\n", []),
    ("p$1: assert property (a);\n", []),
    ("/*\np_c: assert property (a);\n*/\n", ["p_c"]),
    ("P: ASSERT PROPERTY (a);\np: assert propertyx (a);\n", []),
    ("p: assert property(a);\n", ["p"]),
    ("p_ü: assert property (a);\n", ["p_ü"]),
])
def test_label_scan(tmp_path, text, expected):
    f = tmp_path / "g.sv"
    f.write_text(text, encoding="utf-8")
    assert pv.extract_property_names(f) == expected
    assert pv.extract_property_names(str(f), module_name="alu_gate") == [f"alu_gate.{n}" for n in expected]
    # The module constant is the same pattern.
    assert [m.group(1) for m in pv._SVA_LABEL_LINE_RE.finditer(text)] == expected


def test_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        pv.extract_property_names(tmp_path / "missing.sv")
    bad = tmp_path / "bad.sv"
    bad.write_bytes(b"p: assert property (a);\n\xff\n")
    with pytest.raises(UnicodeDecodeError):
        pv.extract_property_names(bad)
    with pytest.raises(TypeError, match="module_name"):
        pv.extract_property_names(bad, module_name=None)
