// tarnis.sec.closed_loop.sorvane: the proposal verification pipeline. Entry points take the
// Python values as the bindings received them (the cascade a request module.cpp built from its
// arguments); those that read host names bound at load take the module (`m`) first, and look
// the names up on it at each call, so a host or a test can replace them.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace tarnis::sorvane {

namespace nb = nanobind;

// bundle.cpp
nb::tuple prepare_iteration_bundle(nb::handle m, nb::handle sig, nb::handle inputs_dir, nb::handle work_dir,
                                   nb::handle iteration_index, nb::handle proposed_gate_text);
void validate_bundle_content(nb::handle iter_bundle, nb::handle sig);

// gates.cpp
nb::tuple check_structural_gate(nb::handle m, nb::handle gold_path, nb::handle gate_path, nb::handle gold_module,
                                nb::handle gate_module, nb::handle liberty_file, nb::handle sequential,
                                nb::handle ppa_objective, nb::handle toggle_delta_pct, nb::handle timing_delta_pct);
std::string structural_reject_reason(nb::handle gold_cells, nb::handle gate_cells);
nb::tuple check_flumet_gate(nb::handle m, nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                            nb::handle sig, nb::handle work_dir, nb::handle threshold_pct);
nb::tuple check_register_width_mismatch(nb::handle gold_path, nb::handle gate_path);
nb::tuple check_flop_change_gate(nb::handle gold_path, nb::handle gate_path);

// verdicts.cpp
std::string select_engine(nb::handle sig);
nb::tuple classify_bmc_outcome(nb::handle property_verdicts);
nb::tuple diagnose_ebmc_outcome(nb::handle proved, nb::handle refuted, nb::handle has_inconclusive_props);
nb::tuple iteration_outcome_from_bmc_result(nb::handle bmc_result);

// timing.cpp
nb::tuple check_timing_gate(nb::handle m, nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                            nb::handle timing_constraint_ns, nb::handle deps);

// elaborate.cpp
nb::dict elaborate_for_verification(nb::handle sig, nb::handle iter_bundle, nb::handle dep_files_iter,
                                    nb::handle gold_for_verify, nb::handle gate_for_verify, nb::handle gold_module,
                                    nb::handle gate_module, nb::handle timeout_sec);

// counterexample.cpp
void analyze_bmc_failure(nb::handle bmc_result, nb::handle bmc_result_data, nb::handle target_module,
                         nb::handle log_fn);

// ebmc_capture.cpp
void capture_ebmc_subprocess(nb::handle m, nb::handle miter_path, nb::handle gold_path, nb::handle gate_path, nb::handle work_dir,
                             nb::handle mode, nb::handle bound, nb::handle top_module, nb::handle reset_expr,
                             nb::handle timeout_sec, nb::handle label);

// cascade.cpp
// One proposal's cascade run, its arguments converted and checked (paths absolute against the
// caller's working directory: every engine runs in a folder of its own).
struct EquivRequest {
  nb::dict sig;
  nb::object iter_bundle;  // a pathlib.Path
  nb::object inputs_dir, gold_for_verify, gate_for_verify;  // the design paths may be None
  nb::object gold_module, gate_module;
  nb::list deps, ports;
  long long timeout = 0, bound = 0;
  nb::object iteration_index, parent_run_id, proposal;
  nb::object gold_cells_pre, gate_cells_pre;  // int or None
  nb::object obs, verify_sec_fn, log_fn;
};
nb::dict run_yosys_equiv_verification(nb::handle m, const EquivRequest& request);

}  // namespace tarnis::sorvane
