// dispatch_proposer: the backends are tested in a fixed order (zero budget, local, agent fleet,
// parallel, default) and the first that applies decides. Each backend's module is imported
// only when its path is taken, so a request needs nothing it does not use.
#include <nanobind/stl/string.h>

#include <string>

#include "tarnis/py.hpp"
#include "yarrent.hpp"

namespace tarnis::yarrent {

namespace {

// Needed on every path: dispatch_proposer takes ProposalRunResult from this module before it picks
// a backend, even for a zero budget.
constexpr const char* kProposerModule = "tarnis.sec.closed_loop._proposer";
constexpr const char* kFleetModule = "tarnis.sec.closed_loop._nivlock";
constexpr const char* kSandboxModule = "tarnis.security.path_sanitizer";
constexpr const char* kParallelModule = "tarnis.sec.closed_loop.parallel_proposer";

// The local backend's stand-in for the default hosted model.
constexpr const char* kHostedDefaultModel = "claude-sonnet-4-20250514";
constexpr const char* kLocalDefaultModel = "ollama/deepseek-coder-v2";

// An exception raised by log_fn is not caught here, so it ends the dispatch.
void progress(const Request& req, const std::string& line) { req.log_fn(py::to_str(line)); }

// Needs an object with a length; a generator of proposals would raise TypeError.
size_t count_of(nb::handle seq) { return nb::len(seq); }

nb::object zero_budget(const Request& req, nb::handle result_t) {
  progress(req, "  No LLM proposals requested (abc_only preset)");
  return result_t(nb::arg("target_module") = py::to_str(req.target_module), nb::arg("proposals") = nb::list(),
                  nb::arg("halt_reason") = "zero_budget");
}

// Returns the proposer's own result object instead of building one from result_t. The prior
// failures are not passed on; only the default backend does that.
nb::object local_backend(const Request& req) {
  // The swap needs an exact match with the hosted default. Any other model name, hosted or not,
  // goes to the proposer as the caller gave it.
  std::string local_model = req.model == kHostedDefaultModel ? kLocalDefaultModel : req.model;
  progress(req, "  Phase 2: LOCAL proposer (" + local_model + ", RTL stays on-machine)...");
  nb::object propose = py::from_import(kProposerModule, "propose_transformations");
  nb::object result = propose(nb::arg("bundle_path") = req.bundle_path,
                              nb::arg("target_module") = py::to_str(req.target_module),
                              nb::arg("model") = py::to_str(local_model), nb::arg("max_proposals") = req.max_proposals,
                              nb::arg("timeout_sec") = req.proposer_timeout_sec,
                              nb::arg("proposer_mode") = py::to_str(req.proposer_mode),
                              nb::arg("toggle_activity") = req.toggle_activity);
  progress(req, "  Local proposer: " + std::to_string(count_of(result.attr("proposals"))) +
                    " proposals, halt=" + py::str_of(result.attr("halt_reason")));
  return result;
}

nb::object fleet_backend(const Request& req, nb::handle result_t) {
  nb::object spawn = py::from_import(kFleetModule, "spawn_claude_fleet");
  nb::object sandbox_path = py::from_import(kSandboxModule, "sandbox_path");

  // The gold file, confined to the bundle as the caller named it.
  nb::object gold_value = req.sig[nb::str("gold_sv")];
  // In this request sig["gold_sv"] is a file path below the bundle, not Verilog text as in the
  // prompt builders. The bundle is the only root handed to sandbox_path, and the file is read
  // through the path that call returns, so the read must stay after it.
  nb::list roots;
  roots.append(req.bundle_path);
  nb::object gold_path = py::sandboxed(sandbox_path, py::path_join(req.bundle_path, gold_value), roots);
  nb::str gold_text = py::read_text_file(py::fspath(gold_path));

  progress(req, "  Phase 2: Claude subagent fleet...");

  // Declared outside the block because the heartbeat's scope ends before the proposals are used.
  nb::object fleet_proposals, auth_errors;
  {
    Heartbeat heartbeat(req.log_fn);
    try {
      nb::object fleet = spawn(nb::arg("gold_text") = gold_text, nb::arg("sig") = req.sig,
                               nb::arg("max_proposals") = req.max_proposals,
                               nb::arg("timeout_sec") = req.proposer_timeout_sec,
                               nb::arg("target_module") = py::to_str(req.target_module));
      // Unpacked inside the try, so a fleet result that is not a pair also stops the heartbeat on
      // its way out.
      std::tie(fleet_proposals, auth_errors) = py::unpack_pair(fleet);
    } catch (...) {
      // Whatever ended the fleet (an error, an interrupt), the heartbeat ends with it.
      heartbeat.stop();
      // A bare throw passes on the same exception with its type intact, so a Python error or
      // interrupt reaches the caller unchanged.
      throw;
    }
    heartbeat.stop();
  }

  nb::object emit = req.emit_fn;
  nb::str run_id = py::to_str(req.run_id);
  long long index = 0;
  // One event per proposal, numbered from 0 in fleet order, and sent before the result exists: if
  // emit_fn raises, the caller gets no result although earlier events have gone out. The proposals
  // are walked here, then tested for truth and returned, so they must be a container and not a
  // one-shot iterator.
  for (nb::handle p : fleet_proposals) {
    nb::dict payload;
    payload["iteration_index"] = index++;
    payload["parent_run_id"] = run_id;
    payload["transformation_class"] = p.attr("transformation_class").attr("value");
    payload["claimed_area_delta_pct"] = p.attr("claimed_area_delta_pct");
    emit("transformation_proposed", nb::arg("run_subtype") = "theorem_proving", nb::arg("payload") = payload);
  }

  std::string halt, halt_class;
  bool have_proposals = py::truthy(fleet_proposals);
  // Proposals outweigh authentication errors. One proposal and two errors give "ok" with an empty
  // class; no proposals and two errors give "auth" with the first error's text; neither gives
  // "fleet_no_proposals".
  if (py::truthy(auth_errors) && !have_proposals) {
    halt = "AuthenticationError: " + py::str_of(auth_errors[0]);
    halt_class = "auth";
  } else {
    halt = have_proposals ? "ok" : "fleet_no_proposals";
  }
  return result_t(nb::arg("target_module") = py::to_str(req.target_module), nb::arg("proposals") = fleet_proposals,
                  nb::arg("halt_reason") = py::to_str(halt), nb::arg("halt_reason_class") = py::to_str(halt_class));
}

// The budget is handed over per branch and the total is not trimmed here, so K 3 with a budget of
// 4 allows for up to 12 proposals. The branches get the list of models; the request's single
// model, proposer mode and toggle activity are not forwarded.
nb::object parallel_backend(const Request& req, nb::handle result_t) {
  nb::object propose = py::from_import(kParallelModule, "propose_in_parallel");
  nb::object run = propose(nb::arg("bundle_path") = req.bundle_path,
                           nb::arg("target_module") = py::to_str(req.target_module),
                           nb::arg("K") = req.parallel_proposer_count,
                           nb::arg("models") = req.parallel_proposer_models,
                           nb::arg("timeout_sec") = req.proposer_timeout_sec,
                           nb::arg("max_proposals_per_branch") = req.max_proposals);
  // Copied item by item, so the result holds a real list whatever iterable the run returned.
  nb::list proposals;
  for (nb::handle p : run.attr("proposals")) proposals.append(p);
  return result_t(nb::arg("target_module") = py::to_str(req.target_module), nb::arg("proposals") = proposals,
                  nb::arg("halt_reason") = run.attr("halt_reason"));
}

nb::object default_backend(const Request& req) {
  // Imported before the progress line, so a failed import is not preceded by a message that the
  // phase has begun.
  nb::object propose = py::from_import(kProposerModule, "propose_transformations");
  progress(req, "  Phase 2: LLM proposer (" + req.model + ", " + std::to_string(req.max_proposals) +
                    " proposals, mode=" + req.proposer_mode + ")...");
  nb::object result = propose(nb::arg("bundle_path") = req.bundle_path,
                              nb::arg("target_module") = py::to_str(req.target_module),
                              nb::arg("model") = py::to_str(req.model), nb::arg("max_proposals") = req.max_proposals,
                              nb::arg("timeout_sec") = req.proposer_timeout_sec,
                              nb::arg("proposer_mode") = py::to_str(req.proposer_mode),
                              nb::arg("toggle_activity") = req.toggle_activity,
                              nb::arg("prior_attempts") = req.prior_failures);
  nb::object proposals = result.attr("proposals");
  progress(req, "  Proposer: " + std::to_string(count_of(proposals)) +
                    " proposals, halt=" + py::str_of(result.attr("halt_reason")));
  long long index = 0;
  for (nb::handle p : proposals) {
    // "+.1f" always writes the sign, which sets a claimed saving apart from a growth: a structural
    // proposal claiming -12.5 prints "[0] structural: -12.5% claimed", and a claim of 4 prints
    // +4.0%.
    progress(req, "    [" + std::to_string(index++) + "] " + py::str_of(p.attr("transformation_class").attr("value")) +
                      ": " + py::format_value(p.attr("claimed_area_delta_pct"), "+.1f") + "% claimed");
  }
  return result;
}

}  // namespace

nb::object dispatch_proposer(const Request& req) {
  nb::object result_t = py::from_import(kProposerModule, "ProposalRunResult");
  // Tested first so that a zero budget wins over any backend choice and no model is called.
  if (req.max_proposals == 0) return zero_budget(req, result_t);
  if (req.proposer_backend == "local") return local_backend(req);
  // Backend names are matched exactly, and one that matches neither test falls through to the two
  // below instead of raising an error.
  if (req.proposer_backend == "claude-agent") return fleet_backend(req, result_t);
  // Reached only when neither named backend was chosen, so a local or fleet request ignores the
  // parallel count. A count of 1 or less takes the default path.
  if (req.parallel_proposer_count > 1) return parallel_backend(req, result_t);
  return default_backend(req);
}

}  // namespace tarnis::yarrent
