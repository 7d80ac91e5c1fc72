// tarnis.sec.closed_loop._yarrent: dispatch_proposer, the routing of one proposal request.
// Bindings only: argument checks here, the routing in dispatch.cpp, the heartbeat thread in
// heartbeat.cpp.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "tarnis/py.hpp"
#include "yarrent.hpp"

namespace nb = nanobind;
using namespace tarnis;

// Runs once at import and registers a single function. TARNIS_MODULE's first argument has to match
// the extension's file name, because Python looks up the init symbol by that name.
TARNIS_MODULE(_yarrent, m) {
  m.doc() = "Proposer backends: dispatch_proposer routes one proposal request to a backend.";
  m.attr("__all__") = nb::make_tuple("dispatch_proposer");

  // Every parameter is a bare nb::handle, so nanobind converts nothing and the require_ helpers in
  // the body decide what is accepted. The .none() marks belong to this: without them nanobind
  // would turn None away before the body ran, with its generic signature error.
  m.def(
      "dispatch_proposer",
      [](nb::handle proposer_backend, nb::handle max_proposals, nb::handle bundle_path, nb::handle sig,
         nb::handle target_module, nb::handle model, nb::handle proposer_timeout_sec, nb::handle proposer_mode,
         nb::handle parallel_proposer_count, nb::handle parallel_proposer_models, nb::handle toggle_activity,
         nb::handle run_id, nb::handle emit_fn, nb::handle log_fn, nb::handle prior_failures) {
        // Filled field by field in parameter order, so when two arguments are bad, say
        // max_proposals and run_id, the earlier one is reported and no routing has started.
        yarrent::Request req;
        req.proposer_backend = py::require_str(proposer_backend, "proposer_backend");
        // The signature admits floats but the field is a long long, so a fractional budget such as
        // 2.5 can never reach the routing as such.
        req.max_proposals = py::require_number_as_int(max_proposals, "max_proposals");
        // Fixed against the caller's directory now: the backends run tools in folders of their own.
        req.bundle_path = py::caller_path(bundle_path, "bundle_path");
        req.sig = py::require_str_dict(sig, "sig");
        req.target_module = py::require_str(target_module, "target_module");
        req.model = py::require_str(model, "model");
        req.proposer_timeout_sec = py::require_timeout(proposer_timeout_sec, "proposer_timeout_sec");
        req.proposer_mode = py::require_str(proposer_mode, "proposer_mode");
        req.parallel_proposer_count = py::require_number_as_int(parallel_proposer_count, "parallel_proposer_count");
        // "Not given" is kept as the Python None object, not as a null nb::object, so test it with
        // is_none(); an empty tuple stays distinct from it.
        req.parallel_proposer_models = py::require_tuple_or_none(parallel_proposer_models, "parallel_proposer_models");
        req.toggle_activity = py::require_list_or_none(toggle_activity, "toggle_activity");
        req.run_id = py::require_str(run_id, "run_id");
        // borrow adds a reference, so the request keeps both callbacks alive for the whole call.
        // Nothing here tests that they are callable.
        req.emit_fn = nb::borrow(emit_fn);
        req.log_fn = nb::borrow(log_fn);
        // The one argument with a default: leaving it out and passing None give the same request.
        req.prior_failures = py::require_list_or_none(prior_failures, "prior_failures");
        // The request lives on this stack frame and is passed by reference, so anything that
        // outlasts the call needs its own references, as Heartbeat takes for log_fn.
        return yarrent::dispatch_proposer(req);
      },
      nb::kw_only(), nb::arg("proposer_backend").none(), nb::arg("max_proposals").none(), nb::arg("bundle_path").none(), nb::arg("sig").none(),
      nb::arg("target_module").none(), nb::arg("model").none(), nb::arg("proposer_timeout_sec").none(), nb::arg("proposer_mode").none(),
      nb::arg("parallel_proposer_count").none(), nb::arg("parallel_proposer_models").none(), nb::arg("toggle_activity").none(),
      nb::arg("run_id").none(), nb::arg("emit_fn").none(), nb::arg("log_fn").none(), nb::arg("prior_failures").none() = nb::none(),
      nb::sig("def dispatch_proposer(*, proposer_backend: str, max_proposals: int | float, "
              "bundle_path: str | os.PathLike[str], sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, object], target_module: str, model: str, "
              "proposer_timeout_sec: int | float, proposer_mode: str, parallel_proposer_count: int | float, "
              "parallel_proposer_models: tuple[str, ...] | None, toggle_activity: list[typing.Any] | None, "
              "run_id: str, emit_fn: collections.abc.Callable[..., object], "
              "log_fn: collections.abc.Callable[[str], object], prior_failures: list[typing.Any] | None = None) "
              "-> tarnis.sec.closed_loop._proposer.ProposalRunResult"),
      "Route one proposal request (zero budget, 'local', 'claude-agent' fleet, parallel proposer, default "
      "LLM proposer) and return its ProposalRunResult; progress lines go to log_fn, one "
      "'transformation_proposed' event per fleet proposal to emit_fn.");
}
