// Prompt texts and the operations that assemble them: the built-in system prompt, the
// sequential-design addenda, the data-path lock block, SVA removal and the user prompt.
#include <nanobind/nanobind.h>

#include "proposer.hpp"
#include "tarnis/py.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::proposer {

namespace {

// Embedded at build time from the prompt store's proposer_system.txt (one source of truth).
constexpr unsigned char kSystemPromptBytes[] =
#include "proposer_system_prompt.inc"
    ;

// Both addenda open with two newlines because append_sequential_constraints joins them to the
// system prompt without a separator of its own.
constexpr std::string_view kStrictSequential =
    "\n\nSEQUENTIAL DESIGN CONSTRAINTS (this block has a clock):\n"
    "This is a sequential (clocked) design. Default sequential proposals should preserve the register boundary "
    "and target same-state combinational logic optimizations. This is a tactical proposer bias: Tarnis can have "
    "separate M4 paths for register-changing transforms, but this proposer pass should not spend attempts on "
    "them unless that mode is explicitly requested.\n"
    "\n"
    "For this default pass, do NOT restructure registers. Do NOT:\n"
    "- Add new flip-flops or remove existing ones\n"
    "- Change register widths (e.g. 3-bit counter to 2-bit)\n"
    "- Swap between gray-code and binary pointer representations\n"
    "- Replace one-hot state encoding with binary or vice versa\n"
    "- Merge or split register arrays\n"
    "\n"
    "Register restructuring proposals are likely to be rejected by the pre-verification flop gate in this path. "
    "Instead, optimize the COMBINATIONAL logic between registers:\n"
    "- Simplify next-state logic (redundant conditions, dead branches)\n"
    "- Share arithmetic across mutually exclusive paths\n"
    "- Narrow comparators when full width is unused\n"
    "- Remove redundant mux levels in the datapath\n"
    "- Optimize priority encoders and decoders\n"
    "For this default pass, keep the register structure identical between gold and gate.\n";

// The milder text, used when the caller allows register restructuring; it replaces the strict
// block and is never added on top of it, since the two contradict each other.
constexpr std::string_view kRelaxedSequential =
    "\n\nSEQUENTIAL DESIGN (this block has a clock):\n"
    "Register restructuring is ALLOWED but requires two independent sequential provers (yosys equiv_induct + sby "
    "PDR) to both agree. Register-changing proposals that fail sequential equivalence will be rejected. "
    "Combinational-only optimizations are lower risk.\n";

// Ends right after an opening code fence, so the preserved lines must follow directly and
// kLockTail must close the fence. The dash is written as UTF-8 byte escapes; the space after it
// matters, because a hex escape goes on taking hex digits and would swallow the D and A of the
// next word.
constexpr std::string_view kLockHeading =
    "\n\n## CRITICAL \xE2\x80\x94 DATA-PATH PRESERVATION + ENCODING LOCK\n"
    "\n"
    "TWO HARD CONSTRAINTS:\n"
    "\n"
    "1. PRESERVE DATA-PATH: The following lines from the gold module are DATA-PATH output logic. Copy them "
    "CHARACTER-FOR-CHARACTER into your gate_sv. Do NOT modify, rearrange, paraphrase, or rewrite these lines:\n"
    "\n"
    "```\n";

// Starts with a newline because the joined lines end without one, and the closing fence needs a
// line of its own. The second rule refers back to "constraint 1" and to lines "above", so the
// order of heading, lines and tail is part of the meaning.
constexpr std::string_view kLockTail =
    "\n```\n"
    "\n"
    "2. ENCODING LOCK: Do NOT change the pointer encoding. If gold uses one-hot pointers (FIFO_DEPTH-wide vectors "
    "with exactly one bit set), your gate MUST also use one-hot pointers. Do NOT replace one-hot with binary "
    "counters \xE2\x80\x94 that would require rewriting the data-path read mux above, violating constraint 1. "
    "Optimize WITHIN the existing encoding: dead-logic removal, constant propagation, comparison narrowing, "
    "common-subexpression sharing, redundant guard removal. These are high-value optimizations that reduce area "
    "WITHOUT changing the pointer/memory architecture.\n";

// A function-local static: the pattern is compiled on the first call and reused afterwards, and
// C++ guarantees that concurrent first calls initialise it once.
const re::Regex& sva_line_re() {
  static const re::Regex rx(kSvaLinePattern);
  return rx;
}

nb::object builtins_attr(const char* name) { return py::import("builtins").attr(name); }

}  // namespace

// The word property is required, so an immediate assertion such as "assert (a == b);" does not
// match. The closing word boundary also rejects longer identifiers such as property_x.
const char* const kSvaLinePattern = R"(^\s*(?:assert|assume|cover|restrict)\s+property\b)";
// The json tag is optional, and the lazy group ends at the first line break followed by a closing
// fence, so with two fenced blocks in one answer the first match does not run into the second.
const char* const kFencedJsonPattern = "```(?:json)?\\s*\\n(.*?)\\n```";

// The view points into a static array and stays valid for the whole run, so callers may keep it
// without copying. The length comes from sizeof, which means that whatever the included data
// holds, down to its last byte, is part of the prompt.
std::string_view builtin_system_prompt() {
  return {reinterpret_cast<const char*>(kSystemPromptBytes), sizeof(kSystemPromptBytes)};
}

// Without a clock the prompt comes back unchanged, whatever allow_restructuring says. Otherwise
// exactly one addendum is appended; nothing detects an earlier one, so a second call on the result
// would add another.
std::string append_sequential_constraints(std::string system_prompt, bool has_clock, bool allow_restructuring) {
  if (!has_clock) return system_prompt;
  system_prompt += allow_restructuring ? kRelaxedSequential : kStrictSequential;
  return system_prompt;
}

// The lines go in verbatim, one per row, since the prompt asks for a character-for-character copy.
// An empty list still produces the full block around an empty fence, so the caller decides whether
// a lock is wanted.
std::string build_datapath_lock_block(const std::vector<std::string>& preserve_lines) {
  std::string out(kLockHeading);
  out += text::join(preserve_lines, "\n");
  out += kLockTail;
  return out;
}

// Walks the text line by line with one flag that says whether a property statement is open. For
// "assert property (@(posedge clk)" followed by "  a |-> b);" the first line sets the flag, the
// second clears it, and both are dropped.
std::string strip_sva_assertions(std::string_view sv_text) {
  std::vector<std::string> kept;
  bool in_sva = false;
  for (std::string& line : text::splitlines(sv_text)) {
    // Tested before the flag is used, so a statement that fits on one line opens and closes within
    // the same pass and the next line is kept.
    if (sva_line_re().match(line)) in_sva = true;
    if (in_sva) {
      // A statement ends at the first line whose last character, trailing blanks aside, is a
      // semicolon; that line still belongs to the statement and is dropped with it.
      if (text::endswith(text::rstrip(line), ";")) in_sva = false;
      continue;
    }
    kept.push_back(std::move(line));
  }
  // The separator goes between lines, so no line break is added after the last one.
  return text::join(kept, "\n");
}

std::optional<std::string> find_module_header(std::string_view gold_sv, std::string_view target_module) {
  // The name must end where the identifier ends: a module whose name merely starts with the
  // target name (fifo_ctrl for fifo) must not be taken for the target's header. Scanned by hand
  // rather than with a pattern built from the name: a long name would make the pattern too
  // large to compile, and the scan stays linear in the text.
  if (target_module.empty()) {  // the pattern is small then, and its backtracking rules apply
    // The lookahead forbids an identifier character after the whitespace, but \s+ may give back a
    // blank to satisfy it. "module  x (a);" with two spaces matches that way, while "module x
    // (a);" with one space does not.
    static const re::Regex any_name("(module\\s+(?![\\w$]).*?\\);)", re::DOTALL);
    auto m = any_name.search(gold_sv);
    return m ? std::optional<std::string>(m->str(1)) : std::nullopt;
  }
  static const re::Regex ident_char("[\\w$]");
  // Each occurrence of the word is tried, including the one inside "endmodule"; a failed candidate
  // just moves the search on by one character.
  for (size_t i = gold_sv.find("module"); i != std::string_view::npos; i = gold_sv.find("module", i + 1)) {
    size_t n = i + 6;
    size_t ws = text::leading_space_bytes(gold_sv.substr(n));
    // At least one whitespace character must follow the keyword, which rules out identifiers such
    // as module_a. When the word ends the text, substr yields an empty view and the candidate is
    // skipped as well.
    if (ws == 0) continue;
    n += ws;
    // substr shortens the piece near the end of the text, so a name that is cut off compares
    // unequal instead of reading past the end.
    if (gold_sv.substr(n, target_module.size()) != target_module) continue;
    n += target_module.size();
    if (ident_char.match(gold_sv, n)) continue;
    // The header runs to the first ");" after the name. In "module fifo #(parameter W = 8) (input
    // clk);" the parameter list closes with ") " and is passed over, so the result reaches the end
    // of the port list.
    size_t close = gold_sv.find(");", n);
    if (close == std::string_view::npos) return std::nullopt;  // no later start can close either
    // The added 2 keeps the closing ");" in the returned text.
    return std::string(gold_sv.substr(i, close + 2 - i));
  }
  return std::nullopt;
}

namespace {

// The user prompt's sections past the first three, each added only when it has something to say.

void add_prior_result(std::vector<std::string>& parts, const std::optional<std::string>& prior_optimized_gate,
                      std::optional<double> prior_measured_delta_pct) {
  // The gate decides whether the section appears: a measured delta without a gate text is not
  // shown, as there would be nothing to continue from.
  if (!prior_optimized_gate || prior_optimized_gate->empty()) return;
  std::string delta_str = "unknown";
  // The plus in the format keeps the sign visible in both directions: -12.34 becomes "-12.3%" and
  // 4 becomes "+4.0%". Without a measurement the word "unknown" stands in its place.
  if (prior_measured_delta_pct) delta_str = py::format_value(nb::float_(*prior_measured_delta_pct), "+.1f") + "%";
  parts.push_back(
      "\n## Prior optimization result (CONTINUE from this)\nA previous optimization pass already achieved " +
      delta_str +
      " area reduction. The optimized gate is shown below. Your job: find ADDITIONAL savings the prior pass "
      "missed. The prior gate may have already shared arithmetic units or narrowed comparators \xE2\x80\x94 look "
      "for DIFFERENT optimization opportunities (dead logic, redundant muxes, further sharing, width reduction "
      "on signals the prior pass didn't touch).\n```verilog\n" +
      *prior_optimized_gate + "\n```\n");
}

// The first five failed and the first three successful prior attempts, as two sections.
void add_prior_outcomes(std::vector<std::string>& parts, nb::handle prior_failures) {
  if (prior_failures.is_none() || !py::truthy(prior_failures)) return;
  nb::str success("success");
  std::vector<nb::object> failures, successes;
  for (nb::handle entry : prior_failures) {
    // Entries are read with get(), so one without prior_outcome yields None, does not equal
    // "success" and is listed among the failures.
    nb::object outcome = entry.attr("get")("prior_outcome");
    if (outcome.equal(success)) {
      // The limit is tested inside the success branch, so a fourth success is ignored and does not
      // slip into the failure list.
      if (successes.size() < 3) successes.push_back(nb::borrow(entry));
    } else if (failures.size() < 5) {
      failures.push_back(nb::borrow(entry));
    }
  }
  if (!failures.empty()) {
    std::vector<std::string> lines;
    int n = 1;
    for (const nb::object& f : failures) {
      // The fallback covers a missing key. The counter follows the kept entries, so the numbering
      // starts at 1 and has no gaps even when successes lay between the failures.
      lines.push_back(std::to_string(n++) + ". " +
                      py::str_of(f.attr("get")("outcome_reason", "unknown"), "prior attempt outcome_reason"));
      // The explanation is optional; when it is missing or empty the numbered reason stands alone,
      // otherwise it follows as an indented line under its number.
      nb::object analysis = f.attr("get")("analyst_explanation", "");
      if (py::truthy(analysis))
        lines.push_back("   Analysis: " + py::str_of(analysis, "prior attempt analyst_explanation"));
    }
    parts.push_back(
        "\n## Prior verification failures (AVOID these patterns)\nPrevious optimization attempts were rejected "
        "by the verifier:\n" +
        text::join(lines, "\n") +
        "\n\nYour proposal MUST avoid the same failure modes. The verifier catches: counter restructuring, "
        "register width changes, timing violations, and structural regressions.\n");
  }
  // Successes are listed by reason alone and numbered afresh, independently of the failure
  // section, which may be absent.
  if (!successes.empty()) {
    std::vector<std::string> lines;
    int n = 1;
    for (const nb::object& s : successes)
      lines.push_back(std::to_string(n++) + ". " +
                      py::str_of(s.attr("get")("outcome_reason", "unknown"), "prior attempt outcome_reason"));
    parts.push_back("\n## Prior SUCCESSES (REPEAT these strategies)\n" + text::join(lines, "\n") + "\n");
  }
}

void add_synthesis_baseline(std::vector<std::string>& parts, const std::optional<std::string>& synth_report) {
  // No report and an empty report are treated alike, so the prompt never shows an empty baseline
  // block.
  if (!synth_report || synth_report->empty()) return;
  parts.push_back(
      "\n## Synthesis baseline (yosys synth_stat on gold)\n```\n" + *synth_report +
      "\n```\nThis is what the design looks like AFTER synthesis. Your optimization must reduce one or more of "
      "these cell counts. If your change only affects source-level style but produces the same cell counts, it "
      "is wasted \xE2\x80\x94 target structural changes the synthesizer cannot discover on its own.\n");
}

// The gold's module header with the gate's module name, to be copied as it is.
void add_mandatory_header(std::vector<std::string>& parts, const std::string& gold_sv, nb::handle sig,
                          const std::string& target_module) {
  auto header = find_module_header(gold_sv, target_module);
  // If no header is found the section is left out, and the model still has the full gold source to
  // work from.
  if (!header) return;
  std::string gate_module = target_module + "_gate";
  nb::str key("gate_module");
  // The signature's own gate_module takes precedence over the "_gate" suffix. nb::borrow does not
  // check the type, so sig must already be known to be a dict.
  if (nb::borrow<nb::dict>(sig).contains(key)) gate_module = py::str_of(sig[key], "gate_module");
  // The header starts with "module", whitespace and the target name (the search anchors it
  // there); the name is swapped whatever whitespace the gold puts before it.
  std::string gate_header = *header;
  re::Regex lead("module\\s+");
  // For "module  fifo (input clk);" the match ends at offset 8, and the 4 characters of the target
  // name there are replaced, giving "module  fifo_gate (input clk);". A later use of the same name
  // in the header is left alone.
  if (auto m = lead.match(gate_header)) gate_header.replace(m->end(0), target_module.size(), gate_module);
  parts.push_back("\n## MANDATORY: Copy this module header EXACTLY into your gate\n```verilog\n" + gate_header +
                  "\n```\nDo NOT rename, remove, or reorder any port. The verification miter binds gold and gate "
                  "by port name.\n");
}

// The first 20 rows of the switching-activity table.
void add_switching_activity(std::vector<std::string>& parts, nb::handle toggle_activity) {
  if (toggle_activity.is_none() || !py::truthy(toggle_activity)) return;
  // nb::borrow makes no type check here either, so the caller must pass a real list or None.
  nb::list rows = nb::borrow<nb::list>(toggle_activity);
  std::vector<std::string> lines;
  // Rows are taken in the order given and nothing sorts them here. The heading promises the
  // highest toggle rate first, so the list must arrive in that order, or the cut at 20 would drop
  // the wrong signals.
  size_t n = std::min<size_t>(rows.size(), 20);
  for (size_t i = 0; i < n; ++i) {
    nb::object row = rows[i];
    lines.push_back("| " + py::str_of(row["signal"], "toggle_activity signal") + " | " +
                    py::str_of(row["width"], "toggle_activity width") + " | " +
                    py::format_value(row["toggles_per_cycle"], ".2f") + " |");
  }
  // The cycle count is taken from the first row for the whole table and falls back to 1000 when
  // absent. Reading row 0 relies on the empty-list return above.
  std::string cycles = py::str_of(rows[0].attr("get")("cycles", 1000), "toggle_activity cycles");
  parts.push_back("\n## Switching activity (verilator, " + cycles +
                  " cycles)\nSignals ranked by toggles/cycle (highest first). Target high-toggle signals for "
                  "operand isolation, bus gating, or conditional computation skip \xE2\x80\x94 reducing their "
                  "switching saves dynamic power without changing functional behavior.\n\n| Signal | Width | "
                  "Toggles/Cycle |\n|--------|-------|---------------|\n" +
                  text::join(lines, "\n") + "\n");
}

}  // namespace

// Collects the prompt as a list of sections: three fixed ones, the optional ones, which add
// themselves when they have content, and the closing request. The signature and the attempt lists
// are read through Python calls, so the caller must hold the GIL.
std::string build_user_prompt(const std::string& gold_sv, nb::handle sig, const std::string& target_module,
                              long long max_proposals, const std::optional<std::string>& synth_report,
                              const std::optional<std::string>& prior_optimized_gate,
                              std::optional<double> prior_measured_delta_pct, nb::handle toggle_activity,
                              nb::handle prior_failures) {
  std::vector<std::string> parts;
  // Rendered once and used in both the first and the last section, so the two requests for a
  // number of proposals cannot disagree.
  const std::string max_text = std::to_string(max_proposals);
  parts.push_back("Target module: `" + target_module + "`\nNumber of proposals requested: " + max_text + "\n");
  parts.push_back("\n## Module signature (from signature.json)\n```json\n" + py::json_dumps(sig, 2) + "\n```\n");
  parts.push_back("\n## Gold-reference Verilog source (ORIGINAL \xE2\x80\x94 correctness anchor)\n```verilog\n" +
                  gold_sv + "\n```\n");
  add_prior_result(parts, prior_optimized_gate, prior_measured_delta_pct);
  add_prior_outcomes(parts, prior_failures);
  add_synthesis_baseline(parts, synth_report);
  add_mandatory_header(parts, gold_sv, sig, target_module);
  add_switching_activity(parts, toggle_activity);
  parts.push_back("\nNow propose " + max_text +
                  " distinct area-optimization transformations on this module. Output ONLY the fenced JSON block "
                  "per the system prompt's spec.");
  // Sections end with a newline and the next one begins with another; the join adds a third, which
  // leaves two blank lines between neighbours.
  return text::join(parts, "\n");
}

}  // namespace tarnis::proposer
