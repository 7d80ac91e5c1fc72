"""One trace format: every engine that refutes a wrong sequential gate (the SAT miter stand-in,
the PDR engine, the simulation referee) numbers cycles from its own start (cycle 0, the reset
held there) and writes values as Verilog sized constants, and each trace, replayed from its
first cycle through a model of the designs, shows the difference in the cycle it names."""

import logging
import re
import shutil

import pytest

from tarnis.sec.closed_loop import _gate_policy
from tarnis.sec.closed_loop.yosys_equiv import verify_combo_equiv

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp", "sby")),
                                reason="yosys, Icarus or SymbiYosys not installed")

GOLD = """module counter(input clk, input rst, input en, output reg [3:0] cnt);
  always @(posedge clk)
    if (rst) cnt <= 4'd0;
    else if (en) cnt <= cnt + 4'd1;
endmodule
"""


def GOLD_NEXT(rst, en, c):
    return 0 if rst else (c + en) % 16


# Each gate's text, and its next count from (rst, en, count).
GATES = {
    # Wrong from the first cycle after the reset, whatever the inputs.
    "reset value": (GOLD.replace("cnt <= 4'd0", "cnt <= 4'd1"), lambda rst, en, c: 1 if rst else (c + en) % 16),
    # Wrong only once the count passes 3: several enabled cycles after the reset.
    "late": (GOLD.replace("cnt <= cnt + 4'd1", "cnt <= (cnt == 4'd3) ? 4'd9 : cnt + 4'd1"),
             lambda rst, en, c: 0 if rst else ((9 if c == 3 else c + 1) % 16 if en else c)),
}
VALUE = r"\d+'(?:h[0-9a-fxz]+|b[01xz]+)"
ENGINE_LINE = re.compile(rf"cycle (\d+): inputs \(cycles 0\.\.(\d+)\) (.*); cnt: gold ({VALUE}), gate ({VALUE})")


def bits(value, width=4):
    """A written value's number (None for one holding x or z)."""
    m = re.fullmatch(rf"{width}'(h|b)([0-9a-fxz]+)", value)
    assert m, value
    return None if re.search("[xz]", m.group(2)) else int(m.group(2), 16 if m.group(1) == "h" else 2)


def replay_engine_line(line, gate_next):
    """An engine's trace: the cycle it names, having checked that its inputs start at cycle 0
    (the reset held there), one value a cycle, and that the designs run on them from cycle 0
    differ first in that cycle, with the values it gives."""
    m = ENGINE_LINE.fullmatch(line)
    assert m, line
    failing = int(m.group(1))
    assert int(m.group(2)) == failing
    inputs = {}
    for part in m.group(3).split("; "):
        name, values = part.split(" ")
        inputs[name] = [bits(v, 1) for v in values.split(",")]
        assert len(inputs[name]) == failing + 1, line
    assert set(inputs) == {"rst", "en"} and inputs["rst"][0] == 1, line
    gold = gate = None
    for c in range(failing):
        if c > 0:
            assert gold == gate, f"a difference before cycle {failing}: {line}"
        gold = GOLD_NEXT(inputs["rst"][c], inputs["en"][c], gold)
        gate = gate_next(inputs["rst"][c], inputs["en"][c], gate)
    assert (gold, gate) == (bits(m.group(4)), bits(m.group(5))) and gold != gate, line
    return failing


def replay_referee(result, gate_next):
    """The referee's trace the same way: one line a sample where inputs change, from cycle 0; the
    rising edge that ends cycle c takes the inputs set in it while the clock is low."""
    reason = re.search(rf"from reset: cycle (\d+) \(([^()]*)\): output cnt is ({VALUE}) in the gold, ({VALUE}) in the gate",
                       result["reason"])
    assert result["verdict"] == "refuted" and reason, result
    lines = result["trace"].splitlines()
    parsed = []
    for line in lines:
        m = re.fullmatch(rf"cycle (\d+) \(([^()]*)\): clk=({VALUE}) rst=({VALUE}) en=({VALUE}) -> cnt=({VALUE})(?:/({VALUE}))?",
                         line)
        assert m, line
        parsed.append(m)
    assert parsed[0].group(1) == "0" and parsed[0].group(2) == "inputs changed, clock low", lines[0]
    failing = int(reason.group(1))
    assert (parsed[-1].group(1), parsed[-1].group(2)) == (reason.group(1), reason.group(2))
    gold = gate = None
    cycle = 0
    for m in parsed:
        c = int(m.group(1))
        if c > cycle:  # the edge that ended the previous cycle
            assert c == cycle + 1, lines
            gold, gate = GOLD_NEXT(rst, en, gold), gate_next(rst, en, gate)
            cycle = c
        if m.group(2) == "inputs changed, clock low":
            rst, en = bits(m.group(4), 1), bits(m.group(5), 1)
    assert cycle == failing
    assert (gold, gate) == (bits(reason.group(3)), bits(reason.group(4))) and gold != gate, result
    return failing


@pytest.mark.parametrize("label", list(GATES))
def test_every_engine_numbers_and_writes_one_trace_alike(tmp_path, caplog, label):
    import tarnis.sec.closed_loop.tiskel as tiskel

    gate_text, gate_next = GATES[label]
    gold, gate = tmp_path / "gold.v", tmp_path / "gate.v"
    gold.write_text(GOLD)
    gate.write_text(gate_text)

    sat = verify_combo_equiv(gold_path=str(gold), gate_path=str(gate), gold_module="counter", gate_module="counter",
                             timeout_sec=120)
    m = re.search(r"SAT miter counterexample \(from reset, rst=1 held in cycle 0\): (cycle .*)$", sat.detail)
    assert sat.refuted and m, sat.detail
    sat_cycle = replay_engine_line(m.group(1), gate_next)

    caplog.set_level(logging.INFO, logger="tarnis.tiskel")
    pdr = tiskel.run_tiskel(gold_path=gold, gate_path=gate, gold_module="counter", gate_module="counter",
                            timeout_sec=120)
    assert pdr["refuted"], pdr
    traces = [r.getMessage() for r in caplog.records if r.getMessage().startswith("PDR counterexample")]
    m = re.fullmatch(r"PDR counterexample \(from reset, rst=1 held in cycle 0\): (cycle .*)", traces[0])
    assert m, traces
    pdr_cycle = replay_engine_line(m.group(1), gate_next)

    referee = _gate_policy.simulation_referee(gold, gate, "counter", "counter", clock="clk", reset="rst",
                                              reset_active_low=False, timeout_sec=120)
    referee_cycle = replay_referee(referee, gate_next)

    if label == "reset value":
        # The same trace wherever it starts alike: the engines hold the reset in cycle 0, the
        # referee in cycles 0 and 1, and the difference shows in the first cycle after it.
        assert (sat_cycle, pdr_cycle, referee_cycle) == (1, 1, 2)


@pytest.mark.parametrize("bits, written", [
    ("1", "1'h1"), ("0000", "4'h0"), ("00010010", "8'h12"), ("10010", "5'h12"),
    ("1" + "0" * 79, "80'h80000000000000000000"), ("01x0", "4'b01x0"), ("Z", "1'bz"),
])
def test_a_value_is_a_verilog_sized_constant(bits, written):
    assert _gate_policy.trace_value(bits) == written


def test_a_trace_line_names_every_cycle_from_zero():
    assert _gate_policy.trace_line("cycle", 2, [["en", ["1'h1", "1'h0", "1'h1"]]], [["q", "4'h2", "4'h3"]]) == \
        "cycle 2: inputs (cycles 0..2) en 1'h1,1'h0,1'h1; q: gold 4'h2, gate 4'h3"
    assert _gate_policy.trace_line("cycle", 0, [], []) == "cycle 0: inputs (cycle 0) none"
    with pytest.raises(ValueError, match="inputs"):
        _gate_policy.trace_line("cycle", 2, [["en", ["1'h1"]]], [])
    with pytest.raises(ValueError, match="bits"):
        _gate_policy.trace_value("2")
