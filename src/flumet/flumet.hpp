// The entry points of tarnis.sec.closed_loop.flumet, called by module.cpp once the arguments
// are checked. `m` is the module: records, host services and the module's own private steps are
// looked up on it at each call, so the host (or a test) can replace them.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "tarnis/testbench.hpp"

namespace flumet {

namespace nb = nanobind;
using tarnis::testbench::TbPort;
using tarnis::testbench::TbSpec;

// (total, counts) of one value change dump (`vcd_path`, a str); `clock_port` names the design's
// clock input, which the testbench drives with its own clock.
nb::object count_toggles_from_vcd(nb::handle m, nb::handle vcd_path, const std::string& clock_port);

// The testbench text for `spec` (its names and numbers already checked as values) once every
// port and parameter override passed the host's identifier check and the literal rules.
nb::object checked_testbench(nb::handle m, TbSpec spec, nb::handle ports, nb::handle param_overrides);

// The path to compile for a design source: itself, or a cleaned temporary copy the caller removes.
std::string preprocessed_path(const std::string& path);

struct SimRequest {
  nb::handle design_files;                // the caller's iterable, handed to _preprocess_design_file
  std::vector<std::string> design_paths;  // its items' paths, in order
  std::string testbench;
  nb::handle vcd_path_obj;  // the caller's str, as the measurement reports it
  std::string vcd_path;
  nb::handle label_obj;
  std::string label;
  long long timeout_sec = 0;
  long long sim_cycles = 0;
  nb::handle clock_port;  // a str
  // With a marker, the run counts only when the simulator printed that line: a design that
  // stops the simulation ($finish, $stop, $fatal) before the stimulus ends is not measured.
  std::optional<std::string> done_marker;
  std::vector<std::string> iverilog_flags;
};

// Compile and simulate one design with its testbench; the ToggleMeasurement of the dump.
nb::object compile_and_simulate(nb::handle m, const SimRequest& req);

struct MeasureRequest {
  nb::handle gold_files, gate_files;
  nb::handle gold_module, gate_module;  // str
  nb::handle ports;
  nb::handle clock_port, reset_port;  // str
  bool reset_active_low = true;
  long long sim_cycles = 0;
  long long seed = 0;
  nb::handle work_dir;         // a path, or None for a folder made here
  nb::handle dep_files;        // an iterable of paths, or None
  long long timeout_sec = 0;   // checked, positive
  nb::handle param_overrides;  // a str-keyed dict, or None
};

// Gold and gate under the same seeded stimulus, compared by total toggles (a FlumetResult).
nb::object measure_flumet(nb::handle m, const MeasureRequest& req);

}  // namespace flumet
