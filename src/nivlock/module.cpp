// tarnis.sec.closed_loop._nivlock: spawn_claude_fleet, the agent fleet run through the host's
// task runner. Bindings only: the fleet lives in fleet.cpp.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "nivlock.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;

TARNIS_MODULE(_nivlock, m) {
  m.doc() = "Proposer backends: spawn_claude_fleet runs role-specialised command-line agents through the host task runner.";
  m.attr("__all__") = nb::make_tuple("spawn_claude_fleet");

  // The host task runner is required: without it the module must not load. Kept as module
  // attributes and looked up at each call, so a host can replace them.
  py::import("tarnis.smart_orchestrator");
  m.attr("OrchestratorConfig") = py::from_import("tarnis.smart_orchestrator", "OrchestratorConfig");
  m.attr("run_subagents") = py::from_import("tarnis.smart_orchestrator", "run_subagents");
  m.attr("_log") = py::logger("tarnis.nivlock");

  m.def(
      "spawn_claude_fleet",
      [m](nb::handle gold_text, nb::handle sig, nb::handle max_proposals, nb::handle timeout_sec,
          nb::handle target_module) {
        nivlock::FleetRequest req;
        py::require_str(gold_text, "gold_text");
        req.gold_text = nb::borrow(gold_text);
        req.sig = py::require_str_dict(sig, "sig");
        req.max_proposals = py::require_number_as_int(max_proposals, "max_proposals");
        req.timeout_sec = py::require_timeout(timeout_sec, "timeout_sec");
        py::require_str(target_module, "target_module");
        req.target_module = nb::borrow(target_module);
        return nivlock::spawn_claude_fleet(m, req);
      },
      nb::arg("gold_text").none(), nb::arg("sig").none(), nb::arg("max_proposals").none(), nb::arg("timeout_sec").none(), nb::arg("target_module").none(),
      nb::sig("def spawn_claude_fleet(gold_text: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, typing.Any], max_proposals: int | float, "
              "timeout_sec: int | float, target_module: str) -> tuple[list[object], list[str]]"),
      "Ask up to five role-specialised command-line agents (at most three at a time) for one proposal each; "
      "returns (proposals, auth error texts).");
}
