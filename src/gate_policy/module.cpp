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

// The rules for an argument (`arg`: its name); a value the rules cannot hold is the caller's
// ValueError naming it.
template <class F>
std::string checked(const char* arg, F&& rules) {
  try {
    return rules();
  } catch (const std::invalid_argument& e) {
    throw nb::value_error((std::string(arg) + ": " + e.what()).c_str());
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
      [](nb::handle clock, nb::handle extra_allowed, nb::handle allow_async) {
        std::string c = py::require_str(clock, "clock");
        std::string extra = py::require_str(extra_allowed, "extra_allowed");
        bool async = py::require_bool(allow_async, "allow_async");
        return checked("clock", [&] { return provable::rules(c, extra, async); });
      },
      "clock"_a.none() = "", "extra_allowed"_a.none() = "", nb::kw_only(), "allow_async"_a.none() = false,
      nb::sig("def provable_subset_rules(clock: str = '', extra_allowed: str = '', *, allow_async: bool = False) -> str"),
      "yosys commands (';'-separated) that stop the run unless the flattened design, memories mapped, "
      "lies in the provable subset; clock '' means the one input that clocks every flip-flop. Flip-flops "
      "with an asynchronous reset, set or load are refused unless allow_async (for an engine that models "
      "events between clock edges).");
  m.def(
      "provable_subset_cell_rules",
      [](nb::handle extra_allowed, nb::handle allow_async) {
        std::string extra = py::require_str(extra_allowed, "extra_allowed");
        return provable::cell_rules(extra, py::require_bool(allow_async, "allow_async"));
      },
      "extra_allowed"_a.none() = "", nb::kw_only(), "allow_async"_a.none() = false,
      nb::sig("def provable_subset_cell_rules(extra_allowed: str = '', *, allow_async: bool = False) -> str"),
      "The cell-type part of those rules alone.");
  m.def(
      "provable_subset_clock_rules",
      [](nb::handle clock) {
        std::string c = py::require_str(clock, "clock");
        return checked("clock", [&] { return provable::clock_rules(c); });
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
        "The techmap text that gives out-of-range selects and division by zero an explicit x.");
  m.def(
      "lower_x_commands",
      [](nb::handle map_path, nb::handle module) {
        std::string p = py::require_str(map_path, "map_path");
        std::string mod = py::require_str(module, "module");
        return checked("map_path or module", [&] { return provable::lower_x(p, mod); });
      },
      "map_path"_a.none(), "module"_a.none() = "", nb::sig("def lower_x_commands(map_path: str, module: str = '') -> str"),
      "yosys commands (';'-separated) applying the shiftx_map() text, saved at map_path, to the module "
      "(every module when '').");
  m.attr("Z_AS_X") = provable::kZAsX;
  m.attr("__all__") = nb::make_tuple("check_text", "check_file", "provable_subset_rules", "provable_subset_cell_rules",
                                     "provable_subset_clock_rules", "provable_subset_violation", "shiftx_map",
                                     "lower_x_commands", "Z_AS_X");
}
