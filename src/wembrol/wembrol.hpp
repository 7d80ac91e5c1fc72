// tarnis.sec.closed_loop.wembrol: proposals from the command-line agent. The two prompts, the
// answer parser with its line patches, and the one-run agent call.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnis::wembrol {

namespace nb = nanobind;

// ---- prompts ----------------------------------------------------------------------------
// `sig` is a dict; it is read with Python's own operations so that odd port records fail the
// way the caller expects (missing keys, non-iterable ports).
std::string build_subagent_prompt(const std::string& gold_sv, nb::handle sig, const std::string& system_prompt,
                                  long long max_proposals);
std::string build_diff_prompt(const std::string& gold_sv, nb::handle sig, const std::string& system_prompt,
                              long long max_proposals);

// ---- answers ----------------------------------------------------------------------------
// The texts of the brace-balanced objects that name "gate_sv" or "patches", in order.
std::vector<std::string> extract_json_objects(std::string_view text);
// The patched gold text; raises TypeError for patch values no slice could take.
std::string apply_patches(const std::string& gold_sv, nb::handle patches);
// The first module header named exactly `module_name` (outside comments) renamed to
// `module_name` + "_gate"; the text unchanged when there is none.
std::string rename_module_header(const std::string& text, const std::string& module_name);
// The list of agent proposal maps of one answer. `gold_for_diff` empty: no line-patch mode.
nb::list parse_proposals(const std::string& response, long long max_proposals, const std::string& gold_for_diff,
                         bool generative);

// ---- authentication failures --------------------------------------------------------
// What in a failed run's standard error means the credentials were refused (case-insensitive,
// searched anywhere, "." never crossing a line).
extern const char* const kAuthErrorPattern;

// ---- the agent run ------------------------------------------------------------------
struct CallArgs {
  std::string gold_sv;
  nb::object sig;
  long long max_proposals = 1;
  std::string system_prompt;
  long long timeout_sec = 120;
  long long max_turns = 5;
  std::string proposer_mode;
};
nb::list claude_propose(nb::module_& m, const CallArgs& args);

}  // namespace tarnis::wembrol
