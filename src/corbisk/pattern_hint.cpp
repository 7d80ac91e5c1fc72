// detect_and_inject_pattern_invariants: a structural-pattern hint for the proposer. The pattern
// module is ours, not the host's, and optional: it is imported at each call, and without it (or
// when it fails) there is no hint.
#include "corbisk.hpp"
#include "tarnis/py.hpp"

namespace tarnis::corbisk {

namespace {

// The gold file confined to the bundle by the host's sandbox, or none when its path leaves it.
nb::object confined_gold(nb::dict sig, nb::handle bundle_path) {
  nb::object sandbox_path = py::from_import("tarnis.security.path_sanitizer", "sandbox_path");
  nb::object bundle = py::make_path(bundle_path);
  nb::list roots;
  roots.append(py::resolve(bundle));
  try {
    return py::sandboxed(sandbox_path, py::path_join(bundle, py::getitem(sig, "gold_sv")), roots);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ValueError)) return nb::none();
    throw;
  }
}

// Append the hint record to sig["proposer_hints"] (created when absent); a value there that is
// no list leaves the map unchanged and the call reports no patterns.
bool append_hint(nb::dict sig, nb::handle hint) {
  nb::object hints = py::dict_get(sig, "proposer_hints");
  if (hints.is_none() && !sig.contains("proposer_hints")) hints = nb::list();
  if (!PyList_Check(hints.ptr())) return false;
  nb::dict record;
  record["label"] = "structural_invariants";
  record["hint"] = hint;
  nb::borrow<nb::list>(hints).append(record);
  sig["proposer_hints"] = hints;
  return true;
}

nb::object inject_pattern_hint(nb::dict sig, nb::handle bundle_path) {
  nb::object detect_patterns = py::from_import("tarnis.sec.closed_loop.pattern_invariants", "detect_patterns");
  nb::object format_for_proposer =
      py::from_import("tarnis.sec.closed_loop.pattern_invariants", "format_for_proposer");

  nb::object gold = confined_gold(sig, bundle_path);
  if (gold.is_none()) return nb::list();  // the gold path leaves the bundle

  nb::object patterns = detect_patterns(py::read_text_locale(py::fspath(gold)));
  bool is_list = PyList_Check(patterns.ptr());
  if (!py::truthy(patterns)) return is_list ? patterns : nb::list();
  if (!append_hint(sig, format_for_proposer(patterns))) return nb::list();
  return is_list ? patterns : nb::list();
}

}  // namespace

nb::object detect_and_inject_pattern_invariants(nb::handle /*m*/, nb::dict sig, nb::handle bundle_path) {
  // A hint is optional: any ordinary failure gives no hint; interrupts and exit requests pass.
  try {
    return inject_pattern_hint(sig, bundle_path);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const std::exception&) {
  }
  return nb::list();
}

}  // namespace tarnis::corbisk
