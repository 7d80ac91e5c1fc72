// tarnis.sec.closed_loop.sorvane: bindings only. Loading binds the host's measurement, path and
// environment services as module attributes (looked up on the module at each call, so a host
// or a test can replace them); a missing one makes the load fail.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "sorvane.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;
using namespace nb::literals;

namespace tarnis::sorvane {
namespace {
PyObject* g_module = nullptr;
}
void set_module(nb::handle m) { g_module = m.ptr(); }
nb::object module_attr(const char* name) { return nb::handle(g_module).attr(name); }
nb::object log() { return module_attr("_log"); }
}  // namespace tarnis::sorvane

namespace sv = tarnis::sorvane;

#define A(name) nb::arg(name).none()

TARNIS_MODULE(sorvane, m) {
  m.doc() = "Proposal verification pipeline: iteration bundles, pre-verification gates, the equivalence "
            "cascade and its verdict mappers.";
  sv::set_module(m);
  Py_INCREF(m.ptr());  // the module outlives every call that reads its attributes

  nb::object logging = py::import("logging");
  py::import("re");
  py::import("pathlib");
  py::import("tarnis.sec.closed_loop.measurement");
  py::import("tarnis.security.env_allowlist");
  py::import("tarnis.security.path_sanitizer");
  m.attr("measure_synthesis") = py::from_import("tarnis.sec.closed_loop.measurement", "measure_synthesis");
  m.attr("measure_flumet") = py::from_import("tarnis.sec.closed_loop.measurement", "measure_flumet");
  m.attr("safe_env_for_ebmc") = py::from_import("tarnis.security.env_allowlist", "safe_env_for_ebmc");
  m.attr("safe_env_for_yosys") = py::from_import("tarnis.security.env_allowlist", "safe_env_for_yosys");
  m.attr("build_yosys_inc_flags") = py::from_import("tarnis.security.path_sanitizer", "build_yosys_inc_flags");
  m.attr("sanitize_yosys_path") = py::from_import("tarnis.security.path_sanitizer", "sanitize_yosys_path");
  m.attr("_log") = logging.attr("getLogger")("tarnis.sorvane");
  m.attr("_gold_synth_cache") = nb::dict();
  m.attr("_gold_synth_stamps") = nb::dict();  // key -> SHA-256 of the gold file the count is for

  nb::list all;
  for (const char* n : {"check_structural_gate", "check_flumet_gate", "select_engine", "classify_bmc_outcome",
                        "diagnose_ebmc_outcome", "iteration_outcome_from_bmc_result", "capture_ebmc_subprocess",
                        "run_yosys_equiv_verification", "prepare_iteration_bundle"})
    all.append(n);
  m.attr("__all__") = all;

  m.def("prepare_iteration_bundle", &sv::prepare_iteration_bundle, nb::kw_only(), A("sig"), A("inputs_dir"),
        A("work_dir"), A("iteration_index"), A("proposed_gate_text"),
        "Build iter_<n>_bundle under work_dir; returns (iter_bundle, dep_files_iter).");
  m.def("_validate_bundle_content", &sv::validate_bundle_content, A("iter_bundle"), A("sig"),
        "Log leftover SVA assertions and duplicate modules in the bundle's top-level sources.");

  m.def("check_structural_gate", &sv::check_structural_gate, A("gold_path"), A("gate_path"), A("gold_module"),
        A("gate_module"), nb::kw_only(), A("liberty_file") = nb::none(), A("sequential") = false,
        A("ppa_objective") = nb::none(), A("toggle_delta_pct") = nb::none(), A("timing_delta_pct") = nb::none(),
        "Cell-count gate: (passes, gold_cells, gate_cells); fails closed when a count is missing.");
  m.def("structural_reject_reason", &sv::structural_reject_reason, A("gold_cells"), A("gate_cells"),
        "Reject reason of the cell-count gate, worded for the model.");
  m.def("check_flumet_gate", &sv::check_flumet_gate, A("gold_path"), A("gate_path"), A("gold_module"),
        A("gate_module"), A("sig"), A("work_dir"), A("threshold_pct") = 20.0,
        "Toggle-power gate: (passes, toggle_result); passes when nothing was measured.");
  m.def("check_register_width_mismatch", &sv::check_register_width_mismatch, A("gold_path"), A("gate_path"),
        "Register-width gate: (passes, reason).");
  m.def("check_flop_change_gate", &sv::check_flop_change_gate, A("gold_path"), A("gate_path"),
        "Flop-set gate: (passes, flops_changed, reason).");

  m.def("select_engine", &sv::select_engine, A("sig"), "\"sequential\" for a clocked block, else \"combo\".");
  m.def("classify_bmc_outcome", &sv::classify_bmc_outcome, A("property_verdicts"),
        "Per-property verdict words to (result_str, diagnostic_class).");
  m.def("diagnose_ebmc_outcome", &sv::diagnose_ebmc_outcome, A("proved"), A("refuted"), A("has_inconclusive_props"),
        "Proved/refuted/inconclusive flags to (result_str, diagnostic_class).");
  m.def("iteration_outcome_from_bmc_result", &sv::iteration_outcome_from_bmc_result, A("bmc_result"),
        "A model-checking result to (result_str, diagnostic_class) through the host's verdict classifier.");

  m.def("check_timing_gate", &sv::check_timing_gate, A("gold_path"), A("gate_path"), A("gold_module"),
        A("gate_module"), A("timing_constraint_ns") = nb::none(), A("deps") = nb::none(),
        "ABC delay gate: (passes, timing result); passes when a delay cannot be measured.");
  m.def("elaborate_for_verification", &sv::elaborate_for_verification, nb::kw_only(), A("sig"), A("iter_bundle"),
        A("dep_files_iter"), A("gold_for_verify"), A("gate_for_verify"), A("gold_module"), A("gate_module"),
        A("timeout_sec"), "Elaborate gold and gate into _elab when the design needs it.");
  m.def("analyze_bmc_failure", &sv::analyze_bmc_failure, A("bmc_result"), A("bmc_result_data"), A("target_module"),
        A("log_fn") = nb::none(), "Add counterexample analysis of a failed BMC run to bmc_result_data.");
  m.def("capture_ebmc_subprocess", &sv::capture_ebmc_subprocess, nb::kw_only(), A("miter_path"), A("gold_path"),
        A("gate_path"), A("work_dir"), A("mode"), A("bound"), A("top_module"), A("reset_expr"), A("timeout_sec"),
        A("label"), "Run ebmc once and record the run in four audit files.");
  m.def("run_yosys_equiv_verification", &sv::run_yosys_equiv_verification, nb::kw_only(), A("sig"),
        A("iter_bundle"), A("inputs_dir"), A("gold_for_verify"), A("gate_for_verify"), A("gold_module"),
        A("gate_module"), A("deps_for_verify"), A("timeout_sec"), A("bound"), A("ports"), A("iteration_index"),
        A("parent_run_id"), A("proposal"), A("gold_cells_pre"), A("gate_cells_pre"), A("obs"), A("verify_sec_fn"),
        A("log_fn") = nb::none(), "The equivalence cascade for one proposal; returns the iteration result map.");
}
