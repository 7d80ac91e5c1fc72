// Counterexample analysis of a failed BMC run: the host's waveform, root-cause and explanation
// services, each step guarded so that a failing service only leaves its keys out.
#include <nanobind/nanobind.h>

#include "sorvane.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"

namespace tarnis::sorvane {
namespace {

// A missing attribute, None and any other falsy value all come back as an empty string, while a
// truthy value is passed on unconverted, even if it is not a string.
nb::object text_or_empty(nb::handle obj, const char* name) {
  nb::object v = py::getattr_or(obj, name, nb::none());
  return py::truthy(v) ? v : nb::object(nb::str(""));
}

}  // namespace

void analyze_bmc_failure(nb::handle bmc_result, nb::handle bmc_result_data, nb::handle target_module,
                         nb::handle log_fn) {
  // These argument checks sit outside the guards, so a wrong type raises to the caller instead of
  // just leaving keys out.
  nb::dict data = py::require_str_dict(bmc_result_data, "bmc_result_data");
  std::string target = py::require_str(target_module, "target_module");
  bool logging = py::truthy(log_fn);

  py::catch_ordinary([&] {
    nb::object waveform = py::from_import("tarnis.sv.waveform", "analyze_from_ebmc_result")(bmc_result);
    // Root-cause evidence has its own guard and runs before the violations test, so its failure
    // does not cost the waveform keys, and it can be stored even when there are no violations.
    py::catch_ordinary([&] {
      nb::object rca = py::from_import("tarnis.sv.rca_evidence", "build_waveform_rca_from_ebmc_result")(bmc_result);
      data["rca_evidence"] = rca.attr("to_dict")();
    });
    nb::object violations = waveform.attr("violations");
    if (!py::truthy(violations)) return;
    nb::object first = violations[0];
    data["first_divergent_signal"] = first.attr("first_divergent_signal");
    data["first_divergent_cycle"] = first.attr("first_divergent_cycle");
    data["signals_observed_count"] = nb::int_(nb::len(nb::object(waveform.attr("signals_observed"))));
    data["counterexample_summary"] = waveform.attr("format_human_readable")();
    // The four waveform keys are stored before logging, so an exception from log_fn keeps them but
    // skips the explanation step below.
    if (logging)
      log_fn("  [cex] First divergence: " + py::str_of(first.attr("first_divergent_signal")) + " at cycle " +
             py::str_of(first.attr("first_divergent_cycle")));
    py::catch_ordinary([&] {
      nb::object explain = py::from_import("tarnis.sv.counterexample", "explain");
      nb::object out = text_or_empty(bmc_result, "stdout");
      nb::object err = text_or_empty(bmc_result, "stderr");
      nb::object cex = py::getattr_or(bmc_result, "counterexample", nb::none());
      // Unlike the two outputs above, a truthy counterexample is converted with str(), so explain
      // gets text whatever the object's type.
      nb::object cex_text = py::truthy(cex) ? nb::object(nb::str(cex)) : nb::object(nb::str(""));
      nb::object r = explain(nb::arg("ebmc_stdout") = out, nb::arg("ebmc_stderr") = err,
                             nb::arg("counterexample") = cex_text,
                             nb::arg("spec_context") = "equivalence check: " + target + " gold vs gate",
                             nb::arg("timeout_sec") = 30);
      nb::object explanation = r.attr("explanation");
      // An explanation that is not marked grounded is dropped without a log line.
      if (py::truthy(explanation) && py::truthy(r.attr("grounded"))) {
        data["counterexample_explanation"] = explanation;
        if (logging) {
          // Only the log line is cut, to the first 150 characters; data keeps the full
          // explanation.
          nb::object head = explanation[nb::slice(nb::none(), nb::int_(150), nb::none())];
          log_fn(nb::str(("  [cex] Explanation: " + py::str_of(head)).c_str()));
        }
      }
    });
  });
}

}  // namespace tarnis::sorvane
