// tarnis.sec.closed_loop.flumet: toggle activity of gold and gate under the same seeded LFSR
// stimulus in Icarus Verilog, as a stand-in for dynamic power. Bindings and argument checks
// only; the testbench text, source rewrites, simulation run and count live in the files named
// after them.
#include <nanobind/nanobind.h>

#include "design_prep.hpp"
#include "flumet.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
namespace py = tarnis::py;
using namespace nb::literals;
using py::Field;

namespace {

// A parameter-override map, or None.
void check_overrides(nb::handle param_overrides) {
  // None means no overrides and skips the check; any other value has to be a str-keyed dict.
  if (!param_overrides.is_none()) py::require_str_dict(param_overrides, "param_overrides");
}

// Both arguments are checked before the dump is opened. vcd_path goes on as the caller's object,
// clock_port as a C++ string.
nb::object count_entry(nb::handle m, nb::handle vcd_path, nb::handle clock_port) {
  py::require_str(vcd_path, "vcd_path");
  std::string clock = py::require_str(clock_port, "clock_port");
  return flumet::count_toggles_from_vcd(m, vcd_path, clock);
}

// Turns the Python arguments into a TbSpec. Only types and numbers are settled here; ports and
// param_overrides go on as handles because checked_testbench examines their entries one by one.
// When several arguments are bad, the order of the checks decides which error the caller sees.
nb::object testbench_entry(nb::handle m, nb::handle module_name, nb::handle instance_name, nb::handle ports,
                           nb::handle clock_port, nb::handle reset_port, nb::handle reset_active_low,
                           nb::handle vcd_path, nb::handle sim_cycles, nb::handle seed, nb::handle param_overrides) {
  flumet::TbSpec spec;
  spec.module_name = py::require_str(module_name, "module_name");
  spec.instance_name = py::require_str(instance_name, "instance_name");
  spec.clock_port = py::require_str(clock_port, "clock_port");
  spec.reset_port = py::require_str(reset_port, "reset_port");
  spec.vcd_path = py::require_str(vcd_path, "vcd_path");
  check_overrides(param_overrides);
  spec.sim_cycles = py::require_non_negative(sim_cycles, "sim_cycles");
  spec.seed = py::require_number_as_int(seed, "seed");
  // Judged by Python truth, not by type: 0 or None selects an active-high reset.
  spec.reset_active_low = py::truthy(reset_active_low);
  return flumet::checked_testbench(m, std::move(spec), ports, param_overrides);
}

// Fills a SimRequest for compile_and_simulate. The handles in it are borrowed from the caller's
// arguments, so the request must not outlive this call.
nb::object simulate_entry(nb::handle m, nb::handle design_files, nb::handle testbench, nb::handle vcd_path,
                          nb::handle label, nb::handle timeout_sec, nb::handle iverilog_flags, nb::handle sim_cycles,
                          nb::handle clock_port, nb::handle done_marker) {
  flumet::SimRequest req;
  req.testbench = py::require_str(testbench, "testbench");
  // Kept in two forms, as is the label: the string serves file access and error texts, while the
  // caller's own object goes into the ToggleMeasurement.
  req.vcd_path = py::require_str(vcd_path, "vcd_path");
  req.vcd_path_obj = vcd_path;
  req.label = py::require_str(label, "label");
  req.label_obj = label;
  // Compiling and simulating each get this limit in full, so 60 allows up to 60 s of iverilog and
  // then 60 s of vvp.
  req.timeout_sec = py::require_timeout(timeout_sec, "timeout_sec");
  req.sim_cycles = py::require_non_negative(sim_cycles, "sim_cycles");
  // Called only for its check; the handle is what travels on, since the count is reached through a
  // Python call.
  py::require_str(clock_port, "clock_port");
  req.clock_port = clock_port;
  // None turns off the test that the stimulus ran to its end; a string makes its printed line a
  // condition for counting the dump.
  req.done_marker = py::require_str_or_none(done_marker, "done_marker");
  if (!iverilog_flags.is_none())
    for (nb::handle f : iverilog_flags) req.iverilog_flags.push_back(py::require_str(f, "iverilog_flags"));
  req.design_files = design_files;
  // Order matters: the parent of the first path becomes the working folder of both tools, and an
  // empty list falls back to ".".
  for (nb::handle f : design_files) req.design_paths.push_back(py::require_path(f, "design_files"));
  return flumet::compile_and_simulate(m, req);
}

// Checks types and numbers and packs a MeasureRequest of borrowed handles. The identifier rule for
// module names is applied later in measure_flumet, while files and ports are checked by the
// entries it calls back through the module.
nb::object measure_entry(nb::handle m, nb::handle gold_files, nb::handle gate_files, nb::handle gold_module,
                         nb::handle gate_module, nb::handle ports, nb::handle clock_port, nb::handle reset_port,
                         nb::handle reset_active_low, nb::handle sim_cycles, nb::handle seed, nb::handle work_dir,
                         nb::handle dep_files, nb::handle timeout_sec, nb::handle param_overrides) {
  flumet::MeasureRequest req;
  py::require_str(gold_module, "gold_module");
  py::require_str(gate_module, "gate_module");
  py::require_str(clock_port, "clock_port");
  py::require_str(reset_port, "reset_port");
  // testbench_entry repeats this check, but by then the work folder exists; failing here leaves
  // nothing on disk.
  check_overrides(param_overrides);
  req.sim_cycles = py::require_non_negative(sim_cycles, "sim_cycles");
  req.seed = py::require_number_as_int(seed, "seed");
  // Gold and gate each get this limit for compiling and again for simulating, so 120 allows up to
  // four spans of 120 s.
  req.timeout_sec = py::require_timeout(timeout_sec, "timeout_sec");
  req.reset_active_low = py::truthy(reset_active_low);
  req.gold_files = gold_files;
  req.gate_files = gate_files;
  req.gold_module = gold_module;
  req.gate_module = gate_module;
  req.ports = ports;
  req.clock_port = clock_port;
  req.reset_port = reset_port;
  req.work_dir = work_dir;
  // None and an empty list both mean no dependencies. They are appended after each side's own
  // files, so a side's first own file still sets the working folder.
  req.dep_files = dep_files;
  req.param_overrides = param_overrides;
  return flumet::measure_flumet(m, req);
}

}  // namespace

// Fills the module at import: host functions first, then the record types, then the callables. The
// C++ steps find these attributes by name at call time, so renaming one here still compiles but
// breaks the look-up when a measurement runs.
TARNIS_MODULE(flumet, m) {
  m.doc() = "Toggle-activity power measurement: gold against gate under identical LFSR stimulus.";
  // The module must not load without the host's identifier check and child environment.
  m.attr("validate_verilog_identifier") =
      py::from_import("tarnis.security.path_sanitizer", "validate_verilog_identifier");
  // Supplies the environment for iverilog and vvp. It is called afresh for each tool, and TMPDIR
  // is then overwritten with the run's private folder.
  m.attr("safe_env_for_eval_bash_host") =
      py::from_import("tarnis.security.env_allowlist", "safe_env_for_eval_bash_host");

  // One entry of the signal_counts tuple in ToggleMeasurement; frozen, so its fields cannot be
  // reassigned.
  py::make_record(m, "SignalToggleCount",
                          {Field::required("name", "str"), Field::required("width", "int"), Field::required("toggles", "int")},
                          /*frozen=*/true);
  // compile_and_simulate fills this record by position, so the order of the fields must match that
  // call. measure_flumet later reads total_toggles by name.
  py::make_record(m, "ToggleMeasurement",
                          {Field::required("design_label", "str"), Field::required("total_toggles", "int"),
                           Field::required("signal_counts", "tuple[SignalToggleCount, ...]"),
                           Field::required("sim_cycles", "int"), Field::required("vcd_path", "str")},
                          /*frozen=*/true);
  // Also filled by position. With gold_total 200 and gate_total 230, toggle_delta_pct is 15.0; a
  // negative value means the gate toggled less, and a gold_total of 0 gives 0.0 whatever the gate
  // did.
  py::make_record(m, "FlumetResult",
                          {Field::required("gold", "ToggleMeasurement"), Field::required("gate", "ToggleMeasurement"),
                           Field::required("toggle_delta_pct", "float"), Field::required("sim_cycles", "int"),
                           Field::required("gold_total", "int"), Field::required("gate_total", "int")},
                          /*frozen=*/true);

  // Every keyword takes None through to the checks above, whose errors name the argument.
  m.def(
      "_count_toggles_from_vcd",
      [m](nb::handle vcd_path, nb::handle clock_port) { return count_entry(m, vcd_path, clock_port); },
      nb::sig("def _count_toggles_from_vcd(vcd_path: str, *, clock_port: str = '') "
              "-> tuple[int, tuple[SignalToggleCount, ...]]"),
      "vcd_path"_a.none(), nb::kw_only(), "clock_port"_a.none() = "",
      "(total, counts) of a dump: value changes per design signal, most active first; the testbench's own\n"
      "clock (`clock_port` as the design sees it) and LFSR are not counted.");

  // measure_flumet calls this through the module with keyword arguments, so the names are a
  // contract. The returned text must contain a `$finish;` on its own line, indented by four
  // spaces: the done marker is inserted before the last one, and without it the measurement
  // raises.
  m.def(
      "_generate_testbench",
      [m](nb::handle module_name, nb::handle instance_name, nb::handle ports, nb::handle clock_port,
          nb::handle reset_port, nb::handle reset_active_low, nb::handle vcd_path, nb::handle sim_cycles,
          nb::handle seed, nb::handle param_overrides) {
        return testbench_entry(m, module_name, instance_name, ports, clock_port, reset_port, reset_active_low,
                               vcd_path, sim_cycles, seed, param_overrides);
      },
      nb::sig("def _generate_testbench(*, module_name: str, instance_name: str, "
              "ports: collections.abc.Iterable[dict[str, object]], clock_port: str, reset_port: str, "
              "reset_active_low: bool, vcd_path: str, sim_cycles: int | float = 200, seed: int | float = 42, "
              "param_overrides: dict[str, object] | None = None) -> str"),
      nb::kw_only(), "module_name"_a.none(), "instance_name"_a.none(), "ports"_a.none(), "clock_port"_a.none(),
      "reset_port"_a.none(), "reset_active_low"_a.none(), "vcd_path"_a.none(), "sim_cycles"_a.none() = 200,
      "seed"_a.none() = 42, "param_overrides"_a.none() = nb::none(),
      "Verilog testbench text driving every input but clock and reset from a seeded 32-bit LFSR.");

  // Exposed for direct use only: preprocessing calls the C++ function itself, so replacing this
  // attribute does not change how sources are cleaned.
  m.def(
      "_strip_synopsys_blocks",
      [](nb::handle text) { return py::to_str(flumet::strip_synopsys_blocks(py::require_str(text, "text"))); },
      nb::sig("def _strip_synopsys_blocks(text: str) -> str"), "text"_a.none(),
      "The text without its synopsys translate_off ... translate_on regions.");
  // Called through the module for each source of a run. A result that differs from the input path
  // is taken for a temporary copy and deleted afterwards, so a replacement must not return a file
  // that has to stay.
  m.def(
      "_preprocess_design_file",
      [](nb::handle path) { return py::to_str(flumet::preprocessed_path(py::require_path(path, "path"))); },
      nb::sig("def _preprocess_design_file(path: str | os.PathLike[str]) -> str"), "path"_a.none(),
      "Path to compile for a design source: itself, or a cleaned temporary copy the caller removes.");

  // Whatever file or link is at vcd_path is deleted before the simulator starts, and a directory
  // there raises an error. After the run a regular file has to be there, or the call fails instead
  // of reporting zero toggles.
  m.def(
      "_compile_and_simulate",
      [m](nb::handle design_files, nb::handle testbench, nb::handle vcd_path, nb::handle label,
          nb::handle timeout_sec, nb::handle iverilog_flags, nb::handle sim_cycles, nb::handle clock_port,
          nb::handle done_marker) {
        return simulate_entry(m, design_files, testbench, vcd_path, label, timeout_sec, iverilog_flags, sim_cycles,
                              clock_port, done_marker);
      },
      nb::sig("def _compile_and_simulate(*, design_files: collections.abc.Iterable[str | os.PathLike[str]], "
              "testbench: str, vcd_path: str, label: str, timeout_sec: int | float = 60, "
              "iverilog_flags: collections.abc.Iterable[str] | None = (), sim_cycles: int | float = 200, "
              "clock_port: str = '', done_marker: str | None = None) -> ToggleMeasurement"),
      nb::kw_only(), "design_files"_a.none(), "testbench"_a.none(), "vcd_path"_a.none(), "label"_a.none(),
      "timeout_sec"_a.none() = 60, "iverilog_flags"_a.none() = nb::tuple(), "sim_cycles"_a.none() = 200,
      "clock_port"_a.none() = "", "done_marker"_a.none() = nb::none(),
      "Compile and simulate one design with its testbench; the ToggleMeasurement of the dump.");

  // The dumps are gold_toggle.vcd and gate_toggle.vcd inside work_dir, and they stay there after
  // success. Two calls that share a work_dir therefore replace each other's dumps.
  m.def(
      "measure_flumet",
      [m](nb::handle gold_files, nb::handle gate_files, nb::handle gold_module, nb::handle gate_module,
          nb::handle ports, nb::handle clock_port, nb::handle reset_port, nb::handle reset_active_low,
          nb::handle sim_cycles, nb::handle seed, nb::handle work_dir, nb::handle dep_files, nb::handle timeout_sec,
          nb::handle param_overrides) {
        return measure_entry(m, gold_files, gate_files, gold_module, gate_module, ports, clock_port, reset_port,
                             reset_active_low, sim_cycles, seed, work_dir, dep_files, timeout_sec, param_overrides);
      },
      nb::sig("def measure_flumet(*, gold_files: collections.abc.Iterable[str | os.PathLike[str]], "
              "gate_files: collections.abc.Iterable[str | os.PathLike[str]], gold_module: str, gate_module: str, "
              "ports: collections.abc.Iterable[dict[str, object]], clock_port: str = 'clk', "
              "reset_port: str = 'rst_n', reset_active_low: bool = True, sim_cycles: int | float = 200, "
              "seed: int | float = 42, work_dir: str | os.PathLike[str] | None = None, "
              "dep_files: collections.abc.Iterable[str | os.PathLike[str]] | None = None, "
              "timeout_sec: int | float = 120, param_overrides: dict[str, object] | None = None) -> FlumetResult"),
      nb::kw_only(), "gold_files"_a.none(), "gate_files"_a.none(), "gold_module"_a.none(), "gate_module"_a.none(),
      "ports"_a.none(), "clock_port"_a.none() = "clk", "reset_port"_a.none() = "rst_n",
      "reset_active_low"_a.none() = true, "sim_cycles"_a.none() = 200, "seed"_a.none() = 42,
      "work_dir"_a.none() = nb::none(), "dep_files"_a.none() = nb::none(), "timeout_sec"_a.none() = 120,
      "param_overrides"_a.none() = nb::none(),
      "Simulate gold and gate under the same seeded stimulus and compare their total toggles (FlumetResult).");

  // Limits a star import to the one public function; the underscore names stay reachable as
  // attributes, which the look-ups on the module depend on.
  m.attr("__all__") = nb::make_tuple("measure_flumet");
}
