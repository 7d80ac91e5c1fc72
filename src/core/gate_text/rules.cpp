// Gate rules: a proposed gate must read the same to a synthesis tool (yosys, what the engines
// prove) and to a simulator (Icarus, the referee, and every user's simulation). The rules admit
// the subset both read alike and refuse the rest, and whatever they cannot read or decide, here,
// before any engine runs, with one reason line the model can act on. The scan is linear: one
// lexer pass, passes over its tokens, and one walk over each module's items and statements.
//
// The gold's headers stand before the gate in a bundle's gate.v and may define macros the gate
// uses. A header macro may appear in a gate only when every tool defines it alike: defined once,
// never undefined, outside any conditional but an include guard, its body itself clean.
#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarnis/gate_policy.hpp"
#include "header_macros.hpp"
#include "rules.hpp"
#include "tokens.hpp"

namespace tarnis::gate_policy::gate_text {

// The index just after the statement starting at `i`.
size_t statement_end(const std::vector<Token>& tk, size_t i, int depth) {
  if (i >= tk.size() || depth > 200) return tk.size();
  const Token& t = tk[i];
  auto block = [&](std::initializer_list<std::string_view> open, std::initializer_list<std::string_view> close) {
    int d = 0;
    for (size_t k = i; k < tk.size(); ++k) {
      if (tk[k].kind != Kind::keyword) continue;
      if (std::find(open.begin(), open.end(), tk[k].text) != open.end()) ++d;
      else if (std::find(close.begin(), close.end(), tk[k].text) != close.end() && --d == 0) return k + 1;
    }
    return tk.size();
  };
  if (is_kw(t, "begin")) return block({"begin"}, {"end"});
  if (is_kw(t, "fork")) return block({"fork"}, {"join", "join_any", "join_none"});
  if (is_kw(t, "case") || is_kw(t, "casez") || is_kw(t, "casex")) return block({"case", "casez", "casex"}, {"endcase"});
  if (is_kw(t, "if")) {
    size_t k = statement_end(tk, skip_group(tk, i + 1), depth + 1);
    if (k < tk.size() && is_kw(tk[k], "else")) k = statement_end(tk, k + 1, depth + 1);
    return k;
  }
  if (is_kw(t, "for") || is_kw(t, "while") || is_kw(t, "repeat")) return statement_end(tk, skip_group(tk, i + 1), depth + 1);
  if (is_kw(t, "forever")) return statement_end(tk, i + 1, depth + 1);
  if (is_kw(t, "unique") || is_kw(t, "priority")) return statement_end(tk, i + 1, depth + 1);
  if (is_op(t, "@")) {
    size_t k = i + 1;
    if (k < tk.size() && is_op(tk[k], "(")) k = skip_group(tk, k);
    else ++k;
    return statement_end(tk, k, depth + 1);
  }
  for (size_t k = i; k < tk.size(); ++k) {
    if (is_op(tk[k], "(") || is_op(tk[k], "[") || is_op(tk[k], "{")) k = skip_group(tk, k) - 1;
    else if (is_op(tk[k], ";")) return k + 1;
  }
  return tk.size();
}

namespace {

// ---- the rules on a gate's tokens ----------------------------------------------------------

// A comment a tool acts on, with a margin: one whose first word is a tool's word followed by a
// directive word, and one naming a region or case pragma anywhere (yosys 0.23 acts on
// `synthesis`/`synopsys` with translate_off, translate_on, full_case or parallel_case; Icarus on
// none). The directive words are those tools' directives take, never words prose puts after
// "synthesis" ("Synthesis implementation of the adder", "Synthesis tools will optimize this").
bool directive_word(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "keep", "preserve", "noprune", "off", "on", "attribute", "black_box", "blackbox", "template", "enum",
      "state_vector", "resource", "label", "protect", "translate", "coverage", "ramstyle", "romstyle",
      "encrypt", "one_hot", "one_cold", "dont_touch", "lint_off", "lint_on"};
  return w.find('_') != std::string_view::npos || words.count(w) > 0;
}

std::optional<std::string> tool_comment(std::string_view c) {
  std::string lower;
  for (char ch : c) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto word_at = [&](size_t& k) {
    while (k < lower.size() && (lower[k] == ' ' || lower[k] == '\t' || lower[k] == '*')) ++k;
    size_t start = k;
    while (k < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[k])) || lower[k] == '_')) ++k;
    return std::string_view(lower).substr(start, k - start);
  };
  size_t k = 0;
  std::string_view first = word_at(k);
  if (first == "synthesis" || first == "synopsys" || first == "pragma" || first == "rtl_synthesis") {
    size_t after = k;
    std::string_view next = word_at(k);
    while (after < lower.size() && (lower[after] == ' ' || lower[after] == '\t')) ++after;
    bool setting = after < lower.size() && lower[after] == '=';
    if (setting || (!next.empty() && directive_word(next))) return std::string(first);
  }
  for (std::string_view word : {"translate_off", "translate_on", "full_case", "parallel_case"})
    if (lower.find(word) != std::string::npos) return std::string(word);
  return std::nullopt;
}

bool allowed_gate_system_name(std::string_view name) {
  return name == "$signed" || name == "$unsigned" || name == "$clog2" || name == "$bits" || name == "$readmemh" ||
         name == "$readmemb";
}

// The keywords a gate may hold: modules, their ports, nets, variables and parameters, gate
// primitives, continuous assignments, always and initial blocks with their statements,
// functions, tasks, generate blocks and assertions. Every other keyword is refused (switches,
// strengths, tri0/tri1/trireg/wand/wor nets, real and time, UDP tables, final, forever,
// disable, ...), so a construct no rule names cannot pass for one the rules know.
bool gate_keyword(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "always", "always_comb", "always_ff", "always_latch", "and", "assign", "automatic", "begin", "buf",
      "bufif0", "bufif1", "case", "casex", "casez", "default", "edge", "else", "end", "endcase", "endfunction",
      "endgenerate", "endmodule", "endtask", "for", "function", "generate", "genvar", "if", "initial", "inout",
      "input", "integer", "localparam", "logic", "macromodule", "module", "nand", "negedge", "nor", "not",
      "notif0", "notif1", "or", "output", "parameter", "posedge", "reg", "repeat", "scalared", "signed",
      "supply0", "supply1", "task", "tri", "unsigned", "vectored", "while", "wire", "xnor", "xor", "bit", "byte",
      "int", "longint", "shortint", "unique", "priority", "property", "endproperty", "assert", "assume", "cover",
      "return", "break", "continue", "do", "void", "const", "var", "typedef", "enum"};
  return words.count(w) > 0;
}

// The names an assignment at `op` (a "=" or "<=") writes: the identifiers of its target, not
// those of the target's selects. Empty when `op` is no assignment (a comparison).
std::vector<size_t> assignment_targets(const std::vector<Token>& tk, size_t op, size_t first) {
  std::vector<size_t> targets;
  size_t k = op;
  // No target is this long; past it the names count as read, which only asks for more of the
  // event list, and the walks back stay short.
  constexpr size_t kLongestTarget = 256;
  const size_t block_first = first;
  if (op > first + kLongestTarget) first = op - kLongestTarget;
  while (k > first) {
    const Token& p = tk[k - 1];
    if (is_op(p, "]")) {  // back to its "["
      int d = 0;
      for (--k; k > first; --k) {
        if (is_op(tk[k], "]")) ++d;
        else if (is_op(tk[k], "[") && --d == 0) break;
      }
      continue;
    }
    if (is_op(p, "}")) {
      int d = 0, sel = 0;
      for (--k; k > first; --k) {
        if (is_op(tk[k], "}")) ++d;
        else if (is_op(tk[k], "{") && --d == 0) break;
        else if (is_op(tk[k], "]")) ++sel;
        else if (is_op(tk[k], "[")) --sel;
        else if (tk[k].kind == Kind::ident && sel == 0 && d == 1) targets.push_back(k);
      }
      continue;
    }
    if (p.kind == Kind::ident) {
      targets.push_back(k - 1);
      --k;
      continue;
    }
    break;
  }
  if (targets.empty() || (k == first && first != block_first)) return {};
  // A target stands at a statement's start: after ";", "begin", "end", "else", ":", ")" or the
  // block's first token. Otherwise "<=" compares.
  if (k > first) {
    const Token& b = tk[k - 1];
    bool start = is_op(b, ";") || is_op(b, ")") || is_op(b, ":") || is_kw(b, "begin") || is_kw(b, "end") ||
                 is_kw(b, "else") || is_kw(b, "default");
    if (!start) targets.clear();
  }
  return targets;
}

// Where a gate file's own text starts: its first module (or primitive) keyword.
size_t first_module(std::string_view text) {
  Lexed lx = lex(text);
  for (const Token& t : lx.tokens)
    if (t.kind == Kind::keyword && (t.text == "module" || t.text == "macromodule" || t.text == "primitive"))
      return t.pos;
  return text.size();
}

}  // namespace

// Characters an amount with its macros written out may reach; macros nested in each other
// twice over would otherwise grow it exponentially.
constexpr size_t kLongestExpansion = 4096;

// The text of tokens [b, e) with each macro use replaced by its body, nested ones too; false
// when one is no usable macro or the text grows too long.
bool GateRules::expand_macros(size_t b, size_t e, std::string& out) const {
  std::function<bool(const Token&, int)> put = [&](const Token& t, int depth) {
    if (out.size() > kLongestExpansion) return false;
    if (t.kind != Kind::directive) {
      out.append(t.text).push_back(' ');
      return true;
    }
    auto body = macros_.bodies.find(directive_name(t));
    if (body == macros_.bodies.end() || depth > 16) return false;
    Lexed lx = lex(body->second);
    return std::all_of(lx.tokens.begin(), lx.tokens.end(), [&](const Token& bt) { return put(bt, depth + 1); });
  };
  for (size_t i = b; i < e; ++i)
    if (!put(tk_[i], 0)) return false;
  return true;
}

// Tokens a shift amount may span.
constexpr size_t kLongestAmount = 256;

std::string GateRules::shift_refusal(size_t op) const {
  return tk_[op].text == ">>>"
             ? at(Rule::shift_constant_amount, "a constant shift amount that is negative, 2**30 or more for >>>, or unknown" + kNotAllowed +
                      "shift by a constant from 0 to 2**30 - 1 with >>>, as the tools read other amounts apart",
                  tk_[op].line)
             : at(Rule::shift_constant_amount, "a constant shift amount that is negative, 2**31 or more, or unknown" + kNotAllowed +
                      "shift by a constant from 0 to 2**31 - 1, as the tools read other amounts apart",
                  tk_[op].line);
}

// Where a shift's amount starts: after the operator, or after the `=` of `v <<= e`, whose
// amount is all of e.
size_t GateRules::amount_start(size_t op) const {
  return compound_shift(op) ? op + 2 : op + 1;
}

bool GateRules::compound_shift(size_t op) const {
  return op + 1 < tk_.size() && is_op(tk_[op + 1], "=") && tk_[op + 1].pos == tk_[op].pos + tk_[op].text.size();
}

std::optional<std::string> GateRules::shift_amount(size_t op, bool in_macro) {
  // yosys 0.23 folds an arithmetic right shift wrongly once amount plus operand width pass 2**31
  // (`$signed({1'b1, a}) >>> 32'h7fff_ffff` gives 1, Icarus all ones), also for an amount it
  // only finds constant through a wire: `>>>` takes constants below 2**30 and narrow selects.
  const bool arithmetic_right = tk_[op].text == ">>>";
  if (disabled(op)) return std::nullopt;  // a value in a branch no tool elaborates
  const std::optional<std::string> refusal =
      rule_on(Rule::shift_constant_amount) ? std::optional(shift_refusal(op)) : std::nullopt;
  // The amount runs to the first operator that binds less tightly than a shift, or a closing
  // bracket, at its own depth.
  static const std::unordered_set<std::string_view> stops = {
      "<", ">", "<=", ">=", "==", "!=", "===", "!==", "&", "^", "|", "~^", "^~", "&&", "||", "?", ":",
      ")", "]", "}", ",", ";", "<<", ">>", "<<<", ">>>", "*)"};
  const size_t a0 = amount_start(op);
  const bool compound = a0 == op + 2;
  size_t e = a0;
  int depth = 0;
  bool signal = false;
  size_t loop_vars = 0;
  bool loops_in_range = true;
  bool macro_uses = false;
  for (; e < tk_.size(); ++e) {
    const Token& t = tk_[e];
    if (e - op > kLongestAmount) return refusal;  // no amount is this long; the bound keeps the scan linear
    if (t.kind == Kind::op && (t.text == "(" || t.text == "[" || t.text == "{")) {
      ++depth;
    } else if (t.kind == Kind::op && depth > 0 && (t.text == ")" || t.text == "]" || t.text == "}")) {
      --depth;
    } else if (depth == 0 && (compound ? is_op(t, ";") : t.kind == Kind::op && stops.count(t.text))) {
      break;
    } else if (depth == 0 && (is_op(t, "+") || is_op(t, "-")) && e + 1 < tk_.size() && is_op(tk_[e + 1], ":") &&
               tk_[e + 1].pos == t.pos + 1) {
      break;  // an indexed part select's "+:" or "-:"
    } else if (t.kind == Kind::keyword) {
      if (depth == 0) break;
    }
    macro_uses = macro_uses || t.kind == Kind::directive;
    if (t.kind == Kind::ident && !is_param(t.text)) {
      // A signal makes the amount a run-time value; a function's value may still be folded by
      // yosys from the function's body (`g` returning -1 turns a left shift into a right one),
      // and a loop's variable is a constant in each unrolled step.
      if (e + 1 < tk_.size() && is_op(tk_[e + 1], "(") && rule_on(Rule::shift_by_function))
        return at(Rule::shift_by_function, "a shift by a function's value" + kNotAllowed + "shift by a signal or a constant",
                  tk_[op].line);
      if (auto loop = loop_in_range_.find(t.text); loop != loop_in_range_.end()) {
        ++loop_vars;
        loops_in_range = loops_in_range && loop->second;
      } else {
        signal = true;
      }
    }
    if (t.kind == Kind::ident && is_param(t.text)) {
      shift_params_.insert(std::string(t.text));
      if (arithmetic_right) arithmetic_shift_params_.insert(std::string(t.text));
    }
  }
  if (e == a0) return compound ? std::optional<std::string>(refusal) : std::nullopt;
  if (signal) {
    if (!arithmetic_right || narrow_select(a0, e) || !rule_on(Rule::arithmetic_shift_wide_signal)) return std::nullopt;
    return at(Rule::arithmetic_shift_wide_signal, "an arithmetic shift by a signal that is no select of at most 30 bits" + kNotAllowed +
                  "shift by a select such as s[4:0]",
              tk_[op].line);
  }
  // A loop's variable alone, in a loop that stays in range; otherwise the amount is worked out
  // over the values its loops give their variables, once the walk has found them.
  if (loop_vars) {
    if (loop_vars == 1 && e == a0 + 1 && loops_in_range) return std::nullopt;
    if (in_macro) return refusal;
    loop_shifts_.push_back({op, e});
    return std::nullopt;
  }
  std::optional<ConstFailure> failure;
  CVal v = evaluate(a0, e, cur_module_, failure);
  const Int limit = Int(1) << (arithmetic_right ? 30 : 31);
  if (failure || v.state != CVal::constant || v.opaque || v.lo < 0 || v.hi >= limit) return refusal;
  return std::nullopt;
}

std::optional<std::string> GateRules::loop_shift(size_t op, size_t e, const ModuleFacts& m, const WritesByName& writes) {
  // Each loop variable in the amount: a generate loop's is read as its loop gives it; a
  // procedural loop's is bound to the values its innermost loop around the shift gives it, when
  // the shift is in that loop's body and the body never writes the variable.
  // Blocks are in text order and do not nest.
  auto after = std::upper_bound(m.blocks.begin(), m.blocks.end(), op,
                                [](size_t p, const BlockFacts& b) { return p < b.kw; });
  const BlockFacts* block = after != m.blocks.begin() && op < std::prev(after)->end ? &*std::prev(after) : nullptr;
  bound_.clear();
  bool known = true;
  for (size_t k = amount_start(op); k < e && known; ++k) {
    const Token& t = tk_[k];
    if (t.kind != Kind::ident || is_param(t.text) || bound_.count(t.text) || !loop_in_range_.count(t.text)) continue;
    if (genvars_.count({cur_module_, t.text}) || genvar_names_.count({cur_module_, t.text})) continue;
    const BlockFacts::Loop* loop = nullptr;
    if (block)
      for (const BlockFacts::Loop& l : block->loops)
        if (l.var == t.text && l.from < op && op < l.to && (!loop || l.from > loop->from)) loop = &l;
    auto header = loop ? proc_loops_.find(loop->from) : proc_loops_.end();
    known = header != proc_loops_.end() && op > header->second.close &&
            header->second.range.state == CVal::constant;
    if (known) {
      auto ws = writes.find(t.text);
      if (ws != writes.end()) {
        auto w = std::upper_bound(ws->second.begin(), ws->second.end(), header->second.close);
        known = w == ws->second.end() || *w >= loop->to;
      }
    }
    if (known) bound_[t.text] = header->second.range;
  }
  std::optional<ConstFailure> failure;
  CVal v = known ? evaluate(amount_start(op), e, cur_module_, failure) : unknown_value();
  bound_.clear();
  const Int limit = Int(1) << (tk_[op].text == ">>>" ? 30 : 31);
  if ((failure || v.state != CVal::constant || v.opaque || v.lo < 0 || v.hi >= limit) &&
      rule_on(Rule::shift_constant_amount))
    return shift_refusal(op);
  return std::nullopt;
}

// Whether tokens [b, e) are one select of a signal no wider than 30 bits: `s[i]`, or `s[h:l]`
// with constant bounds. Its value then stays below 2**30, whatever yosys finds it to be.
bool GateRules::narrow_select(size_t b, size_t e) {
  if (e < b + 4 || tk_[b].kind != Kind::ident || is_param(tk_[b].text) || !is_op(tk_[b + 1], "[") ||
      skip_group(tk_, b + 1) != e)
    return false;
  size_t colon = e;
  for (size_t i = b + 2; i + 1 < e; ++i) {
    if (opens_group(tk_[i])) {
      i = skip_group(tk_, i) - 1;
      continue;
    }
    if (is_op(tk_[i], ":")) {
      colon = i;
      break;
    }
    if (is_op(tk_[i], "+:") || is_op(tk_[i], "-:") || (is_op(tk_[i], "+") || is_op(tk_[i], "-")) && is_op(tk_[i + 1], ":"))
      return false;
  }
  if (colon == e) return true;  // one bit
  std::optional<ConstFailure> failure;
  CVal hi = evaluate(b + 2, colon, cur_module_, failure);
  CVal lo = evaluate(colon + 1, e - 1, cur_module_, failure);
  if (failure || hi.state != CVal::constant || lo.state != CVal::constant || !hi.single() || !lo.single()) return false;
  const Int span = hi.lo > lo.lo ? hi.lo - lo.lo : lo.lo - hi.lo;
  return span < 30;
}

namespace {

bool declaration_keyword(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {"reg", "logic", "bit", "integer", "int", "byte",
                                                              "shortint", "longint", "genvar", "localparam"};
  return words.count(w) > 0;
}

}  // namespace

// A block on two edges or more loads its asynchronous branch (the first `if`'s) between clock
// edges. yosys builds a flip-flop that follows a loaded signal while the control is held (an
// $aldff); a simulator takes the value at the control's edge only. So every value that branch
// gives must be a constant (a reset or set), each statement a plain assignment.
std::optional<std::string> GateRules::asynchronous_load(size_t always, size_t open, size_t body) {
  size_t edges = 0;
  for (size_t i = open + 1; i + 1 < body; ++i) edges += is_kw(tk_[i], "posedge") || is_kw(tk_[i], "negedge") || is_kw(tk_[i], "edge");
  if (edges < 2 || !rule_on(Rule::async_load_signal)) return std::nullopt;
  const std::string refusal = at(Rule::async_load_signal, "an asynchronous branch giving a value that is not a constant" + kNotAllowed +
                                     "reset or set to constants in the branch the second edge takes, and load signals "
                                     "at the clock (yosys follows a loaded signal while the control is held, a "
                                     "simulator takes it at the edge)",
                                 tk_[always].line);
  // The form admitted: every item `posedge N` or `negedge N` of a plain name; then, past the
  // block's own declarations, one `if (N)` (posedge) or `if (!N)`/`if (~N)` (negedge) for each
  // control but the clock, chained by `else`, each branch giving only constants. Anything else
  // is refused: which branch yosys takes as asynchronous is not followed.
  std::map<std::string_view, bool> controls;  // name -> its edge is negedge
  for (size_t i = open + 1; i + 1 < body; ++i) {
    if (is_kw(tk_[i], "or") || is_op(tk_[i], ",")) continue;
    if (!(is_kw(tk_[i], "posedge") || is_kw(tk_[i], "negedge")) || i + 2 >= body || !names_something(tk_[i + 1]) ||
        !(i + 2 == body - 1 || is_kw(tk_[i + 2], "or") || is_op(tk_[i + 2], ",")))
      return refusal;
    controls[name_of(tk_[i + 1])] = is_kw(tk_[i], "negedge");
    ++i;
  }
  size_t k = body;
  const size_t block_end = statement_end(tk_, body);
  if (k < tk_.size() && is_kw(tk_[k], "begin")) {
    ++k;
    if (k + 1 < tk_.size() && is_op(tk_[k], ":")) k += 2;
    while (k < block_end && k < tk_.size() && tk_[k].kind == Kind::keyword && declaration_keyword(tk_[k].text)) {
      while (k < block_end && !is_op(tk_[k], ";")) k = opens_group(tk_[k]) ? skip_group(tk_, k) : k + 1;
      ++k;
    }
  }
  for (size_t step = 0; step + 1 < edges; ++step) {
    if (step > 0) {
      if (k >= tk_.size() || !is_kw(tk_[k], "else")) return refusal;
      ++k;
    }
    if (k + 1 >= tk_.size() || !is_kw(tk_[k], "if") || !is_op(tk_[k + 1], "(")) return refusal;
    const size_t close = skip_group(tk_, k + 1);
    size_t c = k + 2;
    const bool low = c < close && (is_op(tk_[c], "!") || is_op(tk_[c], "~"));
    if (low) ++c;
    if (c + 2 != close || !names_something(tk_[c])) return refusal;
    auto control = controls.find(name_of(tk_[c]));
    if (control == controls.end() || control->second != low) return refusal;
    controls.erase(control);  // each control tested once
    const size_t end = statement_end(tk_, close);
    if (!constant_loads(close, end, 0)) return refusal;
    k = end;
  }
  return std::nullopt;
}

// Whether the statement at [k, end) gives only constants: plain assignments, `begin ... end`
// and `for` loops of them.
bool GateRules::constant_loads(size_t k, size_t end, int depth) {
  if (depth > 64 || k >= end || k >= tk_.size()) return false;
  if (is_kw(tk_[k], "begin")) {
    ++k;
    if (k + 1 < end && is_op(tk_[k], ":")) k += 2;
    while (k < end && !is_kw(tk_[k], "end")) {
      size_t e = statement_end(tk_, k);
      if (e <= k || !constant_loads(k, e, depth + 1)) return false;
      k = e;
    }
    return k < end;
  }
  if (is_kw(tk_[k], "for")) {
    if (k + 1 >= end || !is_op(tk_[k + 1], "(")) return false;
    k = skip_group(tk_, k + 1);
    return constant_loads(k, statement_end(tk_, k), depth + 1);
  }
  size_t op = end, semi = end;
  for (size_t j = k; j < end; ++j) {
    if (opens_group(tk_[j])) {
      j = skip_group(tk_, j) - 1;
      continue;
    }
    if (tk_[j].kind == Kind::keyword) return false;
    if (op == end && (is_op(tk_[j], "<=") || is_op(tk_[j], "="))) op = j;
    if (is_op(tk_[j], ";")) {
      semi = j;
      break;
    }
  }
  if (op == end || semi == end || semi <= op + 1) return false;
  std::optional<ConstFailure> failure;
  return evaluate(op + 1, semi, cur_module_, failure).state == CVal::constant;
}

std::optional<std::string> GateRules::event_list(size_t always, bool in_macro) {
  size_t k = always + 1;
  if (k >= tk_.size() || !is_op(tk_[k], "@")) return std::nullopt;
  ++k;
  if (k < tk_.size() && is_op(tk_[k], "*")) return std::nullopt;
  std::set<std::string_view> named;
  size_t body;
  bool edge = false, level = false;
  if (k < tk_.size() && is_op(tk_[k], "(")) {
    size_t close = skip_group(tk_, k);
    if (close == k + 3 && is_op(tk_[k + 1], "*")) return std::nullopt;  // @(*)
    // Items split at "or" and ",": an item is a level when it has no edge.
    size_t item_start = k + 1;
    for (size_t i = k + 1; i < close; ++i) {
      // No item holds another event control or block: stopping here keeps nested ones from
      // rescanning each other's groups.
      if (is_op(tk_[i], "@") || (tk_[i].kind == Kind::keyword && !is_kw(tk_[i], "or") &&
                                 !is_kw(tk_[i], "posedge") && !is_kw(tk_[i], "negedge") && !is_kw(tk_[i], "edge")))
        return unreadable_refusal(tk_, i);
      bool end = i + 1 == close || is_kw(tk_[i], "or") || is_op(tk_[i], ",");
      if (!end) continue;
      size_t item_end = i + 1 == close ? close - 1 : i;
      if (item_end > item_start) {
        bool has_edge = is_kw(tk_[item_start], "posedge") || is_kw(tk_[item_start], "negedge") ||
                        is_kw(tk_[item_start], "edge");
        (has_edge ? edge : level) = true;
        if (!has_edge && item_end == item_start + 1 && tk_[item_start].kind == Kind::ident)
          named.insert(tk_[item_start].text);
      }
      item_start = i + 1;
    }
    body = close;
  } else if (k < tk_.size() && tk_[k].kind == Kind::ident) {
    level = true;
    named.insert(tk_[k].text);
    body = k + 1;
  } else {
    return std::nullopt;
  }
  if (edge && !level)
    if (auto why = asynchronous_load(always, k, body)) return why;
  if (!level || !rule_on(Rule::event_list_incomplete)) return std::nullopt;
  const std::string refusal = at(Rule::event_list_incomplete, "an event list that does not name every signal its block reads" + kNotAllowed +
                                     "write always @* (a simulator runs the block only on the listed signals)",
                                 tk_[always].line);
  if (edge) return refusal;
  size_t end = statement_end(tk_, body);
  std::set<size_t> written;
  for (size_t i = body; i < end; ++i)
    if (is_op(tk_[i], "=") || is_op(tk_[i], "<="))
      for (size_t t : assignment_targets(tk_, i, body)) written.insert(t);
  for (size_t i = body; i < end; ++i) {
    const Token& t = tk_[i];
    if (t.kind == Kind::escaped || t.kind == Kind::directive || t.kind == Kind::system) return refusal;
    // Statement words only: any other keyword could be a name to one tool and a word to another.
    static const std::unordered_set<std::string_view> statement_words = {
        "begin", "end", "if", "else", "case", "casez", "casex", "endcase", "default", "for"};
    if (t.kind == Kind::keyword && !statement_words.count(t.text)) return refusal;
    if (t.kind != Kind::ident || written.count(i) || is_param(t.text)) continue;
    if (i > body && is_op(tk_[i - 1], ":") && i >= 2 && is_kw(tk_[i - 2], "begin")) continue;  // a block's name
    if (named.count(t.text)) continue;
    // Left out of the list: admitted once the walk shows the block writes it whole before every
    // read, on every path (a temporary of the block, whose old value no output sees).
    if (in_macro) return refusal;
    unlisted_[always].insert(t.text);
  }
  return std::nullopt;
}

std::optional<std::string> GateRules::token(size_t i, bool in_macro) {
  const Token& t = tk_[i];
  switch (t.kind) {
    case Kind::directive: {
      std::string_view name = directive_name(t);
      if (name == "timescale") return std::nullopt;
      if (name == "default_nettype")
        return plain_nettype(tk_, i) || !rule_on(Rule::default_nettype) ? std::nullopt : std::optional(nettype_refusal(t.line));
      if (directive_keyword(name))
        return rule_on(Rule::compiler_directive) ? std::optional(at(Rule::compiler_directive, "`" + std::string(name) + kNotAllowed + "write one design for synthesis and simulation alike", t.line))
                                                 : std::nullopt;
      if (macros_.usable.count(name) || !rule_on(Rule::macro_not_from_headers)) return std::nullopt;
      return at(Rule::macro_not_from_headers, "macro `" + std::string(name) + kNotAllowed +
                    "write its value out (only macros the gold's headers define for every tool alike may be used)",
                t.line);
    }
    case Kind::system:
      if (t.text == "$bits") {
        if (auto r = bits_of_signal(i)) return r;
        return bits_signedness(i);
      }
      if (allowed_gate_system_name(t.text) || !rule_on(Rule::system_task)) return std::nullopt;
      return at(Rule::system_task, std::string(t.text) + kNotAllowed + "only $signed, $unsigned, $clog2 and $bits may be used", t.line);
    case Kind::keyword: {
      static const std::unordered_set<std::string_view> simulator_only = {
          "force", "release", "deassign", "wait", "fork", "join", "join_any", "join_none", "specify",
          "endspecify", "specparam", "event", "defparam"};
      if (simulator_only.count(t.text)) {
        if (!rule_on(Rule::simulator_only_keyword)) return std::nullopt;
        return at(Rule::simulator_only_keyword, std::string(t.text) + kNotAllowed + "only a simulator runs it; write the logic as hardware", t.line);
      }
      if (!gate_keyword(t.text) && rule_on(Rule::keyword_outside_subset))
        return at(Rule::keyword_outside_subset, std::string(t.text) + kNotAllowed + "write the logic with wires, regs, assign and always blocks",
                  t.line);
      if (auto refusal = not_shown_read_alike(i)) return refusal;
      if (t.text == "assign" && procedural_code_[i] && rule_on(Rule::procedural_assign))
        return at(Rule::procedural_assign, "a procedural assign" + kNotAllowed + "only a simulator runs it; write the logic as hardware", t.line);
      if (t.text == "module" || t.text == "macromodule") cur_module_ = i;
      return std::nullopt;
    }
    case Kind::op: {
      if (t.text == "(*")
        return rule_on(Rule::attribute) ? std::optional(at(Rule::attribute, "an attribute (* ... *)" + kNotAllowed + "tools read attributes apart; write plain code", t.line))
                                        : std::nullopt;
      if (t.text == "->" && rule_on(Rule::event_trigger))
        return at(Rule::event_trigger, "an event trigger (->)" + kNotAllowed + "only a simulator runs it; write the logic as hardware",
                  t.line);
      if (t.text == "'" && i + 1 < tk_.size() && is_op(tk_[i + 1], "(") && rule_on(Rule::cast)) {
        // A size cast with a decimal width reads alike; a type's or sign's cast (`signed'(x)`
        // is a syntax error to Icarus 11) and a width from a name are not followed.
        if (!size_cast(i))
          return at(Rule::cast, "a cast N'(...)" + kNotAllowed +
                        "give the width with a decimal number (8'(a + b)), a sized literal, a part select or a "
                        "concatenation",
                    t.line);
        // yosys 0.23 takes a unary operator before the width into the width: `|4'(a)` is
        // (|4)'(a), one bit of a; `~4'(a)` a negative width.
        if (size_t n = i - 1; n > 0 && tk_[n - 1].kind == Kind::op && unary_position(n - 1))
          return at(Rule::cast, "a cast N'(...) right after a unary operator (" + excerpt(tk_, n - 1, i + 1) + "(...)" + ")" +
                        kNotAllowed + "put the cast in parentheses: ~(4'(a)) (synthesis takes the operator into the "
                        "width)",
                    t.line);
        return std::nullopt;
      }
      if (t.text == "[") return not_shown_read_alike(i);
      if (t.text == "#") {
        bool instance = false;
        if (!parameter_list(i, in_macro, instance) && rule_on(Rule::delay))
          return at(Rule::delay, "a delay (#)" + kNotAllowed + "a design holds no timing; leave the delay out", t.line);
        return std::nullopt;
      }
      if (t.text == "<<" || t.text == ">>" || t.text == "<<<" || t.text == ">>>") return shift_amount(i, in_macro);
      return std::nullopt;
    }
    case Kind::based:
      // yosys 0.23 reads an unsized '1 inside an operation as one bit (`~'1`, `3 ^ '1`), the
      // language fills the operation's width: only a whole value written to a target reads alike.
      if (t.text == "'1" && (i == 0 || tk_[i - 1].kind != Kind::number) &&
          !(i > 0 && i + 1 < tk_.size() && (is_op(tk_[i - 1], "=") || is_op(tk_[i - 1], "<=")) &&
            (is_op(tk_[i + 1], ";") || is_op(tk_[i + 1], ","))) &&
          rule_on(Rule::fill_in_operation))
        return at(Rule::fill_in_operation, "'1 inside an expression" + kNotAllowed +
                      "write the width, as {N{1'b1}} (yosys reads '1 in an operation as one bit)",
                  t.line);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Constructs the rules read but the tools are not yet shown to read alike: yosys 0.23 reads no
// packed array of more than one dimension, no `do ... while`, `break`, `continue` or `return`,
// and no `while` loop outside a constant function
// (where the rules cannot work the loop out); an `always_latch` block gives a latch the proofs
// refuse, or an error when it holds none.
std::optional<std::string> GateRules::not_shown_read_alike(size_t i) {
  if (!rule_on(Rule::not_shown_read_alike)) return std::nullopt;
  const Token& t = tk_[i];
  constexpr std::string_view kNotShown = " (not yet shown to read alike: ";
  if (is_kw(t, "do")) {
    size_t k = statement_end(tk_, i + 1, 0);
    if (k < tk_.size() && is_kw(tk_[k], "while")) do_while_.insert(k);
    return at(Rule::not_shown_read_alike, "a do ... while loop" + kNotAllowed + "write a for loop with constant bounds" +
                  std::string(kNotShown) + "yosys 0.23 does not read it)",
              t.line);
  }
  if (is_kw(t, "break") || is_kw(t, "continue") || is_kw(t, "return"))
    return at(Rule::not_shown_read_alike, std::string(t.text) + kNotAllowed +
                  (is_kw(t, "return") ? "assign the function's name its value" : "write the loop's condition instead") +
                  std::string(kNotShown) + "yosys 0.23 does not read it)",
              t.line);
  if (is_kw(t, "while") && !do_while_.count(i))
    return at(Rule::not_shown_read_alike, "a while loop" + kNotAllowed + "write a for loop with constant bounds" +
                  std::string(kNotShown) + "yosys 0.23 reads while only in a constant function)",
              t.line);
  if (is_kw(t, "always_latch"))
    return at(Rule::not_shown_read_alike, "always_latch" + kNotAllowed +
                  "write a combinational block that assigns every variable on every path, or a clocked block" +
                  std::string(kNotShown) + "the proofs take no latch)",
              t.line);
  // A second packed range right after a declaration's first: `wire [1:0][3:0] w`.
  if (is_op(t, "[") && i > 0 && is_op(tk_[i - 1], "]")) {
    size_t k = i - 1;
    int depth = 0;
    for (;; --k) {
      if (is_op(tk_[k], "]")) ++depth;
      else if (is_op(tk_[k], "[") && --depth == 0) break;
      if (k == 0) return std::nullopt;
    }
    while (k > 0 && is_op(tk_[k - 1], "]")) {  // a third range and more
      int d = 0;
      for (--k;; --k) {
        if (is_op(tk_[k], "]")) ++d;
        else if (is_op(tk_[k], "[") && --d == 0) break;
        if (k == 0) return std::nullopt;
      }
    }
    if (k > 0 && tk_[k - 1].kind == Kind::keyword)
      return at(Rule::not_shown_read_alike, "a packed array of more than one dimension" + kNotAllowed +
                    "declare a flat vector and select parts of it" + std::string(kNotShown) +
                    "yosys 0.23 does not read it)",
                t.line);
  }
  return std::nullopt;
}

// `N'(` at the apostrophe i: N a decimal number from 1 to 65536 (a size cast).
bool GateRules::size_cast(size_t i) const {
  if (i == 0 || tk_[i - 1].kind != Kind::number) return false;
  std::string_view n = tk_[i - 1].text;
  long long v = 0;
  for (char c : n) {
    if (c == '_') continue;
    if (c < '0' || c > '9' || v > 65536) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65536;
}

// Whether the operator at k stands where an operand starts: a unary operator there.
bool GateRules::unary_position(size_t k) const {
  static const std::unordered_set<std::string_view> unary = {"~", "-", "+", "!", "&", "|", "^", "~&", "~|", "~^", "^~"};
  if (!unary.count(tk_[k].text)) return false;
  if (k == 0) return true;
  const Token& p = tk_[k - 1];
  if (p.kind == Kind::ident || p.kind == Kind::number || p.kind == Kind::based || p.kind == Kind::string ||
      p.kind == Kind::system)
    return false;
  return !(p.kind == Kind::op && (closes_group(p)));
}

// $bits of a signal reads alike only as an operand in procedural code: Icarus 11 gives 0 in a
// parameter's value, a generate condition and a declaration's range (but for a port's), where
// yosys gives the width.
std::optional<std::string> GateRules::bits_of_signal(size_t i) const {
  if (i + 1 >= tk_.size() || !is_op(tk_[i + 1], "(")) return std::nullopt;
  const size_t close = skip_group(tk_, i + 1);
  bool signal = false;
  for (size_t k = i + 2; k + 1 < close && k < tk_.size(); ++k)
    signal = signal || (names_something(tk_[k]) && !is_param(name_of(tk_[k])));
  if (!signal || !rule_on(Rule::bits_of_signal)) return std::nullopt;
  // Procedural code, outside selects, concatenations and any other constant: the enclosing
  // groups up to the statement are parentheses only.
  if (procedural_code_[i]) {
    int depth = 0;
    bool plain = true;
    for (size_t j = i; j-- > 0 && plain;) {
      if (closes_group(tk_[j])) ++depth;
      else if (opens_group(tk_[j]) && depth-- == 0) plain = is_op(tk_[j], "(") && (j == 0 || !is_kw(tk_[j - 1], "repeat"));
      else if (depth <= 0 && (is_op(tk_[j], ";") || tk_[j].kind == Kind::keyword)) break;
      if (depth < 0) depth = 0;
    }
    if (plain) return std::nullopt;
  }
  return at(Rule::bits_of_signal, "$bits of a signal outside procedural code (" + excerpt(tk_, i, close) + ")" + kNotAllowed +
                "write the width as a number or a parameter (a simulator reads $bits of a signal in a constant or a "
                "range as 0)",
            tk_[i].line);
}

// $bits is unsigned to Icarus 11 and signed to yosys 0.23: beside a signed operand, or as an
// untyped parameter's value, the two widen it apart. Its value reads alike inside $unsigned(...)
// or $signed(...), and in a range outside procedural code (a parameter's width there).
std::optional<std::string> GateRules::bits_signedness(size_t i) const {
  if (i + 1 >= tk_.size() || !is_op(tk_[i + 1], "(") || !rule_on(Rule::bits_signedness)) return std::nullopt;
  const size_t close = skip_group(tk_, i + 1);
  if (i >= 2 && is_op(tk_[i - 1], "(") && tk_[i - 2].kind == Kind::system &&
      (tk_[i - 2].text == "$unsigned" || tk_[i - 2].text == "$signed") && close < tk_.size() && is_op(tk_[close], ")"))
    return std::nullopt;
  // A whole operand no other operand meets (a shift's amount, a procedural assignment's value, a
  // call's first argument) is its positive value to both: its sign widens nothing. An untyped
  // parameter's value is not: the parameter takes the sign.
  if (i >= 1 && close < tk_.size()) {
    const Token& before = tk_[i - 1];
    const Token& after = tk_[close];
    const bool shift = before.kind == Kind::op && (before.text == "<<" || before.text == ">>" ||
                                                   before.text == "<<<" || before.text == ">>>");
    const bool call = is_op(before, "(") && i >= 2 && names_something(tk_[i - 2]);
    if ((shift && (is_op(after, ";") || is_op(after, ")"))) || (is_op(before, "=") && is_op(after, ";") && procedural_code_[i]) ||
        (call && (is_op(after, ")") || is_op(after, ","))))
      return std::nullopt;
  }
  if (!procedural_code_[i]) {
    int depth = 0;
    for (size_t j = i; j-- > 0;) {
      if (closes_group(tk_[j])) ++depth;
      else if (opens_group(tk_[j]) && depth-- == 0) {
        if (is_op(tk_[j], "[")) return std::nullopt;
        break;
      }
      if (depth <= 0 && is_op(tk_[j], ";")) break;
    }
  }
  return at(Rule::bits_signedness, "$bits outside $unsigned(...) (" + excerpt(tk_, i, close) + ")" + kNotAllowed +
                "write $unsigned($bits(...)) or the width as a number (a simulator reads $bits as unsigned, yosys "
                "as signed)",
            tk_[i].line);
}

// Whether the "#" at i opens a parameter list: "#(" after a module's name, or after an
// instance's module name and before its instance name and ports (`instance`). Any other "#" is
// a delay.
bool GateRules::parameter_list(size_t i, bool in_macro, bool& instance) const {
  bool named = !in_macro && i + 1 < tk_.size() && is_op(tk_[i + 1], "(") && i > 0 &&
               (tk_[i - 1].kind == Kind::ident || tk_[i - 1].kind == Kind::escaped);
  bool declaration = named && i >= 2 && (is_kw(tk_[i - 2], "module") || is_kw(tk_[i - 2], "macromodule"));
  instance = false;
  if (named && !declaration) {
    size_t k = skip_group(tk_, i + 1);
    if (k < tk_.size() && (tk_[k].kind == Kind::ident || tk_[k].kind == Kind::escaped)) {
      for (++k; k < tk_.size() && is_op(tk_[k], "[");) k = skip_group(tk_, k);
      instance = k < tk_.size() && is_op(tk_[k], "(");
    }
  }
  return declaration || instance;
}

bool GateRules::disabled(size_t k) const {
  auto it = std::upper_bound(disabled_.begin(), disabled_.end(), k,
                             [](size_t p, const std::pair<size_t, size_t>& r) { return p < r.first; });
  return it != disabled_.begin() && k < std::prev(it)->second;
}

// The generate branches the parameters turn off, for every value they take (instances' values
// included): an if branch whose condition is 0 (or an else whose condition is never 0), a case
// item none of whose labels can match, or that an earlier item always matches. No tool
// elaborates such a branch, so the values in it need not meet the constant rules; its syntax
// and every other rule still apply.
void GateRules::read_disabled() {
  std::vector<std::pair<size_t, size_t>> off;
  auto constant = [&](size_t b, size_t e, size_t module, CVal& v) {
    std::optional<ConstFailure> failure;
    v = evaluate(b, e, module, failure);
    return !failure && v.state == CVal::constant && !v.opaque;
  };
  for (size_t i = 0; i + 1 < tk_.size(); ++i) {
    if (procedural_code_[i] || !is_op(tk_[i + 1], "(")) continue;
    size_t module = module_at(i);
    size_t open = i + 1, after = skip_group(tk_, open);
    if (after >= tk_.size()) continue;
    CVal c;
    if (is_kw(tk_[i], "if")) {
      if (!constant(open + 1, after - 1, module, c)) continue;
      size_t then_end = generate_item_end(after, 0);
      if (c.lo == 0 && c.hi == 0) off.push_back({after, then_end});
      if ((c.lo > 0 || c.hi < 0) && then_end < tk_.size() && is_kw(tk_[then_end], "else"))
        off.push_back({then_end + 1, generate_item_end(then_end + 1, 0)});
    } else if (is_kw(tk_[i], "case")) {
      if (!constant(open + 1, after - 1, module, c) || !c.single()) continue;
      bool matched = false;  // an earlier item always matches
      for (size_t k = after; k < tk_.size() && !is_kw(tk_[k], "endcase");) {
        bool is_default = is_kw(tk_[k], "default");
        bool can_match = false, must_match = false;
        size_t b = k;
        if (is_default) {
          ++k;
        } else {
          // Labels up to the ":"; a negative value is compared after a sign change the
          // language's rules decide, so it is taken to match.
          for (;;) {
            if (k >= tk_.size() || is_op(tk_[k], "?") || tk_[k].kind == Kind::keyword) break;
            if (opens_group(tk_[k])) {
              k = skip_group(tk_, k);
              continue;
            }
            if (!is_op(tk_[k], ",") && !is_op(tk_[k], ":")) {
              ++k;
              continue;
            }
            CVal l;
            bool known = constant(b, k, module, l) && l.lo >= 0 && c.lo >= 0;
            can_match = can_match || !known || (l.lo <= c.lo && c.lo <= l.hi);
            must_match = must_match || (known && l.single() && l.lo == c.lo);
            b = k + 1;
            if (is_op(tk_[k], ":")) break;
            ++k;
          }
          if (k >= tk_.size() || !is_op(tk_[k], ":")) break;  // read by the walk, which refuses what it cannot
        }
        if (k < tk_.size() && is_op(tk_[k], ":")) ++k;
        // An item that is itself a case: its end is not followed here, nor the items after it.
        if (k >= tk_.size() || is_kw(tk_[k], "case")) break;
        size_t e = generate_item_end(k, 0);
        if (matched || (!is_default && !can_match)) off.push_back({k, e});
        matched = matched || must_match || is_default;
        k = e;
      }
    }
  }
  std::sort(off.begin(), off.end());
  disabled_.clear();
  for (auto r : off) {
    if (!disabled_.empty() && r.first < disabled_.back().second) disabled_.back().second = std::max(disabled_.back().second, r.second);
    else disabled_.push_back(r);
  }
}

// Each instance's parameter values, by name or by place.
void GateRules::read_overrides() {
  for (const auto& [open, parent] : instance_lists_) {
    size_t close = skip_group(tk_, open) - 1;
    std::string_view module = open >= 2 ? name_of(tk_[open - 2]) : std::string_view();
    size_t position = 0;
    for (size_t i = open + 1; i < close; ++i, ++position) {
      bool named = is_op(tk_[i], ".") && i + 2 < close && is_op(tk_[i + 2], "(");
      size_t b = named ? i + 3 : i;
      size_t e = named ? skip_group(tk_, i + 2) - 1 : b;
      if (!named) {
        int d = 0;
        for (; e < close; ++e) {
          if (opens_group(tk_[e]) && !is_op(tk_[e], "(*")) ++d;
          else if (closes_group(tk_[e]) && !is_op(tk_[e], "*)")) --d;
          else if (d == 0 && is_op(tk_[e], ",")) break;
        }
      }
      std::string_view name = named ? name_of(tk_[i + 1]) : std::string_view();
      if (!disabled(open)) override_index_[{module, name, named ? 0 : position}].push_back(overrides_.size());
      overrides_.push_back({parent, open, module, name, position, b, e});
      i = named ? e + 1 : e;  // past the ")" of .N(...) or at the ","
      if (named && i < close && !is_op(tk_[i], ",")) --i;
    }
  }
}

std::optional<std::string> GateRules::run(bool in_macro) {
  // Procedural code: where an `assign` is the simulator's procedural one.
  procedural_code_.assign(tk_.size(), false);
  for (size_t i = 0; i < tk_.size(); ++i) {
    const Token& t = tk_[i];
    if (t.kind != Kind::keyword) continue;
    size_t e = i;
    if (t.text == "always" || t.text == "always_comb" || t.text == "always_ff" || t.text == "always_latch" ||
        t.text == "initial" || t.text == "final") {
      e = statement_end(tk_, i + 1);
    } else if (t.text == "task" || t.text == "function") {
      std::string_view close = t.text == "task" ? "endtask" : "endfunction";
      for (e = i + 1; e < tk_.size() && !is_kw(tk_[e], close);) ++e;
    }
    for (size_t k = i + 1; k < e; ++k) procedural_code_[k] = true;
    if (e > i) i = e - 1;
  }
  if (active_probe && !in_macro) active_probe->kinds = construct_kinds(tk_, procedural_code_);
  read_constants();
  if (!in_macro) {
    // Instances' parameter values first, so that the branches they turn off are known to every
    // rule after; a value given in such a branch sets nothing.
    for (size_t i = 0; i < tk_.size(); ++i) {
      bool instance = false;
      if (is_op(tk_[i], "#") && parameter_list(i, false, instance) && instance)
        instance_lists_.push_back({i + 1, module_at(i)});
    }
    read_overrides();
    with_overrides_ = true;
    read_loops();
    read_disabled();
    if (!disabled_.empty()) {
      override_index_.clear();
      overrides_.clear();
      read_overrides();
      memo_[1].clear();
      override_memo_.clear();
    }
    with_overrides_ = false;
  }
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (auto why = token(i, in_macro)) return why;
    if (is_kw(tk_[i], "always"))
      if (auto why = event_list(i, in_macro)) return why;
    if (tk_[i].kind == Kind::op && tk_[i].text == "@") {
      // Event controls other than an always block's own: only edges (an assertion's clock).
      bool own = i > 0 && (is_kw(tk_[i - 1], "always") || is_kw(tk_[i - 1], "always_ff"));
      if (!own && i + 1 < tk_.size() && is_op(tk_[i + 1], "(")) {
        size_t close = skip_group(tk_, i + 1);
        bool edges = i + 2 < close && (is_kw(tk_[i + 2], "posedge") || is_kw(tk_[i + 2], "negedge"));
        // An event control nested in this one is refused here, so no "@" rescans a group an
        // enclosing one has scanned.
        for (size_t k = i + 2; k + 1 < close && edges; ++k)
          if (is_op(tk_[k], "@") || ((is_kw(tk_[k], "or") || is_op(tk_[k], ",")) &&
                                     !(is_kw(tk_[k + 1], "posedge") || is_kw(tk_[k + 1], "negedge"))))
            edges = false;
        if (!edges && rule_on(Rule::event_control_in_statement))
          return at(Rule::event_control_in_statement, "an event control (@) inside a statement" + kNotAllowed +
                        "write always @* or always @(posedge ...) as the block's header only",
                    tk_[i].line);
      } else if (!own && rule_on(Rule::event_control_in_statement)) {
        return at(Rule::event_control_in_statement, "an event control (@) inside a statement" + kNotAllowed +
                      "write always @* or always @(posedge ...) as the block's header only",
                  tk_[i].line);
      }
    }
  }
  cur_module_ = kNoModule;
  // Parameter values instances pass to a parameter that a shift uses as its amount.
  if (!shift_params_.empty() && rule_on(Rule::parameter_shift_amount)) {
    for (const auto& [open, parent] : instance_lists_) {
      size_t close = skip_group(tk_, open) - 1;
      // No parameter list is this long; lists nested in each other would be walked again.
      if (close - open > 4096)
        return at(Rule::parameter_shift_amount, "a parameter value a shift takes as its amount that is negative, 2**31 or more, or unknown" +
                      kNotAllowed + "pass a constant from 0 to 2**31 - 1",
                  tk_[open].line);
    }
    for (const Override& ov : overrides_) {
      if ((!ov.name.empty() && !shift_params_.count(ov.name)) || disabled(ov.open)) continue;
      std::optional<ConstFailure> failure;
      CVal v = evaluate(ov.b, ov.e, ov.parent, failure);
      // A positional value may reach a `>>>` amount: held to its bound as soon as one is.
      const bool arithmetic = ov.name.empty() ? !arithmetic_shift_params_.empty() : arithmetic_shift_params_.count(ov.name) > 0;
      if (failure || v.state != CVal::constant || v.opaque || v.lo < 0 || v.hi >= (Int(1) << (arithmetic ? 30 : 31)))
        return arithmetic ? at(Rule::parameter_shift_amount, "a parameter value a shift takes as its amount that is negative, 2**30 or more for >>>, or "
                               "unknown" + kNotAllowed + "pass a constant from 0 to 2**30 - 1",
                               tk_[ov.open].line)
                          : at(Rule::parameter_shift_amount, "a parameter value a shift takes as its amount that is negative, 2**31 or more, or "
                               "unknown" + kNotAllowed + "pass a constant from 0 to 2**31 - 1",
                               tk_[ov.open].line);
    }
  }
  if (in_macro) return std::nullopt;
  return structure();
}

std::optional<std::string> gate_token_refusal(std::string_view text, const HeaderMacros& macros, bool in_macro) {
  if (auto why = character_refusal(text)) return why;
  Lexed lx = lex(text);
  for (const Comment& c : lx.comments)
    if (auto word = tool_comment(c.text); word && rule_on(Rule::tool_comment))
      return at(Rule::tool_comment, "a tool directive in a comment (" + *word + ")" + kNotAllowed +
                    "write one design for synthesis and simulation alike, without tool comments",
                c.line);
  return GateRules(lx.tokens, macros).run(in_macro);
}

}  // namespace tarnis::gate_policy::gate_text

namespace tarnis::gate_policy {

namespace {

std::optional<std::string> gate_rules_refusal(std::string_view text, Role role, std::string_view headers) {
  using namespace gate_text;
  if (role == Role::gate) {
    HeaderMacros macros = header_macros(headers, headers.size());
    if (macros.refusal) return macros.refusal;
    return gate_token_refusal(text, macros, false);
  }
  // A gate file: the text before its first module is the gold's headers. Their code (a function,
  // a parameter before the module) reaches the tools with the gate's and meets the same rules;
  // the blanked directives keep every line where it was.
  if (auto why = character_refusal(text)) return why;
  size_t start = first_module(text);
  HeaderMacros macros = header_macros(text, start);
  if (macros.refusal) return macros.refusal;
  return gate_token_refusal(macros.code + std::string(text.substr(start)), macros, false);
}

}  // namespace

std::optional<std::string> gate_text_refusal(std::string_view text, Role role, std::string_view headers) {
  if (role == Role::design) return std::nullopt;
  std::optional<std::string> why = gate_rules_refusal(text, role, headers);
  // Text the rules cannot read: yosys's words for a syntax error, where it finds one.
  if (why && gate_text::may_be_syntax_error(*why))
    if (auto error = gate_text::yosys_syntax_error(text)) return error;
  return why;
}

}  // namespace tarnis::gate_policy
