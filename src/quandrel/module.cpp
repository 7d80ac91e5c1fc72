// tarnis.sec.closed_loop._quandrel: discharge proof obligations with a caller's ACL2 script
// through the host's ACL2 runner, keep ACL2's output as a log beside the script and report one
// attempt per obligation. Bindings and argument checks only: the records are dataclasses made
// through the interpreter (callers rely on their equality, hashing and frozen semantics); the
// run is in acl2_run.cpp, the rules in discharge.cpp.
#include <nanobind/nanobind.h>

#include "quandrel.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;
using py::Field;

namespace {

// Obligation labels: a tuple, or a list taken as one.
nb::tuple labels_arg(nb::handle v, const char* arg) {
  // An exact tuple is passed on as the same object, so the record holds what the caller gave.
  // Subclasses of tuple or list, such as a named tuple, match neither exact check and end in the
  // TypeError.
  if (PyTuple_CheckExact(v.ptr())) return nb::borrow<nb::tuple>(v);
  // The copy fixes the labels for the whole call: a later change to the caller's list can't alter
  // the run or the result. Only the container is checked here, not its items.
  if (PyList_CheckExact(v.ptr())) return nb::tuple(v);
  py::raise_type_error(arg, "tuple or list", v);
}

// Checks the arguments in signature order, so the first bad one decides which error the caller
// sees. The handles put in the struct own nothing; they stay valid because the caller's arguments
// outlive this call, and the struct must not be kept beyond it.
nb::object setup_error_entry(nb::handle m, nb::handle bundle, nb::handle target_module, nb::handle obligations,
                             nb::handle elapsed, nb::handle started_at, nb::handle detail, nb::handle script_path) {
  quandrel::SetupError e;
  e.bundle = py::require_fs_path(bundle, "bundle");
  // Called for its check alone; the caller's own object goes into the record, not a converted
  // copy.
  py::require_str(target_module, "target_module");
  e.target_module = target_module;
  e.obligations = labels_arg(obligations, "obligations");
  e.elapsed = py::require_number(elapsed, "elapsed");
  py::require_str(started_at, "started_at");
  e.started_at = started_at;
  py::require_str(detail, "detail");
  e.detail = detail;
  // None is valid here and means that the result names no script.
  py::require_str_or_none(script_path, "script_path");
  e.script_path = script_path;
  return quandrel::setup_error_result(m, e);
}

nb::object quandrel_entry(nb::handle m, nb::handle bundle_path, nb::handle target_module, nb::handle obligation_set,
                          nb::handle script_path, nb::handle timeout_sec) {
  // Every type check comes before anything runs or is read.
  quandrel::RunRequest req;
  // Paths are turned into file-system bytes now, so later steps can resolve them with the
  // interpreter lock released.
  req.bundle = py::require_fs_path(bundle_path, "bundle_path");
  py::require_str(target_module, "target_module");
  req.target_module = target_module;
  req.obligations = labels_arg(obligation_set, "obligation_set");
  req.script = py::require_fs_path(script_path, "script_path");
  // The request holds whole seconds, and the same number goes to the runner and into the timeout
  // detail text of an unsettled obligation.
  req.timeout_sec = py::require_timeout(timeout_sec, "timeout_sec");
  return quandrel::run_quandrel(m, req);
}

}  // namespace

TARNIS_MODULE(_quandrel, m) {
  m.doc() = "ACL2 escalation prover: discharge proof obligations with a caller's ACL2 script.";

  // The field order is a contract: setup_error_result and classify_obligations build attempts by
  // position, as label, status, seconds, log path, detail. Moving a field here without changing
  // both would put values under the wrong names.
  py::make_record(m, "QuandrelAttempt",
                  {Field::required("obligation_label", "str"), Field::required("thm_status", "str"),
                   Field::required("elapsed_sec", "float"),
                   Field::with_default("acl2_log_path", "str | None", nb::none()),
                   Field::with_default("fail_detail", "str | None", nb::none())},
                  /*frozen=*/true);

  // The method table has to be filled before make_record receives it for the result class.
  nb::dict result_ns;
  result_ns["to_dict"] = py::method(&quandrel::result_to_dict, nb::sig("def to_dict(self) -> dict[str, typing.Any]"),
                                   "The result as a JSON-ready map (a deep copy).");
  // Also built by position, with nine values in this order, by both run_quandrel and
  // setup_error_result. No field has a default, so a new one must be supplied in both places.
  py::make_record(m, "QuandrelResult",
                  {Field::required("bundle_path", "str"), Field::required("target_module", "str"),
                   Field::required("obligation_set", "tuple[str, ...] | list[str]"),
                   Field::required("overall_status", "str"), Field::required("discharge_engine", "str"),
                   Field::required("elapsed_sec_total", "float"), Field::required("timestamp", "str"),
                   Field::required("attempts", "tuple[QuandrelAttempt, ...]"), Field::required("script_path", "str | None")},
                  /*frozen=*/true, result_ns);

  m.def("_acl2_present", &quandrel::acl2_present, nb::sig("def _acl2_present() -> bool"),
        "Whether an executable acl2 (else saved_acl2) is on PATH; starts nothing.");

  // The lambda captures the module because the record classes are looked up on it at each call.
  m.def(
      "_setup_error_result",
      [m](nb::handle bundle, nb::handle target_module, nb::handle obligations, nb::handle elapsed,
          nb::handle started_at, nb::handle detail, nb::handle script_path) {
        return setup_error_entry(m, bundle, target_module, obligations, elapsed, started_at, detail, script_path);
      },
      nb::sig("def _setup_error_result(*, bundle: str | os.PathLike[str], target_module: str, "
              "obligations: tuple[str, ...] | list[str], elapsed: int | float, started_at: str, detail: str, "
              "script_path: str | None) -> QuandrelResult"),
      nb::kw_only(), nb::arg("bundle"), nb::arg("target_module"), nb::arg("obligations"), nb::arg("elapsed"),
      nb::arg("started_at"), nb::arg("detail"), nb::arg("script_path").none(),
      "The SETUP_ERROR result: every obligation carries `detail`; nothing is run.");

  // Each argument accepts None at the binding level so that None reaches the checks in
  // quandrel_entry, which name the offending argument, instead of failing earlier as a signature
  // mismatch. This includes timeout_sec: leaving it out gives 600, but an explicit None goes to
  // the check.
  m.def(
      "quandrel",
      [m](nb::handle bundle_path, nb::handle target_module, nb::handle obligation_set, nb::handle script_path,
          nb::handle timeout_sec) {
        return quandrel_entry(m, bundle_path, target_module, obligation_set, script_path, timeout_sec);
      },
      nb::sig("def quandrel(*, bundle_path: str | os.PathLike[str], target_module: str, "
              "obligation_set: tuple[str, ...] | list[str], script_path: str | os.PathLike[str], "
              "timeout_sec: int | float = 600) -> QuandrelResult"),
      nb::kw_only(), nb::arg("bundle_path").none(), nb::arg("target_module").none(), nb::arg("obligation_set").none(),
      nb::arg("script_path").none(), nb::arg("timeout_sec").none() = 600,
      "Run the ACL2 script through the host's runner and report one attempt per obligation label.");

  // A star import brings in only the entry point; the record classes and underscore helpers remain
  // reachable as module attributes.
  nb::list public_names;
  public_names.append("quandrel");
  m.attr("__all__") = public_names;
}
