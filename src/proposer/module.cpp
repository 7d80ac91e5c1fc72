// tarnis.sec.closed_loop._proposer: the LLM proposer. Records and the halt-reason rule, the
// fail-closed answer parser, prompt construction, the data-path helpers of the
// preserve_datapath mode, the yosys parse check and synthesis baseline, and the request
// driver propose_transformations. Bindings only: the logic lives in the files named after it.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "proposer.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;
using namespace tarnis::proposer;
using py::Field;

namespace {

// Required host names: without them the module must not load. Returns the default model.
nb::object bind_host_names(nb::module_ m) {
  // The object is both published on the module and handed back, because bind_driver later installs
  // the same object as the default of the model argument.
  nb::object default_model = py::from_import("tarnis.model_presets", "DEFAULT_SEC_PROPOSER_MODEL");
  // A TypeError: the failed load raises it as it is.
  if (!PyUnicode_CheckExact(default_model.ptr()))
    py::raise_type_error("DEFAULT_SEC_PROPOSER_MODEL", "str", default_model);
  // sandbox_path is obtained by name where it is needed.
  py::bind_from(m, "tarnis.security.path_sanitizer", {"sanitize_yosys_path", "validate_verilog_identifier"});
  // Published after the exact-type check, so a subclass of str or any other type ends the load
  // before the name appears on this module.
  m.attr("DEFAULT_SEC_PROPOSER_MODEL") = default_model;
  return default_model;
}

// The logger, the tool schema, the class enumeration and the two records.
void define_records(nb::module_ m) {
  m.attr("_log") = py::logger("tarnis.proposer");
  m.attr("_PROPOSER_TOOL") = proposer_tool();

  // Each pair gives the member name and its string value. The proposal record below refers to this
  // class by name in its transformation_class annotation, so a rename has to be made in both
  // places.
  nb::object cls_enum = py::make_str_enum(
      m, "TransformationClass",
      {{"PARAMETERIZATION", "parameterization"}, {"STRUCTURAL", "structural"}, {"IMPL_SWAP", "impl_swap"}});
  (void)cls_enum;

  // The built-in types serve as the field factories below: calling list or dict gives every result
  // a fresh container, where a shared default object would carry entries from one run into the
  // next.
  nb::object dict_t = py::import("builtins").attr("dict");
  nb::object list_t = py::import("builtins").attr("list");
  nb::object property = py::import("builtins").attr("property");

  // Five fields must be supplied; proof_invariants may be left out. Its default is an empty tuple,
  // which cannot be changed in place and so can be shared between records, unlike a list.
  py::make_record(m, "TransformationProposal",
                  {Field::required("transformation_class", "TransformationClass"), Field::required("gate_sv", "str"),
                   Field::required("rationale", "str"), Field::required("claimed_area_delta_pct", "float"),
                   Field::required("target_module", "str"),
                   Field::with_default("proof_invariants", "tuple[str, ...]", nb::tuple())},
                  /*frozen=*/true);

  // Extra class attributes for the result record. is_auth_error is wrapped in property and is read
  // without parentheses, while best stays a plain method and has to be called.
  nb::dict result_ns;
  result_ns["is_auth_error"] = property(py::method(&result_is_auth_error));
  result_ns["best"] = py::method(&result_best, nb::sig("def best(self) -> TransformationProposal | None"),
                                 "The first proposal (the largest claimed saving), or None.");
  // A result can be built from target_module alone, since the other fields start out empty.
  // halt_reason_class also admits None because a native classifier may return it, whereas the
  // built-in rule reports an unclassified reason as an empty string.
  py::make_record(m, "ProposalRunResult",
                  {Field::required("target_module", "str"),
                   Field::with_factory("proposals", "list[TransformationProposal]", list_t),
                   Field::with_default("halt_reason", "str", nb::str("")),
                   Field::with_default("halt_reason_class", "str | None", nb::str("")),
                   Field::with_default("raw_llm_text", "str", nb::str("")),
                   Field::with_factory("stage_timings", "dict[str, float]", dict_t)},
                  /*frozen=*/true, result_ns);
}

// Publishes the built-in rule first, then settles once, at load time, what _classify_halt_reason
// means. A native classifier installed after the load is not picked up by a module that is already
// loaded.
void bind_halt_rules(nb::module_ m) {
  // A second copy of kAuthKeywords, which sits in an unnamed namespace of halt_rules.cpp and
  // cannot be reached from here. The classifier reads that array and not this tuple, so the two
  // lists must be changed together.
  m.attr("_AUTH_KEYWORDS") =
      nb::make_tuple("authenticationerror", "401", "403", "invalid_api_key", "invalid api key");

  m.def(
      "_classify_halt_reason_builtin",
      [](nb::handle error_str) {
        // The check comes first because classify_halt_reason_of calls lower() on the object and
        // needs a real string there.
        py::require_str(error_str, "error_str");
        // The groups are tried in the order auth, timeout, rate_limit, and the first hit wins.
        // "Error 429: request timed out" therefore gives 'timeout', although it also holds a
        // rate-limit word.
        return classify_halt_reason_of(error_str);
      },
      nb::arg("error_str"), nb::sig("def _classify_halt_reason_builtin(error_str: str) -> str"),
      "The built-in halt-reason rule: 'auth', 'timeout', 'rate_limit' or ''.");

  // The host's native classifier wins when it is installed.
  nb::object native = native_halt_classifier();
  // The lookup reports absence with an object that holds no pointer, which is different from None,
  // hence is_valid. An import that fails with something other than ImportError is not treated as
  // absence: it propagates and stops this module's load.
  if (native.is_valid()) {
    // The lambda captures the classifier by value and so owns a reference to it; the callable
    // stays alive as long as this function does.
    m.def(
        "_classify_halt_reason",
        [native](nb::handle error_str) -> nb::object {
          py::require_str(error_str, "error_str");
          // The native answer is passed through unchanged when it is a str or None, and any other
          // type raises a type error here instead of reaching the caller as a strange class.
          return classify_with_native(native, error_str);
        },
        nb::arg("error_str"), nb::sig("def _classify_halt_reason(error_str: str) -> str | None"),
        "Halt-reason class from the host's native classifier.");
  } else {
    // With no native classifier both names refer to the same function object, so callers can use
    // _classify_halt_reason without asking which case applies.
    m.attr("_classify_halt_reason") = m.attr("_classify_halt_reason_builtin");
  }

  // The model name is matched by prefix and the floor can only raise the value. "openai/o3-mini"
  // with a default of 120 gives 360, the same model with 600 keeps 600, and a name outside the
  // prefix list gets its default back even when that is below 360.
  m.def(
      "_reasoning_model_timeout",
      [](nb::handle model, nb::handle def) {
        std::string name = py::require_str(model, "model");
        return reasoning_model_timeout(name, py::require_number_as_int(def, "default"));
      },
      nb::arg("model"), nb::arg("default"),
      nb::sig("def _reasoning_model_timeout(model: str, default: int | float) -> int"),
      "The model time-out: at least 360 s for reasoning models.");
}

// The prompt texts and patterns, the answer parser and the prompt builders.
void bind_prompts_and_parser(nb::module_ m) {
  // These patterns are compiled by Python's re for users of the module attributes; the constants
  // themselves are defined in prompts.cpp.
  nb::object re_mod = py::import("re");
  m.attr("_PROPOSER_SYSTEM_PROMPT") = py::to_str(builtin_system_prompt());
  // DOTALL lets the captured group run over line breaks. Without it a fenced JSON answer that
  // spans several lines would not match.
  m.attr("_FENCED_JSON_RE") = re_mod.attr("compile")(kFencedJsonPattern, re_mod.attr("DOTALL"));
  // strip_sva_assertions compiles the same constant with the C++ regex class, so an edit to the
  // pattern must be valid, and mean the same, in both engines.
  m.attr("_SVA_LINE_RE") = re_mod.attr("compile")(kSvaLinePattern);

  // The diagnostic defaults to an empty string, so a positive verdict needs nothing but the flag.
  py::make_record(m, "_SvParseResult", {Field::required("valid", "bool"), Field::with_default("diagnostic", "str", nb::str(""))},
                  /*frozen=*/true);

  // The module is captured by value because the parser takes it as an argument on every call; the
  // copy holds a reference, which keeps the module alive while the function exists.
  m.def(
      "_parse_proposer_response",
      [m](nb::handle text, nb::handle target_module) {
        std::string t = py::require_str(text, "text");
        std::string target = py::require_str(target_module, "target_module");
        auto [proposals, halt] = parse_proposer_response(m, t, target);
        return nb::make_tuple(proposals, py::to_str(halt));
      },
      nb::arg("text"), nb::arg("target_module"),
      nb::sig("def _parse_proposer_response(text: str, target_module: str) "
              "-> tuple[list[TransformationProposal], str]"),
      "Parse one model answer into (proposals, halt_reason); any defect gives ([], 'parse_failure: ...').");

  m.def(
      "_append_sequential_prompt_constraints",
      [](nb::handle system_prompt, nb::handle sig, nb::handle allow) {
        std::string prompt = py::require_str(system_prompt, "system_prompt");
        nb::dict s = py::require_str_dict(sig, "sig");
        // get() makes a missing clock_port behave like None, and the truth test treats an empty
        // name the same way. {"clock_port": "clk"} counts as clocked; {} and {"clock_port": ""} do
        // not.
        bool has_clock = py::truthy(s.attr("get")("clock_port"));
        // The flag is judged by Python truthiness, so it need not be a real bool. The prompt is
        // moved because this lambda has no further use for its copy.
        return append_sequential_constraints(std::move(prompt), has_clock, py::truthy(allow));
      },
      nb::arg("system_prompt"), nb::arg("sig"), nb::arg("allow_register_restructuring") = false,
      nb::sig("def _append_sequential_prompt_constraints(system_prompt: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, object], "
              "allow_register_restructuring: bool = False) -> str"),
      "Append the sequential-design addendum when the signature names a clock.");

  m.def(
      "_build_datapath_lock_block",
      [](nb::handle preserve_lines) {
        return build_datapath_lock_block(py::require_str_list(preserve_lines, "preserve_lines"));
      },
      nb::arg("preserve_lines"), nb::sig("def _build_datapath_lock_block(preserve_lines: list[str]) -> str"),
      "The data-path lock block around the gold data-path lines.");

  m.def(
      "_strip_sva_assertions", [](nb::handle sv_text) { return strip_sva_assertions(py::require_str(sv_text, "sv_text")); },
      nb::arg("sv_text"), nb::sig("def _strip_sva_assertions(sv_text: str) -> str"),
      "Remove SVA property statements (assert/assume/cover/restrict property ... ;).");

  m.def(
      "_build_proposer_user_prompt",
      [](nb::handle gold_sv, nb::handle sig, nb::handle target_module, nb::handle max_proposals,
         nb::handle synth_report, nb::handle prior_optimized_gate, nb::handle prior_measured_delta_pct,
         nb::handle toggle_activity, nb::handle prior_failures) {
        std::string gold = py::require_str(gold_sv, "gold_sv");
        // Called just for its check. The original handle goes on to the builder, which serialises
        // the signature to JSON and looks up gate_module in it.
        py::require_str_dict(sig, "sig");
        std::string target = py::require_str(target_module, "target_module");
        long long n = py::require_int(max_proposals, "max_proposals");
        auto report = py::require_str_or_none(synth_report, "synth_report");
        auto prior_gate = py::require_str_or_none(prior_optimized_gate, "prior_optimized_gate");
        std::optional<double> delta;
        if (!prior_measured_delta_pct.is_none()) {
          // PyNumber_Float would also parse text such as "-12.5", so strings are turned away
          // before the conversion, together with objects that are not numbers at all.
          if (!PyNumber_Check(prior_measured_delta_pct.ptr()) || PyUnicode_Check(prior_measured_delta_pct.ptr()))
            py::raise_type_error("prior_measured_delta_pct", "a number or None", prior_measured_delta_pct);
          PyObject* f = PyNumber_Float(prior_measured_delta_pct.ptr());
          // Some values pass PyNumber_Check and still cannot become a float, a complex number for
          // instance. The call then returns null with the Python error set, and python_error
          // carries that error to the caller.
          if (!f) throw nb::python_error();
          delta = PyFloat_AsDouble(f);
          // PyNumber_Float returned a new reference owned by this block, so it is released once
          // the double has been copied out.
          Py_DECREF(f);
        }
        // Both checks stop at "list or None". The entries are first looked at in
        // build_user_prompt, so a malformed entry raises from there.
        py::require_list_or_none(toggle_activity, "toggle_activity");
        py::require_list_or_none(prior_failures, "prior_failures");
        return build_user_prompt(gold, sig, target, n, report, prior_gate, delta, toggle_activity, prior_failures);
      },
      nb::arg("gold_sv"), nb::arg("sig"), nb::arg("target_module"), nb::arg("max_proposals"),
      nb::arg("synth_report") = nb::none(), nb::arg("prior_optimized_gate") = nb::none(),
      nb::arg("prior_measured_delta_pct") = nb::none(), nb::arg("toggle_activity") = nb::none(),
      nb::arg("prior_failures") = nb::none(),
      nb::sig("def _build_proposer_user_prompt(gold_sv: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, object], target_module: str, "
              "max_proposals: int, synth_report: str | None = None, prior_optimized_gate: str | None = None, "
              "prior_measured_delta_pct: float | None = None, toggle_activity: list[typing.Any] | None = None, "
              "prior_failures: list[typing.Any] | None = None) -> str"),
      "The proposer's user prompt for one request.");
}

// The preserve_datapath mode's helpers.
void bind_datapath(nb::module_ m) {
  m.def(
      "_extract_datapath_lines",
      [](nb::handle gold_sv, nb::handle sig) {
        std::string gold = py::require_str(gold_sv, "gold_sv");
        // The signature is checked before ports_of reads it; the two other data-path steps that
        // need ports or lines check their inputs first in the same way.
        py::require_str_dict(sig, "sig");
        return py::to_list(extract_datapath_lines(gold, ports_of(sig)));
      },
      nb::arg("gold_sv"), nb::arg("sig"),
      nb::sig("def _extract_datapath_lines(gold_sv: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, object]) -> list[str]"),
      "The gold lines that drive the data-output ports.");

  m.def(
      "_inject_gold_datapath",
      [](nb::handle gate_sv, nb::handle block, nb::handle sig) {
        std::string gate = py::require_str(gate_sv, "gate_sv");
        // The label is the Python argument name, not the lambda's shorter parameter name, so an
        // error message names what the caller actually passed.
        std::string gold_block = py::require_str(block, "gold_datapath_block");
        py::require_str_dict(sig, "sig");
        return inject_gold_datapath(gate, gold_block, ports_of(sig));
      },
      nb::arg("gate_sv"), nb::arg("gold_datapath_block"), nb::arg("sig"),
      nb::sig("def _inject_gold_datapath(gate_sv: str, gold_datapath_block: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, object]) -> str"),
      "Splice the gold data-path block into a gate in place of its own data-output logic.");

  m.def(
      "_validate_datapath_preserved",
      [](nb::handle gate_sv, nb::handle preserve_lines) {
        std::string gate = py::require_str(gate_sv, "gate_sv");
        // An empty list means that no line is missing, so callers should read an empty result as
        // success.
        return py::to_list(validate_datapath_preserved(gate, py::require_str_list(preserve_lines, "preserve_lines")));
      },
      nb::arg("gate_sv"), nb::arg("preserve_lines"),
      nb::sig("def _validate_datapath_preserved(gate_sv: str, preserve_lines: list[str]) -> list[str]"),
      "The data-path lines a gate lacks (whitespace-insensitive).");
}

// The yosys parse check of a gate and the synthesis baseline of the gold.
void bind_yosys_steps(nb::module_ m) {
  m.def(
      "_validate_gate_sv_parseable",
      [m](nb::handle gate_sv, nb::handle module_name, nb::handle bundle_dir) {
        std::string gate = py::require_str(gate_sv, "gate_sv");
        py::require_str(module_name, "module_name");  // accepted, not used: the verdict is the text's alone
        std::optional<std::string> dir;
        // None leaves the optional empty, which tells the check that no bundle folder was given; a
        // str or path object is converted first.
        if (!bundle_dir.is_none()) dir = py::require_path(bundle_dir, "bundle_dir");
        return validate_gate_sv_parseable(m, gate, dir);
      },
      nb::arg("gate_sv"), nb::arg("module_name"), nb::kw_only(), nb::arg("bundle_dir").none() = nb::none(),
      nb::sig("def _validate_gate_sv_parseable(gate_sv: str, module_name: str, *, "
              "bundle_dir: str | os.PathLike[str] | None = None) -> _SvParseResult"),
      "Whether yosys can read the gate text (read_verilog -sv, 10 s limit), as an _SvParseResult.");

  m.def(
      "_synth_baseline_report",
      [m](nb::handle bundle, nb::handle sig, nb::handle target_module) {
        // The arguments go through without the type checks used by the neighbouring bindings: a
        // check that raises here would break the promise to answer None instead of raising.
        return synth_baseline_report(m, bundle, sig, target_module);
      },
      nb::arg("bundle"), nb::arg("sig"), nb::arg("target_module"),
      nb::sig("def _synth_baseline_report(bundle: str | os.PathLike[str], sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, object], "
              "target_module: str) -> str | None"),
      "The gold's yosys statistics block, or None; never raises.");
}

// Takes the model name as an argument so that the signature's default and the published
// DEFAULT_SEC_PROPOSER_MODEL are one object.
void bind_driver(nb::module_ m, nb::handle default_model) {
  m.def(
      "propose_transformations",
      [m](nb::handle bundle_path, nb::handle target_module, nb::handle model, nb::handle max_proposals,
          nb::handle timeout_sec, nb::handle proposer_mode, nb::handle toggle_activity, nb::handle prior_attempts) {
        // Every argument is converted into this request before the driver starts, so a bad value
        // raises before propose_transformations is entered.
        Request req;
        // Fixed against the caller's directory now: the checks run yosys in folders of their own.
        req.bundle_path = py::caller_path(bundle_path, "bundle_path");
        req.target_module = py::require_str(target_module, "target_module");
        req.model = py::require_str(model, "model");
        req.max_proposals = py::require_number_as_int(max_proposals, "max_proposals");
        // The bound is applied after the conversion to an integer, so it judges the number that
        // will really be used; zero and negative counts raise ValueError.
        if (req.max_proposals < 1) throw nb::value_error("max_proposals must be at least 1");
        req.timeout_sec = py::require_timeout(timeout_sec, "timeout_sec");
        // Just the type is checked here; an unknown mode name is not rejected at this point.
        req.proposer_mode = py::require_str(proposer_mode, "proposer_mode");
        req.toggle_activity = py::require_list_or_none(toggle_activity, "toggle_activity");
        req.prior_attempts = py::require_list_or_none(prior_attempts, "prior_attempts");
        return propose_transformations(m, req);
      },
      nb::arg("bundle_path"), nb::arg("target_module"), nb::kw_only(), nb::arg("model") = default_model,
      nb::arg("max_proposals") = 3, nb::arg("timeout_sec") = 120, nb::arg("proposer_mode") = "full",
      nb::arg("toggle_activity") = nb::none(), nb::arg("prior_attempts") = nb::none(),
      nb::sig("def propose_transformations(bundle_path: str | os.PathLike[str], target_module: str, *, "
              "model: str = DEFAULT_SEC_PROPOSER_MODEL, max_proposals: int | float = 3, "
              "timeout_sec: int | float = 120, proposer_mode: str = 'full', "
              "toggle_activity: list[typing.Any] | None = None, prior_attempts: list[typing.Any] | None = None) "
              "-> ProposalRunResult"),
      "Ask a model for area-reducing rewrites of target_module in the bundle; returns a ProposalRunResult "
      "with parse-checked proposals, most negative claimed area change first.");
}

}  // namespace

// The host names come first: if one is missing, the load ends before any record or function is
// registered, and the model name found there is needed by the last step.
TARNIS_MODULE(_proposer, m) {
  m.doc() = "LLM proposer: proposal records, prompts, the fail-closed answer parser and propose_transformations.";
  nb::object default_model = bind_host_names(m);
  define_records(m);
  bind_halt_rules(m);
  bind_prompts_and_parser(m);
  bind_datapath(m);
  bind_yosys_steps(m);
  bind_driver(m, default_model);
}
