// Per-signal value-change counts of one dump, read with the vcdvcd package. The reader is
// imported at each call so the module loads without it; only a count then fails.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "flumet.hpp"
#include "tarnis/py.hpp"

namespace flumet {

namespace {

struct Count {
  nb::object name;
  Py_ssize_t width;
  long long toggles;
};

// Element `i` of a sequence, with the list/tuple fast path (histories are long lists).
nb::object item_at(PyObject* seq, Py_ssize_t i) {
  if (PyList_CheckExact(seq)) return nb::borrow(PyList_GET_ITEM(seq, i));
  if (PyTuple_CheckExact(seq)) return nb::borrow(PyTuple_GET_ITEM(seq, i));
  PyObject* r = PySequence_GetItem(seq, i);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object value_of(PyObject* seq, Py_ssize_t i) {
  nb::object pair = item_at(seq, i);
  return item_at(pair.ptr(), 1);
}

// Only signals of the testbench's scope count, and of those not the testbench's own clock and
// LFSR: exactly its clock and "lfsr" registers, and the design's clock input that the testbench's
// clock drives. A design signal is counted whatever its name, so no name can hide activity.
bool counted(const std::string& name, const std::string& clock_port) {
  if (name.rfind("tb_", 0) != 0) return false;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string last = parts.back().substr(0, parts.back().find('['));  // "q[3:0]" -> "q"
  if (parts.size() == 2) return !(last == "lfsr" || last == "_tb_clk" || (!clock_port.empty() && last == clock_port));
  if (parts.size() == 3 && parts[1] == "uut") return clock_port.empty() || last != clock_port;
  return true;
}

// vcdvcd resets SIGPIPE to its default action when it is imported, which would let any later
// write to a closed pipe kill the whole host process; put back what the process had.
nb::object import_vcd_reader() {
  nb::object signal = tarnis::py::import("signal");
  nb::object sigpipe = signal.attr("SIGPIPE");
  nb::object before = signal.attr("getsignal")(sigpipe);
  nb::object reader_module;
  try {
    reader_module = tarnis::py::import("vcdvcd");
  } catch (...) {
    if (!before.is_none()) signal.attr("signal")(sigpipe, before);
    throw;
  }
  nb::object after = signal.attr("getsignal")(sigpipe);
  if (!before.is_none() && !after.is(before)) {
    try {
      signal.attr("signal")(sigpipe, before);
    } catch (nb::python_error& e) {
      // Only the main thread may set handlers; off it the reader could not change them either.
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  return reader_module.attr("VCDVCD");
}

}  // namespace

nb::object count_toggles_from_vcd(nb::handle m, nb::handle vcd_path, const std::string& clock) {
  nb::object reader = import_vcd_reader()(vcd_path);
  nb::object record = m.attr("SignalToggleCount");

  std::vector<Count> counts;
  long long total = 0;
  for (nb::handle name : reader.attr("signals")) {
    std::optional<std::string> text = tarnis::py::utf8_if_text(name);
    bool keep = text ? counted(*text, clock) : tarnis::py::truthy(name.attr("startswith")("tb_"));
    if (!keep) continue;
    nb::object tv = reader[name].attr("tv");
    Py_ssize_t n = PyObject_Length(tv.ptr());
    if (n < 0) throw nb::python_error();
    long long toggles = 0;
    Py_ssize_t width = 1;
    if (n > 0) {
      nb::object prev = value_of(tv.ptr(), 0);
      if (PyUnicode_Check(prev.ptr())) width = PyUnicode_GetLength(prev.ptr());
      for (Py_ssize_t i = 1; i < n; ++i) {
        nb::object cur = value_of(tv.ptr(), i);
        int ne = PyObject_RichCompareBool(cur.ptr(), prev.ptr(), Py_NE);
        if (ne < 0) throw nb::python_error();
        toggles += ne;
        prev = std::move(cur);
      }
    }
    counts.push_back({nb::borrow(name), width, toggles});
    total += toggles;
  }
  std::stable_sort(counts.begin(), counts.end(), [](const Count& a, const Count& b) { return a.toggles > b.toggles; });

  nb::list out;
  for (const Count& c : counts) out.append(record(c.name, nb::int_(c.width), nb::int_(c.toggles)));
  return nb::make_tuple(nb::int_(total), nb::tuple(out));
}

}  // namespace flumet
