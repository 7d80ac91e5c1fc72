// Turns the caller's testbench arguments into a checked TbSpec. Every name written into the
// testbench comes from the caller's signature map; the simulator runs the testbench, so names
// must be plain identifiers and parameter values plain literals, or a map could add code.
#include <string>

#include "flumet.hpp"
#include "tarnis/py.hpp"

namespace flumet {

namespace py = tarnis::py;
namespace tb = tarnis::testbench;

namespace {

// The host's identifier check (it raises for anything else), then the text itself.
std::string checked_identifier(nb::handle m, nb::handle value, const char* what) {
  m.attr("validate_verilog_identifier")(value, what);
  return py::require_str(value, what);
}

long long port_width(nb::handle port, const std::string& name) {
  nb::object w = port.attr("get")("width", 1);
  if (PyBool_Check(w.ptr()) || !PyLong_Check(w.ptr()))
    py::raise_type_error(("width of port " + name).c_str(), "int", w);
  long long width = PyLong_AsLongLong(w.ptr());
  if (width == -1 && PyErr_Occurred()) throw nb::python_error();
  if (width < 1)
    throw nb::value_error(("width of port " + name + " must be at least 1, not " + std::to_string(width)).c_str());
  return width;
}

std::string direction_of(nb::handle port) {
  nb::object d = port["direction"];
  // Compared exactly with "input"/"output"; any other value only gets connected.
  if (!PyUnicode_Check(d.ptr())) return std::string();
  return py::text_utf8(d, "port direction");
}

}  // namespace

nb::object checked_testbench(nb::handle m, TbSpec spec, nb::handle ports, nb::handle param_overrides) {
  // Every port name is written (declarations and connections); the clock and reset names are
  // written only when they name a port, so this check covers them too.
  for (nb::handle port : ports) {
    nb::object name = port["name"];
    TbPort p;
    p.name = checked_identifier(m, name, "port name");
    p.direction = direction_of(port);
    if (p.direction == "input" || p.direction == "output") p.width = port_width(port, p.name);
    spec.ports.push_back(std::move(p));
  }
  if (!param_overrides.is_none()) {
    for (auto [key, value] : nb::borrow<nb::dict>(param_overrides)) {
      std::string name = checked_identifier(m, key, "parameter name");
      std::string text = py::text_utf8(nb::str(value), "parameter value");
      if (PyBool_Check(value.ptr()) || !tb::is_verilog_literal(text))
        throw nb::value_error(
            ("parameter value for " + name + " is not a Verilog literal: " + py::repr_of(value)).c_str());
      spec.param_overrides.emplace_back(std::move(name), std::move(text));
    }
  }
  if (!tb::verilog_printable(spec.vcd_path))
    throw nb::value_error(
        ("vcd_path must be printable ASCII for the simulator: " + py::repr_of(py::to_str(spec.vcd_path))).c_str());
  return py::to_str(tb::generate_testbench(spec));
}

}  // namespace flumet
