// The yosys synthesis baseline of the gold module: its statistics block goes into the prompts
// so the model sees what the design synthesises to. Best effort: any failure gives no report.
#include <set>

#include "proposer.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/process.hpp"
#include "tarnis/py.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

#include <sys/stat.h>

namespace tarnis::proposer {

const char* const kBaselineScriptName = ".tarnis_synth_baseline.ys";

namespace {

constexpr double kBaselineTimeoutS = 30.0;

// Removes the script once it has been written, whatever happens after. Only our own file is
// removed: another request on the same bundle may have put its script at that name since.
struct ScriptGuard {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  void arm(const std::string& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0) {
      dev = st.st_dev;
      ino = st.st_ino;
    }
    path = p;
  }
  ~ScriptGuard() {
    if (path.empty()) return;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) files::remove_quietly(path);
  }
};

// The script name is fixed and lies in a directory the bundle's author controls: a symlink or
// any other non-regular file planted there is refused, never followed or overwritten.
void write_script(const std::string& path, const std::string& script) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      throw std::runtime_error("refusing to replace non-regular file at synth baseline script path: " + path);
    files::remove_quietly(path);
  }
  files::write_new_file(path, script);
}

std::string sanitized(nb::handle module, nb::handle path) { return py::str_of(module.attr("sanitize_yosys_path")(path)); }

void baseline(nb::handle module, nb::handle bundle_arg, nb::handle sig, nb::handle target_arg,
                     std::optional<std::string>& report) {
  nb::object log = module.attr("_log");
  module.attr("validate_verilog_identifier")(target_arg, "target_module");
  std::string target = py::require_str(target_arg, "target_module");

  nb::object sandbox_path = py::from_import("tarnis.security.path_sanitizer", "sandbox_path");
  nb::object bundle = py::import("pathlib").attr("Path")(bundle_arg);
  nb::list roots;
  roots.append(py::resolve(bundle));
  auto confine = [&](nb::handle name) { return py::sandboxed(sandbox_path, bundle.attr("__truediv__")(name), roots); };

  nb::object gold_path = confine(sig["gold_sv"]);
  py::refuse_special_file(gold_path);
  std::string gold = sanitized(module, gold_path);
  std::string root = py::str_of(roots[0]);
  std::vector<std::string> design_files{py::str_of(gold_path)};

  std::set<std::string> inc_dirs;
  std::vector<std::string> dep_reads;
  nb::object deps = sig.attr("get")("dep_files");
  if (!deps.is_none() && py::truthy(deps)) {
    for (nb::handle entry : deps) {
      nb::object confined;
      try {
        confined = confine(entry);
      } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        log.attr("warning")("dep_file escapes bundle, skipping: %s", entry);
        continue;
      }
      py::refuse_special_file(confined);
      std::string dep = sanitized(module, confined);
      design_files.push_back(py::str_of(confined));
      std::string suffix = py::utf8_of(confined.attr("suffix"), "suffix");
      if (suffix == ".inc" || suffix == ".vh" || suffix == ".svh")
        inc_dirs.insert(sanitized(module, confined.attr("parent")));
      else
        dep_reads.push_back(dep);
    }
  }

  std::vector<std::string> lines;
  // yosys 0.23 keeps quote characters in -I"dir" and never finds the header there; the
  // sanitizer refuses blanks and quotes, so the bare form is one argument.
  for (const std::string& d : inc_dirs) lines.push_back("verilog_defaults -add -I" + d);
  for (const std::string& d : dep_reads) lines.push_back("read_verilog -sv -formal -DFORMAL=0 \"" + d + "\"");
  lines.push_back("read_verilog -sv -formal -DFORMAL=0 \"" + gold + "\"");
  lines.push_back("hierarchy -check -top " + target);
  lines.push_back("proc; opt; flatten; opt; synth -top " + target + "; stat");
  std::string script = text::join(lines, "\n");

  // Nothing the bundle holds may make yosys touch files outside it (the policy), and yosys runs
  // in the bundle so that relative $readmem and `include names resolve there.
  for (const std::string& f : design_files)
    if (auto refusal = py::without_gil([&] { return gate_policy::check_file(f, root); }))
      throw std::runtime_error(*refusal);

  std::string script_path = root + "/" + kBaselineScriptName;
  ScriptGuard guard;
  py::without_gil([&] {
    write_script(script_path, script);
    guard.arm(script_path);
  });
  // Found on the caller's PATH as before; it runs with the allow-listed environment only.
  proc::Spec spec;
  spec.argv = {proc::find_on_path("yosys"), "-s", script_path};
  if (spec.argv[0].empty()) throw std::runtime_error("yosys not found on PATH");
  spec.env = py::env_from_dict(py::from_import("tarnis.security.env_allowlist", "safe_env_for_yosys")(),
                               "safe_env_for_yosys()");
  spec.cwd = root;
  spec.timeout_s = kBaselineTimeoutS;
  proc::Result r = py::run_process(spec, /*raise_errors=*/true);
  if (!text::valid_utf8(r.out)) throw std::runtime_error("yosys output is not valid UTF-8");
  report = extract_stat_block(text::universal_newlines(r.out));
}

}  // namespace

std::optional<std::string> extract_stat_block(const std::string& out) {
  static const re::Regex rx("(Number of wires:.*?)(?:\\n\\n|\\z)", re::DOTALL);
  auto m = rx.search(out);
  if (!m) return std::nullopt;
  return text::strip(m->str(1));
}

nb::object synth_baseline_report(nb::handle module, nb::handle bundle, nb::handle sig, nb::handle target_module) {
  std::optional<std::string> report;
  std::string failure;
  try {
    baseline(module, bundle, sig, target_module, report);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    module.attr("_log").attr("warning")("synth baseline failed: %s", e.value());
    return nb::none();
  } catch (const std::exception& e) {
    module.attr("_log").attr("warning")("synth baseline failed: %s", e.what());
    return nb::none();
  }
  if (!report) return nb::none();
  return py::to_str(*report);
}

}  // namespace tarnis::proposer
