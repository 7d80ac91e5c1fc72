// tarnis.sec.closed_loop.wembrol: proposals from the command-line agent. Bindings only: the
// prompts, the answer parser and the agent run live in the files named after them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "tarnis/py.hpp"
#include "wembrol.hpp"

namespace nb = nanobind;
using namespace tarnis;
using namespace tarnis::wembrol;

namespace {

using PromptBuilder = std::string (*)(const std::string&, nb::handle, const std::string&, long long);

// Both prompt builders take the same arguments, checked the same way.
auto prompt_binding(PromptBuilder build) {
  // Parameters arrive as raw handles, so the py::require_ helpers, not nanobind's own casters,
  // decide what is accepted. They run in parameter order, each told the parameter's name.
  return [build](nb::handle gold_sv, nb::handle sig, nb::handle system_prompt, nb::handle max_proposals) {
    std::string gold = py::require_str(gold_sv, "gold_sv");
    // The builders read sig through its get method and borrow it as a handle, so this local dict
    // has to stay alive until build returns.
    nb::dict s = py::require_str_dict(sig, "sig");
    std::string sys_prompt = py::require_str(system_prompt, "system_prompt");
    long long n = py::require_count(max_proposals, "max_proposals");
    return build(gold, s, sys_prompt, n);
  };
}

}  // namespace

TARNIS_MODULE(wembrol, m) {
  m.doc() = "Command-line agent proposer: claude_propose runs the claude agent once per request.";

  // Host services bound at load: without them the module must not load.
  m.attr("_safe_env") = py::from_import("tarnis.security.env_allowlist", "safe_env_for_claude_subagent");
  m.attr("trace_llm_call") = py::from_import("tarnis.trace_llm", "trace_llm_call");

  // Limits a star import to claude_propose. The underscore helpers and ProposerAuthenticationError
  // stay reachable as attributes of the module.
  nb::list exports;
  exports.append("claude_propose");
  m.attr("__all__") = exports;
  m.attr("FALLBACK_CLAUDE_CONFIG_DIR") = "/home/morvelt/.claude";

  // Compiled once, at import, so a pattern that re rejects stops the module from loading.
  // IGNORECASE is the only flag: without DOTALL a "." in the pattern does not match a newline.
  nb::object re_mod = py::import("re");
  m.attr("_AUTH_ERROR_PATTERNS") = re_mod.attr("compile")(kAuthErrorPattern, re_mod.attr("IGNORECASE"));

  nb::dict ns;
  ns["__doc__"] = "Raised when a subagent subprocess fails due to API key / auth issues.";
  // type() called from C++ would take __module__ from whichever Python frame is running at import.
  // Setting it in the namespace makes tracebacks and pickle name this module instead.
  ns["__module__"] = m.attr("__name__");
  m.attr("ProposerAuthenticationError") =
      py::import("builtins").attr("type")("ProposerAuthenticationError", nb::make_tuple(nb::handle(PyExc_Exception)), ns);

  // nb::sig replaces the generated signature, which would show plain object for handle parameters.
  // It is display text only: changing a type there does not change what the lambda accepts.
  m.def("_build_subagent_prompt", prompt_binding(&build_subagent_prompt), nb::arg("gold_sv"), nb::arg("sig"),
        nb::arg("system_prompt"), nb::arg("max_proposals"),
        nb::sig("def _build_subagent_prompt(gold_sv: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, typing.Any], system_prompt: str, "
                "max_proposals: int | float) -> str"),
        "The full-module prompt: complete gate modules as JSON objects.");
  m.def("_build_diff_prompt", prompt_binding(&build_diff_prompt), nb::arg("gold_sv"), nb::arg("sig"),
        nb::arg("system_prompt"), nb::arg("max_proposals"),
        nb::sig("def _build_diff_prompt(gold_sv: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, typing.Any], system_prompt: str, "
                "max_proposals: int | float) -> str"),
        "The line-patch prompt: numbered gold lines, answers as line patches.");

  // For the text {"patches": []} {"a": 1} the result has one item: both objects are balanced, but
  // the second contains neither key.
  m.def(
      "_extract_json_objects", [](nb::handle text) { return py::to_list(extract_json_objects(py::require_str(text, "text"))); },
      nb::arg("text"), nb::sig("def _extract_json_objects(text: str) -> list[str]"),
      "The brace-balanced objects of a text that name \"gate_sv\" or \"patches\", in order.");

  m.def(
      "_apply_patches",
      [](nb::handle gold_sv, nb::handle patches) {
        std::string gold = py::require_str(gold_sv, "gold_sv");
        py::require_list(patches, "patches");
        return apply_patches(gold, patches);
      },
      nb::arg("gold_sv"), nb::arg("patches"),
      nb::sig("def _apply_patches(gold_sv: str, patches: list[dict[str, object]]) -> str"), "The gold text with line patches applied bottom-up (list-slice rules).");

  m.def(
      "_parse_proposals",
      [](nb::handle response, nb::handle max_proposals, nb::handle gold_sv_for_diff, nb::handle generative) {
        std::string text = py::require_str(response, "response");
        long long n = py::require_count(max_proposals, "max_proposals");
        // None becomes the empty string, which parse_proposals reads as "no line patches". None
        // and "" therefore act alike: patch objects are skipped and the fenced-block fallback is
        // not tried.
        std::string gold = py::require_str_or_none(gold_sv_for_diff, "gold_sv_for_diff").value_or(std::string());
        // With generative true the fenced blocks are tried first, and the JSON route still runs
        // when they yield no proposal.
        return parse_proposals(text, n, gold, py::truthy(generative));
      },
      nb::arg("response"), nb::arg("max_proposals"), nb::arg("gold_sv_for_diff") = nb::none(), nb::kw_only(),
      nb::arg("generative") = false,
      nb::sig("def _parse_proposals(response: str, max_proposals: int | float, gold_sv_for_diff: str | None = None, "
              "*, generative: bool = False) -> list[dict[str, object]]"),
      "The agent proposal maps of one answer.");

  m.def(
      "claude_propose",
      [m](nb::handle gold_sv, nb::handle sig, nb::handle max_proposals, nb::handle system_prompt,
          nb::handle timeout_sec, nb::handle max_turns, nb::handle proposer_mode) {
        // Each field is assigned from a parameter, so the defaults in effect for Python callers
        // are those in the nb::arg list below, not the initializers in CallArgs. A change to one
        // set has to be repeated in the other to keep them equal.
        CallArgs a;
        a.gold_sv = py::require_str(gold_sv, "gold_sv");
        a.sig = py::require_str_dict(sig, "sig");
        a.max_proposals = py::require_count(max_proposals, "max_proposals");
        a.system_prompt = py::require_str(system_prompt, "system_prompt");
        a.timeout_sec = py::require_timeout_or_expired(timeout_sec, "timeout_sec");
        a.max_turns = py::require_count(max_turns, "max_turns");
        // Only handled as text here: an unknown mode name is not compared with any list of modes
        // in this binding.
        a.proposer_mode = py::require_str(proposer_mode, "proposer_mode");
        // The lambda is not mutable, so its captured m is const, while claude_propose takes a
        // non-const reference. This local copy is another reference to the same module object.
        nb::module_ mod = m;
        return claude_propose(mod, a);
      },
      nb::arg("gold_sv"), nb::arg("sig"), nb::arg("max_proposals") = 1, nb::arg("system_prompt") = "",
      nb::arg("timeout_sec") = 120, nb::arg("max_turns") = 5, nb::arg("proposer_mode") = "full",
      nb::sig("def claude_propose(gold_sv: str, sig: tarnis.sec.closed_loop.corbisk.Signature | dict[str, typing.Any], max_proposals: int | float = 1, "
              "system_prompt: str = '', timeout_sec: int | float = 120, max_turns: int | float = 5, "
              "proposer_mode: str = 'full') -> list[dict[str, object]]"),
      "Ask the claude agent once for proposals; returns a list of maps with gate_sv, transformation_class, "
      "claimed_area_delta_pct and rationale. A failed run gives [] with one '[tarnis] ' line on standard error; "
      "an authentication failure raises ProposerAuthenticationError.");
}
