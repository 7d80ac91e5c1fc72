// tarnis.sec.closed_loop._gate_policy: the core design-text policy for the host's own tool
// wrappers, so every yosys or Icarus read in the process follows the same rule.
#include <nanobind/nanobind.h>

#include "tarnis/gate_policy.hpp"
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

}  // namespace

TARNIS_MODULE(_gate_policy, m) {
  m.doc() = "What a design may ask yosys or Icarus to do with the file system.";
  m.def(
      "check_text",
      [](nb::handle text, nb::handle bundle_dir) {
        std::string t = py::require_str(text, "text");
        std::string dir = py::require_path(bundle_dir, "bundle_dir");
        return as_result(py::without_gil([&] { return gate_policy::check_text(t, dir); }));
      },
      "text"_a.none(), "bundle_dir"_a.none(),
      "None when the design text may reach a tool, else the refusal naming the construct and line.");
  m.def(
      "check_file",
      [](nb::handle path, nb::handle bundle_dir) {
        std::string p = py::require_path(path, "path");
        std::string dir = py::require_path(bundle_dir, "bundle_dir");
        return as_result(py::without_gil([&] { return gate_policy::check_file(p, dir); }));
      },
      "path"_a.none(), "bundle_dir"_a.none(),
      "The same for a design file (and the files it includes); an unreadable file is refused.");
  m.attr("__all__") = nb::make_tuple("check_text", "check_file");
}
