// The two prompts of the non-generative modes: full modules as JSON objects, or line patches
// against the numbered gold text.
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"
#include "wembrol.hpp"

namespace tarnis::wembrol {

namespace {

// The three escaped bytes are the UTF-8 form of an em dash, spelled out so the text does not
// depend on the source file's encoding.
constexpr std::string_view kFullOpening =
    "You are a hardware optimization expert. Your task is to propose area-reducing\n"
    "optimizations for a Verilog-2001 module. The optimization must be\n"
    "FUNCTIONALLY EQUIVALENT to the original \xE2\x80\x94 formal verification will check this.\n";

// The literal is split after \x92 because a hex escape takes every hex digit that follows: joined
// up, the "b" of "binary" would be read as part of the escape.
constexpr std::string_view kSequentialHint =
    "\n\nThis is a SEQUENTIAL block (has clock + reset). Sequential optimization strategies: encoding swap "
    "(one-hot\xE2\x86\x92"
    "binary), FSM re-encoding, pointer width narrowing, register sharing, clock gating. These changes preserve "
    "cycle-by-cycle behavior while reducing flip-flop count.\n";

// Starts with a space because the proposal count is written just before it, and stops in
// mid-sentence so that the module name can follow. The four keys are the ones parse_proposals
// looks up, and extract_json_objects discards an object without "gate_sv" or "patches", so a key
// renamed here must be renamed there too.
constexpr std::string_view kFullSchema =
    " optimization(s). For each, return a JSON object:\n"
    "\n"
    "```json\n"
    "{\n"
    "  \"gate_sv\": \"<complete optimized Verilog module>\",\n"
    "  \"transformation_class\": \"<one of: parameterization, structural, impl_swap>\",\n"
    "  \"claimed_area_delta_pct\": <negative number, e.g. -15.0>,\n"
    "  \"rationale\": \"<one sentence explaining the optimization>\"\n"
    "}\n"
    "```\n"
    "\n"
    "CRITICAL RULES:\n"
    "- The gate module MUST have the EXACT same port names, directions, and widths as the gold.\n"
    "- Rename the gate module to ";

// Joins straight onto the module name, so "adder" reads "adder_gate." in the prompt.
// rename_module_header adds the same suffix to patched modules.
constexpr std::string_view kFullClosing =
    "_gate.\n- Only change internal logic. Do NOT add, remove, or rename ports.\n"
    "- Return ONLY the JSON. No explanation outside the JSON block.\n";

// Both line numbers are inclusive and count from 1. The sample entry 45 to 52 becomes the slice
// [44:52] in apply_patches, which replaces eight lines. Unlike the full prompt, this one asks for
// the module name to be kept.
constexpr std::string_view kDiffSchema =
    " targeted change(s). For each, return JSON:\n"
    "\n"
    "```json\n"
    "{\n"
    "  \"patches\": [\n"
    "    {\"start_line\": 45, \"end_line\": 52, \"new_content\": \"replacement code here\"},\n"
    "  ],\n"
    "  \"transformation_class\": \"<one of: parameterization, structural, impl_swap>\",\n"
    "  \"claimed_area_delta_pct\": <negative number>,\n"
    "  \"rationale\": \"<what you changed and why>\"\n"
    "}\n"
    "```\n"
    "\n"
    "RULES:\n"
    "- Change as FEW lines as possible. One targeted optimization.\n"
    "- Preserve ALL output signals identically.\n"
    "- Preserve the module name and all port declarations.\n"
    "- Line numbers reference the gold RTL above.\n"
    "- RETURN ONLY JSON. No explanation. No prose. The JSON must be the FIRST character of your response.\n";

// What the prompts read of the signature map, with Python's own lookups so that a malformed
// port record fails as a missing key, a type error or an attribute error.
struct SigView {
  std::string module;
  nb::list ports;
};

// A missing target_module reads "unknown" and missing ports give an empty list. Python's list()
// takes any iterable and makes a new list, so the view does not change with the caller's; a value
// that cannot be iterated raises TypeError.
SigView view_of(nb::handle sig) {
  SigView v;
  v.module = py::str_of(sig.attr("get")("target_module", "unknown"), "target_module");
  v.ports = nb::borrow<nb::list>(py::import("builtins").attr("list")(sig.attr("get")("ports", nb::list())));
  return v;
}

// The names of the ports whose direction is exactly "output"; a name must be text, as
// ", ".join would require.
std::vector<std::string> output_names(const nb::list& ports) {
  std::vector<std::string> names;
  nb::str output("output");
  for (nb::handle p : ports) {
    if (!p.attr("get")("direction", nb::none()).equal(output)) continue;
    // Reached for output ports only, so an input without a name passes here, while an output
    // without one raises KeyError.
    nb::object name = p["name"];
    // The item number counts the outputs collected so far, not the position in ports: after two
    // good names the message says "sequence item 2".
    if (!PyUnicode_Check(name.ptr()))
      throw nb::type_error(("sequence item " + std::to_string(names.size()) + ": expected str instance, " +
                            Py_TYPE(name.ptr())->tp_name + " found")
                               .c_str());
    names.push_back(py::str_of(name, "port name"));
  }
  return names;
}

}  // namespace

std::string build_subagent_prompt(const std::string& gold_sv, nb::handle sig, const std::string& system_prompt,
                                  long long max_proposals) {
  SigView v = view_of(sig);
  std::vector<std::string> port_lines;
  for (nb::handle p : v.ports) {
    // Name and direction are required of every port and raise KeyError when missing; width falls
    // back to 1. A record with just the name clk and direction input gives "  clk (input,
    // width=1)".
    std::string name = py::str_of(p["name"], "port name");
    std::string direction = py::str_of(p["direction"], "port direction");
    std::string width = py::str_of(p.attr("get")("width", 1), "port width");
    port_lines.push_back("  " + name + " (" + direction + ", width=" + width + ")");
  }
  std::string seq_hint;
  // A missing clock_port gives None and an empty one is false as well, so both leave the hint out.
  if (py::truthy(sig.attr("get")("clock_port"))) seq_hint = kSequentialHint;
  std::vector<std::string> outs = output_names(v.ports);
  std::string output_constraint;
  // Left out when there are no outputs, since the parentheses would be empty; the diff prompt
  // writes "all outputs" in that case.
  if (!outs.empty())
    output_constraint = "\n\nCRITICAL CONSTRAINT: Every output signal (" + text::join(outs, ", ") +
                        ") must be computed IDENTICALLY to the gold. Copy the output derivation logic verbatim. "
                        "Do NOT change how any output is computed. Only optimize INTERNAL logic that does not "
                        "affect outputs.\n";

  std::string out(kFullOpening);
  out += seq_hint;
  out += output_constraint;
  out += "\n";
  out += system_prompt;
  out += "\n\n## Target Module: ";
  out += v.module;
  out += "\n\n## Port Interface (MUST preserve exactly):\n";
  out += text::join(port_lines, "\n");
  out += "\n\n## Gold RTL:\n```verilog\n";
  out += gold_sv;
  out += "\n```\n\n## Instructions:\nPropose up to ";
  out += std::to_string(max_proposals);
  out += kFullSchema;
  out += v.module;
  out += kFullClosing;
  return out;
}

std::string build_diff_prompt(const std::string& gold_sv, nb::handle sig, const std::string& system_prompt,
                              long long max_proposals) {
  SigView v = view_of(sig);
  std::vector<std::string> outs = output_names(v.ports);
  // Must stay the same split that apply_patches uses on the gold text. If the two disagreed on
  // what ends a line, the numbers shown to the agent would point at other lines when its patches
  // are applied.
  std::vector<std::string> lines = text::splitlines(gold_sv);
  std::vector<std::string> numbered;
  numbered.reserve(lines.size());
  // Numbers start at 1, and apply_patches subtracts 1 again to get the slice index. The prefix is
  // for the prompt only; patches are applied to the unnumbered gold text.
  for (size_t i = 0; i < lines.size(); ++i) numbered.push_back(std::to_string(i + 1) + ": " + lines[i]);

  std::string out =
      "You are a hardware optimization expert. Propose a TARGETED optimization\nfor this ";
  out += std::to_string(lines.size());
  out += "-line Verilog module. Do NOT rewrite the entire module.\nInstead, propose SPECIFIC line changes as a patch.\n\n";
  out += system_prompt;
  out += "\n\n## Target Module: ";
  out += v.module;
  out += "\n## Output signals (MUST be preserved): ";
  out += outs.empty() ? std::string("all outputs") : text::join(outs, ", ");
  out += "\n\n## Gold RTL (with line numbers):\n```\n";
  out += text::join(numbered, "\n");
  out += "\n```\n\n## Instructions:\nPropose up to ";
  out += std::to_string(max_proposals);
  out += kDiffSchema;
  return out;
}

}  // namespace tarnis::wembrol
