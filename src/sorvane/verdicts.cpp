// Engine selection and the mappers from model-checking outcomes to (result, diagnostic) pairs.
// A refutation always outranks everything else; a pass needs every property proved.
#include <nanobind/nanobind.h>

#include <vector>

#include "sorvane.hpp"
#include "tarnis/py.hpp"
#include "tarnis/verdicts.hpp"

namespace tarnis::sorvane {
namespace {

// A null `diag` becomes Python None, which is how a pass without a diagnostic is reported.
nb::tuple pair(const char* result, const char* diag) {
  return nb::make_tuple(result, diag ? nb::object(nb::str(diag)) : nb::none());
}

// A missing attribute and a falsy one such as None both come back as the integer 0; a truthy value
// is handed on unchanged, with its type unchecked.
nb::object zero_if_falsy(nb::handle obj, const char* name) {
  nb::object v = py::getattr_or(obj, name, nb::int_(0));
  return py::truthy(v) ? v : nb::object(nb::int_(0));
}

// Python's own equality decides, so a non-text value simply compares unequal. A negative result
// means the comparison raised, and that exception is passed on.
bool text_equals(nb::handle v, const char* word) {
  int r = PyObject_RichCompareBool(v.ptr(), nb::str(word).ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

}  // namespace

// A `clock_port` that is missing, None or empty selects "combo".
std::string select_engine(nb::handle sig) {
  nb::dict d = py::require_str_dict(sig, "sig");
  nb::object clock = d.contains("clock_port") ? nb::object(d["clock_port"]) : nb::none();
  return py::truthy(clock) ? "sequential" : "combo";
}

nb::tuple classify_bmc_outcome(nb::handle property_verdicts) {
  nb::dict d = py::require_str_dict(property_verdicts, "property_verdicts");
  if (d.size() == 0) return pair(verdict::kInconclusive, "empty_verdicts");
  // The whole list is normalised first, so a value that cannot be converted raises even when
  // another value is a refutation.
  std::vector<nb::object> words;
  // Values that are not text go through str(), and upper-casing makes "proved" and "Proved" count
  // alike.
  for (auto [k, v] : d) {
    nb::object text = PyUnicode_Check(v.ptr()) ? nb::borrow(v) : nb::object(nb::str(v));
    words.push_back(text.attr("upper")());
  }
  for (const auto& w : words)
    if (text_equals(w, verdict::kRefuted)) return pair(verdict::kFail, "bmc_counterexample");
  // Starting from true is sound only because an empty dict has already returned above.
  bool all_proved = true;
  for (const auto& w : words) all_proved = all_proved && text_equals(w, verdict::kProved);
  if (all_proved) return pair(verdict::kPass, "bmc_proved");
  return pair(verdict::kInconclusive, "bmc_inconclusive");
}

// The order of the tests sets the precedence: with proved and has_inconclusive_props both true and
// refuted false, the result is inconclusive with "missing_inductive_invariant", not a pass.
nb::tuple diagnose_ebmc_outcome(nb::handle proved, nb::handle refuted, nb::handle has_inconclusive_props) {
  bool p = py::truthy(proved);
  bool r = py::truthy(refuted);
  bool inc = py::truthy(has_inconclusive_props);
  if (r) return pair(verdict::kFail, "bmc_counterexample");
  if (inc) return pair(verdict::kInconclusive, "missing_inductive_invariant");
  if (p) return pair(verdict::kPass, nullptr);
  return pair(verdict::kInconclusive, "kinduction_inconclusive");
}

// The Python classifier weighs the per-property verdicts and the three aggregates; this function
// only translates its status and reason.
nb::tuple iteration_outcome_from_bmc_result(nb::handle bmc_result) {
  nb::object classify = py::from_import("tarnis.verdict_invariants", "classify_property_verdicts");
  nb::object verdicts = py::getattr_or(bmc_result, "property_verdicts", nb::none());
  nb::object proved = zero_if_falsy(bmc_result, "proved");
  nb::object refuted = zero_if_falsy(bmc_result, "refuted");
  nb::object unknown = zero_if_falsy(bmc_result, "unknown");
  nb::object cls = classify(verdicts, nb::arg("aggregate_proved") = proved, nb::arg("aggregate_refuted") = refuted,
                            nb::arg("aggregate_unknown") = unknown);
  if (text_equals(cls.attr("status"), "refuted")) return pair(verdict::kFail, "bmc_counterexample");
  if (text_equals(cls.attr("status"), "proved")) return pair(verdict::kPass, nullptr);
  // The reason matters only once the status is neither refuted nor proved; "no_properties" then
  // gets the same diagnostic as an empty dict in `classify_bmc_outcome`.
  if (text_equals(cls.attr("reason"), "no_properties")) return pair(verdict::kInconclusive, "empty_verdicts");
  return pair(verdict::kInconclusive, "missing_inductive_invariant");
}

}  // namespace tarnis::sorvane
