// One simulation run: make the sources acceptable to Icarus, write the testbench, compile with
// iverilog, run vvp, count the dump. The dump is the only file meant to stay; every file the
// run writes besides it is removed on every way out, failures included.
#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "design_prep.hpp"
#include "flumet.hpp"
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

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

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

nb::str text_of(const std::string& bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

[[noreturn]] void raise_runtime(const std::string& head, const std::string& detail) {
  nb::str msg = text_of(head + detail);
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The cleaned copy of one source, or nullopt when the source compiles as it is.
std::optional<std::string> write_cleaned_copy(const std::string& path) {
  std::string raw = py::without_gil([&] { return files::read_bytes(path); });
  // A source that is not UTF-8 fails as reading it as text would.
  PyObject* decoded = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
  if (!decoded) throw nb::python_error();
  Py_DECREF(decoded);
  std::optional<std::string> cleaned = clean_design_text(tarnis::text::universal_newlines(raw));
  if (!cleaned) return std::nullopt;
  std::string stem = std::filesystem::path(path).stem().string();
  return new_temp_file("clean_" + stem + "_", *cleaned);
}

}  // namespace

nb::object strip_synopsys_blocks(nb::handle text) {
  std::string out = flumet::strip_synopsys_blocks(py::require_str(text, "text"));
  return nb::str(out.c_str(), out.size());
}

nb::object preprocess_design_file(nb::handle path) {
  std::string own = py::require_path(path, "path");
  std::optional<std::string> copy = write_cleaned_copy(own);
  const std::string& out = copy ? *copy : own;
  return nb::str(out.c_str(), out.size());
}

nb::object compile_and_simulate(nb::handle m, nb::handle design_files, nb::handle testbench, nb::handle vcd_path_obj,
                                nb::handle label_obj, nb::handle timeout_sec, nb::handle iverilog_flags,
                                nb::handle sim_cycles, nb::handle clock_port, nb::handle done_marker) {
  std::string tb_text = py::require_str(testbench, "testbench");
  std::string vcd_path = py::require_str(vcd_path_obj, "vcd_path");
  std::string label = py::require_str(label_obj, "label");
  long long timeout = py::require_timeout(timeout_sec, "timeout_sec");
  long long cycles = py::require_number_as_int(sim_cycles, "sim_cycles");
  py::require_str(clock_port, "clock_port");
  std::optional<std::string> marker = py::require_str_or_none(done_marker, "done_marker");
  std::vector<std::string> flags;
  if (!iverilog_flags.is_none())
    for (nb::handle f : iverilog_flags) flags.push_back(py::require_str(f, "iverilog_flags"));

  // Icarus resolves a relative `include (compiling) and $readmem file (simulating) against its
  // working directory only: both run in the folder of the measured design, and every source, as
  // it will be compiled (after cleaning), must keep its file access inside that folder.
  std::vector<std::string> own_files;
  for (nb::handle f : design_files) own_files.push_back(py::require_path(f, "design_files"));
  std::string design_dir = py::without_gil(
      [&] { return tarnis::paths::resolve_path(own_files.empty() ? "." : folder_of(own_files.front())); });

  RunFiles run;  // armed before the first file is written: nothing is left behind on a failure
  std::vector<std::string> compile_list;
  nb::object preprocess = m.attr("_preprocess_design_file");
  for (nb::handle f : design_files) {
    std::string own = py::require_path(f, "design_files");
    std::string used = py::utf8_of(preprocess(f), "_preprocess_design_file() result");
    if (used != own) run.cleaned.push_back(used);
    auto refusal = py::without_gil([&] {
      return tarnis::gate_policy::check_text(files::read_bytes(used), design_dir);
    });
    if (refusal) throw nb::value_error(("design refused for " + label + ": " + *refusal).c_str());
    compile_list.push_back(py::without_gil([&] { return tarnis::paths::resolve_path(used); }));
  }
  run.testbench = new_temp_file("tb_" + label + "_", tb_text);
  std::string image = py::without_gil([&] {
    run.image_dir.emplace("tarnis_sim_");
    return run.image_dir->path() + "/design.sim";
  });
  py::without_gil([&] { clear_dump_path(vcd_path); });

  tarnis::proc::Spec compile;
  compile.argv = {"iverilog", "-g2012", "-o", image};
  compile.argv.insert(compile.argv.end(), flags.begin(), flags.end());
  for (const std::string& p : compile_list) compile.argv.push_back(as_operand(p));
  compile.argv.push_back(as_operand(*run.testbench));
  compile.env = child_env(m, run.image_dir->path());
  compile.cwd = design_dir;
  compile.timeout_s = static_cast<double>(timeout);
  auto t0 = std::chrono::steady_clock::now();
  tarnis::proc::Result c = py::run_process(compile, /*raise_errors=*/true);
  double compile_s = seconds_since(t0);
  if (c.exit_code != 0) raise_runtime("iverilog compile failed for " + label + ": ", c.err);

  tarnis::proc::Spec simulate;
  simulate.argv = {"vvp", as_operand(image)};
  simulate.env = child_env(m, run.image_dir->path());
  simulate.cwd = design_dir;
  simulate.timeout_s = static_cast<double>(timeout);
  t0 = std::chrono::steady_clock::now();
  tarnis::proc::Result s = py::run_process(simulate, /*raise_errors=*/true);
  double simulate_s = seconds_since(t0);
  // vvp exits non-zero after $fatal and similar; only a reported ERROR fails the run.
  if (s.exit_code != 0 && tarnis::text::contains(s.err, "ERROR"))
    raise_runtime("vvp simulation failed for " + label + ": ", s.err);
  if (marker) {
    bool done = false;
    for (const std::string& line : tarnis::text::splitlines(s.out))
      if (line == *marker) done = true;
    if (!done) raise_runtime("simulation for " + label + " stopped before the end of its stimulus: ", "not measured");
  }
  if (!fresh_regular_file(vcd_path)) raise_runtime("VCD file not generated for " + label + ": ", vcd_path);

  t0 = std::chrono::steady_clock::now();
  nb::object counted = m.attr("_count_toggles_from_vcd")(vcd_path_obj, nb::arg("clock_port") = clock_port);
  double count_s = seconds_since(t0);
  py::logger("tarnis.flumet")
      .attr("debug")("%s run: compile %.3fs, simulate %.3fs, count %.3fs", label_obj, compile_s, simulate_s, count_s);
  nb::object total = counted[0], counts = counted[1];
  return m.attr("ToggleMeasurement")(label_obj, total, counts, nb::int_(cycles), vcd_path_obj);
}

}  // namespace flumet
