// The LLM proposer's pieces: plain C++ text logic (halt rules, prompts, data-path lines, yosys
// diagnostics) and the Python-facing steps that need host services (answer parser, parse
// check, synthesis baseline, the request driver).
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnis::proposer {

namespace nb = nanobind;

// ---- halt rules (halt_rules.cpp) ----------------------------------------------------------
std::string classify_halt_reason_builtin(std::string_view error_str);
long long reasoning_model_timeout(std::string_view model, long long default_timeout);
// The built-in rule on a Python str, lower-cased as the interpreter does it.
std::string classify_halt_reason_of(nb::handle error_str);
// The host's native classifier (tarnis_halt_reason.classify_halt_reason) when it is installed,
// else an empty object; only its absence is tolerated.
nb::object native_halt_classifier();
// The native classifier's answer: str or None, anything else a TypeError.
nb::object classify_with_native(nb::handle native, nb::handle error_str);

// ---- records (records.cpp) -----------------------------------------------------------------
// ProposalRunResult.is_auth_error and ProposalRunResult.best().
bool result_is_auth_error(nb::handle self);
nb::object result_best(nb::handle self);

// ---- prompts (prompts.cpp) -----------------------------------------------------------------
std::string_view builtin_system_prompt();
extern const char* const kSvaLinePattern;
extern const char* const kFencedJsonPattern;
std::string append_sequential_constraints(std::string system_prompt, bool has_clock, bool allow_restructuring);
std::string build_datapath_lock_block(const std::vector<std::string>& preserve_lines);
std::string strip_sva_assertions(std::string_view sv_text);
// The target module's header (from "module" through the first ");"), matched as a whole
// identifier, or nullopt.
std::optional<std::string> find_module_header(std::string_view gold_sv, std::string_view target_module);
// Python-facing: the user prompt from the caller's values.
std::string build_user_prompt(const std::string& gold_sv, nb::handle sig, const std::string& target_module,
                              long long max_proposals, const std::optional<std::string>& synth_report,
                              const std::optional<std::string>& prior_optimized_gate,
                              std::optional<double> prior_measured_delta_pct, nb::handle toggle_activity,
                              nb::handle prior_failures);

// ---- data path (datapath.cpp) --------------------------------------------------------------
struct Port {
  std::string name;
  bool is_output = false;
};
std::vector<std::string> extract_datapath_lines(std::string_view gold_sv, const std::vector<Port>& ports);
std::string inject_gold_datapath(const std::string& gate_sv, std::string_view gold_block,
                                 const std::vector<Port>& ports);
std::vector<std::string> validate_datapath_preserved(std::string_view gate_sv,
                                                     const std::vector<std::string>& preserve_lines);
std::string normalize_ws(std::string_view s);
// Ports of a signature map with the host's errors for malformed entries.
std::vector<Port> ports_of(nb::handle sig);

// ---- answer parser (answer_parser.cpp) -----------------------------------------------------
// (proposals, halt reason); `module` holds TransformationProposal / TransformationClass.
std::pair<nb::list, std::string> parse_proposer_response(nb::handle module, const std::string& text,
                                                         const std::string& target_module);
nb::object proposer_tool();

// ---- gate parse check (gate_check.cpp) -----------------------------------------------------
// The parse checks of one request share a time budget. While a scope is alive, a check made on
// this thread gives yosys at most until `deadline` (monotonic seconds, clock::monotonic_seconds)
// and never more than its own 10 s.
inline constexpr std::string_view kParseBudgetSpent = "parse check time budget (timeout_sec) spent";
class ParseCheckDeadline {
 public:
  explicit ParseCheckDeadline(double deadline);
  ~ParseCheckDeadline();
  ParseCheckDeadline(const ParseCheckDeadline&) = delete;
  ParseCheckDeadline& operator=(const ParseCheckDeadline&) = delete;

 private:
  std::optional<double> previous_;
};
std::string yosys_parse_diagnostic(const std::string& out, const std::string& err);
// `bundle_dir`: the folder the gate's $readmem files must lie in; none: nothing can be read.
nb::object validate_gate_sv_parseable(nb::handle module, const std::string& gate_sv,
                                      const std::optional<std::string>& bundle_dir = std::nullopt);

// ---- synthesis baseline (synth_baseline.cpp) ------------------------------------------------
extern const char* const kBaselineScriptName;
// Never raises (except KeyboardInterrupt-like signals): none when there is no report.
nb::object synth_baseline_report(nb::handle module, nb::handle bundle, nb::handle sig, nb::handle target_module);
std::optional<std::string> extract_stat_block(const std::string& out);

// ---- driver (driver.cpp) -------------------------------------------------------------------
struct Request {
  nb::object bundle_path;
  std::string target_module;
  std::string model;
  long long max_proposals = 3;
  long long timeout_sec = 120;
  std::string proposer_mode = "full";
  nb::object toggle_activity;
  nb::object prior_attempts;
};
nb::object propose_transformations(nb::handle module, const Request& req);

}  // namespace tarnis::proposer
