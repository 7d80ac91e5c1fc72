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

namespace sv = tarnis::sorvane;

namespace {

// Builds the Python face of the pipeline: loading the module imports the host services, stores
// them with a logger and the gold-count dicts as attributes, declares the types that signatures
// mention, then registers the functions group by group. Functions that need those attributes are
// bound through lambdas that capture the module and pass it on; the others are bound directly. For
// the cascade, the loose Python arguments are first checked and gathered into one request
// structure, and the run starts only once that has succeeded.
nb::object int_or_none(nb::handle v, const char* arg) {
  if (v.is_none()) return nb::none();
  return nb::int_(py::require_number_as_int(v, arg));
}

// The cascade's arguments, checked in their order (the first wrong one raises, naming itself).
// Every engine runs in a folder of its own: the caller's paths are fixed against its working
// directory before any of them starts.
sv::EquivRequest equiv_request(nb::handle sig, nb::handle iter_bundle, nb::handle inputs_dir,
                               nb::handle gold_for_verify, nb::handle gate_for_verify, nb::handle gold_module,
                               nb::handle gate_module, nb::handle deps_for_verify, nb::handle timeout_sec,
                               nb::handle bound, nb::handle ports, nb::handle iteration_index,
                               nb::handle parent_run_id, nb::handle proposal, nb::handle gold_cells_pre,
                               nb::handle gate_cells_pre, nb::handle obs, nb::handle verify_sec_fn,
                               nb::handle log_fn) {
  // The arguments arrive as handles, which own nothing; the fields filled with nb::borrow hold
  // references of their own, so the request keeps those objects alive by itself.
  sv::EquivRequest r;
  r.sig = py::require_str_dict(sig, "sig");
  // The bundle folder goes through make_path after being fixed against the caller's directory,
  // whereas inputs_dir is kept just as caller_path returns it.
  r.iter_bundle = py::make_path(py::caller_path(iter_bundle, "iter_bundle"));
  r.inputs_dir = py::caller_path(inputs_dir, "inputs_dir");
  // These two paths may be None, unlike the bundle and input folders, and the None is carried into
  // the request for the cascade to deal with.
  r.gold_for_verify = py::caller_path_or_none(gold_for_verify, "gold_for_verify");
  r.gate_for_verify = py::caller_path_or_none(gate_for_verify, "gate_for_verify");
  // Both names are checked before either is stored, so when both are wrong the error is about
  // gold_module.
  py::require_str(gold_module, "gold_module");
  py::require_str(gate_module, "gate_module");
  r.gold_module = nb::borrow(gold_module);
  r.gate_module = nb::borrow(gate_module);
  // The list check runs first, so a lone string is refused as a whole rather than walked character
  // by character as if each were a path.
  r.deps = py::caller_paths(py::require_list(deps_for_verify, "deps_for_verify"), "deps_for_verify");
  r.timeout = py::require_timeout(timeout_sec, "timeout_sec");
  // The public signature admits a float here, but the request stores an integer; iteration_index
  // is treated the same way.
  r.bound = py::require_number_as_int(bound, "bound");
  r.ports = py::require_list(ports, "ports");
  r.iteration_index = nb::int_(py::require_number_as_int(iteration_index, "iteration_index"));
  py::require_str(parent_run_id, "parent_run_id");
  r.parent_run_id = nb::borrow(parent_run_id);
  // The proposal is stored without a check, so an object lacking the members the cascade reads is
  // not noticed at this point.
  r.proposal = nb::borrow(proposal);
  // A count that was not measured stays None and is not turned into zero, which keeps "unknown"
  // apart from "no cells".
  r.gold_cells_pre = int_or_none(gold_cells_pre, "gold_cells_pre");
  r.gate_cells_pre = int_or_none(gate_cells_pre, "gate_cells_pre");
  // The cascade reports its theorem-proving attempts through obs.emit.
  if (!PyCallable_Check(py::getattr_or(obs, "emit", nb::none()).ptr()))
    py::raise_type_error("obs", "an observer with an emit method", obs);
  // By this line obs is known to have a callable emit. verify_sec_fn and log_fn get no such check:
  // whatever the caller gave is stored, including the None that the binding supplies for an
  // omitted log_fn.
  r.obs = nb::borrow(obs);
  r.verify_sec_fn = nb::borrow(verify_sec_fn);
  r.log_fn = nb::borrow(log_fn);
  return r;
}

}  // namespace


// Declares one named argument that may be None. A default is attached by assigning to the result,
// as in A("deps") = nb::none(), and the None permission stays in force. The text macros below
// expand to string literals, so the compiler joins them with their neighbours into one signature
// string.
#define A(name) nb::arg(name).none()
// A path argument: text or a path-like object naming text.
#define PATH "str | os.PathLike[str]"
// A list of paths (the call requires a list; one of pathlib.Path type-checks too).
#define PATHS "list[_PathT]"
// The signature map: intake's typed dict, or any plain dict.
#define SIG "tarnis.sec.closed_loop.corbisk.Signature | dict[str, typing.Any]"

namespace {

// The iteration bundle.
void def_bundle(nb::module_ m) {
  // The lambda captures the module by value, which holds a reference to it for as long as the
  // function object lives. Its Python signature is plain text that nanobind does not compare with
  // the argument list, so a renamed argument or changed default has to be edited in both places.
  m.def(
      "prepare_iteration_bundle",
      [m](nb::handle sig, nb::handle inputs_dir, nb::handle work_dir, nb::handle iteration_index,
          nb::handle proposed_gate_text) {
        // Every parameter is an nb::handle, so the compiler can't notice two that are swapped. The
        // lambda's parameters, the names listed after it and this call must be kept in step by
        // hand.
        return sv::prepare_iteration_bundle(m, sig, inputs_dir, work_dir, iteration_index, proposed_gate_text);
      },
      nb::kw_only(), A("sig"), A("inputs_dir"), A("work_dir"), A("iteration_index"), A("proposed_gate_text"),
      nb::sig("def prepare_iteration_bundle(*, sig: " SIG ", inputs_dir: " PATH ", work_dir: " PATH
              ", iteration_index: int, proposed_gate_text: str) -> tuple[pathlib.Path, list[pathlib.Path]]"),
      "Build iter_<n>_bundle under work_dir; returns (iter_bundle, dep_files_iter).");
  // Bound directly, because the function takes no module argument. The leading underscore and its
  // absence from __all__ keep it out of a star import, yet it can still be called by name.
  m.def("_validate_bundle_content", &sv::validate_bundle_content, A("iter_bundle"), A("sig"),
        nb::sig("def _validate_bundle_content(iter_bundle: " PATH ", sig: " SIG ") -> None"),
        "Log leftover SVA assertions and duplicate modules in the bundle's top-level sources.");
}

// The pre-verification gates.
void def_gates(nb::module_ m) {
  // The four leading arguments may be given by position; everything after kw_only must be named.
  // That prevents an optional delta from landing silently in the slot of another.
  m.def(
      "check_structural_gate",
      [m](nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
          nb::handle liberty_file, nb::handle sequential, nb::handle ppa_objective, nb::handle toggle_delta_pct,
          nb::handle timing_delta_pct) {
        // The module goes in first because the gate finds the measurement function, the logger and
        // both gold-count dicts on it.
        return sv::check_structural_gate(m, gold_path, gate_path, gold_module, gate_module, liberty_file, sequential,
                                         ppa_objective, toggle_delta_pct, timing_delta_pct);
      },
      A("gold_path"), A("gate_path"), A("gold_module"), A("gate_module"), nb::kw_only(),
      A("liberty_file") = nb::none(), A("sequential") = false, A("ppa_objective") = nb::none(),
      A("toggle_delta_pct") = nb::none(), A("timing_delta_pct") = nb::none(),
      nb::sig("def check_structural_gate(gold_path: " PATH ", gate_path: " PATH ", gold_module: str, "
              "gate_module: str, *, liberty_file: " PATH " | None = None, sequential: bool = False, "
              "ppa_objective: object | None = None, toggle_delta_pct: float | None = None, "
              "timing_delta_pct: float | None = None) -> tuple[bool, int | None, int | None]"),
      "Cell-count gate: (passes, gold_cells, gate_cells); fails closed when a count is missing.");
  // Takes the second and third elements of check_structural_gate's tuple in the same order, gold
  // before gate. Swapping them would reverse the sign of the reported delta.
  m.def("structural_reject_reason", &sv::structural_reject_reason, A("gold_cells"), A("gate_cells"),
        nb::sig("def structural_reject_reason(gold_cells: int | None, gate_cells: int | None) -> str"),
        "Reject reason of the cell-count gate, worded for the model.");
  // The threshold is a percentage, and it may be passed by position since no kw_only appears here.
  // Its default is written twice, once for the call and once in the signature text, and the two
  // must agree.
  m.def(
      "check_flumet_gate",
      [m](nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module, nb::handle sig,
          nb::handle work_dir, nb::handle threshold_pct) {
        return sv::check_flumet_gate(m, gold_path, gate_path, gold_module, gate_module, sig, work_dir, threshold_pct);
      },
      A("gold_path"), A("gate_path"), A("gold_module"), A("gate_module"), A("sig"), A("work_dir"),
      A("threshold_pct") = 20.0,
      nb::sig("def check_flumet_gate(gold_path: " PATH ", gate_path: " PATH ", gold_module: str, gate_module: str, "
              "sig: " SIG ", work_dir: " PATH ", threshold_pct: float = 20.0) -> tuple[bool, object]"),
      "Toggle-power gate: (passes, toggle_result); passes when nothing was measured.");
  // No module is passed, as this check works from the two source files alone and calls no host
  // measurement.
  m.def("check_register_width_mismatch", &sv::check_register_width_mismatch, A("gold_path"), A("gate_path"),
        nb::sig("def check_register_width_mismatch(gold_path: " PATH ", gate_path: " PATH
                ") -> tuple[bool, str | None]"),
        "Register-width gate: (passes, reason).");
  // The result has three elements where the width check has two, so callers can't unpack both the
  // same way: the flag for changed flops sits between the verdict and the reason.
  m.def("check_flop_change_gate", &sv::check_flop_change_gate, A("gold_path"), A("gate_path"),
        nb::sig("def check_flop_change_gate(gold_path: " PATH ", gate_path: " PATH
                ") -> tuple[bool, bool, str | None]"),
        "Flop-set gate: (passes, flops_changed, reason).");
}

// The verdict mappers.
void def_verdicts(nb::module_ m) {
  // The functions in this group are bound by pointer and get no module argument, so replacing an
  // attribute on this module is not something they are handed.
  m.def("select_engine", &sv::select_engine, A("sig"), nb::sig("def select_engine(sig: " SIG ") -> str"),
        "\"sequential\" for a clocked block, else \"combo\".");
  // The three outcome mappers share one result shape, a result word followed by a diagnostic class
  // or None, so a caller can handle their answers alike.
  m.def("classify_bmc_outcome", &sv::classify_bmc_outcome, A("property_verdicts"),
        nb::sig("def classify_bmc_outcome(property_verdicts: dict[str, object]) -> tuple[str, str | None]"),
        "Per-property verdict words to (result_str, diagnostic_class).");
  // The flags are declared as plain objects rather than bools, so the binding itself does not
  // convert them or insist on True or False.
  m.def("diagnose_ebmc_outcome", &sv::diagnose_ebmc_outcome, A("proved"), A("refuted"), A("has_inconclusive_props"),
        nb::sig("def diagnose_ebmc_outcome(proved: object, refuted: object, has_inconclusive_props: object) "
                "-> tuple[str, str | None]"),
        "Proved/refuted/inconclusive flags to (result_str, diagnostic_class).");
  m.def("iteration_outcome_from_bmc_result", &sv::iteration_outcome_from_bmc_result, A("bmc_result"),
        nb::sig("def iteration_outcome_from_bmc_result(bmc_result: object) -> tuple[str, str | None]"),
        "A model-checking result to (result_str, diagnostic_class) through the host's verdict classifier.");
}

// The engine runs: timing, elaboration, counterexamples, EBMC capture and the cascade.
void def_engines(nb::module_ m) {
  // Both trailing arguments are optional and positional. The second element of the result is
  // described by the TimingResult type declared at load, which also covers a partial map.
  m.def(
      "check_timing_gate",
      [m](nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
          nb::handle timing_constraint_ns, nb::handle deps) {
        return sv::check_timing_gate(m, gold_path, gate_path, gold_module, gate_module, timing_constraint_ns, deps);
      },
      A("gold_path"), A("gate_path"), A("gold_module"), A("gate_module"), A("timing_constraint_ns") = nb::none(),
      A("deps") = nb::none(),
      nb::sig("def check_timing_gate(gold_path: " PATH ", gate_path: " PATH ", gold_module: str, gate_module: str, "
              "timing_constraint_ns: float | None = None, deps: " PATHS " | None = None) "
              "-> tuple[bool, TimingResult | None]"),
      "ABC delay gate: (passes, timing result); passes when a delay cannot be measured.");
  // With kw_only in front, every argument must be named. That matters here because gold and gate
  // come as pairs of the same type, and a swapped pair would otherwise go unnoticed.
  m.def("elaborate_for_verification", &sv::elaborate_for_verification, nb::kw_only(), A("sig"), A("iter_bundle"),
        A("dep_files_iter"), A("gold_for_verify"), A("gate_for_verify"), A("gold_module"), A("gate_module"),
        A("timeout_sec"),
        nb::sig("def elaborate_for_verification(*, sig: " SIG ", iter_bundle: " PATH
                ", dep_files_iter: " PATHS ", gold_for_verify: " PATH ", gate_for_verify: " PATH
                ", gold_module: str, gate_module: str, timeout_sec: int | float) -> Elaboration"),
        "Elaborate gold and gate into _elab when the design needs it.");
  // The findings go into the bmc_result_data dict the caller passes in; the call itself returns
  // None, so the caller has to keep hold of that dict.
  m.def("analyze_bmc_failure", &sv::analyze_bmc_failure, A("bmc_result"), A("bmc_result_data"), A("target_module"),
        A("log_fn") = nb::none(),
        nb::sig("def analyze_bmc_failure(bmc_result: object, bmc_result_data: dict[str, object], "
                "target_module: str, log_fn: collections.abc.Callable[[str], object] | None = None) -> None"),
        "Add counterexample analysis of a failed BMC run to bmc_result_data.");
  m.def(
      "capture_ebmc_subprocess",
      [m](nb::handle miter_path, nb::handle gold_path, nb::handle gate_path, nb::handle work_dir, nb::handle mode,
          nb::handle bound, nb::handle top_module, nb::handle reset_expr, nb::handle timeout_sec, nb::handle label) {
        // Nothing is returned, so Python sees None, and the outcome has to be taken from the files
        // the run records.
        sv::capture_ebmc_subprocess(m, miter_path, gold_path, gate_path, work_dir, mode, bound, top_module,
                                    reset_expr, timeout_sec, label);
      },
      nb::kw_only(), A("miter_path"), A("gold_path"), A("gate_path"), A("work_dir"), A("mode"), A("bound"),
      A("top_module"), A("reset_expr"), A("timeout_sec"), A("label"),
      nb::sig("def capture_ebmc_subprocess(*, miter_path: " PATH ", gold_path: " PATH ", gate_path: " PATH
              ", work_dir: " PATH ", mode: str, bound: int | float, top_module: str, reset_expr: str, "
              "timeout_sec: int | float, label: str) -> None"),
      "Run ebmc once and record the run in four audit files.");
  m.def(
      "run_yosys_equiv_verification",
      [m](nb::handle sig, nb::handle iter_bundle, nb::handle inputs_dir, nb::handle gold_for_verify,
          nb::handle gate_for_verify, nb::handle gold_module, nb::handle gate_module, nb::handle deps_for_verify,
          nb::handle timeout_sec, nb::handle bound, nb::handle ports, nb::handle iteration_index,
          nb::handle parent_run_id, nb::handle proposal, nb::handle gold_cells_pre, nb::handle gate_cells_pre,
          nb::handle obs, nb::handle verify_sec_fn, nb::handle log_fn) {
        // The request is built while the arguments of this call are evaluated, so a wrong argument
        // raises before the cascade's first statement runs, and no result map is produced.
        return sv::run_yosys_equiv_verification(
            m, equiv_request(sig, iter_bundle, inputs_dir, gold_for_verify, gate_for_verify, gold_module, gate_module,
                             deps_for_verify, timeout_sec, bound, ports, iteration_index, parent_run_id, proposal,
                             gold_cells_pre, gate_cells_pre, obs, verify_sec_fn, log_fn));
      },
      nb::kw_only(), A("sig"), A("iter_bundle"), A("inputs_dir"), A("gold_for_verify"), A("gate_for_verify"),
      A("gold_module"), A("gate_module"), A("deps_for_verify"), A("timeout_sec"), A("bound"), A("ports"),
      A("iteration_index"), A("parent_run_id"), A("proposal"), A("gold_cells_pre"), A("gate_cells_pre"), A("obs"),
      A("verify_sec_fn"), A("log_fn") = nb::none(),
      nb::sig("def run_yosys_equiv_verification(*, sig: " SIG ", iter_bundle: " PATH
              ", inputs_dir: " PATH ", gold_for_verify: " PATH " | None, gate_for_verify: " PATH " | None, "
              "gold_module: str, gate_module: str, deps_for_verify: " PATHS ", timeout_sec: int | float, "
              "bound: int | float, ports: list[typing.Any], iteration_index: int | float, parent_run_id: str, "
              "proposal: CascadeProposal, "
              "gold_cells_pre: int | float | None, gate_cells_pre: int | float | None, "
              "obs: CascadeObserver, verify_sec_fn: collections.abc.Callable[..., ConfirmationResult], "
              "log_fn: collections.abc.Callable[[str], object] | None = None) -> IterationResult"),
      "The equivalence cascade for one proposal; returns the iteration result map.\n\n"
      "proposal is the proposer's record (its transformation_class.value and claimed_area_delta_pct are "
      "read); "
      "obs.emit(event, run_subtype=..., payload=...) gets one 'verify_attempt' per engine; "
      "verify_sec_fn(gold_sv=, gate_v=, gold_module=, gate_module=, ports=, mode='bmc', bound=, clock_port=, "
      "reset_port=, reset_active_low=, timeout_sec=, work_dir=, dep_files=) is the host's EBMC check, read "
      "through its result's proved and refuted; log_fn gets one progress line per call.");
}

// What run_yosys_equiv_verification asks of the objects a caller passes in (for type checkers and
// help(); the cascade reads these members and checks nothing else against them).
void def_protocols(nb::module_ m) {
  // Accepts any arguments and always raises TypeError, so calling a declared method by mistake
  // fails loudly instead of returning None as if the event had been recorded.
  auto never = [](nb::handle, nb::args, nb::kwargs) -> nb::object {
    throw nb::type_error("a protocol method is a declaration, not an implementation");
  };
  // Python's own property type wraps the getters below, so type checkers see plain attributes such
  // as result.proved and not methods to be called.
  nb::object property = py::import("builtins").attr("property");
  nb::dict obs;
  // Each dict maps member names to their declarations and is handed to make_protocol with the
  // class name and its help text. The key is the name callers must provide, so it has to match the
  // one in the signature text.
  obs["emit"] = py::method(never, nb::sig("def emit(self, event: str, /, *, run_subtype: str, "
                                          "payload: dict[str, object]) -> object"),
                           "Record one event of the cascade (one 'verify_attempt' per engine run).");
  py::make_protocol(m, "CascadeObserver", "The run observer the cascade reports its engine attempts to.", obs);
  nb::dict result;
  // A property getter is called with the instance alone, so this stub takes one argument where the
  // method stub above accepts any number.
  auto flag = [](nb::handle) -> nb::object { throw nb::type_error("a protocol property is a declaration"); };
  result["proved"] = property(py::method(flag, nb::sig("def proved(self) -> object"), "True when the check proved."));
  result["refuted"] = property(py::method(flag, nb::sig("def refuted(self) -> object"),
                                          "True when the check refuted (never read as a proof)."));
  py::make_protocol(m, "ConfirmationResult", "What the host's EBMC check (verify_sec_fn) returns.", result);
  nb::dict proposal;
  // Declared as Any because only the member's value is read, which leaves the proposer free to use
  // its own enumeration without this module importing it.
  proposal["transformation_class"] =
      property(py::method(flag, nb::sig("def transformation_class(self) -> typing.Any"),
                          "The proposal's class, an enumeration member whose value is read."));
  proposal["claimed_area_delta_pct"] =
      property(py::method(flag, nb::sig("def claimed_area_delta_pct(self) -> float"),
                          "The area change the proposal claims, in percent."));
  py::make_protocol(m, "CascadeProposal",
                    "What the cascade reads of a proposal (the proposer's TransformationProposal has it).", proposal);
}

}  // namespace

TARNIS_MODULE(sorvane, m) {
  m.doc() = "Proposal verification pipeline: iteration bundles, pre-verification gates, the equivalence "
            "cascade and its verdict mappers.";
  // This import's result is kept for getLogger below. The imports that follow discard theirs: they
  // run so that a module that can't be imported stops the load here rather than failing in the
  // middle of a later call.
  nb::object logging = py::import("logging");
  py::import("re");
  py::import("pathlib");
  py::import("tarnis.sec.closed_loop.measurement");
  py::import("tarnis.security.env_allowlist");
  py::import("tarnis.security.path_sanitizer");
  // The structural gate looks up measure_synthesis on this module and the toggle gate looks up
  // measure_flumet, so these attribute names must stay as they are spelled here.
  py::bind_from(m, "tarnis.sec.closed_loop.measurement", {"measure_synthesis", "measure_flumet"});
  py::bind_from(m, "tarnis.security.env_allowlist", {"safe_env_for_ebmc", "safe_env_for_yosys"});
  // sandbox_path and validate_verilog_identifier are obtained by name where they are needed.
  py::bind_from(m, "tarnis.security.path_sanitizer", {"build_yosys_inc_flags", "sanitize_yosys_path"});
  // check_structural_gate writes its warning through this attribute when a count is missing, so
  // whatever replaces it needs a warning method that takes a format string and arguments.
  m.attr("_log") = logging.attr("getLogger")("tarnis.sorvane");
  // Filled by check_structural_gate under the key (gold path, module, liberty file, sequential
  // flag). Both attributes must remain dicts, because the gate borrows them as such without a type
  // check. Clearing either one is enough to force a new gold measurement, since a hit needs an
  // entry in both.
  m.attr("_gold_synth_cache") = nb::dict();
  m.attr("_gold_synth_stamps") = nb::dict();  // key -> SHA-256 of the gold file the count is for

  // This list decides only what a star import brings in. Functions bound below but not named here,
  // such as check_timing_gate and structural_reject_reason, remain reachable as module attributes.
  nb::list all;
  for (const char* n : {"check_structural_gate", "check_flumet_gate", "select_engine", "classify_bmc_outcome",
                        "diagnose_ebmc_outcome", "iteration_outcome_from_bmc_result", "capture_ebmc_subprocess",
                        "run_yosys_equiv_verification", "prepare_iteration_bundle"})
    all.append(n);
  m.attr("__all__") = all;

  // Every argument is taken as given (None included) to the functions' own checks, whose
  // errors name the argument; the signatures show the types those checks accept. Functions that
  // read host names bound at load get this module.
  py::def_path_type_var(m);
  // elaborate_for_verification's result as type checkers see it: the normal keys, or on a failed
  // gate elaboration the errored ones (the call returns a plain dict).
  py::make_typed_dict(m, "Elaboration",
                      "What verification is to use: gold_path, gate_path, deps and param_overrides; or "
                      "errored, error_detail and error_reason when the gate could not be elaborated.",
                      {{"gold_path", "str | os.PathLike[str]"},
                       {"gate_path", "str | os.PathLike[str]"},
                       {"deps", "list[str | os.PathLike[str]]"},
                       {"param_overrides", "dict[str, int | str]"},
                       {"errored", "bool"},
                       {"error_detail", "str"},
                       {"error_reason", "str"}});
  // check_timing_gate's second element: the timing result map, or the partial delay map (gold,
  // gate) when a delay was not measured.
  py::make_typed_dict(m, "TimingResult",
                      "gold_delay, gate_delay, delay_delta_pct and, when a rule fired, violation; or the "
                      "partial delay map, gold and gate, holding the delays that were measured.",
                      {{"gold_delay", "float"},
                       {"gate_delay", "float"},
                       {"delay_delta_pct", "float"},
                       {"violation", "str"},
                       {"gold", "float"},
                       {"gate", "float"}});
  // run_yosys_equiv_verification's iteration result map, keys in the order the call writes them.
  py::make_typed_dict(m, "IterationResult",
                      "The cascade's result for one proposal. outcome is 'accepted', 'accepted_single_engine', "
                      "'inconclusive' or 'errored'; property_verdicts maps each engine's property to 'PROVED', "
                      "'REFUTED' or 'INCONCLUSIVE' (a refutation: outcome 'inconclusive' with "
                      "property_verdicts['combo_equiv'] == 'REFUTED').",
                      {{"iteration_index", "int | float"},
                       {"outcome", "str"},
                       {"outcome_reason", "str"},
                       {"transformation_class", "str"},
                       {"claimed_area_delta_pct", "float"},
                       {"bridges_used", "list[typing.Any]"},
                       {"property_verdicts", "dict[str, str]"},
                       {"proof_obligations", "list[typing.Any]"},
                       {"obligations", "list[typing.Any]"},
                       {"gold_cells", "int | float | None"},
                       {"gate_cells", "int | float | None"},
                       {"measured_delta_pct", "float | None"}},
                      /*total=*/true);
  // run_tiskel's result map, declared here: loading tiskel defines its four functions only.
  py::make_typed_dict(m, "PdrResult",
                      "run_tiskel's result: proved and refuted (never both), elapsed wall-clock seconds and the "
                      "detail (the verdict's words, or why the run is inconclusive).",
                      {{"proved", "bool"}, {"refuted", "bool"}, {"elapsed", "float"}, {"detail", "str"}},
                      /*total=*/true);
  // Runs after the typed dicts are declared and before the functions are bound, so the type names
  // their signature texts mention, such as CascadeObserver and IterationResult, are already on the
  // module.
  def_protocols(m);
  def_bundle(m);
  def_gates(m);
  def_verdicts(m);
  // Comes last and relies on the most declarations: its signatures name the typed dicts, the three
  // protocols and the path type variable.
  def_engines(m);
}
