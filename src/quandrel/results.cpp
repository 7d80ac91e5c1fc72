// The result records of a discharge that ran nothing, and their JSON-ready form.
#include "discharge.hpp"
#include "quandrel.hpp"
#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/py.hpp"
#include "tarnis/verdicts.hpp"

namespace tarnis::quandrel {

nb::object setup_error_result(nb::handle m, const SetupError& e) {
  // The bundle as it resolves when it exists, else its normalised text.
  std::string bundle_text = py::without_gil([&] {
    std::string resolved = paths::resolve_path(e.bundle);
    return files::exists(resolved) ? resolved : paths::pure_path_text(e.bundle);
  });
  nb::object Attempt = m.attr("QuandrelAttempt");
  nb::list attempts;
  for (nb::handle label : e.obligations)
    attempts.append(Attempt(label, verdict::kSetupError, 0.0, nb::none(), e.detail));
  return m.attr("QuandrelResult")(py::fs_text(bundle_text), e.target_module, e.obligations, verdict::kSetupError,
                                  kEngine, e.elapsed, e.started_at, nb::tuple(attempts), e.script_path);
}

nb::object result_to_dict(nb::handle self) {
  // asdict deep-copies and turns the nested attempts into maps, keeping tuples as tuples.
  return py::import("dataclasses").attr("asdict")(self);
}

}  // namespace tarnis::quandrel
