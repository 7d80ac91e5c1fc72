// tarnis.sec.closed_loop._gate_policy: the core design-text policy for the host's own tool
// wrappers, so every yosys or Icarus read in the process follows the same rule.
#include <nanobind/nanobind.h>

#include <stdexcept>

#include "tarnis/gate_policy.hpp"
#include "tarnis/provable_subset.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;
using namespace nb::literals;

namespace {

nb::object as_result(const std::optional<std::string>& refusal) {
  if (!refusal) return nb::none();
  PyObject* s = PyUnicode_DecodeUTF8(refusal->data(), static_cast<Py_ssize_t>(refusal->size()), "replace");
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

// The rules for `clock`; a clock name the rules cannot hold is the caller's ValueError.
template <class F>
std::string for_clock(F&& rules) {
  try {
    return rules();
  } catch (const std::invalid_argument& e) {
    throw nb::value_error((std::string("clock: ") + e.what()).c_str());
  }
}

}  // namespace

// A path argument: text or a path-like object naming text.
#define PATH "str | os.PathLike[str]"

TARNIS_MODULE(_gate_policy, m) {
  m.doc() = "What a design may ask yosys or Icarus to do with the file system.";
  // Every argument is taken as given (None included) to the checks below, whose errors name the
  // argument; the signatures show the types those checks accept.
  m.def(
      "check_text",
      [](nb::handle text, nb::handle bundle_dir) {
        std::string t = py::require_str(text, "text");
        std::string dir = py::require_path(bundle_dir, "bundle_dir");
        return as_result(py::without_gil([&] { return gate_policy::check_text(t, dir); }));
      },
      "text"_a.none(), "bundle_dir"_a.none(), nb::sig("def check_text(text: str, bundle_dir: " PATH ") -> str | None"),
      "None when the design text may reach a tool, else the refusal naming the construct and line.");
  m.def(
      "check_file",
      [](nb::handle path, nb::handle bundle_dir) {
        std::string p = py::require_path(path, "path");
        std::string dir = py::require_path(bundle_dir, "bundle_dir");
        return as_result(py::without_gil([&] { return gate_policy::check_file(p, dir); }));
      },
      "path"_a.none(), "bundle_dir"_a.none(), nb::sig("def check_file(path: " PATH ", bundle_dir: " PATH ") -> str | None"),
      "The same for a design file (and the files it includes); an unreadable file is refused.");
  // The one provable subset, for the host's own proving wrappers (see tarnis/provable_subset.hpp).
  m.def(
      "provable_subset_rules",
      [](nb::handle clock, nb::handle extra_allowed) {
        std::string c = py::require_str(clock, "clock");
        std::string extra = py::require_str(extra_allowed, "extra_allowed");
        return for_clock([&] { return provable::rules(c, extra); });
      },
      "clock"_a.none() = "", "extra_allowed"_a.none() = "",
      nb::sig("def provable_subset_rules(clock: str = '', extra_allowed: str = '') -> str"),
      "yosys commands (';'-separated) that stop the run unless the flattened design, memories mapped, "
      "lies in the provable subset; clock '' means the one input that clocks every flip-flop.");
  m.def(
      "provable_subset_cell_rules",
      [](nb::handle extra_allowed) { return provable::cell_rules(py::require_str(extra_allowed, "extra_allowed")); },
      "extra_allowed"_a.none() = "", nb::sig("def provable_subset_cell_rules(extra_allowed: str = '') -> str"),
      "The cell-type part of those rules alone.");
  m.def(
      "provable_subset_clock_rules",
      [](nb::handle clock) {
        std::string c = py::require_str(clock, "clock");
        return for_clock([&] { return provable::clock_rules(c); });
      },
      "clock"_a.none() = "", nb::sig("def provable_subset_clock_rules(clock: str = '') -> str"),
      "The clocking part of those rules alone.");
  m.def(
      "provable_subset_violation",
      [](nb::handle transcript) {
        std::string t = py::require_str(transcript, "transcript");
        return as_result(provable::violation(t));
      },
      "transcript"_a.none(), nb::sig("def provable_subset_violation(transcript: str) -> str | None"),
      "The reason naming the construct when a yosys transcript shows a failed rule, else None.");
  m.def("shiftx_map", [] { return std::string(provable::kShiftxMap); }, nb::sig("def shiftx_map() -> str"),
        "The techmap text that lowers out-of-range selects with an explicit x.");
  m.attr("Z_AS_X") = provable::kZAsX;
  m.attr("__all__") = nb::make_tuple("check_text", "check_file", "provable_subset_rules", "provable_subset_cell_rules",
                                     "provable_subset_clock_rules", "provable_subset_violation", "shiftx_map", "Z_AS_X");
}
