// One discharge: check that ACL2 and the script are there, run the script through the host's
// runner, keep ACL2's output as a log beside the script, and classify every obligation.
#include <ctime>
#include <string>
#include <vector>

#include "discharge.hpp"
#include "quandrel.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/process.hpp"
#include "tarnis/py.hpp"

namespace tarnis::quandrel {

namespace {

// What is known before anything runs.
struct Probe {
  std::string resolved;  // the script, links followed
  bool present = false;  // acl2 on PATH
  bool exists = false;
  bool regular = false;
};

Probe probe_script(const std::string& script) {
  return py::without_gil([&] {
    Probe p;
    p.resolved = paths::resolve_path(script);
    p.present = acl2_present();
    p.exists = files::exists(p.resolved);
    p.regular = files::is_regular_file(p.resolved);
    return p;
  });
}

// Text the runner hands back (output, theorem names) and labels once they are used as text.
nb::str text_value(nb::handle v, const char* what) {
  if (!PyUnicode_Check(v.ptr())) py::raise_type_error(what, "str", v);
  return nb::borrow<nb::str>(v);
}

// ACL2's output and error output as the log beside the script as the caller named it (a linked
// script's target may lie anywhere), in its resolved folder, and never through a link planted
// at the log's name. The log's path.
nb::str write_log(const std::string& script, nb::handle run) {
  std::string out = py::utf8_surrogateescape(text_value(run.attr("stdout"), "stdout"));
  std::string err = py::utf8_surrogateescape(text_value(run.attr("stderr"), "stderr"));
  std::string body = log_text(out, err);
  std::string target = py::without_gil([&] {
    size_t slash = script.rfind('/');
    std::string dir = paths::resolve_path(files::parent_dir(script));
    std::string name = log_path_for(slash == std::string::npos ? script : script.substr(slash + 1));
    std::string path = paths::join(dir, name);
    files::replace_file(path, body);
    return path;
  });
  return py::fs_text(target);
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

// One attempt per obligation from the runner's report; the run's time is shared out evenly.
// The statuses, in obligation order, go to `statuses`.
nb::tuple classify_obligations(nb::handle m, const RunRequest& req, nb::handle run, bool timed_out,
                               nb::handle log_path, std::vector<std::string>& statuses) {
  nb::object proved = lowered_set(run.attr("theorems_proved"), "theorems_proved");
  nb::object failed = lowered_set(run.attr("theorems_failed"), "theorems_failed");
  nb::object elapsed = run.attr("elapsed_sec");

  nb::object Attempt = m.attr("QuandrelAttempt");
  size_t count = nb::len(req.obligations);
  nb::list attempts;
  for (nb::handle label : req.obligations) {
    nb::object low = text_value(label, "obligation_set item").attr("lower")();
    Verdict v = classify(in_set(proved, low), in_set(failed, low), timed_out, req.timeout_sec, py::repr_of(label));
    PyObject* share = PyNumber_TrueDivide(elapsed.ptr(), nb::int_(count).ptr());
    if (!share) throw nb::python_error();
    nb::object detail = v.detail ? nb::object(py::to_str(*v.detail)) : nb::none();
    attempts.append(Attempt(label, py::to_str(v.status), nb::steal(share), log_path, detail));
    statuses.push_back(v.status);
  }
  return nb::tuple(attempts);
}

}  // namespace

bool acl2_present() {
  if (!proc::find_on_path("acl2").empty()) return true;
  return !proc::find_on_path("saved_acl2").empty();
}

nb::object run_quandrel(nb::handle m, const RunRequest& req) {
  nb::str started_at = py::to_str(utc_timestamp(static_cast<std::time_t>(clock::wall_seconds())));
  double started = clock::monotonic_seconds();
  auto setup_error = [&](nb::handle detail, nb::handle script_path) {
    return setup_error_result(m, SetupError{req.bundle, req.target_module, req.obligations,
                                            clock::monotonic_seconds() - started, started_at, detail, script_path});
  };

  Probe probe = probe_script(req.script);
  nb::str resolved_text = py::fs_text(probe.resolved);
  if (!probe.present)
    return setup_error(nb::str(kAcl2Missing), probe.exists ? nb::object(resolved_text) : nb::none());
  if (!probe.regular) return setup_error(nb::str(kScriptMissingPrefix) + resolved_text, nb::none());

  nb::object run_acl2 = py::from_import("tarnis.acl2", "run_acl2");
  nb::object script_obj = py::make_path(resolved_text);
  nb::object run = run_acl2(script_obj, nb::arg("timeout_sec") = nb::int_(req.timeout_sec));

  bool timed_out = py::truthy(run.attr("timed_out"));
  nb::object log_path = timed_out ? nb::none() : nb::object(write_log(req.script, run));
  std::vector<std::string> statuses;
  nb::tuple attempts = classify_obligations(m, req, run, timed_out, log_path, statuses);
  std::string overall = overall_status(statuses);

  nb::str bundle_text = py::fs_text(py::without_gil([&] { return paths::resolve_path(req.bundle); }));
  return m.attr("QuandrelResult")(bundle_text, req.target_module, req.obligations, py::to_str(overall), kEngine,
                                  clock::monotonic_seconds() - started, started_at, attempts, resolved_text);
}

}  // namespace tarnis::quandrel
