// The cheap pre-verification gates: cell count (or PPA objective), toggle power, register widths
// and flop set. The cell-count gate fails closed; the others fail open as documented.
#include <nanobind/nanobind.h>

#include "registers.hpp"
#include "sorvane.hpp"
#include "tarnis/files.hpp"
#include "tarnis/py.hpp"
#include "tarnis/sha256.hpp"

namespace tarnis::sorvane {
namespace {

// Judges a proposed gate design against its gold counterpart, returning tuples that start with the
// verdict. The cell and toggle checks call measurement functions stored on module `m`, while the
// two register checks read both sources and compare the registers extracted from them. Gold cell
// counts persist between calls in two dicts on that module, counts in one and content stamps in
// the other, under the same key. structural_reject_reason turns the counts of a rejected cell
// check into text. Arithmetic uses the Python number protocol, so a failed operation raises the
// pending Python exception.
nb::object py_number_op(PyObject* r) {
  if (!r) throw nb::python_error();
  return nb::steal(r);
}
nb::object sub(nb::handle a, nb::handle b) { return py_number_op(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object truediv(nb::handle a, nb::handle b) { return py_number_op(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return py_number_op(PyNumber_Multiply(a.ptr(), b.ptr())); }
// The C API answers -1 when the comparison itself raised, so that case is split off before the
// result is read as a bool. A NaN operand gives false.
bool greater_equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}
bool greater(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
  if (r < 0) throw nb::python_error();
  return r == 1;
}
nb::object py_round_obj(nb::handle v, int digits) { return py::import("builtins").attr("round")(v, digits); }

nb::object float_or_none(nb::handle v, const char* arg) {
  if (v.is_none()) return nb::none();
  return nb::float_(py::require_number(v, arg));
}

// A count for the reason text: none, or int(x) of a number.
nb::object count_arg(nb::handle v, const char* arg) {
  if (v.is_none()) return nb::none();
  // A bool passes this test because Python's bool derives from int. The conversion below
  // truncates, so 12.7 becomes 12, and a NaN raises instead of giving a count.
  if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) py::raise_type_error(arg, "int or None", v);
  return py_number_op(PyNumber_Long(v.ptr()));
}

// A measured cell count is a non-negative integer. Anything else the measurement hands back
// (a bool, a float such as NaN, a negative or non-numeric value) compares in ways that can
// pass the gate, so it counts as not measured.
nb::object measured_count(nb::handle v) {
  if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
    int neg = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT);
    if (neg < 0) throw nb::python_error();
    if (neg == 0) return nb::borrow(v);
  }
  return nb::none();
}

// Reads a design file for the register gates: nullopt on an operating-system error (the gates
// pass), a decode error raises like a text-mode read.
std::optional<std::string> read_design(const std::string& path) {
  nb::str s;
  try {
    s = py::read_text_file(path);
  } catch (nb::python_error& e) {
    // Only the OSError family means "no text"; other Python errors keep propagating to the caller.
    if (e.matches(PyExc_OSError)) return std::nullopt;
    throw;
  }
  return py::text_utf8(s, "design text");
}

// What the gold file holds now: a cached count is used only while this stays the same, so a gold
// edited under the same path is measured again.
std::string content_stamp(const std::string& path) {
  try {
    return sha256_hex(py::without_gil([&] { return files::read_bytes(path); }));
  } catch (nb::python_error& e) {
    // An unreadable file gets a fixed word that no hex digest can equal, so a count stored for
    // readable contents stops matching once the file can't be read.
    if (!e.matches(PyExc_OSError)) throw;
    return "unreadable";
  }
}

}  // namespace

nb::tuple check_structural_gate(nb::handle m, nb::handle gold_path_in, nb::handle gate_path_in, nb::handle gold_module,
                                nb::handle gate_module, nb::handle liberty_file_in, nb::handle sequential,
                                nb::handle ppa_objective, nb::handle toggle_delta_pct, nb::handle timing_delta_pct) {
  // Absolute now: the measurement runs yosys elsewhere, and the cached count is keyed by path.
  nb::object gold_path = py::caller_path(gold_path_in, "gold_path");
  nb::object gate_path = py::caller_path(gate_path_in, "gate_path");
  py::require_str(gold_module, "gold_module");
  py::require_str(gate_module, "gate_module");
  nb::object liberty_file = py::caller_path_or_none(liberty_file_in, "liberty_file");
  bool seq = py::truthy(sequential);
  if (!ppa_objective.is_none() && !nb::hasattr(ppa_objective, "is_win"))
    py::raise_type_error("ppa_objective", "None or an object with is_win", ppa_objective);
  // Both deltas are checked on every call, though only the objective's is_win receives them.
  nb::object toggle = float_or_none(toggle_delta_pct, "toggle_delta_pct");
  nb::object timing = float_or_none(timing_delta_pct, "timing_delta_pct");

  nb::object measure = m.attr("measure_synthesis");
  nb::dict cache = nb::borrow<nb::dict>(m.attr("_gold_synth_cache"));
  nb::tuple key = nb::make_tuple(nb::str(gold_path), gold_module,
                                 liberty_file.is_none() ? nb::str("") : nb::str(liberty_file), nb::bool_(seq));
  nb::dict stamps = nb::borrow<nb::dict>(m.attr("_gold_synth_stamps"));
  // The stamp is taken before measuring. If the file changes during the run, the count is stored
  // under the old stamp and the next call measures again.
  std::string stamp_text = content_stamp(py::require_path(gold_path, "gold_path"));
  nb::str stamp(stamp_text.c_str(), stamp_text.size());
  nb::object gold_raw, gold_cells;
  // A hit needs the count, its stamp and an equal stamp for the current contents. Cached values
  // have already passed measured_count, so they serve as both the raw and the checked count.
  if (cache.contains(key) && stamps.contains(key) && stamps[key].equal(stamp)) {
    gold_raw = gold_cells = cache[key];
  } else {
    gold_raw = measure(gold_path, gold_module, nb::arg("liberty_file") = liberty_file, nb::arg("sequential") = seq);
    gold_cells = measured_count(gold_raw);
    // Only a valid count is stored; a failed measurement leaves no entry, so the next call tries
    // again.
    if (!gold_cells.is_none()) {
      cache[key] = gold_cells;
      stamps[key] = stamp;
    } else if (cache.contains(key)) {
      // The file changed and no longer measures: the old count must not stand in for it.
      if (PyObject_DelItem(cache.ptr(), key.ptr()) != 0) throw nb::python_error();
    }
  }
  // The gate is measured on every call, even when gold has failed, so the warning below can show
  // both raw results.
  nb::object gate_raw =
      measure(gate_path, gate_module, nb::arg("liberty_file") = liberty_file, nb::arg("sequential") = seq);
  nb::object gate_cells = measured_count(gate_raw);

  if (gold_cells.is_none() || gate_cells.is_none()) {
    // The raw values are logged because measured_count has turned a rejected one, such as -1, into
    // None.
    m.attr("_log").attr("warning")(
        "check_structural_gate: cell measurement unavailable, failing closed (gold=%s gate=%s, gold_path=%s, "
        "gate_path=%s)",
        gold_raw, gate_raw, gold_path, gate_path);
    return nb::make_tuple(false, gold_cells, gate_cells);
  }
  if (!ppa_objective.is_none()) {
    nb::object area = nb::none();
    // A zero gold count has no percentage change, so area stays None. Otherwise gold 200 and gate
    // 190 give -10 / 200 * 100 = -5.0.
    if (py::truthy(gold_cells))
      area = py_round_obj(mul(truediv(sub(gate_cells, gold_cells), gold_cells), nb::int_(100)), 2);
    nb::object answer = ppa_objective.attr("is_win")(nb::arg("area_delta_pct") = area,
                                                      nb::arg("toggle_delta_pct") = toggle,
                                                      nb::arg("timing_delta_pct") = timing);
    // With an objective, its answer is returned as it came, and the strictly-smaller rule below is
    // not applied.
    return nb::make_tuple(answer, gold_cells, gate_cells);
  }
  // Equal counts reject: the gate must be strictly smaller.
  bool passes = !greater_equal(gate_cells, gold_cells);
  return nb::make_tuple(passes, gold_cells, gate_cells);
}

// The counts are not compared again: given two counts, the text states that gate >= gold, so this
// belongs after a rejection by the count comparison. A None on either side selects the
// measurement_unavailable text.
std::string structural_reject_reason(nb::handle gold_cells_in, nb::handle gate_cells_in) {
  nb::object gold = count_arg(gold_cells_in, "gold_cells");
  nb::object gate = count_arg(gate_cells_in, "gate_cells");
  if (gold.is_none() || gate.is_none())
    return "measurement_unavailable: cell count could not be measured (gold=" + py::str_of(gold) +
           ", gate=" + py::str_of(gate) +
           " \u2014 yosys absent, parse failure, or synthesis timeout). Without a measured cell count we cannot "
           "confirm an area reduction, so the proposal is rejected fail-closed (not accepted as an improvement). "
           "Check the synthesis toolchain / design size.";
  std::string delta = "0.0";
  // A zero gold count keeps the "0.0" default and avoids the division. Gold 200 and gate 203 give
  // 3 / 200 * 100, printed as 1.5.
  if (py::truthy(gold))
    delta = py::repr_of(py_round_obj(mul(truediv(sub(gate, gold), gold), nb::float_(100.0)), 1));
  return "structural_gate_rejected: gate (" + py::str_of(gate) + " cells) >= gold (" + py::str_of(gold) +
         " cells), delta=" + delta +
         "%. Yosys synthesis undid the proposed change \u2014 the optimization is cosmetic (yosys ABC already "
         "applies it). Try a fundamentally different strategy: encoding swap, FSM re-encoding, register sharing, "
         "or logic restructuring that yosys cannot discover on its own.";
}

nb::tuple check_flumet_gate(nb::handle m, nb::handle gold_path_in, nb::handle gate_path_in, nb::handle gold_module,
                            nb::handle gate_module, nb::handle sig, nb::handle work_dir_in, nb::handle threshold_pct) {
  nb::object gold_path = py::caller_path(gold_path_in, "gold_path");
  nb::object gate_path = py::caller_path(gate_path_in, "gate_path");
  py::require_str(gold_module, "gold_module");
  py::require_str(gate_module, "gate_module");
  py::require_str_dict(sig, "sig");
  nb::object work_dir = py::caller_path(work_dir_in, "work_dir");
  nb::float_ threshold(py::require_number(threshold_pct, "threshold_pct"));

  // The arguments have all been checked by now, so a wrong one raises before the measurement
  // starts.
  nb::object result = m.attr("measure_flumet")(
      nb::arg("gold_path") = gold_path, nb::arg("gate_path") = gate_path, nb::arg("gold_module") = gold_module,
      nb::arg("gate_module") = gate_module, nb::arg("sig") = sig, nb::arg("work_dir") = work_dir);
  if (py::truthy(result)) {
    // The default of 0 covers an absent key only; a stored None reaches the comparison and raises
    // TypeError. The limit itself passes: with a threshold of 20.0, a delta of 20.0 is accepted
    // and 20.1 is rejected.
    nb::object delta = result.attr("get")("toggle_delta_pct", 0);
    if (greater(delta, threshold)) return nb::make_tuple(false, result);
  }
  return nb::make_tuple(true, result);
}

nb::tuple check_register_width_mismatch(nb::handle gold_path, nb::handle gate_path) {
  std::string gold_p = py::require_path(gold_path, "gold_path");
  std::string gate_p = py::require_path(gate_path, "gate_path");
  auto gold = read_design(gold_p);
  // An unreadable gold ends the check with a pass before the gate is opened.
  if (!gold) return nb::make_tuple(true, nb::none());
  auto gate = read_design(gate_p);
  if (!gate) return nb::make_tuple(true, nb::none());
  std::optional<std::string> reason;
  {
    nb::gil_scoped_release release;  // linear, but long on a large design
    // No Python object may be touched in this block. The inputs are C++ strings and the result is
    // a plain optional string, which becomes a Python str only after the lock is held again.
    reason = register_width_reason(extract_registers(*gold), extract_registers(*gate));
  }
  if (!reason) return nb::make_tuple(true, nb::none());
  return nb::make_tuple(false, py::to_str(*reason));
}

// The second element says whether the flops changed. It is true only together with a reason, so an
// unreadable file reports a pass with no change.
nb::tuple check_flop_change_gate(nb::handle gold_path, nb::handle gate_path) {
  std::string gold_p = py::require_path(gold_path, "gold_path");
  std::string gate_p = py::require_path(gate_path, "gate_path");
  auto gold = read_design(gold_p);
  if (!gold) return nb::make_tuple(true, false, nb::none());
  auto gate = read_design(gate_p);
  if (!gate) return nb::make_tuple(true, false, nb::none());
  std::optional<std::string> reason;
  {
    // The inner braces end the release before the tuples below are built, since creating them
    // needs the interpreter lock.
    nb::gil_scoped_release release;
    reason = flop_change_reason(extract_registers(*gold), extract_registers(*gate));
  }
  if (!reason) return nb::make_tuple(true, false, nb::none());
  return nb::make_tuple(false, true, py::to_str(*reason));
}

}  // namespace tarnis::sorvane
