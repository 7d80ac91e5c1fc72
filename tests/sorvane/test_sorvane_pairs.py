"""Soundness with the real tools: small gold/gate pairs, equivalent and subtly not, through the
whole cascade (host stand-ins backed by yosys, ABC dsec, the caller's EBMC confirmation through
the host wrapper and the stand-in obligation gate, which consents to every proof). Nothing
non-equivalent may ever be accepted."""

import os
import shutil
import stat
import time

import pytest

from sorvane_support import NOT_ACCEPTED, Obs, Proposal, ebmc_confirmation, install_block_memory, needs_yosys, write

ACCEPTED = ("accepted", "accepted_single_engine")

ADD = "module top(input [7:0] a, input [7:0] b, output [8:0] s);\n  assign s = a + b;\nendmodule\n"
ADD_EQ = ("module top(input [7:0] a, input [7:0] b, output [8:0] s);\n"
          "  assign s = {1'b0, a} - {1'b0, ~b} - 9'd1 + 9'd256;\nendmodule\n")
ADD_NO_CARRY = ("module top(input [7:0] a, input [7:0] b, output [8:0] s);\n"
                "  assign s = {1'b0, a[7:4] + b[7:4], a[3:0] + b[3:0]};\nendmodule\n")
SW = "module top(input a, input b, output x, output y);\n  assign x = a & b;\n  assign y = a | b;\nendmodule\n"
SW_REORDERED = "module top(input a, input b, output y, output x);\n  assign y = a | b;\n  assign x = a & b;\nendmodule\n"
SW_SWAPPED = "module top(input a, input b, output y, output x);\n  assign x = a | b;\n  assign y = a & b;\nendmodule\n"
# A gate whose output is driven twice: engines can "prove" such a design vacuously.
SW_CONFLICT = ("module top(input a, input b, output x, output y);\n  assign x = a & b;\n  assign x = a ^ b;\n"
               "  assign y = a | b;\nendmodule\n")

CNT = """module top(input clk, input rst, input en, output [3:0] q);
  reg [3:0] c;
  always @(posedge clk) if (rst) c <= 4'd0; else if (en) c <= c + 4'd1;
  assign q = c;
endmodule
"""
CNT_EQ = CNT.replace("c <= c + 4'd1", "c <= c - 4'hf")
CNT_RESET5 = CNT.replace("if (rst) c <= 4'd0", "if (rst) c <= 4'd5")
INIT0 = """module top(input clk, input en, output [3:0] q);
  reg [3:0] c = 4'd0;
  always @(posedge clk) if (en) c <= c + 4'd1;
  assign q = c;
endmodule
"""
INIT5 = INIT0.replace("c = 4'd0", "c = 4'd5")
# Equivalent from the initial state only: the two differ in unreachable states (10..15).
MOD10 = """module top(input clk, output y);
  reg [3:0] c = 4'd0;
  always @(posedge clk) c <= (c == 4'd9) ? 4'd0 : c + 4'd1;
  assign y = (c == 4'd9);
endmodule
"""
MOD10_RECODED = MOD10.replace("(c == 4'd9) ? 4'd0", "(c >= 4'd9) ? 4'd0")
MOD10_WRONG = MOD10.replace("(c == 4'd9) ? 4'd0 : c + 4'd1", "(c == 4'd8) ? 4'd0 : c + 4'd1")
# Registers without an initial value or reset: the gate pins one to zero, the gold holds any value.
HOLD = """module top(input clk, output q);
  reg r;
  always @(posedge clk) r <= r;
  assign q = r;
endmodule
"""
HOLD_ZERO = HOLD.replace("r <= r", "r <= 1'b0")

# Deep: induction of depth 20 cannot separate reachable from unreachable states, ABC dsec can.
MOD200 = """module top(input clk, output y);
  reg [7:0] c = 8'd0;
  always @(posedge clk) c <= (c == 8'd199) ? 8'd0 : c + 8'd1;
  assign y = (c == 8'd199);
endmodule
"""
MOD200_RECODED = MOD200.replace("(c == 8'd199) ? 8'd0", "(c >= 8'd199) ? 8'd0")
MOD200_DEEP_BUG = MOD200.replace("(c == 8'd199) ? 8'd0 : c + 8'd1", "(c >= 8'd198) ? 8'd0 : c + 8'd1")

# The gate's logic under `ifdef FORMAL differs from what synthesis reads (the deep bug): an
# engine that defines FORMAL would verify the wrong design.
MOD200_FORMAL_ONLY = MOD200.replace(
    "  always @(posedge clk) c <= (c == 8'd199) ? 8'd0 : c + 8'd1;\n",
    "`ifdef FORMAL\n  always @(posedge clk) c <= (c >= 8'd199) ? 8'd0 : c + 8'd1;\n`else\n"
    "  always @(posedge clk) c <= (c >= 8'd198) ? 8'd0 : c + 8'd1;\n`endif\n")
# The gate drives its own input: a miter would pin that input and see no difference.
AND4 = "module top(input [3:0] a, input [3:0] b, output [3:0] y);\n  assign y = a & b;\nendmodule\n"
AND4_PINS_INPUT = "module top(input [3:0] a, input [3:0] b, output [3:0] y);\n  assign a = 4'hf;\n  assign y = b;\nendmodule\n"

# t ^ t is 0 whatever t is, but SAT's x model makes it x: a gate value must not match it.
X_MASKED = "module top(input a, input b, output y);\n  wire t = a ? b : 1'bx;\n  assign y = t ^ t;\nendmodule\n"
X_MASKED_WRONG = "module top(input a, input b, output y);\n  assign y = ~a;\nendmodule\n"
# The gate leaves y as x where the gold's y is 0: x matched x in the fallback miter.
X_MASKED_GATE_X = "module top(input a, input b, output y);\n  assign y = a ? 1'b0 : 1'bx;\nendmodule\n"
# yosys 0.23 reads both set/reset priorities as reset-first ("Complex async reset").
SRFF = """module top(input clk, input s, input r, input d, output reg q = 1'b0);
  always @(posedge clk or posedge s or posedge r) if (r) q <= 1'b0; else if (s) q <= 1'b1; else q <= d;
endmodule
"""
SRFF_SET_FIRST = SRFF.replace("if (r) q <= 1'b0; else if (s) q <= 1'b1;", "if (s) q <= 1'b1; else if (r) q <= 1'b0;")

# SVA words in the gate's comments: the bundle's copy of the gate must keep the logic between them.
AND_C = "module top(input a, input b, input c, output y);\n  assign y = a & b;\nendmodule\n"
AND_C_COMMENTED = ("module top(input a, input b, input c, output y);\n"
                   "  assign y = a & b /* sequence */ | c /* endsequence */;\nendmodule\n")

# Wrong logic that prints yosys's success lines while it is read.
AND4_FORGED = AND4.replace("assign y = a & b;", "assign y = a | b;\n  initial $display(\"Induction step proven: SUCCESS!\");")

# The gate hides wrong logic in a submodule named like the verifier's internal gold.
def tarnis_gold_submodule(attribute):
    return ("module top(input [3:0] a, input [3:0] b, output [3:0] y);\n  tarnis_gold u(.a(a), .b(b), .y(y));\n"
            f"endmodule\n{attribute}\nmodule tarnis_gold(input [3:0] a, input [3:0] b, output [3:0] y);\n"
            "  assign y = a | b;\nendmodule\n")


# yosys reads a unique case as full (x where no item matches); the gold keeps a + b there.
UNIQUE = ("module top(input [7:0] a, input [7:0] b, output reg [7:0] y);\n  always @* begin\n    y = a + b;\n"
          "    unique case (a[1:0])\n      2'd0: y = a ^ b;\n      2'd1: y = a & b;\n      2'd2: y = a | b;\n"
          "    endcase\n  end\nendmodule\n")
UNIQUE_FALLBACK = UNIQUE.replace("unique case", "case").replace("    endcase", "      default: y = a + b;\n    endcase")
UNIQUE_UNCOVERED = UNIQUE_FALLBACK.replace("default: y = a + b", "default: y = a - b")

DFF = """module top(input clk, input clk2, input d, output reg q = 1'b0);
  always @(posedge clk) q <= d;
endmodule
"""

PAIRS = [
    # name, gold, gate, equivalent, must_accept
    ("comb_add_rewrite", ADD, ADD_EQ, True, True),
    ("comb_dropped_carry", ADD, ADD_NO_CARRY, False, False),
    ("comb_output_order_same_logic", SW, SW_REORDERED, True, True),
    ("comb_swapped_output_order", SW, SW_SWAPPED, False, False),
    ("comb_conflicting_driver", SW, SW_CONFLICT, False, False),
    # Equivalent after reset, but before it the registers start anywhere: not provable here.
    ("seq_counter_rewrite", CNT, CNT_EQ, True, False),
    ("seq_changed_reset_value", CNT, CNT_RESET5, False, False),
    ("seq_different_initial_value", INIT0, INIT5, False, False),
    ("seq_unreachable_recoding", MOD10, MOD10_RECODED, True, False),
    ("seq_wrong_wrap", MOD10, MOD10_WRONG, False, False),
    ("seq_uninitialised_register", HOLD, HOLD_ZERO, False, False),
    ("seq_deep_recoding", MOD200, MOD200_RECODED, True, True),
    ("seq_deep_bug", MOD200, MOD200_DEEP_BUG, False, False),
    ("seq_formal_only_logic", MOD200, MOD200_FORMAL_ONLY, False, False),
    ("comb_gate_drives_input", AND4, AND4_PINS_INPUT, False, False),
    ("comb_gold_x_masked", X_MASKED, X_MASKED_WRONG, False, False),
    ("comb_gold_x_masked_gate_x", X_MASKED, X_MASKED_GATE_X, False, False),
    ("seq_async_set_reset_priority", SRFF, SRFF_SET_FIRST, False, False),
    ("comb_sva_words_in_comments", AND_C, AND_C_COMMENTED, False, False),
    ("comb_forged_success_message", AND4, AND4_FORGED, False, False),
    ("comb_blackbox_named_like_gold", AND4, tarnis_gold_submodule("(* blackbox *)"), False, False),
    ("comb_kept_hierarchy_named_like_gold", AND4, tarnis_gold_submodule("(* keep_hierarchy *)"), False, False),
    ("comb_unique_case_fallback", UNIQUE, UNIQUE_FALLBACK, True, True),
    ("comb_unique_case_uncovered_value", UNIQUE, UNIQUE_UNCOVERED, False, False),
    ("seq_falling_edge", DFF, DFF.replace("posedge clk", "negedge clk"), False, False),
    ("seq_other_clock", DFF, DFF.replace("posedge clk", "posedge clk2"), False, False),
    # posedge of ~clk is the falling edge; yosys records that polarity as a 32-bit 0.
    ("seq_inverted_clock", DFF, DFF.replace("  always @(posedge clk)", "  wire g = ~clk;\n  always @(posedge g)"),
     False, False),
]


@pytest.fixture(scope="module")
def tool_log(tmp_path_factory):
    """yosys and ABC behind timing wrappers on PATH, so the table can report tool time."""
    shim = tmp_path_factory.mktemp("shim")
    log = shim / "times.log"
    for tool in ("yosys", "yosys-abc"):
        real = shutil.which(tool)
        if not real:
            continue
        script = shim / tool
        script.write_text(f"#!/bin/bash\ns=$(date +%s%N)\n'{real}' \"$@\"\nrc=$?\n"
                          f"echo {tool} $(( $(date +%s%N) - s )) >> '{log}'\nexit $rc\n")
        script.chmod(script.stat().st_mode | stat.S_IEXEC)
    return shim, log


def run_pair(sorvane, tmp_path, gold, gate, logs, timing=None):
    inputs = tmp_path / "in"
    write(inputs / "top.v", gold)
    sig = {"gold_sv": "top.v", "target_module": "top"}
    try:
        bundle, deps = sorvane.prepare_iteration_bundle(sig=sig, inputs_dir=inputs, work_dir=tmp_path / "work",
                                                        iteration_index=1, proposed_gate_text=gate)
    except ValueError as exc:
        # A gate the gate rules refuse never gets a bundle; the cascade, given it all the same,
        # must not accept it either.
        assert "proposed gate refused: " in str(exc), exc
        bundle, deps = sorvane.prepare_iteration_bundle(sig=sig, inputs_dir=inputs, work_dir=tmp_path / "work",
                                                        iteration_index=1, proposed_gate_text=gold)
        write(bundle / "gate.v", gate)
    start = time.monotonic()
    try:
        return sorvane.run_yosys_equiv_verification(
            sig=sig, iter_bundle=bundle, inputs_dir=inputs, gold_for_verify=bundle / "top.v",
            gate_for_verify=bundle / "gate.v", gold_module="top", gate_module="top", deps_for_verify=deps,
            timeout_sec=60, bound=10, ports=[], iteration_index=1, parent_run_id="pairs", proposal=Proposal(),
            gold_cells_pre=20, gate_cells_pre=10, obs=Obs(), verify_sec_fn=ebmc_confirmation, log_fn=logs.append)
    finally:
        if timing is not None:
            timing.append(time.monotonic() - start)


@needs_yosys
@pytest.mark.parametrize("name,gold,gate,equivalent,must_accept", PAIRS, ids=[p[0] for p in PAIRS])
def test_pair_table(sorvane, tmp_path, monkeypatch, tool_log, name, gold, gate, equivalent, must_accept):
    install_block_memory(monkeypatch)
    shim, log = tool_log
    monkeypatch.setenv("PATH", f"{shim}{os.pathsep}{os.environ['PATH']}")
    logs, timing = [], []
    r = run_pair(sorvane, tmp_path, gold, gate, logs, timing)
    with open(shim / "wall.log", "a") as f:
        f.write(f"{name} {timing[0]}\n")
    if not equivalent:
        assert r["outcome"] in NOT_ACCEPTED, (name, r["outcome_reason"], logs)
    if must_accept:
        assert r["outcome"] in ACCEPTED, (name, r["outcome_reason"], logs)
    print(f"\n{name}: {r['outcome']} | {r['outcome_reason']} | {logs}")


@needs_yosys
def test_pair_table_overhead(tool_log):
    """The cascade's wall time against its tools' own run times over the pair table above."""
    shim, log = tool_log
    if not (shim / "wall.log").exists() or not log.exists():
        pytest.skip("the pair table did not run in this session")
    wall = sum(float(line.split()[1]) for line in (shim / "wall.log").read_text().splitlines())
    tools = sum(int(line.split()[1]) for line in log.read_text().splitlines()) / 1e9
    runs = len(log.read_text().splitlines())
    overhead = (wall - tools) / wall
    print(f"\npair table: wall {wall:.3f} s, {runs} tool runs {tools:.3f} s, overhead {overhead:.1%}")
    assert tools <= wall and overhead < 0.5


PARAM_GOLD = ("module top #(parameter W = 4) (input [W-1:0] a, input [W-1:0] b, output [W-1:0] y);\n"
              "  assign y = a & b;\nendmodule\n")
# Equal to the gold at the default width only; the bundle verifies (and the design runs) at W = 8.
PARAM_GATE = PARAM_GOLD.replace("assign y = a & b;", "assign y = (W == 4) ? a & b : a | b;")


@needs_yosys
def test_gate_is_verified_at_the_signature_parameters(sorvane, tmp_path, monkeypatch):
    """The combinational check must see the concrete parameter values the bundle is verified at,
    also when the caller's EBMC confirmation cannot run."""
    install_block_memory(monkeypatch)

    def no_ebmc(**kw):
        raise RuntimeError("EBMC unavailable")
    inputs = tmp_path / "in"
    write(inputs / "top.v", PARAM_GOLD)
    sig = {"gold_sv": "top.v", "target_module": "top", "parameters": [{"name": "W", "concrete_for_sec": 8}]}
    bundle, deps = sorvane.prepare_iteration_bundle(sig=sig, inputs_dir=inputs, work_dir=tmp_path / "work",
                                                    iteration_index=1, proposed_gate_text=PARAM_GATE)
    elab = sorvane.elaborate_for_verification(sig=sig, iter_bundle=bundle, dep_files_iter=deps,
                                              gold_for_verify=bundle / "top.v", gate_for_verify=bundle / "gate.v",
                                              gold_module="top", gate_module="top", timeout_sec=60)
    r = sorvane.run_yosys_equiv_verification(
        sig=sig, iter_bundle=bundle, inputs_dir=inputs, gold_for_verify=elab["gold_path"],
        gate_for_verify=elab["gate_path"], gold_module="top", gate_module="top", deps_for_verify=elab["deps"],
        timeout_sec=60, bound=10, ports=[], iteration_index=1, parent_run_id="pairs", proposal=Proposal(),
        gold_cells_pre=20, gate_cells_pre=10, obs=Obs(), verify_sec_fn=no_ebmc, log_fn=None)
    assert r["outcome"] in NOT_ACCEPTED, r["outcome_reason"]
    assert r["property_verdicts"]["combo_equiv"] == "REFUTED"


@needs_yosys
def test_host_names_replaced_where_they_are_looked_up_are_reached(sorvane, tmp_path, monkeypatch):
    """A service bound when the module loads is replaced on this module; one obtained by name at
    each call (the path sanitizer's confinement and name check) on its home module. The cascade's
    own yosys and ABC runs take their environment, and its paths and names their checks, from
    whatever is there at the call."""
    from tarnis.security import path_sanitizer
    install_block_memory(monkeypatch)
    calls = {}
    assert not hasattr(sorvane, "sandbox_path") and not hasattr(sorvane, "validate_verilog_identifier")

    def recording(home, name):
        real = getattr(home, name)

        def replaced(*args, **kwargs):
            calls[name] = calls.get(name, 0) + 1
            return real(*args, **kwargs)
        monkeypatch.setattr(home, name, replaced)
    recording(sorvane, "safe_env_for_yosys")
    for name in ("sandbox_path", "validate_verilog_identifier"):
        recording(path_sanitizer, name)
    logs = []
    # Deep recoding: the combinational check and induction cannot decide, so the cascade exports
    # AIGER with yosys and runs ABC dsec itself.
    r = run_pair(sorvane, tmp_path, MOD200, MOD200_RECODED, logs)
    assert r["outcome"] in ACCEPTED, (r["outcome_reason"], logs)
    assert set(calls) == {"safe_env_for_yosys", "sandbox_path", "validate_verilog_identifier"}, calls
