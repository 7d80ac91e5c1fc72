// measure_flumet: gold and gate under the same seeded stimulus, compared by total toggles.
#include <optional>
#include <string>

#include "flumet.hpp"
#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/py.hpp"

namespace flumet {

namespace py = tarnis::py;

namespace {

std::string join_path(const std::string& dir, const char* name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

nb::list design_list(nb::handle sources, const nb::list& deps) {
  nb::list out;
  for (nb::handle f : sources) out.append(nb::str(f));
  for (nb::handle d : deps) out.append(nb::str(d));
  return out;
}

// The testbench with a line printed after its last stimulus cycle, just before its own $finish.
// The line carries a token of this call: a design cannot print it, so seeing it proves the whole
// stimulus ran.
std::string with_done_marker(nb::handle tb, const std::string& marker) {
  std::string text = py::require_str(tb, "_generate_testbench() result");
  static const std::string finish = "\n    $finish;";
  size_t at = text.rfind(finish);
  if (at == std::string::npos) throw std::runtime_error("testbench has no end of stimulus to mark");
  text.insert(at, "\n    $display(\"" + marker + "\");");
  return text;
}

}  // namespace

nb::object measure_flumet(nb::handle m, nb::handle gold_files, nb::handle gate_files, nb::handle gold_module,
                          nb::handle gate_module, nb::handle ports, nb::handle clock_port, nb::handle reset_port,
                          nb::handle reset_active_low, nb::handle sim_cycles_obj, nb::handle seed_obj,
                          nb::handle work_dir, nb::handle dep_files, nb::handle timeout_obj,
                          nb::handle param_overrides) {
  py::require_str(gold_module, "gold_module");
  py::require_str(gate_module, "gate_module");
  py::require_str(clock_port, "clock_port");
  py::require_str(reset_port, "reset_port");
  if (!param_overrides.is_none()) py::require_str_dict(param_overrides, "param_overrides");
  long long sim_cycles = py::require_number_as_int(sim_cycles_obj, "sim_cycles");
  long long seed = py::require_number_as_int(seed_obj, "seed");
  long long timeout_sec = py::require_timeout(timeout_obj, "timeout_sec");
  bool active_low = py::truthy(reset_active_low);

  nb::object validate = m.attr("validate_verilog_identifier");
  validate(gold_module, "gold_module");
  validate(gate_module, "gate_module");

  nb::object dir = nb::borrow(work_dir);
  // A folder made here is the caller's only once the measurement succeeded; any error removes it.
  std::optional<tarnis::files::TempDir> made_dir;
  if (dir.is_none()) {
    std::string made = py::without_gil([&] { return made_dir.emplace("flumet_").path(); });
    dir = nb::str(made.c_str(), made.size());
  }
  py::import("os").attr("makedirs")(dir, nb::arg("exist_ok") = true);
  std::string dir_text = py::require_path(dir, "work_dir");

  nb::list deps;
  if (!dep_files.is_none() && py::truthy(dep_files))
    for (nb::handle d : dep_files) deps.append(d);

  std::string gold_vcd = join_path(dir_text, "gold_toggle.vcd");
  std::string gate_vcd = join_path(dir_text, "gate_toggle.vcd");
  // The simulator runs in the design's folder: the testbench names its dump by full path.
  std::string abs_dir = py::without_gil([&] { return tarnis::paths::resolve_path(dir_text); });
  std::string marker = "tarnis_flumet_done_" + py::str_of(py::import("secrets").attr("token_hex")(16));
  nb::int_ cycles(sim_cycles), seed_int(seed), timeout(timeout_sec);
  nb::bool_ low(active_low);

  nb::object generate = m.attr("_generate_testbench");
  auto testbench = [&](nb::handle module, const char* label, const std::string& vcd) {
    return generate(nb::arg("module_name") = module, nb::arg("instance_name") = label, nb::arg("ports") = ports,
                    nb::arg("clock_port") = clock_port, nb::arg("reset_port") = reset_port,
                    nb::arg("reset_active_low") = low, nb::arg("vcd_path") = vcd, nb::arg("sim_cycles") = cycles,
                    nb::arg("seed") = seed_int, nb::arg("param_overrides") = param_overrides);
  };
  nb::object gold_tb = testbench(gold_module, "gold", join_path(abs_dir, "gold_toggle.vcd"));
  nb::object gate_tb = testbench(gate_module, "gate", join_path(abs_dir, "gate_toggle.vcd"));

  auto simulate = [&](nb::handle sources, nb::handle tb, const char* label, const std::string& vcd) {
    std::string marked = with_done_marker(tb, marker);
    return m.attr("_compile_and_simulate")(nb::arg("design_files") = design_list(sources, deps),
                                           nb::arg("testbench") = nb::str(marked.c_str(), marked.size()),
                                           nb::arg("vcd_path") = vcd, nb::arg("label") = label,
                                           nb::arg("timeout_sec") = timeout, nb::arg("sim_cycles") = cycles,
                                           nb::arg("clock_port") = clock_port,
                                           nb::arg("done_marker") = nb::str(marker.c_str(), marker.size()));
  };
  nb::object gold = simulate(gold_files, gold_tb, "gold", gold_vcd);
  nb::object gate = simulate(gate_files, gate_tb, "gate", gate_vcd);

  nb::object gold_total = gold.attr("total_toggles"), gate_total = gate.attr("total_toggles");
  double delta = 0.0;
  if (!gold_total.equal(nb::int_(0))) {
    // Exact integer difference, then true division and scaling, as the host would compute it.
    nb::object diff = gate_total - gold_total;
    PyObject* ratio = PyNumber_TrueDivide(diff.ptr(), gold_total.ptr());
    if (!ratio) throw nb::python_error();
    delta = nb::cast<double>(nb::steal(ratio)) * 100.0;
  }
  nb::object rounded = py::import("builtins").attr("round")(nb::float_(delta), 2);
  nb::object result = m.attr("FlumetResult")(gold, gate, rounded, cycles, gold_total, gate_total);
  if (made_dir) made_dir->release();
  return result;
}

}  // namespace flumet
