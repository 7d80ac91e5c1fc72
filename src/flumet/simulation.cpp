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
#include "tarnis/icarus.hpp"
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
  py::without_gil([&] { run.image_dir.emplace("tarnis_sim_"); });
  py::without_gil([&] { clear_dump_path(req.vcd_path); });

  tarnis::icarus::Run icarus_run;
  icarus_run.sources = std::move(compile_list);
  icarus_run.testbench = *run.testbench;
  icarus_run.image_dir = run.image_dir->path();
  icarus_run.cwd = design_dir;
  icarus_run.flags = req.iverilog_flags;
  icarus_run.compile_timeout_s = icarus_run.run_timeout_s = static_cast<double>(req.timeout_sec);
  // Each tool gets a fresh host environment; a missing tool and a time-out raise
  // (FileNotFoundError, subprocess.TimeoutExpired).
  tarnis::icarus::Outcome o = tarnis::icarus::compile_and_run(icarus_run, [&](const tarnis::proc::Spec& spec) {
    tarnis::proc::Spec with_env = spec;
    with_env.env = child_env(m, icarus_run.image_dir);
    return py::run_process(with_env, /*raise_errors=*/true);
  });
  if (!o.ran) raise_runtime("iverilog compile failed for " + req.label + ": ", o.compile.err);
  const tarnis::proc::Result& s = o.simulate;
  const double compile_s = o.compile_s, simulate_s = o.simulate_s;
  // vvp exits non-zero after $fatal and similar; only a reported ERROR fails the run.
  if (s.exit_code != 0 && tarnis::text::contains(s.err, "ERROR"))
    raise_runtime("vvp simulation failed for " + req.label + ": ", s.err);
  if (req.done_marker && !tarnis::icarus::printed_line(s.out, *req.done_marker))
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
