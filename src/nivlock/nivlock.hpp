// The agent fleet: up to five role-specialised command-line agent proposers run through the
// host's task runner, their answers gathered into proposal records.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace tarnis::nivlock {

namespace nb = nanobind;

struct FleetRequest {
  nb::object gold_text;  // exactly str
  nb::object sig;        // exactly dict
  long long max_proposals = 0;
  long long timeout_sec = 0;
  nb::object target_module;  // exactly str
};

// (proposals, auth error texts); `module` holds _log, OrchestratorConfig and run_subagents.
nb::object spawn_claude_fleet(nb::handle module, const FleetRequest& req);

}  // namespace tarnis::nivlock
