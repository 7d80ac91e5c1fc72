// tarnis.sec.closed_loop._quandrel: discharge proof obligations with a caller's ACL2 script
// through the host's ACL2 runner, keep ACL2's output as a log beside the script and report one
// attempt per obligation. The records are dataclasses made through the interpreter (callers
// rely on their equality, hashing and frozen semantics); the rules live in discharge.cpp.
#include <nanobind/nanobind.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "discharge.hpp"
#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/process.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;
using py::Field;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Path arguments: exactly text, or an os.PathLike whose fspath is text. Bytes go through the
// file-system encoding so undecodable names survive the round trip.
std::string path_arg(nb::handle v, const char* arg) {
  nb::object text;
  if (PyUnicode_CheckExact(v.ptr())) {
    text = nb::borrow(v);
  } else if (!PyUnicode_Check(v.ptr()) && PyObject_HasAttrString(v.ptr(), "__fspath__")) {
    PyObject* p = PyOS_FSPath(v.ptr());
    if (!p) throw nb::python_error();
    text = nb::steal(p);
    if (!PyUnicode_Check(p)) py::raise_type_error(arg, "str or os.PathLike returning str", text);
  } else {
    py::raise_type_error(arg, "str or os.PathLike", v);
  }
  PyObject* raw = PyUnicode_EncodeFSDefault(text.ptr());
  if (!raw) throw nb::python_error();
  nb::bytes b = nb::steal<nb::bytes>(raw);
  return std::string(b.c_str(), b.size());
}

nb::str fs_text(const std::string& path) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

nb::tuple labels_arg(nb::handle v, const char* arg) {
  if (PyTuple_CheckExact(v.ptr())) return nb::borrow<nb::tuple>(v);
  if (PyList_CheckExact(v.ptr())) return nb::tuple(v);
  py::raise_type_error(arg, "tuple or list", v);
}

// Text the runner hands back (output, theorem names) and labels once they are used as text.
nb::str text_value(nb::handle v, const char* what) {
  if (!PyUnicode_Check(v.ptr())) py::raise_type_error(what, "str", v);
  return nb::borrow<nb::str>(v);
}

// The log is UTF-8; output the runner decoded with surrogateescape gets its bytes back.
std::string utf8_bytes(nb::handle text) {
  PyObject* raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (!raw) throw nb::python_error();
  nb::bytes b = nb::steal<nb::bytes>(raw);
  return std::string(b.c_str(), b.size());
}

bool acl2_present() {
  std::string path_var = proc::effective_path(proc::Spec{});
  if (!proc::which("acl2", path_var).empty()) return true;
  return !proc::which("saved_acl2", path_var).empty();
}

nb::object setup_error_result(nb::handle m, const std::string& bundle, nb::handle target_module,
                              nb::tuple obligations, double elapsed, nb::handle started_at, nb::handle detail,
                              nb::handle script_path) {
  std::string bundle_text = py::without_gil([&] {
    std::string resolved = paths::resolve_path(bundle);
    return files::exists(resolved) ? resolved : paths::pure_path_text(bundle);
  });
  nb::object Attempt = m.attr("QuandrelAttempt");
  nb::list attempts;
  for (nb::handle label : obligations)
    attempts.append(Attempt(label, quandrel::kSetupError, 0.0, nb::none(), detail));
  return m.attr("QuandrelResult")(fs_text(bundle_text), target_module, obligations, quandrel::kSetupError,
                                  quandrel::kEngine, elapsed, started_at, nb::tuple(attempts), script_path);
}

nb::object setup_error_entry(nb::handle m, nb::handle bundle, nb::handle target_module, nb::handle obligations,
                             nb::handle elapsed, nb::handle started_at, nb::handle detail, nb::handle script_path) {
  std::string bundle_path = path_arg(bundle, "bundle");
  py::require_str(target_module, "target_module");
  nb::tuple labels = labels_arg(obligations, "obligations");
  double seconds = py::require_number(elapsed, "elapsed");
  py::require_str(started_at, "started_at");
  py::require_str(detail, "detail");
  py::require_str_or_none(script_path, "script_path");
  return setup_error_result(m, bundle_path, target_module, labels, seconds, started_at, detail, script_path);
}

// A Python set of the names lower-cased (full Unicode mapping, as str.lower gives it).
nb::object lowered_set(nb::handle names, const char* what) {
  nb::object out = nb::steal(PySet_New(nullptr));
  if (!out.is_valid()) throw nb::python_error();
  for (nb::handle name : names) {
    nb::object low = text_value(name, what).attr("lower")();
    if (PySet_Add(out.ptr(), low.ptr()) != 0) throw nb::python_error();
  }
  return out;
}

bool in_set(nb::handle set, nb::handle key) {
  int r = PySet_Contains(set.ptr(), key.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::object run_quandrel(nb::handle m, nb::handle bundle_path, nb::handle target_module, nb::handle obligation_set,
                        nb::handle script_path, nb::handle timeout_sec) {
  // Every type check comes before anything runs or is read.
  std::string bundle = path_arg(bundle_path, "bundle_path");
  py::require_str(target_module, "target_module");
  nb::tuple obligations = labels_arg(obligation_set, "obligation_set");
  std::string script = path_arg(script_path, "script_path");
  long long timeout = py::require_timeout(timeout_sec, "timeout_sec");

  nb::str started_at(quandrel::utc_timestamp(std::time(nullptr)).c_str());
  Clock::time_point started = Clock::now();

  struct Probe {
    std::string resolved;
    bool present, exists, regular;
  };
  Probe probe = py::without_gil([&] {
    Probe p;
    p.resolved = paths::resolve_path(script);
    p.present = acl2_present();
    p.exists = files::exists(p.resolved);
    p.regular = files::is_regular_file(p.resolved);
    return p;
  });
  nb::str resolved_text = fs_text(probe.resolved);

  if (!probe.present) {
    nb::object shown = probe.exists ? nb::object(resolved_text) : nb::none();
    return setup_error_result(m, bundle, target_module, obligations, seconds_since(started), started_at,
                              nb::str(quandrel::kAcl2Missing), shown);
  }
  if (!probe.regular) {
    nb::object detail = nb::str(quandrel::kScriptMissingPrefix) + resolved_text;
    return setup_error_result(m, bundle, target_module, obligations, seconds_since(started), started_at, detail,
                              nb::none());
  }

  nb::object run_acl2 = py::import("tarnis.acl2").attr("run_acl2");
  nb::object script_obj = py::import("pathlib").attr("Path")(resolved_text);
  nb::object run = run_acl2(script_obj, nb::arg("timeout_sec") = nb::int_(timeout));

  bool timed_out = py::truthy(run.attr("timed_out"));
  nb::object log_path = nb::none();
  if (!timed_out) {
    std::string out = utf8_bytes(text_value(run.attr("stdout"), "stdout"));
    std::string err = utf8_bytes(text_value(run.attr("stderr"), "stderr"));
    std::string body = quandrel::log_text(out, err);
    // Beside the script as the caller named it (a linked script's target may lie anywhere), in
    // its resolved folder, and never through a link planted at the log's name.
    std::string target = py::without_gil([&] {
      size_t slash = script.rfind('/');
      std::string dir = paths::resolve_path(slash == std::string::npos ? "." : script.substr(0, slash + 1));
      std::string name = quandrel::log_path_for(slash == std::string::npos ? script : script.substr(slash + 1));
      std::string path = (dir == "/" ? dir : dir + "/") + name;
      files::replace_file(path, body);
      return path;
    });
    log_path = fs_text(target);
  }

  nb::object proved = lowered_set(run.attr("theorems_proved"), "theorems_proved");
  nb::object failed = lowered_set(run.attr("theorems_failed"), "theorems_failed");
  nb::object elapsed = run.attr("elapsed_sec");

  nb::object Attempt = m.attr("QuandrelAttempt");
  size_t count = nb::len(obligations);
  nb::list attempts;
  std::vector<std::string> statuses;
  for (nb::handle label : obligations) {
    nb::object low = text_value(label, "obligation_set item").attr("lower")();
    quandrel::Verdict v = quandrel::classify(in_set(proved, low), in_set(failed, low), timed_out, timeout,
                                             py::repr_of(label));
    PyObject* share = PyNumber_TrueDivide(elapsed.ptr(), nb::int_(count).ptr());
    if (!share) throw nb::python_error();
    nb::object detail = v.detail ? nb::object(nb::str(v.detail->c_str(), v.detail->size())) : nb::none();
    attempts.append(Attempt(label, nb::str(v.status.c_str()), nb::steal(share), log_path, detail));
    statuses.push_back(v.status);
  }
  std::string overall = quandrel::overall_status(statuses);

  nb::str bundle_text = fs_text(py::without_gil([&] { return paths::resolve_path(bundle); }));
  return m.attr("QuandrelResult")(bundle_text, target_module, obligations, nb::str(overall.c_str()),
                                  quandrel::kEngine, seconds_since(started), started_at, nb::tuple(attempts),
                                  resolved_text);
}

nb::object result_to_dict(nb::handle self) {
  // asdict deep-copies and turns the nested attempts into maps, keeping tuples as tuples.
  return py::import("dataclasses").attr("asdict")(self);
}

}  // namespace

TARNIS_MODULE(_quandrel, m) {
  m.doc() = "ACL2 escalation prover: discharge proof obligations with a caller's ACL2 script.";

  py::make_record(m, "QuandrelAttempt",
                  {Field::required("obligation_label"), Field::required("thm_status"), Field::required("elapsed_sec"),
                   Field::with_default("acl2_log_path", nb::none()), Field::with_default("fail_detail", nb::none())},
                  /*frozen=*/true);

  nb::dict result_ns;
  result_ns["to_dict"] = py::method(&result_to_dict, "The result as a JSON-ready map (a deep copy).");
  py::make_record(m, "QuandrelResult",
                  {Field::required("bundle_path"), Field::required("target_module"), Field::required("obligation_set"),
                   Field::required("overall_status"), Field::required("discharge_engine"),
                   Field::required("elapsed_sec_total"), Field::required("timestamp"), Field::required("attempts"),
                   Field::required("script_path")},
                  /*frozen=*/true, result_ns);

  m.def("_acl2_present", &acl2_present,
        "Whether an executable acl2 (else saved_acl2) is on PATH; starts nothing.");

  m.def(
      "_setup_error_result",
      [m](nb::handle bundle, nb::handle target_module, nb::handle obligations, nb::handle elapsed,
          nb::handle started_at, nb::handle detail, nb::handle script_path) {
        return setup_error_entry(m, bundle, target_module, obligations, elapsed, started_at, detail, script_path);
      },
      nb::kw_only(), nb::arg("bundle"), nb::arg("target_module"), nb::arg("obligations"), nb::arg("elapsed"),
      nb::arg("started_at"), nb::arg("detail"), nb::arg("script_path").none(),
      "The SETUP_ERROR result: every obligation carries `detail`; nothing is run.");

  m.def(
      "quandrel",
      [m](nb::handle bundle_path, nb::handle target_module, nb::handle obligation_set, nb::handle script_path,
          nb::handle timeout_sec) {
        return run_quandrel(m, bundle_path, target_module, obligation_set, script_path, timeout_sec);
      },
      nb::kw_only(), nb::arg("bundle_path").none(), nb::arg("target_module").none(), nb::arg("obligation_set").none(),
      nb::arg("script_path").none(), nb::arg("timeout_sec").none() = 600,
      "Run the ACL2 script through the host's runner and report one attempt per obligation label.");

  nb::list public_names;
  public_names.append("quandrel");
  m.attr("__all__") = public_names;
}
