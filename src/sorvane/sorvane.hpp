// tarnis.sec.closed_loop.sorvane: the proposal verification pipeline. Each entry point takes
// the Python values as the bindings received them; module.cpp only declares the signatures.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace tarnis::sorvane {

namespace nb = nanobind;

// The loaded module: host names bound at load are looked up on it at each call, so a host or a
// test can replace them.
void set_module(nb::handle m);
nb::object module_attr(const char* name);
nb::object log();  // logging.getLogger("tarnis.sorvane")

// bundle.cpp
nb::tuple prepare_iteration_bundle(nb::handle sig, nb::handle inputs_dir, nb::handle work_dir,
                                   nb::handle iteration_index, nb::handle proposed_gate_text);
void validate_bundle_content(nb::handle iter_bundle, nb::handle sig);

// gates.cpp
nb::tuple check_structural_gate(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module,
                                nb::handle gate_module, nb::handle liberty_file, nb::handle sequential,
                                nb::handle ppa_objective, nb::handle toggle_delta_pct, nb::handle timing_delta_pct);
std::string structural_reject_reason(nb::handle gold_cells, nb::handle gate_cells);
nb::tuple check_flumet_gate(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                            nb::handle sig, nb::handle work_dir, nb::handle threshold_pct);
nb::tuple check_register_width_mismatch(nb::handle gold_path, nb::handle gate_path);
nb::tuple check_flop_change_gate(nb::handle gold_path, nb::handle gate_path);

// verdicts.cpp
std::string select_engine(nb::handle sig);
nb::tuple classify_bmc_outcome(nb::handle property_verdicts);
nb::tuple diagnose_ebmc_outcome(nb::handle proved, nb::handle refuted, nb::handle has_inconclusive_props);
nb::tuple iteration_outcome_from_bmc_result(nb::handle bmc_result);

// timing.cpp
nb::tuple check_timing_gate(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                            nb::handle timing_constraint_ns, nb::handle deps);

// elaborate.cpp
nb::dict elaborate_for_verification(nb::handle sig, nb::handle iter_bundle, nb::handle dep_files_iter,
                                    nb::handle gold_for_verify, nb::handle gate_for_verify, nb::handle gold_module,
                                    nb::handle gate_module, nb::handle timeout_sec);

// counterexample.cpp
void analyze_bmc_failure(nb::handle bmc_result, nb::handle bmc_result_data, nb::handle target_module,
                         nb::handle log_fn);

// ebmc_capture.cpp
void capture_ebmc_subprocess(nb::handle miter_path, nb::handle gold_path, nb::handle gate_path, nb::handle work_dir,
                             nb::handle mode, nb::handle bound, nb::handle top_module, nb::handle reset_expr,
                             nb::handle timeout_sec, nb::handle label);

// cascade.cpp
nb::dict run_yosys_equiv_verification(nb::handle sig, nb::handle iter_bundle, nb::handle inputs_dir,
                                      nb::handle gold_for_verify, nb::handle gate_for_verify, nb::handle gold_module,
                                      nb::handle gate_module, nb::handle deps_for_verify, nb::handle timeout_sec,
                                      nb::handle bound, nb::handle ports, nb::handle iteration_index,
                                      nb::handle parent_run_id, nb::handle proposal, nb::handle gold_cells_pre,
                                      nb::handle gate_cells_pre, nb::handle obs, nb::handle verify_sec_fn,
                                      nb::handle log_fn);

}  // namespace tarnis::sorvane
