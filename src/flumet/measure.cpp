// measure_flumet: gold and gate under the same seeded stimulus, compared by total toggles.
#include <optional>
#include <stdexcept>
#include <string>

#include "flumet.hpp"
#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/py.hpp"

namespace flumet {

namespace py = tarnis::py;
namespace paths = tarnis::paths;

namespace {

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

// The caller's work folder, or a new temporary one (kept in `made_dir`) when none was given;
// made when missing.
nb::object work_folder(nb::handle work_dir, std::optional<tarnis::files::TempDir>& made_dir) {
  nb::object dir = nb::borrow(work_dir);
  if (dir.is_none()) {
    std::string made = py::without_gil([&] { return made_dir.emplace("flumet_").path(); });
    dir = py::to_str(made);
  }
  py::import("os").attr("makedirs")(dir, nb::arg("exist_ok") = true);
  return dir;
}

// (gate - gold) / gold in percent, rounded to two places; 0.0 when gold never toggled. Exact
// integer difference, then true division and scaling, as the host would compute it.
nb::object delta_percent(nb::handle gold_total, nb::handle gate_total) {
  double delta = 0.0;
  if (!gold_total.equal(nb::int_(0))) {
    nb::object diff = nb::borrow(gate_total) - nb::borrow(gold_total);
    PyObject* ratio = PyNumber_TrueDivide(diff.ptr(), gold_total.ptr());
    if (!ratio) throw nb::python_error();
    delta = nb::cast<double>(nb::steal(ratio)) * 100.0;
  }
  return py::import("builtins").attr("round")(nb::float_(delta), 2);
}

}  // namespace

nb::object measure_flumet(nb::handle m, const MeasureRequest& req) {
  nb::object validate = m.attr("validate_verilog_identifier");
  validate(req.gold_module, "gold_module");
  validate(req.gate_module, "gate_module");

  // A folder made here is the caller's only once the measurement succeeded; any error removes it.
  std::optional<tarnis::files::TempDir> made_dir;
  nb::object dir = work_folder(req.work_dir, made_dir);
  std::string dir_text = py::require_path(dir, "work_dir");

  nb::list deps;
  if (!req.dep_files.is_none() && py::truthy(req.dep_files))
    for (nb::handle d : req.dep_files) deps.append(d);

  // The simulator runs in the design's folder: the testbench names its dump by full path.
  std::string abs_dir = py::without_gil([&] { return paths::resolve_path(dir_text); });
  std::string marker = "tarnis_flumet_done_" + py::str_of(py::import("secrets").attr("token_hex")(16));
  nb::int_ cycles(req.sim_cycles), seed(req.seed), timeout(req.timeout_sec);
  nb::bool_ low(req.reset_active_low);

  nb::object generate = m.attr("_generate_testbench");
  auto testbench = [&](nb::handle module, const char* label) {
    std::string vcd = paths::join(abs_dir, std::string(label) + "_toggle.vcd");
    return generate(nb::arg("module_name") = module, nb::arg("instance_name") = label, nb::arg("ports") = req.ports,
                    nb::arg("clock_port") = req.clock_port, nb::arg("reset_port") = req.reset_port,
                    nb::arg("reset_active_low") = low, nb::arg("vcd_path") = vcd, nb::arg("sim_cycles") = cycles,
                    nb::arg("seed") = seed, nb::arg("param_overrides") = req.param_overrides);
  };
  nb::object gold_tb = testbench(req.gold_module, "gold");
  nb::object gate_tb = testbench(req.gate_module, "gate");

  auto simulate = [&](nb::handle sources, nb::handle tb, const char* label) {
    std::string vcd = paths::join(dir_text, std::string(label) + "_toggle.vcd");
    return m.attr("_compile_and_simulate")(nb::arg("design_files") = design_list(sources, deps),
                                           nb::arg("testbench") = py::to_str(with_done_marker(tb, marker)),
                                           nb::arg("vcd_path") = vcd, nb::arg("label") = label,
                                           nb::arg("timeout_sec") = timeout, nb::arg("sim_cycles") = cycles,
                                           nb::arg("clock_port") = req.clock_port,
                                           nb::arg("done_marker") = py::to_str(marker));
  };
  nb::object gold = simulate(req.gold_files, gold_tb, "gold");
  nb::object gate = simulate(req.gate_files, gate_tb, "gate");

  nb::object gold_total = gold.attr("total_toggles"), gate_total = gate.attr("total_toggles");
  nb::object result = m.attr("FlumetResult")(gold, gate, delta_percent(gold_total, gate_total), cycles, gold_total,
                                             gate_total);
  if (made_dir) made_dir->release();
  return result;
}

}  // namespace flumet
