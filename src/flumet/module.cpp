// tarnis.sec.closed_loop.flumet: toggle activity of gold and gate under the same seeded LFSR
// stimulus in Icarus Verilog, as a stand-in for dynamic power. Bindings only; the testbench
// text, source rewrites, simulation run and count live in the files named after them.
#include <nanobind/nanobind.h>

#include "flumet.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tarnis::py::Field;

TARNIS_MODULE(flumet, m) {
  m.doc() = "Toggle-activity power measurement: gold against gate under identical LFSR stimulus.";
  // The module must not load without the host's identifier check and child environment.
  m.attr("validate_verilog_identifier") =
      tarnis::py::from_import("tarnis.security.path_sanitizer", "validate_verilog_identifier");
  m.attr("safe_env_for_eval_bash_host") =
      tarnis::py::from_import("tarnis.security.env_allowlist", "safe_env_for_eval_bash_host");

  tarnis::py::make_record(m, "SignalToggleCount",
                          {Field::required("name"), Field::required("width"), Field::required("toggles")},
                          /*frozen=*/true);
  tarnis::py::make_record(m, "ToggleMeasurement",
                          {Field::required("design_label"), Field::required("total_toggles"),
                           Field::required("signal_counts"), Field::required("sim_cycles"),
                           Field::required("vcd_path")},
                          /*frozen=*/true);
  tarnis::py::make_record(m, "FlumetResult",
                          {Field::required("gold"), Field::required("gate"), Field::required("toggle_delta_pct"),
                           Field::required("sim_cycles"), Field::required("gold_total"), Field::required("gate_total")},
                          /*frozen=*/true);

  // Every keyword takes None through to the functions' own checks, whose errors name the argument.
  m.def(
      "_count_toggles_from_vcd",
      [m](nb::handle vcd_path, nb::handle clock_port) { return flumet::count_toggles_from_vcd(m, vcd_path, clock_port); },
      "vcd_path"_a.none(), nb::kw_only(), "clock_port"_a.none() = "",
      "(total, counts) of a dump: value changes per design signal, most active first; the testbench's own\n"
      "clock (`clock_port` as the design sees it) and LFSR are not counted.");

  m.def(
      "_generate_testbench",
      [m](nb::handle module_name, nb::handle instance_name, nb::handle ports, nb::handle clock_port,
          nb::handle reset_port, nb::handle reset_active_low, nb::handle vcd_path, nb::handle sim_cycles,
          nb::handle seed, nb::handle param_overrides) {
        return flumet::generate_testbench(m, module_name, instance_name, ports, clock_port, reset_port,
                                          reset_active_low, vcd_path, sim_cycles, seed, param_overrides);
      },
      nb::kw_only(), "module_name"_a.none(), "instance_name"_a.none(), "ports"_a.none(), "clock_port"_a.none(),
      "reset_port"_a.none(), "reset_active_low"_a.none(), "vcd_path"_a.none(), "sim_cycles"_a.none() = 200,
      "seed"_a.none() = 42, "param_overrides"_a.none() = nb::none(),
      "Verilog testbench text driving every input but clock and reset from a seeded 32-bit LFSR.");

  m.def("_strip_synopsys_blocks", &flumet::strip_synopsys_blocks, "text"_a.none(),
        "The text without its synopsys translate_off ... translate_on regions.");
  m.def("_preprocess_design_file", &flumet::preprocess_design_file, "path"_a.none(),
        "Path to compile for a design source: itself, or a cleaned temporary copy the caller removes.");

  m.def(
      "_compile_and_simulate",
      [m](nb::handle design_files, nb::handle testbench, nb::handle vcd_path, nb::handle label,
          nb::handle timeout_sec, nb::handle iverilog_flags, nb::handle sim_cycles, nb::handle clock_port,
          nb::handle done_marker) {
        return flumet::compile_and_simulate(m, design_files, testbench, vcd_path, label, timeout_sec, iverilog_flags,
                                            sim_cycles, clock_port, done_marker);
      },
      nb::kw_only(), "design_files"_a.none(), "testbench"_a.none(), "vcd_path"_a.none(), "label"_a.none(),
      "timeout_sec"_a.none() = 60, "iverilog_flags"_a.none() = nb::tuple(), "sim_cycles"_a.none() = 200,
      "clock_port"_a.none() = "", "done_marker"_a.none() = nb::none(),
      "Compile and simulate one design with its testbench; the ToggleMeasurement of the dump.");

  m.def(
      "measure_flumet",
      [m](nb::handle gold_files, nb::handle gate_files, nb::handle gold_module, nb::handle gate_module,
          nb::handle ports, nb::handle clock_port, nb::handle reset_port, nb::handle reset_active_low,
          nb::handle sim_cycles, nb::handle seed, nb::handle work_dir, nb::handle dep_files, nb::handle timeout_sec,
          nb::handle param_overrides) {
        return flumet::measure_flumet(m, gold_files, gate_files, gold_module, gate_module, ports, clock_port,
                                      reset_port, reset_active_low, sim_cycles, seed, work_dir, dep_files,
                                      timeout_sec, param_overrides);
      },
      nb::kw_only(), "gold_files"_a.none(), "gate_files"_a.none(), "gold_module"_a.none(), "gate_module"_a.none(),
      "ports"_a.none(), "clock_port"_a.none() = "clk", "reset_port"_a.none() = "rst_n",
      "reset_active_low"_a.none() = true, "sim_cycles"_a.none() = 200, "seed"_a.none() = 42,
      "work_dir"_a.none() = nb::none(), "dep_files"_a.none() = nb::none(), "timeout_sec"_a.none() = 120,
      "param_overrides"_a.none() = nb::none(),
      "Simulate gold and gate under the same seeded stimulus and compare their total toggles (FlumetResult).");

  m.attr("__all__") = nb::make_tuple("measure_flumet");
}
