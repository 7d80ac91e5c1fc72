"""Every engine that consults the simulation referee, in a host that offers exactly the services
its entry point names and records each call: the verdicts stand, and the host sees the calls it
expects, in their order, and no other (the referee asks the host for nothing)."""

import json
import shutil
import subprocess
import sys
import textwrap

import pytest

from fake_tools import python_child_env

pytestmark = pytest.mark.skipif(any(shutil.which(t) is None for t in ("yosys", "iverilog", "vvp")),
                                reason="yosys or Icarus not installed")

RECORDER = """
import json, os
def record(service, **kw):
    with open(os.environ["TARNIS_TEST_CALLS"], "a") as f:
        f.write(json.dumps([service, kw], default=str) + "\\n")
class Result:
    def __init__(self, **kw):
        self.__dict__.update(kw)
"""

# Module path -> its body: each service records its call, then answers as a content host would.
HOST = {
    "tarnis/_recorder.py": RECORDER,
    "tarnis/security/path_sanitizer.py": """
from tarnis._recorder import record
def validate_verilog_identifier(name, what):
    record("validate_verilog_identifier", name=name, what=what)
def sanitize_yosys_path(path):
    record("sanitize_yosys_path")
    return str(path)
def build_yosys_inc_flags(paths):
    record("build_yosys_inc_flags")
    return ""
def sandbox_path(path, allowed_roots):
    record("sandbox_path")
    return path
""",
    "tarnis/security/env_allowlist.py": """
import os
from tarnis._recorder import record
def safe_env_for_yosys():
    record("safe_env_for_yosys")
    return {"PATH": os.environ["PATH"]}
def safe_env_for_ebmc():
    record("safe_env_for_ebmc")
    return {"PATH": os.environ["PATH"]}
""",
    "tarnis/verdict_invariants.py": """
PROVED_VERDICTS = frozenset({"PROVED"})
REFUTED_VERDICTS = frozenset({"REFUTED"})
""",
    "tarnis/ebmc.py": """
from tarnis._recorder import record, Result
def verify(designs, *, top_module, bound, mode, reset_expr=None, timeout_sec=300):
    record("tarnis.ebmc.verify", bound=bound, mode=mode)
    return Result(proved=True, refuted=False)
""",
    "tarnis/sv/ebmc.py": """
from tarnis._recorder import record, Result
def run_ebmc(design, **kw):
    record("run_ebmc", mode=kw["mode"])
    return Result(proved=1, refuted=0, unknown=0)
""",
    "tarnis/proof_obligation.py": """
from tarnis._recorder import record, Result
class Obligation:
    def to_ledger_entry(self):
        return {}
def classify_obligation(*, property_name, engine_verdict, engine_name):
    record("classify_obligation", property_name=property_name)
    return Obligation()
""",
    "tarnis/sec/closed_loop/optimize_cli.py": """
from tarnis._recorder import record
def auto_detect_clock_reset(text):
    record("auto_detect_clock_reset")
    return "clk", "rst", False
""",
    "tarnis/sec/closed_loop/measurement.py": """
def measure_synthesis(*a, **kw):
    raise AssertionError("not used here")
measure_flumet = measure_synthesis
""",
    "tarnis/sec/closed_loop/yosys_equiv.py": """
from tarnis._recorder import record, Result
def verify_combo_equiv(*, gold_path, gate_path, gold_module, gate_module, timeout_sec):
    record("verify_combo_equiv")
    return Result(proved=True, refuted=False, method="yosys_dual_engine", detail="proved", proven_cells=3)
""",
    "tarnis/sec/closed_loop/obligation_gate.py": """
from tarnis._recorder import record
from tarnis.proof_obligation import Obligation
def gate_acceptance(*, property_name, engine_verdict, engine_name):
    record("gate_acceptance", property_name=property_name)
    return True, Obligation()
""",
    "tarnis/sec/closed_loop/block_memory.py": """
from tarnis._recorder import record
def record_success(**kw):
    record("record_success")
def record_refutation(**kw):
    record("record_refutation")
""",
}

GOLD = """module top(input clk, input rst, input [3:0] a, output reg [3:0] q, output [3:0] s);
  assign s = a + 4'd1;
  always @(posedge clk) if (rst) q <= 0; else q <= a;
endmodule
"""
GATE = GOLD.replace("a + 4'd1", "4'd1 + a").replace("module top", "module top_gate")
LABELLED = GATE.replace("endmodule", "  p_one: assert property (s == a + 4'd1);\n  p_two: assert property (s != a);\nendmodule")

# What the engine is asked, in the child, and what it answered.
CALLS = {
    "_run_yosys_equiv": """
import tarnis.sec.closed_loop.pentrove as pv
v = pv._run_yosys_equiv(gold, gate, "top", "top_gate")
answer = [v.verdict, v.detail]
""",
    "verify_with_all_engines": """
import tarnis.sec.closed_loop.pentrove as pv
r = pv.verify_with_all_engines(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top_gate",
                               reset_port="rst", reset_active_low=False)
answer = [r.aggregate_verdict, [(v.engine, v.verdict) for v in r.engine_verdicts]]
""",
    "verify_properties_parallel": """
import tarnis.sec.closed_loop.pentrove as pv
r = pv.verify_properties_parallel(gold_path=gold, gate_path=labelled, gold_module="top", gate_module="top_gate",
                                  reset_port="rst", reset_active_low=False, max_workers=2)
answer = [r.aggregate_verdict, sorted((v.engine, v.verdict) for v in r.engine_verdicts)]
""",
    "run_tiskel": """
import tarnis.sec.closed_loop.tiskel as tk
r = tk.run_tiskel(gold_path=gold, gate_path=gate, gold_module="top", gate_module="top_gate", timeout_sec=120)
answer = [r["proved"], r["refuted"], r["detail"]]
""",
    "run_yosys_equiv_verification": """
import pathlib, types
import tarnis.sec.closed_loop.sorvane as sv
b = pathlib.Path(gold).parent
(b / "gate.v").write_text(pathlib.Path(gate).read_text())
r = sv.run_yosys_equiv_verification(
    sig={"gold_sv": "gold.v"}, iter_bundle=b, inputs_dir=b, gold_for_verify=b / "gold.v", gate_for_verify=b / "gate.v",
    gold_module="top", gate_module="top_gate", deps_for_verify=[], timeout_sec=60, bound=3, ports=[],
    iteration_index=1, parent_run_id="run-1",
    proposal=types.SimpleNamespace(transformation_class=types.SimpleNamespace(value="structural"),
                                   claimed_area_delta_pct=-5.0),
    gold_cells_pre=20, gate_cells_pre=15, obs=types.SimpleNamespace(emit=lambda *a, **kw: None),
    verify_sec_fn=lambda **kw: types.SimpleNamespace(proved=1, refuted=0))
answer = [r["outcome"], r["outcome_reason"]]
""",
}

YOSYS_STEP = ["validate_verilog_identifier", "validate_verilog_identifier", "sanitize_yosys_path",
              "sanitize_yosys_path", "build_yosys_inc_flags", "safe_env_for_yosys"]
EXPECTED = {
    "_run_yosys_equiv": (["PROVED", "equiv_simple + equiv_status PASSED"], YOSYS_STEP),
    "verify_with_all_engines": (
        ["PROVED", [["ebmc_bmc", "PROVED"], ["yosys_equiv", "PROVED"], ["ebmc_kinduction", "PROVED"]]],
        ["tarnis.ebmc.verify"] * 3 + YOSYS_STEP + ["tarnis.ebmc.verify"] + ["classify_obligation"] * 3),
    "verify_properties_parallel": (
        ["PROVED", sorted([[f"ebmc_{k}[top_gate.{p}]", "PROVED"] for k in ("bmc", "kinduction")
                           for p in ("p_one", "p_two")] + [["yosys_equiv", "PROVED"]])],
        ["run_ebmc"] * 4 + YOSYS_STEP + ["classify_obligation"] * 5),
    "run_tiskel": ([True, False, "ABC PDR proved equivalence (unbounded)"],
                   ["validate_verilog_identifier", "validate_verilog_identifier", "sanitize_yosys_path",
                    "sanitize_yosys_path", "auto_detect_clock_reset"]),
    "run_yosys_equiv_verification": (
        ["accepted", "yosys combo equiv proved (3 cells, yosys_dual_engine) + EBMC PROVED"],
        ["sandbox_path", "verify_combo_equiv", "gate_acceptance", "record_success", "classify_obligation",
         "classify_obligation"]),
}


@pytest.mark.parametrize("entry", list(CALLS))
def test_each_engine_needs_only_its_own_host_services(tmp_path, entry):
    if entry == "run_tiskel" and shutil.which("sby") is None:
        pytest.skip("SymbiYosys not installed")
    host = tmp_path / "host"
    for rel, body in HOST.items():
        (host / rel).parent.mkdir(parents=True, exist_ok=True)
        (host / rel).write_text(textwrap.dedent(body))
    work = tmp_path / "work"
    work.mkdir()
    for name, text in (("gold.v", GOLD), ("gate_top.v", GATE), ("labelled.v", LABELLED)):
        (work / name).write_text(text)
    calls = tmp_path / "calls.jsonl"
    code = (f"import json\ngold, gate, labelled = {str(work / 'gold.v')!r}, {str(work / 'gate_top.v')!r}, "
            f"{str(work / 'labelled.v')!r}\n" + CALLS[entry] + "\nprint(json.dumps(answer))\n")
    env = python_child_env(host)
    env["TARNIS_TEST_CALLS"] = str(calls)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    answer, names = EXPECTED[entry]
    assert json.loads(out.stdout.splitlines()[-1]) == answer
    recorded = [json.loads(line)[0] for line in calls.read_text().splitlines()]
    assert recorded == names
