// The rules on what blocks and functions read and write, from the walk's facts.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "rules.hpp"

namespace tarnis::gate_policy::gate_text {

namespace {

// The line a refusal names: each ends in " (line N)".
size_t line_of(const std::string& why) {
  size_t open = why.rfind("(line ");
  return open == std::string::npos ? 0 : static_cast<size_t>(std::strtoull(why.c_str() + open + 6, nullptr, 10));
}

// Each task's and function's arguments in order, marked where it writes them (output, inout).
TaskSignatures subroutine_signatures(const std::vector<Token>& tk) {
  TaskSignatures out;
  for (size_t i = 0; i < tk.size(); ++i) {
    if (!is_kw(tk[i], "task") && !is_kw(tk[i], "function")) continue;
    size_t k = i + 1;
    while (k < tk.size() && (tk[k].kind == Kind::keyword || is_op(tk[k], "[")))
      k = is_op(tk[k], "[") ? skip_group(tk, k) : k + 1;
    if (k >= tk.size() || !names_something(tk[k])) continue;
    std::vector<bool>& args = out[name_of(tk[k])];
    args.clear();
    ++k;
    bool writes = false;
    auto direction = [&](const Token& t) {
      if (is_kw(t, "input")) writes = false;
      if (is_kw(t, "output") || is_kw(t, "inout")) writes = true;
    };
    if (k < tk.size() && is_op(tk[k], "(")) {
      size_t close = skip_group(tk, k) - 1;
      for (size_t a = k + 1; a < close; ++a) {
        if (opens_group(tk[a])) {
          a = skip_group(tk, a) - 1;
          continue;
        }
        direction(tk[a]);
        bool name_ends = a + 1 == close || is_op(tk[a + 1], ",") || is_op(tk[a + 1], "[");
        if (names_something(tk[a]) && name_ends) args.push_back(writes);
      }
      continue;
    }
    // Arguments declared in the body, before its first statement.
    for (++k; k < tk.size() && tk[k].kind == Kind::keyword && declaration_word(tk[k].text);) {
      bool port = is_kw(tk[k], "input") || is_kw(tk[k], "output") || is_kw(tk[k], "inout");
      direction(tk[k]);
      for (; k < tk.size() && !is_op(tk[k], ";"); ++k) {
        if (opens_group(tk[k])) {
          k = skip_group(tk, k) - 1;
          continue;
        }
        if (port && names_something(tk[k]) && k + 1 < tk.size() &&
            (is_op(tk[k + 1], ",") || is_op(tk[k + 1], ";") || is_op(tk[k + 1], "[")))
          args.push_back(writes);
      }
      ++k;
    }
  }
  return out;
}

}  // namespace

const std::vector<std::string>& GateRules::macro_names(std::string_view macro, int depth) {
  if (auto known = macro_names_.find(macro); known != macro_names_.end()) return known->second;
  std::set<std::string, std::less<>> names;  // once each: bodies that use a macro twice stay small
  const std::string* body = macro_body(macro);
  if (body && depth < 64) {
    Lexed lx = lex(*body);
    for (const Token& t : lx.tokens) {
      if (names_something(t)) names.emplace(name_of(t));
      else if (t.kind == Kind::directive)
        for (const std::string& n : macro_names(directive_name(t), depth + 1)) names.insert(n);
    }
  }
  return macro_names_[std::string(macro)] = std::vector<std::string>(names.begin(), names.end());
}

// yosys 0.23 works out a call whose arguments are all constants while it reads the text, by rules
// of its own: an out-of-range select in the function is 0 to it and x to Icarus, a select of a
// signed argument signed.
// yosys 0.23 folds an operation on constants in a function's or task's call argument at the
// constants' own width (`f(a | -3'd1)` of a 6-bit input: 000111), where the language evaluates
// it at the input's (111111), as Icarus does.
std::string GateRules::folded_argument_refusal(size_t call) const {
  size_t e = call + 1 < tk_.size() && is_op(tk_[call + 1], "(") ? std::min(tk_[call + 1].group_end, tk_.size()) : call + 1;
  return at(Rule::const_call_width_argument, "a call argument with an operation on constants whose value depends on its width (" +
                excerpt(tk_, call, e) + ")" + kNotAllowed +
                "write the constant at the argument's width (8'hff, not -3'd1) or compute it outside the call "
                "(synthesis folds it at the constants' own width)",
            tk_[call].line);
}

std::string GateRules::constant_call_refusal(size_t call) const {
  size_t e = call + 1 < tk_.size() && is_op(tk_[call + 1], "(") ? std::min(tk_[call + 1].group_end, tk_.size()) : call + 1;
  return at(Rule::const_call, "a call with only constant arguments (" + excerpt(tk_, call, e) + ")" + kNotAllowed +
                "write its value, or pass the signals it depends on (yosys works such a call out while reading, "
                "by other rules than a simulator)",
            tk_[call].line);
}

std::optional<std::string> GateRules::subroutine_rules(const BlockFacts& f) {
  std::string what = std::string(f.kind == BlockFacts::Kind::function ? "function " : "task ") + std::string(f.name);
  const size_t line = tk_[f.kw].line;
  if (f.kind == BlockFacts::Kind::function && !f.outputs.empty() && rule_on(Rule::function_output_argument))
    return at(Rule::function_output_argument, "a function with an output argument (" + std::string(f.name) + ")" + kNotAllowed +
                  "return the value instead",
              line);
  auto own = [&](std::string_view n) { return f.locals.count(n) || f.outputs.count(n) || (f.returns && n == f.name); };
  for (const auto& w : f.writes)
    if (!own(w.name) && !f.inputs.count(w.name) && rule_on(Rule::subroutine_writes_module_var))
      return at(Rule::subroutine_writes_module_var, what + " writing " + std::string(w.name) + ", which is not its own variable" + kNotAllowed +
                    "declare " + std::string(w.name) +
                    " inside it, or return the value and assign it where it is called",
                tk_[w.tok].line);
  for (size_t r = 0; r < f.reads.size(); ++r) {
    std::string_view n = f.reads[r].name;
    size_t at_line = tk_[std::min(f.reads[r].tok, tk_.size() - 1)].line;
    if (f.inputs.count(n)) continue;
    if (own(n)) {
      if (f.unwritten[r] && rule_on(Rule::subroutine_read_before_write))
        return at(Rule::subroutine_read_before_write, what + " reading " + std::string(n) + " before writing it" + kNotAllowed + "write " +
                      std::string(n) + " first on every path (a simulator keeps its value from the last call)",
                  at_line);
      continue;
    }
    if (is_param(n) || genvar(n, f.reads[r].tok) || !rule_on(Rule::subroutine_reads_non_argument)) continue;
    return at(Rule::subroutine_reads_non_argument, what + " reading " + std::string(n) + ", which is none of its arguments" + kNotAllowed + "pass " +
                  std::string(n) + " as an argument (a simulator runs the caller again only when one changes)",
              at_line);
  }
  return std::nullopt;
}

// The same select in a function or task the block calls, at any depth: its x reaches the
// block as the call's value.
std::optional<std::string> GateRules::called_outside_select(const ModuleFacts& m, const BlockFacts& block) {
  using BK = BlockFacts::Kind;
  std::map<std::string_view, const BlockFacts*> subs;
  for (const BlockFacts& f : m.blocks)
    if (f.kind == BK::function || f.kind == BK::task) subs[f.name] = &f;
  if (subs.empty()) return std::nullopt;
  std::vector<const BlockFacts*> todo{&block};
  std::set<const BlockFacts*> seen;
  std::optional<DeclaredTypes> outer;  // the module's own names, declared outside subroutines
  while (!todo.empty()) {
    const BlockFacts* at_block = todo.back();
    todo.pop_back();
    for (size_t k = at_block->kw + 1; k + 1 < at_block->end && k + 1 < tk_.size(); ++k) {
      if (!names_something(tk_[k]) || !is_op(tk_[k + 1], "(")) continue;
      auto f = subs.find(name_of(tk_[k]));
      if (f == subs.end() || f->second == at_block || !seen.insert(f->second).second) continue;
      const BlockFacts& sub = *f->second;
      todo.push_back(&sub);
      if (!outer) {
        outer.emplace();
        for (const Declared& d : m.declared) {
          bool inside = false;
          for (const auto& [name, g] : subs) inside = inside || (d.type_b >= g->kw && d.type_b < g->end);
          if (!inside) add_declared(*outer, d);
        }
      }
      DeclaredTypes types;
      for (const Declared& d : m.declared)
        if (d.type_b >= sub.kw && d.type_b < sub.end) add_declared(types, d);
      for (const auto& [name, t] : *outer) types.emplace(name, t);
      for (const auto& r : sub.reads) {
        if (r.tok + 1 >= tk_.size() || !is_op(tk_[r.tok + 1], "[")) continue;
        if (select_outside(r.tok, types) && rule_on(Rule::comb_select_outside_range))
          return at(Rule::comb_select_outside_range, "a constant select outside the declared range (" + std::string(r.name) + "[...]) in " +
                        std::string(sub.name) + ", which a combinational block calls" + kNotAllowed +
                        "select within the declared range (a simulator folds the x it gives and may drop the "
                        "block's other reads from its @*)",
                    tk_[std::min(r.tok, tk_.size() - 1)].line);
      }
    }
  }
  return std::nullopt;
}

// The token ranges of a block's if branches and ?: arms that a constant condition never takes.
std::vector<std::pair<size_t, size_t>> GateRules::untaken_branches(const BlockFacts& blk) {
  std::vector<std::pair<size_t, size_t>> out;
  auto constant = [&](size_t b, size_t e, bool& truth) {
    std::optional<ConstFailure> failure;
    CVal v = evaluate(b, e, cur_module_, failure);
    if (failure || v.state != CVal::constant || v.opaque || !v.single()) return false;
    truth = v.lo != 0;
    return true;
  };
  std::set<size_t> if_conditions;
  for (const auto& f : blk.ifs) {
    if_conditions.insert(f.cond_b);
    bool truth;
    if (f.cond_b >= f.cond_e || !constant(f.cond_b, f.cond_e, truth)) continue;
    if (truth) out.push_back({f.else_b, f.else_e});
    else out.push_back({f.then_b, f.then_e});
  }
  const size_t end = std::min(blk.end, tk_.size());
  for (auto [b, q] : blk.conditions) {
    if (if_conditions.count(b) || q >= end || !is_op(tk_[q], "?")) continue;
    bool truth;
    if (!constant(b, q, truth)) continue;
    // The arms: to the matching ":", then to the end of the enclosing expression.
    size_t colon = end, stop = end;
    int pending = 0;
    for (size_t k = q + 1; k < end; ++k) {
      if (opens_group(tk_[k])) {
        k = std::max(k, skip_group(tk_, k) - 1);
        continue;
      }
      const Token& t = tk_[k];
      if (colon == end) {
        if (is_op(t, "?")) ++pending;
        if (is_op(t, ":") && pending-- == 0) colon = k, pending = 0;
        continue;
      }
      if (closes_group(t) || is_op(t, ";") || is_op(t, ",") || t.kind == Kind::keyword) {
        stop = k;
        break;
      }
      if (is_op(t, "?")) ++pending;
      if (is_op(t, ":") && pending-- == 0) {
        stop = k;
        break;
      }
    }
    if (colon == end) continue;
    if (truth) out.push_back({colon + 1, stop});
    else out.push_back({q + 1, colon});
  }
  return out;
}

// A two-state variable turns an x into 0 where yosys's netlist keeps the x, which the engines
// take as a free choice: so its value holds no `/` or `%` (by zero), no select with a signal
// index or reaching outside its range, no call, and no name such a select drives.
std::optional<std::string> GateRules::two_state_writes(const ModuleFacts& m) {
  using BK = BlockFacts::Kind;
  std::set<std::string_view> two_state;
  bool any = false;
  for (const BlockFacts& b : m.blocks)
    for (const auto& w : b.writes) any = any || !w.loop_header;
  if (!any && m.assigned.empty()) return std::nullopt;
  two_state = two_state_variables(m);
  if (two_state.empty()) return std::nullopt;
  DeclaredTypes types;
  for (const Declared& d : m.declared) add_declared(types, d);
  const std::set<std::string_view> x_fed = fed_by_outside_selects(m, types);
  auto check = [&](size_t target, std::string_view name) -> std::optional<std::string> {
    size_t k = target + 1;
    while (k < tk_.size() && is_op(tk_[k], "[")) k = skip_group(tk_, k);
    const bool assignment = k < tk_.size() && tk_[k].kind == Kind::op &&
                            (tk_[k].text == "=" || tk_[k].text == "<=" ||
                             (tk_[k].text.size() >= 2 && tk_[k].text.back() == '=' && tk_[k].text != "==" &&
                              tk_[k].text != "!=" && tk_[k].text != ">=") ||
                             tk_[k].text == "++" || tk_[k].text == "--");
    std::optional<size_t> bad;
    if (!assignment) {
      bad = target;  // a task's output, or a target the rules do not follow
    } else {
      for (size_t j = k + 1; j < tk_.size() && !is_op(tk_[j], ";") && !is_op(tk_[j], ",") && !bad; ++j) {
        const Token& t = tk_[j];
        if (t.kind == Kind::keyword) break;
        if (is_op(t, "/") || is_op(t, "%")) bad = j;
        if (!names_something(t) || is_param(name_of(t)) || genvar(name_of(t), j)) continue;
        if (j + 1 < tk_.size() && is_op(tk_[j + 1], "(")) bad = j;  // a call's value
        if (x_fed.count(name_of(t))) bad = j;
        Int from, to;
        if (j + 1 < tk_.size() && is_op(tk_[j + 1], "[") &&
            (!constant_select(j, from, to) || select_reaches_outside(j, types)))
          bad = j;
      }
    }
    if (!bad || !rule_on(Rule::two_state_x_value)) return std::nullopt;
    return at(Rule::two_state_x_value, "a two-state variable (" + std::string(name) + ") given a value that may be x (" +
                  excerpt(tk_, *bad, std::min(*bad + 1, tk_.size())) + ")" + kNotAllowed + "declare " +
                  std::string(name) +
                  " as logic (a two-state variable turns x into 0, where the netlist keeps an x the proofs take "
                  "as any value)",
              tk_[target].line);
  };
  for (const BlockFacts& b : m.blocks) {
    if (b.kind == BK::function || b.kind == BK::task) continue;
    for (const auto& w : b.writes)
      if (!w.loop_header && !b.locals.count(w.name) && two_state.count(w.name))
        if (auto why = check(w.tok, w.name)) return why;
  }
  for (const auto& [name, tok] : m.assigned)
    if (two_state.count(name))
      if (auto why = check(tok, name)) return why;
  return std::nullopt;
}

// The module's declared names' types, and its implicit nets (assigned, never declared: one bit).
void GateRules::module_types(const ModuleFacts& m, DeclaredTypes& types) {
  for (const Declared& d : m.declared) add_declared(types, d);
  for (const auto& [name, tok] : m.assigned) {
    if (types.count(name) || is_param(name)) continue;
    Sized s;
    s.known = true;
    s.width = 1;
    types.emplace(name, std::pair(s, false));
  }
}

// The module's names declared with a two-state type: bit, byte, shortint, int, longint, or an
// enum of one (an enum without a base type is an int).
std::set<std::string_view> GateRules::two_state_variables(const ModuleFacts& m) const {
  auto two_state_words = [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k)
      if (tk_[k].kind == Kind::keyword && (tk_[k].text == "bit" || tk_[k].text == "byte" || tk_[k].text == "shortint" ||
                                           tk_[k].text == "int" || tk_[k].text == "longint"))
        return true;
    return false;
  };
  std::set<std::string_view> out;
  for (const Declared& d : m.declared) {
    size_t b = d.type_b, e = d.type_e;
    if (e == b + 1 && names_something(tk_[b])) {
      auto base = enum_bases_.find(name_of(tk_[b]));
      if (base == enum_bases_.end() || !base->second) continue;
      std::tie(b, e) = *base->second;
      if (b == e) {
        out.insert(d.name);
        continue;
      }
    } else if (b < e && is_kw(tk_[b], "enum")) {
      size_t open = b + 1;
      while (open < e && !is_op(tk_[open], "{")) ++open;
      if (open == b + 1) {
        out.insert(d.name);
        continue;
      }
      e = open;
    }
    if (two_state_words(b, e)) out.insert(d.name);
  }
  return out;
}

std::optional<std::string> GateRules::module_rules(const ModuleFacts& m) {
  using BK = BlockFacts::Kind;
  for (const BlockFacts& b : m.blocks)
    if (b.kind == BK::function || b.kind == BK::task)
      if (auto why = subroutine_rules(b)) return why;
  if (auto why = signed_whole_select(m)) return why;
  if (auto why = cast_rules(m)) return why;
  if (auto why = two_state_writes(m)) return why;
  // Where each name is used outside functions and tasks, other than to declare or label it.
  std::vector<std::pair<size_t, size_t>> subroutines;
  for (const BlockFacts& b : m.blocks)
    if (b.kind == BK::function || b.kind == BK::task) subroutines.push_back({b.kw, b.end});
  std::unordered_map<std::string_view, std::vector<size_t>> uses;
  size_t next_sub = 0;
  for (size_t k = m.kw; k < m.end && k < tk_.size(); ++k) {
    if (next_sub < subroutines.size() && k == subroutines[next_sub].first) {
      k = std::max(k, subroutines[next_sub++].second) - 1;
      continue;
    }
    if (tk_[k].kind == Kind::directive) {  // a header macro: the names its body holds
      for (const std::string& n : macro_names(directive_name(tk_[k]), 0)) uses[n].push_back(k);
      continue;
    }
    if (!names_something(tk_[k]) || m.not_reads.count(k)) continue;
    if (k + 1 < tk_.size() && is_op(tk_[k + 1], "(")) continue;  // a call, or a port or parameter by name
    uses[name_of(tk_[k])].push_back(k);
  }
  std::unordered_set<size_t> initial_writes;
  std::unordered_map<std::string_view, bool> header_only;
  std::unordered_map<std::string_view, std::vector<std::pair<size_t, size_t>>> loop_spans;
  for (const BlockFacts& b : m.blocks) {
    if (b.kind == BK::function || b.kind == BK::task) continue;
    for (const auto& w : b.writes) {
      if (b.kind == BK::initial) initial_writes.insert(w.tok);
      auto [it, fresh] = header_only.emplace(w.name, w.loop_header);
      if (!fresh) it->second = it->second && w.loop_header;
    }
    for (const auto& l : b.loops) loop_spans[l.var].push_back({l.from, l.to});
  }
  for (const auto& [name, tok] : m.assigned) header_only[name] = false;
  // A loop's variable, written only in loop headers and used only inside those loops, belongs
  // to each loop alone: blocks may share it.
  std::unordered_map<std::string_view, bool> loop_only_memo;
  auto loop_only = [&](std::string_view n) {
    auto memo = loop_only_memo.find(n);
    if (memo != loop_only_memo.end()) return memo->second;
    bool only = false;
    auto h = header_only.find(n);
    auto spans = loop_spans.find(n);
    if (h != header_only.end() && h->second && spans != loop_spans.end()) {
      std::vector<std::pair<size_t, size_t>> s = spans->second;
      std::sort(s.begin(), s.end());
      only = true;
      size_t p = 0, reach = 0;
      for (size_t k : uses[n]) {  // in text order
        while (p < s.size() && s[p].first <= k) reach = std::max(reach, s[p++].second);
        if (reach <= k) {
          only = false;
          break;
        }
      }
    }
    loop_only_memo[n] = only;
    return only;
  };
  // Which always blocks and continuous assignments write each name (loop variables aside).
  std::unordered_map<std::string_view, std::vector<size_t>> writers;  // name -> blocks, in order
  for (size_t bi = 0; bi < m.blocks.size(); ++bi) {
    const BlockFacts& b = m.blocks[bi];
    if (b.kind != BK::comb && b.kind != BK::clocked) continue;
    for (const auto& w : b.writes) {
      if (b.locals.count(w.name)) continue;
      std::vector<size_t>& list = writers[w.name];
      if (list.empty() || list.back() != bi) list.push_back(bi);
    }
  }
  std::unordered_set<std::string_view> continuous;
  for (const auto& [name, tok] : m.assigned) continuous.insert(name);
  // A variable declared with a value that nothing drives never changes: Icarus sets it before
  // any block waits, so a block reading only such variables never runs either.
  std::unordered_set<std::string_view> driven(continuous.begin(), continuous.end());
  driven.insert(m.connected.begin(), m.connected.end());
  for (const BlockFacts& b : m.blocks)
    for (const auto& w : b.writes) driven.insert(w.name);
  auto constant_variable = [&](std::string_view n) { return m.initialized.count(n) && !driven.count(n); };
  std::optional<DeclaredTypes> types;  // built where a select's range is asked
  std::optional<std::set<std::string_view>> x_fed;  // names x for good, found where first asked
  std::optional<std::set<std::string_view>> two_state_names;
  std::optional<std::map<std::string_view, std::string_view>> two_state_fed;  // net -> its two-state source
  for (const BlockFacts& b : m.blocks) {
    if (auto unlisted = unlisted_.find(b.kw); unlisted != unlisted_.end()) {
      // A name a level event list leaves out is read only after the block wrote it whole.
      for (size_t r = 0; r < b.reads.size(); ++r)
        if (unlisted->second.count(b.reads[r].name) && b.unwritten[r])
          return at(Rule::event_list_incomplete, "an event list that does not name every signal its block reads" + kNotAllowed +
                        "write always @* (a simulator runs the block only on the listed signals)",
                    tk_[b.kw].line);
    }
    if (b.kind == BK::comb) {
      // A simulator runs such a block only when a signal it reads changes: one that reads none
      // never runs, while synthesis drives its values.
      std::unordered_set<std::string_view> written;
      for (const auto& w : b.writes) written.insert(w.name);
      // A constant select outside a signal's range is a constant x to a simulator, which folds
      // the operators it meets and drops the other names they read from the block's @*: the
      // block may never run (`if (a[2] >= a[0])` of a 2-bit a), while synthesis drives it.
      for (const auto& r : b.reads) {
        if (r.tok + 1 >= tk_.size() || !is_op(tk_[r.tok + 1], "[")) continue;
        if (!types) {
          types.emplace();
          module_types(m, *types);
        }
        if (select_outside(r.tok, *types) && rule_on(Rule::comb_select_outside_range))
          return at(Rule::comb_select_outside_range, "a constant select outside the declared range (" + std::string(r.name) +
                        "[...]) in a combinational block" + kNotAllowed +
                        "select within the declared range (a simulator folds the x it gives and may drop the "
                        "block's other reads from its @*)",
                    tk_[std::min(r.tok, tk_.size() - 1)].line);
      }
      if (auto why = called_outside_select(m, b)) return why;
      bool reads_signal = false;
      std::optional<std::vector<std::pair<size_t, size_t>>> folded;  // shifted out: no read to Icarus
      std::optional<std::pair<size_t, size_t>> fold_seen;
      std::optional<size_t> x_seen;  // a read of a name x for good
      std::optional<std::string_view> two_state;  // a read of a two-state variable
      std::optional<std::vector<std::pair<size_t, size_t>>> untaken;  // branches a constant never takes
      std::optional<size_t> untaken_seen;
      for (const auto& r : b.reads)
        if (!written.count(r.name) && !b.locals.count(r.name) && !is_param(r.name) && !genvar(r.name, r.tok) &&
            !constant_variable(r.name)) {
          if (!types) {
            types.emplace();
            module_types(m, *types);
          }
          if (!untaken) untaken = untaken_branches(b);
          if (std::any_of(untaken->begin(), untaken->end(),
                          [&](const auto& u) { return r.tok >= u.first && r.tok < u.second; })) {
            untaken_seen = r.tok;
            continue;
          }
          if (!x_fed) x_fed = fed_by_outside_selects(m, *types);
          if (x_fed->count(r.name)) {
            x_seen = r.tok;
            continue;
          }
          if (!folded) folded = folded_shifts(b, *types);
          auto in = std::find_if(folded->begin(), folded->end(),
                                 [&](const auto& f) { return r.tok >= f.first && r.tok < f.second; });
          if (in != folded->end()) {
            fold_seen = *in;
            continue;
          }
          // A constant select outside the signal's range is a constant x to Icarus.
          if (r.tok + 1 < tk_.size() && is_op(tk_[r.tok + 1], "[")) {
            if (!types) {
              types.emplace();
              module_types(m, *types);
            }
            if (select_outside(r.tok, *types)) continue;
          }
          // A two-state variable starts at 0, not x: a first value of 0 is no change, and a
          // block that reads only such variables, or nets worked out from them, does not run
          // until one changes.
          if (!two_state_names) {
            two_state_names = two_state_variables(m);
            two_state_fed = fed_by_two_state(m, *two_state_names);
          }
          if (two_state_names->count(r.name)) {
            two_state = r.name;
            continue;
          }
          if (auto f = two_state_fed->find(r.name); f != two_state_fed->end()) {
            if (!two_state) two_state = r.name;
            continue;
          }
          reads_signal = true;
          break;
        }
      if (!reads_signal && untaken_seen && rule_on(Rule::comb_reads_only_untaken))
        return at(Rule::comb_reads_only_untaken, "a combinational block whose only reads sit in a branch a constant condition never takes (" +
                      std::string(name_of(tk_[*untaken_seen])) + ")" + kNotAllowed +
                      "write the branch that is taken (a simulator leaves the names of a branch it never takes out "
                      "of the block's @* and never runs the block)",
                  tk_[b.kw].line);
      if (!reads_signal && two_state && rule_on(Rule::comb_reads_only_two_state)) {
        auto net = two_state_fed->find(*two_state);
        if (net == two_state_fed->end())
          return at(Rule::comb_reads_only_two_state, "a combinational block that reads only two-state variables (" + std::string(*two_state) + ")" +
                        kNotAllowed + "declare " + std::string(*two_state) +
                        " as logic (a simulator starts a two-state variable at 0 and does not run the block until "
                        "one changes)",
                    tk_[b.kw].line);
        return at(Rule::comb_reads_only_two_state, "a combinational block that reads only two-state variables and nets driven from them (" +
                      std::string(*two_state) + ")" + kNotAllowed + "declare " + std::string(net->second) +
                      " as logic (a simulator works the net out from the variable's first 0 before the block "
                      "waits, and does not run the block until one changes)",
                  tk_[b.kw].line);
      }
      if (!reads_signal && fold_seen) {
        if (auto why = folded_condition(b, *types)) return why;  // the condition's own words
        if (rule_on(Rule::comb_reads_only_shifted_out))
          return at(Rule::comb_reads_only_shifted_out, "a combinational block whose only reads a shift moves out (" +
                      excerpt(tk_, fold_seen->first, fold_seen->second) + ")" + kNotAllowed +
                      "write the constant it is (a simulator drops the names it folds from the block's @* and "
                      "never runs the block)",
                  tk_[b.kw].line);
      }
      if (!reads_signal && x_seen && rule_on(Rule::comb_reads_only_x_fed))
        return at(Rule::comb_reads_only_x_fed, "a combinational block that reads only names driven from a select outside a range (" +
                      std::string(name_of(tk_[*x_seen])) + ")" + kNotAllowed +
                      "select within the declared range at every index value (the bits outside are x, and a "
                      "simulator does not run a block while its reads stay x)",
                  tk_[b.kw].line);
      if (!reads_signal && !fold_seen && !x_seen && !untaken_seen && !two_state && rule_on(Rule::comb_reads_no_signal))
        return at(Rule::comb_reads_no_signal, "a combinational block that reads no signal" + kNotAllowed +
                      "write a continuous assignment or a parameter (a simulator never runs such a block)",
                  tk_[b.kw].line);

      // Its own write does not wake it in a simulator, which reads the last run's value where
      // synthesis reads this run's: every variable it writes is written first on every path.
      for (size_t r = 0; r < b.reads.size(); ++r) {
        std::string_view n = b.reads[r].name;
        if ((written.count(n) || b.locals.count(n)) && b.unwritten[r] && rule_on(Rule::comb_read_before_write))
          return at(Rule::comb_read_before_write, "a combinational block reading " + std::string(n) + " before writing it" + kNotAllowed +
                        "write " + std::string(n) + " first on every path in the block (a simulator does not run "
                        "the block again for its own writes)",
                    tk_[std::min(b.reads[r].tok, tk_.size() - 1)].line);
      }
    }
    if (b.kind != BK::clocked) continue;
    // In a clocked block a variable assigned with = belongs to the block: a simulator shows its
    // new value to any block that runs later at the same edge, synthesis a register. Inside the
    // block both read it alike, also before its write (the last edge's value, a register to
    // both) and beside a <= of it (whose value only a reader outside could see).
    std::unordered_map<std::string_view, size_t> temps;  // name -> its first blocking write
    for (const auto& w : b.writes)
      if (w.blocking && !b.locals.count(w.name) && !loop_only(w.name)) temps.emplace(w.name, w.tok);
    for (const auto& [n, tok] : temps) {
      // Another block or an assign writing it is a use outside too, with its own words.
      if ((writers[n].size() > 1 || continuous.count(n)) && rule_on(Rule::clocked_temp_read_outside))
        return at(Rule::clocked_temp_read_outside, "a variable assigned with = in a clocked block and in another block (" + std::string(n) + ")" +
                      kNotAllowed + "assign each variable in one always block",
                  tk_[tok].line);
      bool outside = m.outputs.count(n) > 0;
      if (auto u = uses.find(n); u != uses.end() && !outside)
        for (size_t k : u->second)
          if ((k < b.kw || k >= b.end) && !initial_writes.count(k)) {
            outside = true;
            break;
          }
      if (outside && rule_on(Rule::clocked_temp_read_outside))
        return at(Rule::clocked_temp_read_outside, "a variable assigned with = in a clocked block and read outside it (" + std::string(n) + ")" +
                      kNotAllowed + "assign it with <=, or read it only in its own block",
                  tk_[tok].line);
    }
  }
  return case_rules(m);
}

std::optional<std::string> GateRules::cast_rules(const ModuleFacts& m) {
  std::optional<DeclaredTypes> types;
  for (size_t k = m.kw + 1; k + 1 < m.end && k + 1 < tk_.size(); ++k) {
    if (!is_op(tk_[k], "'") || !is_op(tk_[k + 1], "(") || !size_cast(k) || disabled(k)) continue;
    if (!types) {
      types.emplace();
      for (const Declared& d : m.declared) add_declared(*types, d);
    }
    size_t close = skip_group(tk_, k + 1);
    std::optional<ConstFailure> failure;
    if (!rule_on(Rule::cast)) continue;
    if (evaluate(k + 2, close - 1, cur_module_, failure).state != CVal::runtime)
      return at(Rule::cast, "a cast N'(...) of a constant (" + excerpt(tk_, k - 1, close) + ")" + kNotAllowed +
                    "write a sized literal (synthesis drops the item before such a cast in a concatenation)",
                tk_[k].line);
    if (!surely_unsigned(k + 2, close - 1, *types, 0))
      return at(Rule::cast, "a cast N'(...) of a value that may be signed (" + excerpt(tk_, k - 1, close) + ")" + kNotAllowed +
                    "cast an unsigned value, $unsigned(...) of it (synthesis sizes a signed cast apart)",
                tk_[k].line);
  }
  return std::nullopt;
}

// What blocks and functions read and write, and the constants only a walk through the items
// meets; the first refusal in the text.
std::optional<std::string> GateRules::structure() {
  std::optional<std::pair<size_t, std::string>> first;
  auto consider = [&](size_t line, const std::string& why) {
    if (!first || line < first->first) first = std::pair(line, why);
  };
  with_overrides_ = true;
  read_loops();  // with what instances give the parameters the loops' bounds use
  if (header_failure_ && rule_on(constant_rule(*header_failure_)))
    consider(header_failure_->line, constant_refusal(*header_failure_));
  for (size_t id = 0; id < decls_.size(); ++id) {
    cur_module_ = decls_[id].module;
    evaluate_decl(id);
    if (auto f = decl_failures_[id]; f && !disabled(decls_[id].name_tok) && rule_on(constant_rule(*f)))
      consider(f->line, constant_refusal(*f));
  }
  for (const Override& ov : overrides_) {
    if (disabled(ov.open)) continue;
    std::optional<ConstFailure> failure;
    CVal v = evaluate(ov.b, ov.e, ov.parent, failure);
    if (!failure && v.state != CVal::constant)
      failure = ConstFailure{v.lost, tk_[std::min(ov.b, tk_.size() - 1)].line, excerpt(tk_, ov.b, ov.e)};
    if (failure && rule_on(constant_rule(*failure))) consider(failure->line, constant_refusal(*failure));
  }
  TaskSignatures tasks = subroutine_signatures(tk_);
  std::map<std::string_view, ModuleFacts> module_facts;  // for the rules on instance connections
  auto walk = [&](size_t kw, size_t b, size_t e, bool is_module) {
    cur_module_ = is_module ? kw : kNoModule;
    ModuleFacts facts;
    facts.kw = b;
    facts.end = e;
    Walker w(tk_, *this, tasks);
    w.type_names = &type_names_;
    w.disabled = &disabled_;
    w.exact_loops = &exact_loops_;
    if (is_module) {
      w.declared_bits = [this, kw](std::string_view n, bool* descending) { return vector_bits(kw, n, descending); };
      w.declared_elements = [this, kw](std::string_view n) { return array_elements(kw, n); };
    }
    if (is_module) w.module(kw, e, facts);
    else w.items(b, e, facts);
    if (w.refusal) consider(line_of(*w.refusal), *w.refusal);
    else if (auto why = module_rules(facts)) consider(line_of(*why), *why);
    else if (!facts.constant_calls.empty() && rule_on(Rule::const_call)) consider(tk_[facts.constant_calls[0]].line, constant_call_refusal(facts.constant_calls[0]));
    else if (!facts.folded_arguments.empty() && rule_on(Rule::const_call_width_argument)) consider(tk_[facts.folded_arguments[0]].line, folded_argument_refusal(facts.folded_arguments[0]));
    if (w.refusal) return;
    WritesByName writes;
    for (auto [op, amount_end] : loop_shifts_) {
      if (op < b || op >= e || disabled(op)) continue;
      if (writes.empty()) {
        for (const BlockFacts& bf : facts.blocks)
          for (const auto& wr : bf.writes) writes[wr.name].push_back(wr.tok);
        for (auto& [name, toks] : writes) std::sort(toks.begin(), toks.end());
      }
      if (auto why = loop_shift(op, amount_end, facts, writes)) consider(line_of(*why), *why);
    }
    if (is_module)
      for (const Module& mod : modules_)
        if (mod.kw == kw) module_facts[mod.name] = std::move(facts);
  };
  size_t from = 0;
  for (const Module& m : modules_) {
    if (m.kw > from) walk(kNoModule, from, m.kw, false);
    walk(m.kw, m.kw, m.end, true);
    from = m.end;
  }
  if (from < tk_.size()) walk(kNoModule, from, tk_.size(), false);
  for (auto& [name, facts] : module_facts) {
    cur_module_ = facts.kw;
    if (auto why = connection_rules(facts, module_facts)) consider(line_of(*why), *why);
  }
  cur_module_ = kNoModule;
  if (first) return first->second;
  return std::nullopt;
}

}  // namespace tarnis::gate_policy::gate_text
