// spawn_claude_fleet. The agent tasks run on the host runner's worker threads (the runner calls
// them with the GIL held; each agent run waits for its child with the GIL released). They share
// only values fixed before the run; proposals, auth errors and log lines are handled on the
// caller's thread after the runner has returned.
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "nivlock.hpp"
#include "tarnis/py.hpp"

namespace tarnis::nivlock {

namespace {

struct Role {
  const char* agent_id;
  const char* hint;
};

constexpr std::array<Role, 5> kRoles{{
    {"proposer-conservative", "Focus on safe, minimal optimizations. preserve_datapath mode."},
    {"proposer-aggressive", "Maximize area reduction. Try bold restructuring."},
    {"proposer-specialist", "Look for XOR sharing, arithmetic sharing, encoding swaps."},
    {"proposer-cross-branch", "Find shared subexpressions across if/else branches."},
    {"proposer-narrowing", "Narrow register widths where value range permits."},
}};

constexpr const char* kProposerModule = "tarnis.sec.closed_loop._proposer";
constexpr const char* kAgentModule = "tarnis.sec.closed_loop.wembrol";

constexpr const char* kFleetPrompt = "Optimize this RTL for area reduction. ";
constexpr const char* kSequentialHint = "Sequential block. Try: encoding swap, pointer narrowing, register sharing.";

// The runner's own time-out leaves each agent run room to end by itself first.
constexpr long long kRunnerSlackSec = 10;
constexpr long long kMaxWorkers = 3;
// Without multishot the fleet asks no more agents than proposals, and at most this many.
constexpr long long kSingleShotMaxAgents = 3;

// What every agent task reads; fixed before the runner starts.
struct TaskContext {
  nb::object claude_propose;
  nb::object class_t;       // TransformationClass
  nb::object proposal_t;    // TransformationProposal
  nb::object gold_text;
  nb::object sig;
  nb::object target_module;
  long long timeout_sec = 0;
  std::string fleet_prompt;
};

// The agent task of one role: one agent run, its maps turned into proposal records.
nb::object propose(const TaskContext& ctx, nb::handle agent_id_hint) {
  auto [agent_id, hint] = py::unpack_pair(agent_id_hint);
  std::string system_prompt = ctx.fleet_prompt + "\n\n## AGENT ROLE: " + py::str_of(hint);
  nb::object maps = ctx.claude_propose(nb::arg("gold_sv") = ctx.gold_text, nb::arg("sig") = ctx.sig,
                                       nb::arg("max_proposals") = 1, nb::arg("system_prompt") = py::to_str(system_prompt),
                                       nb::arg("timeout_sec") = ctx.timeout_sec);
  nb::list proposals;
  for (nb::handle item : maps) {
    nb::object get = item.attr("get");
    nb::object cls;
    try {
      cls = ctx.class_t(get("transformation_class", "structural"));
    } catch (nb::python_error& e) {
      // A class the records do not know ("generic", "generative", ...) reads as structural.
      if (!e.matches(PyExc_ValueError)) throw;
      cls = ctx.class_t.attr("STRUCTURAL");
    }
    nb::object gate = item[nb::str("gate_sv")];
    proposals.append(ctx.proposal_t(nb::arg("target_module") = ctx.target_module, nb::arg("gate_sv") = gate,
                                    nb::arg("transformation_class") = cls,
                                    nb::arg("claimed_area_delta_pct") = get("claimed_area_delta_pct", -5.0),
                                    nb::arg("rationale") = get("rationale", "")));
  }
  return nb::make_tuple(agent_id, proposals);
}

bool multishot_on() {
  nb::object value = py::import("os").attr("environ").attr("get")("TARNIS_MULTISHOT", "1");
  return value.equal(nb::str("1"));
}

// roles[:size] with Python's slice rule: a negative size leaves that many out at the end.
size_t roles_used(long long size) {
  long long n = static_cast<long long>(kRoles.size());
  long long used = size >= 0 ? std::min(size, n) : std::max(n + size, 0LL);
  return static_cast<size_t>(used);
}

long long fleet_size(long long default_size) {
  nb::object text = py::import("os").attr("environ").attr("get")("TARNIS_FLEET_SIZE", std::to_string(default_size));
  nb::object value = py::import("builtins").attr("int")(text);
  // Clipped, not overflowing: any size beyond the role list takes every role.
  Py_ssize_t clipped = PyNumber_AsSsize_t(value.ptr(), nullptr);
  if (clipped == -1 && PyErr_Occurred()) throw nb::python_error();
  return static_cast<long long>(clipped);
}

}  // namespace

nb::object spawn_claude_fleet(nb::handle module, const FleetRequest& req) {
  auto ctx = std::make_shared<TaskContext>();
  ctx->class_t = py::from_import(kProposerModule, "TransformationClass");
  ctx->proposal_t = py::from_import(kProposerModule, "TransformationProposal");
  ctx->claude_propose = py::from_import(kAgentModule, "claude_propose");
  ctx->gold_text = req.gold_text;
  ctx->sig = req.sig;
  ctx->target_module = req.target_module;
  ctx->timeout_sec = req.timeout_sec;
  bool sequential = py::truthy(req.sig.attr("get")("clock_port"));
  ctx->fleet_prompt = std::string(kFleetPrompt) + (sequential ? kSequentialHint : "");

  long long default_size = multishot_on() ? static_cast<long long>(kRoles.size())
                                          : std::min(req.max_proposals, kSingleShotMaxAgents);
  size_t used = roles_used(fleet_size(default_size));

  nb::list proposals, auth_errors;
  nb::object log = module.attr("_log");
  log.attr("info")(py::to_str("Claude subagent fleet (" + std::to_string(used) + " agents, zero API cost)..."));

  nb::list tasks;
  for (size_t i = 0; i < used; ++i) {
    nb::object pair = nb::make_tuple(kRoles[i].agent_id, kRoles[i].hint);
    nb::object task = nb::cpp_function([ctx, pair]() { return propose(*ctx, pair); });
    tasks.append(nb::make_tuple(kRoles[i].agent_id, task));
  }

  nb::object good_enough = nb::none();
  if (!multishot_on()) {
    good_enough = nb::cpp_function(
        [](nb::handle r) {
          if (r.is_none()) return false;
          nb::object agent_proposals = r[1];
          return nb::len(agent_proposals) >= 1;
        },
        nb::arg("r").none());
  }
  // Added as Python integers: near the top of the machine range a C++ sum would overflow into a
  // negative time-out that ends every agent at once.
  nb::object runner_timeout = nb::steal(PyNumber_Add(nb::int_(req.timeout_sec).ptr(), nb::int_(kRunnerSlackSec).ptr()));
  if (!runner_timeout.is_valid()) throw nb::python_error();
  nb::object config = module.attr("OrchestratorConfig")(
      nb::arg("max_workers") = std::min(static_cast<long long>(used), kMaxWorkers), nb::arg("mode") = "stream_first",
      nb::arg("timeout_sec") = runner_timeout, nb::arg("good_enough") = good_enough);
  nb::object outcome = module.attr("run_subagents")(tasks, config);

  for (nb::handle record : outcome.attr("results")) {
    nb::object result = record.attr("result");
    if (py::truthy(record.attr("success")) && !result.is_none()) {
      auto [agent_id, agent_proposals] = py::unpack_pair(result);
      std::string id_text = py::str_of(agent_id);
      for (nb::handle p : agent_proposals) {
        proposals.append(p);
        log.attr("info")(py::to_str("  [" + id_text + "] " + py::str_of(p.attr("transformation_class").attr("value")) +
                                ": " + py::format_value(p.attr("claimed_area_delta_pct"), "+.1f") + "%"));
      }
      continue;
    }
    nb::object error = record.attr("error");
    if (!py::truthy(error)) continue;
    int is_auth = PySequence_Contains(error.ptr(), nb::str("AuthenticationError").ptr());
    if (is_auth < 0) throw nb::python_error();
    if (is_auth) {
      auth_errors.append(error);
    } else {
      log.attr("warning")(
          py::to_str("  [" + py::str_of(record.attr("agent_id")) + "] failed: " + py::str_of(error)));
    }
  }
  if (py::truthy(outcome.attr("early_exit"))) {
    log.attr("info")(py::to_str("  Fleet: early exit \xE2\x80\x94 good-enough proposal found, " +
                            py::str_of(outcome.attr("cancelled_count")) + " agents cancelled"));
  }
  log.attr("info")(py::to_str("Fleet: " + std::to_string(nb::len(proposals)) + " proposals from " +
                          std::to_string(used) + " agents"));
  return nb::make_tuple(proposals, auth_errors);
}

}  // namespace tarnis::nivlock
