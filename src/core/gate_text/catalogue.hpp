// The one table of the gate rules: every refusal rule and every construct kind the rules admit,
// each with a stable short name. Tests switch rules off by name and ask which kinds a text uses
// (see tarnis::gate_policy::probe_gate_text); production checks never do. Internal to
// src/core/gate_text.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokens.hpp"

namespace tarnis::gate_policy::gate_text {

// X(id, name, switchable). A rule that is not switchable guards the rules' own reading of the
// text (or the file system): past it there is nothing sound to check.
#define TARNIS_GATE_RULES(X)                                                                           \
  X(lone_carriage_return, "lone-carriage-return", true)                                                \
  X(control_character, "control-character", true)                                                      \
  X(non_ascii, "non-ascii", true)                                                                      \
  X(tool_comment, "tool-comment", true)                                                                \
  X(default_nettype, "default-nettype", true)                                                          \
  X(header_conditional_code, "header-conditional-code", true)                                          \
  X(directive_before_module, "directive-before-module", true)                                          \
  X(compiler_directive, "compiler-directive", true)                                                    \
  X(macro_not_from_headers, "macro-not-from-headers", true)                                            \
  X(system_task, "system-task", true)                                                                  \
  X(simulator_only_keyword, "simulator-only-keyword", true)                                            \
  X(keyword_outside_subset, "keyword-outside-subset", true)                                            \
  X(procedural_assign, "procedural-assign", true)                                                      \
  X(attribute, "attribute", true)                                                                      \
  X(event_trigger, "event-trigger", true)                                                              \
  X(cast, "cast", true)                                                                                \
  X(delay, "delay", true)                                                                              \
  X(event_control_in_statement, "event-control-in-statement", true)                                    \
  X(event_list_incomplete, "event-list-incomplete", true)                                              \
  X(async_load_signal, "async-load-signal", true)                                                      \
  X(always_without_event_list, "always-without-event-list", true)                                      \
  X(hierarchical_name, "hierarchical-name", true)                                                      \
  X(shift_constant_amount, "shift-constant-amount", true)                                              \
  X(shift_by_function, "shift-by-function", true)                                                      \
  X(arithmetic_shift_wide_signal, "arithmetic-shift-wide-signal", true)                                \
  X(parameter_shift_amount, "parameter-shift-amount", true)                                            \
  X(constant_loses_bits, "constant-loses-bits", true)                                                  \
  X(constant_unknown, "constant-unknown", true)                                                         \
  X(module_var_init_signal, "module-var-init-signal", true)                                            \
  X(local_var_init, "local-var-init", true)                                                            \
  X(const_call, "const-call", true)                                                                    \
  X(const_call_width_argument, "const-call-width-argument", true)                                      \
  X(function_output_argument, "function-output-argument", true)                                        \
  X(subroutine_writes_module_var, "subroutine-writes-module-var", true)                                \
  X(subroutine_read_before_write, "subroutine-read-before-write", true)                                \
  X(subroutine_reads_non_argument, "subroutine-reads-non-argument", true)                              \
  X(comb_select_outside_range, "comb-select-outside-range", true)                                      \
  X(comb_reads_only_shifted_out, "comb-reads-only-shifted-out", true)                                  \
  X(comb_reads_only_x_fed, "comb-reads-only-x-fed", true)                                              \
  X(comb_reads_no_signal, "comb-reads-no-signal", true)                                                \
  X(comb_read_before_write, "comb-read-before-write", true)                                            \
  X(comb_condition_shifted_out, "comb-condition-shifted-out", true)                                    \
  X(comb_reads_only_untaken, "comb-reads-only-untaken", true)                                          \
  X(comb_reads_only_two_state, "comb-reads-only-two-state", true)                                      \
  X(two_state_x_value, "two-state-x-value", true)                                                      \
  X(fill_in_operation, "fill-in-operation", true)                                                      \
  X(bits_of_signal, "bits-of-signal", true)                                                            \
  X(bits_signedness, "bits-signedness", true)                                                          \
  X(port_cast_of_name, "port-cast-of-name", true)                                                      \
  X(signed_expression_at_wider_port, "signed-expression-at-wider-port", true)                          \
  X(clocked_temp_read_outside, "clocked-temp-read-outside", true)                                      \
  X(signed_whole_select_shift, "signed-whole-select-shift", true)                                      \
  X(casex, "casex", true)                                                                              \
  X(case_selector_unsized, "case-selector-unsized", true)                                              \
  X(case_item_sign_width, "case-item-sign-width", true)                                                \
  X(case_item_xz, "case-item-xz", true)                                                                \
  X(unique_case_overlap, "unique-case-overlap", true)                                                  \
  X(unique_case_uncovered, "unique-case-uncovered", true)                                              \
  X(not_shown_read_alike, "not-shown-read-alike", true)                                                \
  X(unreadable, "unreadable", false)                                                                   \
  X(yosys_syntax_error, "yosys-syntax-error", false)                                                   \
  X(design_file_access, "design-file-access", false)

// The list above is expanded twice, once here into enumerators and once below into kRules, so a
// rule's numeric value is its position in the list and also its index into the table. A check asks
// rule_on whether its rule applies, then builds its refusal through at; both look at active_probe,
// which is null outside a probe. A new rule needs just one X line: inserting it in the middle
// renumbers the later rules, while their names, which tests use, stay as they are. The underlying
// type leaves room for values up to 255, count included.
enum class Rule : unsigned char {
#define TARNIS_RULE_ID(id, name, switchable) id,
  TARNIS_GATE_RULES(TARNIS_RULE_ID)
#undef TARNIS_RULE_ID
      count
};
// The enumerator count comes after the expanded list, so its value equals the number of rules. It
// sizes both kRules and Probe::off, so it must stay last: an enumerator placed after it would
// index past the end of both.
inline constexpr size_t kRuleCount = static_cast<size_t>(Rule::count);

// One row of the rule table, found by the enumerator's value:
// kRules[static_cast<size_t>(Rule::casex)].name is "casex". The id itself is not stored in the
// row, because the position already says which rule it is.
struct RuleEntry {
  // Views a string literal, which lives as long as the program, so the table can be constexpr and
  // a copy of the view stays valid. Tests select rules by this text, so changing it breaks them
  // even though the code still compiles.
  std::string_view name;
  // This flag is information for whoever fills Probe::off. Neither rule_on nor the bitset looks at
  // it, so a bit set for a rule marked false, such as unreadable, would switch that rule off as
  // well; the code that sets the bits has to honour the flag.
  bool switchable;
};
// The outer pair of braces is the std::array and the inner pair the plain array it holds, which
// lets each X line supply one braced row. Size and rows come from the same list, so no row can be
// left out and default to an empty name.
inline constexpr std::array<RuleEntry, kRuleCount> kRules = {{
#define TARNIS_RULE_ENTRY(id, name, switchable) {name, switchable},
    TARNIS_GATE_RULES(TARNIS_RULE_ENTRY)
#undef TARNIS_RULE_ENTRY
}};

// The construct kinds the rules admit, by group. Told from a text's tokens (construct_kinds).
inline constexpr std::string_view kConstructs[] = {
    // ports and declarations
    "ansi-ports", "body-ports", "inout-port", "signed-port", "parameter-port-list",
    // types
    "wire", "reg", "logic", "bit", "int", "int-unsigned", "integer", "byte", "shortint", "longint", "signed-var",
    "supply-net", "tri-net", "net-with-value", "var-with-constant", "range-not-zero-based", "memory",
    "packed-multi-dim", "typedef-enum", "genvar",
    // parameters
    "parameter", "localparam", "typed-parameter", "string-parameter", "override-named", "override-positional",
    // blocks and statements
    "assign", "always-star", "always-comb", "always-ff", "always-latch", "always-clocked", "async-reset",
    "level-event-list", "initial", "if", "case", "casez", "unique-case", "priority-case", "case-default",
    "case-one-hot", "for", "while", "repeat", "do-while", "break-continue", "named-block", "local-declaration",
    "blocking", "nonblocking", "compound-assign", "shift-assign", "increment", "select-on-left", "concat-on-left",
    // functions and tasks
    "function", "automatic-function", "function-call", "return", "task", "task-output", "task-call",
    // operators
    "op-add-sub", "op-mul", "op-div-mod", "op-power", "op-bitwise", "op-reduction", "op-logical", "op-equality",
    "op-case-equality", "op-relational", "op-shift", "op-arith-shift", "op-conditional", "op-concat",
    "op-replicate", "bit-select", "part-select", "indexed-part-select",
    // literals and system functions
    "sized-literal", "signed-literal", "fill-literal", "string-literal", "$signed", "$unsigned", "$clog2", "$bits",
    "$readmem",
    // instances and generate forms
    "instance-named", "instance-positional", "instance-array", "instance-in-generate", "gate-primitive",
    "generate-region", "generate-for", "generate-if", "generate-case", "assertion", "header-macro"};
// Computed from the array, so adding a kind needs no second edit. It is the exclusive upper bound
// of the indices that construct_kinds returns. Those indices shift when a kind is inserted ahead
// of others, so anything kept for longer than a run should hold the name and not the number.
inline constexpr size_t kConstructCount = sizeof(kConstructs) / sizeof(kConstructs[0]);

// The state of a test's probe, when one runs on this thread: which rules are off, which rule
// built each refusal text, and the construct kinds of the gate's own text.
struct Probe {
  // Bit n stands for the rule whose enumerator has the value n. A new bitset is all zeros, so a
  // fresh probe leaves every rule on until a bit is set.
  std::bitset<kRuleCount> off;
  // Keyed by the complete refusal text that at returns, so a caller holding only that string can
  // find out which rule made it. The text must be looked up unchanged: a prefix added later would
  // make the lookup miss.
  std::unordered_map<std::string, Rule> built;
  // Indices into kConstructs, the form in which construct_kinds returns them, and not the kinds'
  // names.
  std::vector<size_t> kinds;
};
// Null means that no probe runs, and then each rule applies and nothing is recorded. Being
// thread_local, a probe set on one thread leaves checks on other threads unchanged. It is a plain
// pointer that nothing here frees, so whoever sets it must keep the Probe alive while it is set
// and clear it before the Probe goes away, or the next rule_on on that thread reads a dead object.
extern thread_local Probe* active_probe;

// A rule's refusal: `what` at its line, recorded for a probe when one is active.
inline std::string at(Rule rule, const std::string& what, size_t line) {
  // This calls the overload that takes only the text and the line; the argument count tells the
  // two apart, so there is no recursion. The string is kept in a variable because the recorded key
  // and the returned text have to be identical.
  std::string refusal = at(what, line);
  // emplace leaves an existing entry alone, so if two rules build the same text for the same line,
  // the first one stays on record. The key is a copy, which leaves the caller's string independent
  // of the probe.
  if (active_probe) active_probe->built.emplace(refusal, rule);
  return refusal;
}

// Whether a rule applies: always, unless a test's probe switched it off.
inline bool rule_on(Rule rule) { return !active_probe || !active_probe->off.test(static_cast<size_t>(rule)); }

// The construct kinds a gate's tokens use (indices into kConstructs); `procedural` marks the
// tokens inside always and initial blocks, functions and tasks.
std::vector<size_t> construct_kinds(const std::vector<Token>& tk, const std::vector<bool>& procedural);

}  // namespace tarnis::gate_policy::gate_text
