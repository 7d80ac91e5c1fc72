// One simulation run: make the sources acceptable to Icarus, write the testbench, compile with
// iverilog, run vvp, count the dump. The dump is the only file meant to stay; every file the
// run writes besides it is removed on every way out, failures included.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "design_prep.hpp"
#include "flumet.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"

namespace flumet {

namespace py = tarnis::py;
namespace files = tarnis::files;

namespace {

// Removes the run's own files in order; a removal that fails is ignored. The image lives in a
// private folder of this run, so clean-up never reaches a file the run did not create. That folder
// is also the tools' TMPDIR: iverilog killed at a time-out leaves its ivrl* files behind (only an
// interrupt makes it clean up), and they go with the folder.
struct RunFiles {
  std::optional<std::string> testbench;
  std::optional<files::TempDir> image_dir;
  std::vector<std::string> cleaned;
  ~RunFiles() {
    if (testbench) files::remove_quietly(*testbench);
    image_dir.reset();
    for (const std::string& c : cleaned) files::remove_quietly(c);
  }
};

// A dump left at the dump path (an earlier run's, or a link planted there) must never be
// counted or written through: whatever is there goes before the simulator runs.
void clear_dump_path(const std::string& vcd_path) {
  struct stat st {};
  if (lstat(vcd_path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw files::OsError(EISDIR, vcd_path);
  if (unlink(vcd_path.c_str()) != 0) throw files::OsError(errno, vcd_path);
}

bool fresh_regular_file(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A RuntimeError whose text is the tool's output as it is (undecodable bytes replaced).
[[noreturn]] void raise_runtime(const std::string& head, const std::string& detail) {
  nb::str msg = py::decode_text(head + detail, /*replace_errors=*/true, /*translate_newlines=*/false);
  PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
  throw nb::python_error();
}

// A path that starts with "-" would be read by the simulator as an option.
std::string as_operand(const std::string& path) { return tarnis::text::startswith(path, "-") ? "./" + path : path; }

std::map<std::string, std::string> child_env(nb::handle m, const std::string& tmp_dir) {
  auto env = py::env_from_dict(m.attr("safe_env_for_eval_bash_host")(), "safe_env_for_eval_bash_host()");
  env["TMPDIR"] = tmp_dir;
  return env;
}

std::string new_temp_file(const std::string& prefix, const std::string& text) {
  return py::without_gil([&] {
    files::TempFile f(prefix, ".v");
    f.write(text);
    return f.release();
  });
}

// The cleaned copy of one source, or nullopt when the source compiles as it is.
std::optional<std::string> write_cleaned_copy(const std::string& path) {
  std::string raw = py::without_gil([&] { return files::read_bytes(path); });
  // A source that is not UTF-8 fails as reading it as text would.
  (void)py::decode_text(raw, /*replace_errors=*/false, /*translate_newlines=*/false);
  std::optional<std::string> cleaned = clean_design_text(tarnis::text::universal_newlines(raw));
  if (!cleaned) return std::nullopt;
  std::string stem = std::filesystem::path(path).stem().string();
  return new_temp_file("clean_" + stem + "_", *cleaned);
}

// The source files as they will be compiled (cleaned copies recorded in `run` for removal),
// resolved; each must keep its file access inside the design's folder.
std::vector<std::string> sources_to_compile(nb::handle m, const SimRequest& req, const std::string& design_dir,
                                            RunFiles& run) {
  std::vector<std::string> compile_list;
  nb::object preprocess = m.attr("_preprocess_design_file");
  for (nb::handle f : req.design_files) {
    std::string own = py::require_path(f, "design_files");
    std::string used = py::utf8_of(preprocess(f), "_preprocess_design_file() result");
    if (used != own) run.cleaned.push_back(used);
    auto refusal = py::without_gil([&] { return tarnis::gate_policy::check_text(files::read_bytes(used), design_dir); });
    if (refusal) throw nb::value_error(("design refused for " + req.label + ": " + *refusal).c_str());
    compile_list.push_back(py::without_gil([&] { return tarnis::paths::resolve_path(used); }));
  }
  return compile_list;
}

// One tool run in the design's folder with the host's child environment; its time in seconds
// goes to `seconds`.
tarnis::proc::Result run_tool(nb::handle m, std::vector<std::string> argv, const std::string& design_dir,
                              const RunFiles& run, long long timeout_sec, double& seconds) {
  tarnis::proc::Spec spec;
  spec.argv = std::move(argv);
  spec.env = child_env(m, run.image_dir->path());
  spec.cwd = design_dir;
  spec.timeout_s = static_cast<double>(timeout_sec);
  double t0 = tarnis::clock::monotonic_seconds();
  tarnis::proc::Result r = py::run_process(spec, /*raise_errors=*/true);
  seconds = tarnis::clock::monotonic_seconds() - t0;
  return r;
}

// Whether the simulator printed the marker line (the stimulus ran to its end).
bool printed_line(const std::string& out, const std::string& marker) {
  bool done = false;
  for (const std::string& line : tarnis::text::splitlines(out))
    if (line == marker) done = true;
  return done;
}

}  // namespace

std::string preprocessed_path(const std::string& path) {
  std::optional<std::string> copy = write_cleaned_copy(path);
  return copy ? *copy : path;
}

nb::object compile_and_simulate(nb::handle m, const SimRequest& req) {
  // Icarus resolves a relative `include (compiling) and $readmem file (simulating) against its
  // working directory only: both run in the folder of the measured design, and every source, as
  // it will be compiled (after cleaning), must keep its file access inside that folder.
  std::string design_dir = py::without_gil([&] {
    return tarnis::paths::resolve_path(req.design_paths.empty() ? "." : files::parent_dir(req.design_paths.front()));
  });

  RunFiles run;  // armed before the first file is written: nothing is left behind on a failure
  std::vector<std::string> compile_list = sources_to_compile(m, req, design_dir, run);
  run.testbench = new_temp_file("tb_" + req.label + "_", req.testbench);
  std::string image = py::without_gil([&] {
    run.image_dir.emplace("tarnis_sim_");
    return run.image_dir->path() + "/design.sim";
  });
  py::without_gil([&] { clear_dump_path(req.vcd_path); });

  std::vector<std::string> compile_argv = {"iverilog", "-g2012", "-o", image};
  compile_argv.insert(compile_argv.end(), req.iverilog_flags.begin(), req.iverilog_flags.end());
  for (const std::string& p : compile_list) compile_argv.push_back(as_operand(p));
  compile_argv.push_back(as_operand(*run.testbench));
  double compile_s = 0, simulate_s = 0;
  tarnis::proc::Result c = run_tool(m, std::move(compile_argv), design_dir, run, req.timeout_sec, compile_s);
  if (c.exit_code != 0) raise_runtime("iverilog compile failed for " + req.label + ": ", c.err);

  tarnis::proc::Result s = run_tool(m, {"vvp", as_operand(image)}, design_dir, run, req.timeout_sec, simulate_s);
  // vvp exits non-zero after $fatal and similar; only a reported ERROR fails the run.
  if (s.exit_code != 0 && tarnis::text::contains(s.err, "ERROR"))
    raise_runtime("vvp simulation failed for " + req.label + ": ", s.err);
  if (req.done_marker && !printed_line(s.out, *req.done_marker))
    raise_runtime("simulation for " + req.label + " stopped before the end of its stimulus: ", "not measured");
  if (!fresh_regular_file(req.vcd_path)) raise_runtime("VCD file not generated for " + req.label + ": ", req.vcd_path);

  double t0 = tarnis::clock::monotonic_seconds();
  nb::object counted = m.attr("_count_toggles_from_vcd")(req.vcd_path_obj, nb::arg("clock_port") = req.clock_port);
  double count_s = tarnis::clock::monotonic_seconds() - t0;
  py::logger("tarnis.flumet")
      .attr("debug")("%s run: compile %.3fs, simulate %.3fs, count %.3fs", req.label_obj, compile_s, simulate_s,
                     count_s);
  nb::object total = counted[0], counts = counted[1];
  return m.attr("ToggleMeasurement")(req.label_obj, total, counts, nb::int_(req.sim_cycles), req.vcd_path_obj);
}

}  // namespace flumet
