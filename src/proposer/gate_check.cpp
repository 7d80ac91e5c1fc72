// The yosys parse check of one proposed gate: the proposer never hands on a gate that yosys
// cannot read. The gate goes to a temporary file that is removed on every path.
#include <algorithm>

#include "proposer.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/process.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"

namespace tarnis::proposer {

namespace {

constexpr double kParseTimeoutS = 10.0;

thread_local std::optional<double> t_deadline;  // monotonic seconds

// Seconds yosys may take for this check: its own limit, cut to the request's budget.
double parse_timeout_s() {
  if (!t_deadline) return kParseTimeoutS;
  double left = *t_deadline - clock::monotonic_seconds();
  return std::min(kParseTimeoutS, std::max(left, 0.001));
}

nb::object parse_result(nb::handle module, bool valid, const std::string& diagnostic) {
  nb::object cls = module.attr("_SvParseResult");
  if (valid) return cls(true);
  return cls(false, py::to_str(diagnostic));
}

// Captured output as text; undecodable bytes raise UnicodeDecodeError as a text-mode run would.
std::string decoded(const std::string& bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (!s) throw nb::python_error();
  Py_DECREF(s);
  return text::universal_newlines(bytes);
}

}  // namespace

ParseCheckDeadline::ParseCheckDeadline(double deadline) : previous_(t_deadline) {
  t_deadline = deadline;
}
ParseCheckDeadline::~ParseCheckDeadline() { t_deadline = previous_; }

std::string yosys_parse_diagnostic(const std::string& out, const std::string& err) {
  const std::string& stream = !err.empty() ? err : out;
  std::vector<std::string> kept;
  for (const std::string& line : text::splitlines(stream)) {
    std::string low = text::lower(line);
    if (text::contains(low, "error") || text::contains(low, "syntax")) kept.push_back(text::strip(line));
    if (kept.size() == 3) break;
  }
  if (kept.empty()) return "yosys parse failed";
  return text::join(kept, "; ");
}

nb::object validate_gate_sv_parseable(nb::handle module, const std::string& gate_sv,
                                      const std::optional<std::string>& bundle_dir) {
  std::string yosys = proc::find_on_path("yosys");
  if (yosys.empty()) return parse_result(module, false, "yosys not on PATH");
  // The gate text comes from the model: an `include in it would make yosys read any file the
  // process can reach (outside the bundle, devices, FIFOs) and report on it. A gate is one
  // self-contained module text, so the directive is refused before anything is written or run.
  if (gate_sv.find("`include") != std::string::npos)
    return parse_result(module, false, "`include is not allowed in a proposed gate");

  // The gate goes into a private folder; yosys looks for a relative $readmem file first in its
  // working directory (the bundle, where the policy confined it), then beside the gate (empty).
  std::optional<files::TempDir> tmp_dir;
  std::string gate_file, work_dir;
  try {
    py::without_gil([&] {
      tmp_dir.emplace("tarnis_sv_check_");
      work_dir = bundle_dir ? paths::resolve_path(*bundle_dir) : tmp_dir->path();
      gate_file = tmp_dir->path() + "/gate.v";
    });
    // What a tool may read comes first; the gate rules after yosys's parse, so that a syntax
    // error reaches the model as yosys words it, not as text the rules do not read.
    if (auto refusal = py::without_gil([&] { return gate_policy::check_text(gate_sv, work_dir); }))
      return parse_result(module, false, *refusal);
    py::without_gil([&] { files::write_new_file(gate_file, gate_sv); });
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return parse_result(module, false, "yosys execution failed: " + py::str_of(e.value()));
  }
  // From here the file is removed by `tmp_dir` on every exit, exceptions included.
  nb::object env = py::from_import("tarnis.security.env_allowlist", "safe_env_for_yosys");
  nb::object quoted = module.attr("sanitize_yosys_path")(py::import("pathlib").attr("Path")(gate_file));
  std::string quoted_text = py::str_of(quoted);

  proc::Spec spec;
  spec.argv = {yosys, "-p", "read_verilog -sv \"" + quoted_text + "\""};
  spec.env = py::env_from_dict(env(), "safe_env_for_yosys()");
  spec.cwd = work_dir;
  spec.timeout_s = parse_timeout_s();
  proc::Result r;
  try {
    r = py::run_process(spec, /*raise_errors=*/true);
  } catch (nb::python_error& e) {
    nb::object subprocess_error = py::import("subprocess").attr("SubprocessError");
    if (!e.matches(PyExc_OSError) && !e.matches(subprocess_error)) throw;
    return parse_result(module, false, "yosys execution failed: " + py::str_of(e.value()));
  }
  std::string out = decoded(r.out), err = decoded(r.err);
  if (r.exit_code != 0) return parse_result(module, false, yosys_parse_diagnostic(out, err));
  if (auto refusal = py::without_gil([&] { return gate_policy::gate_text_refusal(gate_sv, gate_policy::Role::gate); }))
    return parse_result(module, false, *refusal);
  return parse_result(module, true, "");
}

}  // namespace tarnis::proposer
