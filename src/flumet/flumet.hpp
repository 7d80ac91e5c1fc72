// The Python-facing functions of tarnis.sec.closed_loop.flumet. `m` is the module: records,
// host services and the module's own private steps are looked up on it at each call, so the
// host (or a test) can replace them.
#pragma once
#include <nanobind/nanobind.h>

namespace flumet {

namespace nb = nanobind;

// (total, counts) of one value change dump; `clock_port` names the design's clock input, which
// the testbench drives with its own clock.
nb::object count_toggles_from_vcd(nb::handle m, nb::handle vcd_path, nb::handle clock_port);

nb::object generate_testbench(nb::handle m, nb::handle module_name, nb::handle instance_name, nb::handle ports,
                              nb::handle clock_port, nb::handle reset_port, nb::handle reset_active_low,
                              nb::handle vcd_path, nb::handle sim_cycles, nb::handle seed,
                              nb::handle param_overrides);

nb::object strip_synopsys_blocks(nb::handle text);
nb::object preprocess_design_file(nb::handle path);

// With a `done_marker`, the run counts only when the simulator printed that line: a design that
// stops the simulation ($finish, $stop, $fatal) before the stimulus ends is not measured.
nb::object compile_and_simulate(nb::handle m, nb::handle design_files, nb::handle testbench, nb::handle vcd_path,
                                nb::handle label, nb::handle timeout_sec, nb::handle iverilog_flags,
                                nb::handle sim_cycles, nb::handle clock_port, nb::handle done_marker);

nb::object measure_flumet(nb::handle m, nb::handle gold_files, nb::handle gate_files, nb::handle gold_module,
                          nb::handle gate_module, nb::handle ports, nb::handle clock_port, nb::handle reset_port,
                          nb::handle reset_active_low, nb::handle sim_cycles, nb::handle seed, nb::handle work_dir,
                          nb::handle dep_files, nb::handle timeout_sec, nb::handle param_overrides);

}  // namespace flumet
