// EBMC audit capture: one ebmc run, recorded as four files (command line, both outputs, exit
// status) for the certificate's audit trail. It judges nothing; failures are recorded.
#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstring>

#include "sorvane.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/process.hpp"
#include "tarnis/py.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::sorvane {

void capture_ebmc_subprocess(nb::handle m, nb::handle miter_path, nb::handle gold_path, nb::handle gate_path, nb::handle work_dir,
                             nb::handle mode, nb::handle bound, nb::handle top_module, nb::handle reset_expr,
                             nb::handle timeout_sec, nb::handle label) {
  py::require_path(work_dir, "work_dir");
  std::string mode_s = py::require_str(mode, "mode");
  long long bound_i = py::require_number_as_int(bound, "bound");
  std::string top = py::require_str(top_module, "top_module");
  std::string reset = py::require_str(reset_expr, "reset_expr");
  long long timeout = py::require_timeout(timeout_sec, "timeout_sec");
  std::string label_s = py::require_str(label, "label");

  // EBMC runs in the caller's working directory (see the module notes), so the paths stay as given.
  std::vector<std::string> argv = {"ebmc", py::text_utf8(nb::str(miter_path), "miter_path"),
                                   py::text_utf8(nb::str(gold_path), "gold_path"),
                                   py::text_utf8(nb::str(gate_path), "gate_path"),
                                   "--bound", std::to_string(bound_i), "--module", top, "--reset", reset};
  if (mode_s == "k_induction") argv.push_back("--k-induction");

  nb::object dir = py::make_path(work_dir);
  dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);

  // EBMC reads the designs with our rights: one the file-access policy refuses is not run.
  std::optional<std::string> refusal;
  for (nb::handle p : {miter_path, gold_path, gate_path}) {
    std::string path = py::str_of(p);
    auto role = p.is(gate_path) ? gate_policy::Role::gate_file : gate_policy::Role::design;
    refusal = py::without_gil([&]() -> std::optional<std::string> {
      if (!files::exists(path)) return std::nullopt;
      return gate_policy::check_file_in_place(path, role);
    });
    if (refusal) break;
  }

  std::string out_text, err_text;
  long long exit_code = 0;
  proc::Result r;
  bool ran = false;
  auto err = py::catch_ordinary([&] {
    if (refusal) throw std::runtime_error("design refused: " + *refusal);
    proc::Spec spec;
    spec.argv = argv;
    spec.env = py::env_from_dict(m.attr("safe_env_for_ebmc")(), "safe_env_for_ebmc()");
    spec.timeout_s = static_cast<double>(timeout);
    r = py::run_process(spec);
    if (r.not_found) {
      nb::object exc = py::import("builtins").attr("FileNotFoundError")(r.start_errno ? r.start_errno : ENOENT,
                                                                        std::strerror(r.start_errno ? r.start_errno : ENOENT),
                                                                        "ebmc");
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      throw nb::python_error();
    }
    ran = true;
    if (r.timed_out) return;  // decoded below, outside the guard
    out_text = py::text_utf8(py::decode_text(r.out, false), "ebmc output");
    err_text = py::text_utf8(py::decode_text(r.err, false), "ebmc output");
    exit_code = r.exit_code;
  });
  if (err) {
    out_text.clear();
    err_text = "[capture] subprocess error: " + err->type_name + ": " + err->text + "\n";
    exit_code = -2;
  } else if (ran && r.timed_out) {
    // The partial output of a killed child: UTF-8, and a decoding error reaches the caller.
    out_text = py::text_utf8(py::decode_text(r.out, false, false), "ebmc output");
    err_text = py::text_utf8(py::decode_text(r.err, false, false), "ebmc output") +
               "\n[capture] subprocess.TimeoutExpired after " + std::to_string(timeout) + "s\n";
    exit_code = -1;
  }

  static const re::Regex unsafe("[^a-zA-Z0-9_-]");
  std::string clean = text::codepoint_prefix(unsafe.sub(label_s, "_"), 64);
  std::string base = py::str_of(dir) + "/ebmc_" + clean;
  const std::pair<const char*, std::string> outputs[] = {
      {".cmdline", text::join(argv, " ") + "\n"},
      {".stdout", out_text},
      {".stderr", err_text},
      {".exitcode", std::to_string(exit_code) + "\n"},
  };
  for (const auto& [suffix, content] : outputs) {
    std::string path = base + suffix;
    py::without_gil([&] { files::replace_file(path, content); });  // never through a link
  }
}

}  // namespace tarnis::sorvane
