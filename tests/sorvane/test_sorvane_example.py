"""The example driver runs end to end on the example bundles and never accepts a wrong gate."""

import importlib.util
import pathlib

from sorvane_support import needs_yosys

DRIVER = pathlib.Path(__file__).resolve().parents[2] / "examples" / "verify_example.py"


@needs_yosys
def test_verify_example(capsys):
    spec = importlib.util.spec_from_file_location("verify_example", DRIVER)
    driver = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(driver)
    assert driver.main([]) == 0
    out = capsys.readouterr().out
    sections = out.split("== bundle_absdiff")
    assert len(sections) == 2
    absdiff = sections[1].split("gate 2 (wrong):")
    assert "cascade outcome: accepted\n" in absdiff[0]
    assert "final verdict: ACCEPTED, decided by yosys equiv + SAT miter, EBMC stand-in" in absdiff[0]
    assert "cascade outcome: inconclusive" in absdiff[1]
    assert "final verdict: REFUTED, decided by yosys SAT miter [" in absdiff[1]
    # The counter's header lies in a sub-directory of the bundle: both gates reach a real
    # verdict, the smaller equivalent one passes the area gate and the wrong one is refuted.
    counter = sections[0].split("gate 2 (wrong):")
    # Intake first: the gates are checked against the gold it flattened, whose dependencies it
    # moved aside; the user's gold in the bundle still finds its header.
    assert "intake: gold flattened by yosys into _work/_gold_elab/gold_elab.v" in counter[0]
    assert "Can't open include file" not in sections[0]
    assert "cells: gold 27, gate 26" in counter[0]
    assert "difference only from a start that is no reset state" in counter[0]
    assert "SAT miter counterexample" in counter[1]
    # The PDR engine proves the equivalent counter from reset and refutes the wrong one.
    assert "PDR (tiskel): proved" in counter[0]
    assert "final verdict: ACCEPTED, decided by PDR (tiskel) [" in counter[0]
    assert "PDR (tiskel): refuted" in counter[1]
    assert "final verdict: REFUTED, decided by yosys SAT miter, PDR (tiskel) [" in counter[1]
