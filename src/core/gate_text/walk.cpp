// The walk: one pass over a module's items and its blocks' statements, each token read once.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "walk.hpp"

namespace tarnis::gate_policy::gate_text {

// Matches the words that can make up a declaration's type, directions included. "enum" is not in
// the set, so callers that accept enum types test for it beside this call. The set is shared by
// module items, ports, subroutine bodies and loop headers, so a word added here is accepted in all
// of them.
bool declaration_word(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "input", "output", "inout", "wire", "reg", "logic", "integer", "bit", "byte", "int", "shortint", "longint",
      "genvar", "tri", "supply0", "supply1", "var", "signed", "unsigned", "scalared", "vectored", "automatic", "const"};
  return words.count(w) > 0;
}

namespace {

bool primitive_word(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {"and", "or", "nand", "nor", "xor", "xnor", "not",
                                                             "buf", "bufif0", "bufif1", "notif0", "notif1"};
  return words.count(w) > 0;
}

// Whether the type words [b, e) declare a variable (reg, logic, bit, int, ...) rather than a net.
bool variable_type(const std::vector<Token>& tk, size_t b, size_t e) {
  // The variable words only set a flag and the scan goes on, because a net word beside them
  // decides otherwise: "wire logic" gives false, "var logic" gives true, and "reg signed" gives
  // true at the end of the range. A range without such words gives false.
  bool variable = false;
  for (size_t k = b; k < e; ++k) {
    if (tk[k].kind != Kind::keyword) continue;
    std::string_view w = tk[k].text;
    if (w == "var") return true;
    if (w == "wire" || w == "tri" || w == "supply0" || w == "supply1") return false;
    if (w == "reg" || w == "logic" || w == "bit" || w == "byte" || w == "int" || w == "shortint" || w == "longint" ||
        w == "integer")
      variable = true;
  }
  return variable;
}

// Shared by port_names and declaration, so that a port's default value and an item's initial value
// are refused in the same words.
std::string variable_value_refusal(size_t line) {
  return at(Rule::module_var_init_signal, "a module-level variable declared with a value that is not a constant" + kNotAllowed +
                "declare it without a value and drive it with an assign or an always block (a simulator sets it "
                "once at time zero)",
            line);
}

const std::string kUnreadable =
    " is not allowed in a proposed gate: write declarations, assigns, always blocks with if, case and for, functions "
    "and instances";

}  // namespace

// The index may lie one or more places past the last token, as it does when the text ends too
// early; it is clamped to the last token so that there is a line to report and something to quote.
// At most six tokens are quoted. The token list must hold at least one token, or size() - 1 wraps
// around.
std::string unreadable_refusal(const std::vector<Token>& tk, size_t k) {
  k = std::min(k, tk.size() - 1);
  return at(Rule::unreadable, "text the rules do not read (" + excerpt(tk, k, std::min(k + 6, tk.size())) + ")" + kUnreadable,
            tk[k].line);
}

// Splits constant failures over two rules: a step known to lose bits, and a value that cannot be
// settled. The choice rests on f.lost alone and has to agree with constant_rule, which expr asks
// whether the rule is on before it calls this.
std::string constant_refusal(const ConstFailure& f) {
  if (f.lost)
    return at(Rule::constant_loses_bits, "a constant that loses bits at its width (" + f.text + ")" + kNotAllowed +
                  "give each step the width its value needs, or write the value",
              f.line);
  return at(Rule::constant_unknown, "a constant that may lose bits or that the rules cannot work out (" + f.text + ")" + kNotAllowed +
                "write the value, or steps that fit their widths",
            f.line);
}

// Runs the expression parser from k, leaves k where the parser stopped and returns the folded
// value. It does not check that the whole range was used, so callers compare k with the end they
// expect. Once there is a refusal it jumps k to the end, which lets the callers' loops run out. A
// call other than -1 is the token of a call, and the text is then parsed as an argument of that
// call.
CVal Walker::expr(size_t& k, size_t end, bool strict, size_t call) {
  if (refusal) {
    k = end;
    return unknown_value();
  }
  std::vector<ExprParser::Read>* reads = cur_ ? &cur_->reads : nullptr;
  size_t before = reads ? reads->size() : 0;
  const size_t start = k;
  ExprParser p(tk_, names_, reads);
  if (cur_) p.conditions = &cur_->conditions;
  CVal v = call == static_cast<size_t>(-1) ? p.expression(k, end, strict) : p.argument(k, end, strict, call);
  // The unwritten list runs parallel to reads, one flag for each entry, so whoever adds a read
  // must add a flag too. A flag is true when the path is live and the name has not yet been
  // written whole, which means the read may see a value from before the block ran. It must be
  // worked out here, before the statement's own write changes assigned_.
  if (reads)
    for (size_t r = before; r < reads->size(); ++r)
      cur_->unwritten.push_back(!dead_ && !assigned_.count((*reads)[r].name));
  if (p.bad) unreadable(p.bad_tok);
  if (p.hierarchical) hierarchical_name(*p.hierarchical);
  if (p.constant_call && !in_disabled(start)) mod_->constant_calls.push_back(*p.constant_call);
  if (p.folded_argument && !in_disabled(start)) mod_->folded_arguments.push_back(*p.folded_argument);
  // The first refusal stands: a constant's failure does not replace one that is already set, nor
  // does it count in a disabled region or with its rule turned off.
  if (p.failure && !refusal && !in_disabled(start) && rule_on(constant_rule(*p.failure))) refusal = constant_refusal(*p.failure);
  return v;
}

// Reads one select or range starting at "[" and leaves k after its "]". A group_end is one past
// the matching closer, so close - 1 is the "]" itself, and 0 is treated as a group without a
// match. The other group readers here use the same arithmetic.
void Walker::bracket(size_t& k, size_t end) {
  size_t close = tk_[k].group_end;
  if (close == 0 || close > end) return unreadable(k);
  size_t i = k + 1;
  // Assertion repetitions ([*2], [->1], [=3]) and "[$]" are no constants.
  if (i < close - 1 && (is_op(tk_[i], "*") || is_op(tk_[i], "->") || is_op(tk_[i], "=") || tk_[i].text == "$")) {
    k = close;
    return;
  }
  expr(i, close - 1, true);
  // In "[b +: 4]" the parser stops at "+", and "+" and ":" are two tokens; stepping over the sign
  // leaves i at the ":" that a plain range "[7:0]" has as well, so both go on through the same
  // code.
  bool indexed = false;
  if (i < close - 1 && (is_op(tk_[i], "+") || is_op(tk_[i], "-")) && i + 1 < close - 1 && is_op(tk_[i + 1], ":"))
    ++i, indexed = true;
  if (i < close - 1 && is_op(tk_[i], ":")) {
    ++i;
    size_t width_b = i;
    if (i < close - 1 && tk_[i].text == "$" && !indexed) {
      ++i;  // [1:$]
    } else {
      CVal w = expr(i, close - 1, true);
      // An indexed part select's width is a constant above zero, whatever its base.
      if (indexed && !refusal && !in_disabled(width_b) && (w.state != CVal::constant || w.opaque || w.lo < 1) &&
          rule_on(w.lost ? Rule::constant_loses_bits : Rule::constant_unknown))
        refusal = constant_refusal(ConstFailure{w.lost, tk_[width_b].line, excerpt(tk_, width_b, std::max(i, width_b + 1))});
    }
  }
  if (i != close - 1) unreadable(i);
  k = close;
}

// The parentheses must hold exactly one expression: anything left between its end and the closer
// is refused. On success k stands after the closer.
void Walker::paren_expr(size_t& k, size_t end, bool strict) {
  if (k >= end || !is_op(tk_[k], "(")) return unreadable(k);
  size_t close = tk_[k].group_end;
  if (close == 0 || close > end) return unreadable(k);
  size_t i = k + 1;
  expr(i, close - 1, strict);
  if (i != close - 1) unreadable(i);
  k = close;
}

// Jumps over whole groups, so a semicolon inside parentheses or brackets does not end the skip.
// Where a group has no later end, k moves on by one token instead, so the loop always advances. It
// stops after the semicolon, or at end when there is none.
void Walker::skip_to_semicolon(size_t& k, size_t end) {
  while (k < end && !is_op(tk_[k], ";")) k = opens_group(tk_[k]) && tk_[k].group_end > k ? tk_[k].group_end : k + 1;
  if (k < end) ++k;
}

// ---- module items ----------------------------------------------------------------------------

void Walker::module(size_t kw, size_t end, ModuleFacts& out) {
  // The helpers below record what they find through mod_, so it is set before anything is read.
  // Here kw is the token of the module keyword and end is one past the module's last token.
  mod_ = &out;
  out.kw = kw;
  out.end = end;
  size_t k = kw + 1;
  if (k < end && names_something(tk_[k])) out.not_reads.insert(k++);
  else return unreadable(k);
  if (k < end && is_op(tk_[k], "#")) {
    ++k;
    if (k < end && is_op(tk_[k], "(")) k = tk_[k].group_end;  // parameters: read with the constants
  }
  if (k < end && is_op(tk_[k], "(")) {
    port_list(k);
    k = tk_[k].group_end;
  }
  if (!expect(k, end, ";")) return;
  // The tail is cut off before the items are walked. With "endmodule : m" at tokens 10 to 12, end
  // is 13; a matching label brings stop to 11, and dropping the keyword brings it to 10. With
  // another label stop stays at 13, the walk meets "endmodule" as an item and refuses it as
  // unreadable.
  size_t stop = end;
  // `endmodule : m`: the label must name this module (the tools refuse another name).
  if (stop > kw + 3 && stop <= tk_.size() && is_op(tk_[stop - 2], ":") && is_kw(tk_[stop - 3], "endmodule") &&
      names_something(tk_[stop - 1]) && name_of(tk_[stop - 1]) == name_of(tk_[kw + 1])) {
    mod_->not_reads.insert(stop - 1);
    stop -= 2;
  }
  if (stop > kw && stop <= tk_.size() && stop - 1 < tk_.size() && is_kw(tk_[stop - 1], "endmodule")) --stop;
  items(k, stop, out);
}

// Can be called with its own facts for a run of items without a module header, hence mod_ is set
// again. The loop relies on item either moving k forward or setting a refusal.
void Walker::items(size_t k, size_t end, ModuleFacts& out) {
  mod_ = &out;
  while (k < end && !refusal) item(k, end);
}

// Reads from the enum keyword to just past the closing brace: an optional base type and its
// ranges, then the item list. Names after the brace are left to the caller, since a typedef and a
// variable declaration treat them differently.
void Walker::enum_type(size_t& k, size_t end) {
  ++k;
  while (k < end && !refusal && (tk_[k].kind == Kind::keyword || is_op(tk_[k], "["))) {
    if (is_op(tk_[k], "[")) {
      bracket(k, end);
      continue;
    }
    if (!declaration_word(tk_[k].text) || is_kw(tk_[k], "enum")) return unreadable(k);
    ++k;
  }
  if (refusal) return;
  if (k >= end || !is_op(tk_[k], "{")) return unreadable(k);
  size_t close = tk_[k].group_end;
  if (close == 0 || close > end) return unreadable(k);
  size_t i = k + 1;
  while (!refusal) {
    // Each pass has to start at a name, so an empty list and a trailing comma are both refused
    // here. The item names go to not_reads, because they declare and do not read a signal.
    if (i >= close - 1 || !names_something(tk_[i])) return unreadable(i);
    mod_->not_reads.insert(i++);
    if (i < close - 1 && is_op(tk_[i], "=")) {
      ++i;
      expr(i, close - 1, true);
    }
    if (i == close - 1) break;
    if (!expect(i, close - 1, ",")) return;
  }
  k = close;
}

// Moves k over the type words and stops at the declared name. The direction is changed only when a
// direction word is met, so in "input a, b" the second port keeps the first one's. The result is
// false once there is a refusal, and callers must then stop without using k.
bool Walker::type_words(size_t& k, size_t end, std::string_view& direction) {
  while (k < end && !refusal &&
         (tk_[k].kind == Kind::keyword || is_op(tk_[k], "[") || (type_name(k) && k + 1 < end && names_something(tk_[k + 1])))) {
    if (is_op(tk_[k], "[")) {
      bracket(k, end);
      continue;
    }
    if (is_kw(tk_[k], "enum")) {
      enum_type(k, end);
      continue;
    }
    // The loop's condition lets a type's name in only when another name follows it, as in "state_t
    // s". A lone name is thus left for the caller as the thing being declared.
    if (type_name(k)) {
      mod_->not_reads.insert(k++);
      continue;
    }
    if (!declaration_word(tk_[k].text)) {
      unreadable(k);
      return false;
    }
    if (tk_[k].text == "input" || tk_[k].text == "output" || tk_[k].text == "inout") direction = tk_[k].text;
    ++k;
  }
  return !refusal;
}

// Walks a port list for a module or a subroutine; on_name receives each name's token and the
// direction in force, before the port's array ranges and default value are read. The caller's k is
// not moved, so the caller steps over the group itself afterwards.
template <class F>
void Walker::port_names(size_t open, std::string_view direction, F&& on_name) {
  size_t close = tk_[open].group_end;
  if (close == 0) return unreadable(open);
  size_t k = open + 1;
  size_t type_b = k, type_e = k;  // a port without type words keeps the last port's
  while (k < close - 1 && !refusal) {
    size_t words = k;
    if (!type_words(k, close, direction)) return;
    // The type range moves only when this port has type words of its own. In "input [1:0] a, b"
    // the port b has none, so it is recorded with the tokens of "input [1:0]" and gets the same
    // width.
    if (k > words) type_b = words, type_e = k;
    if (k >= close - 1 || !names_something(tk_[k])) return unreadable(k);
    on_name(k, direction);
    size_t name = k++;
    bool array = false;
    while (k < close - 1 && is_op(tk_[k], "[")) bracket(k, close), array = true;
    // A bare name in a module's list without directions (`module m(s, y);`) declares nothing:
    // its type comes from the body's `input [1:0] s;`.
    if (type_b != type_e || !direction.empty() || array) mod_->declared.push_back({name_of(tk_[name]), type_b, type_e, array});
    if (k < close - 1 && is_op(tk_[k], "=")) {  // a default value
      size_t eq = k++;
      CVal v = expr(k, close - 1, true);
      // With no current block this is a module's port list. A variable port must then have a
      // constant default value, and a port that is not an input or inout is noted as initialized.
      // Subroutine ports, walked with cur_ set, skip this check.
      if (!cur_ && !refusal && variable_type(tk_, type_b, type_e)) {
        if (v.state != CVal::constant && rule_on(Rule::module_var_init_signal))
          return void(refusal = variable_value_refusal(tk_[eq].line));
        if (direction != "input" && direction != "inout") mod_->initialized.insert(name_of(tk_[name]));
      }
    }
    if (k < close - 1 && !expect(k, close - 1, ",")) return;
  }
}

// An inout counts as an output here, since the module may drive it.
void Walker::port_list(size_t open) {
  port_names(open, "", [&](size_t k, std::string_view direction) {
    mod_->not_reads.insert(k);
    if (direction == "output" || direction == "inout") mod_->outputs.insert(name_of(tk_[k]));
  });
}

// Picks the reader for one module item by its first token; each reader leaves k on the token after
// the item. Generate constructs come back here through block_item, so nested items follow the same
// rules as top-level ones.
void Walker::item(size_t& k, size_t end) {
  const Token& t = tk_[k];
  if (is_op(t, ";")) {
    ++k;
    return;
  }
  if (t.kind == Kind::directive && (t.text == "`timescale" || t.text == "`default_nettype")) {
    // `timescale 1ns/1ps and `default_nettype none: the words after them on their line.
    size_t line = t.line;
    if (t.text == "`default_nettype") {
      k += 2;
      return;
    }
    // The line number is what bounds the directive, as the token list has no token for a line's
    // end. A keyword ends it too, so an item that starts on the same line is still walked.
    for (++k; k < end && tk_[k].line == line && tk_[k].kind != Kind::keyword; ++k) {
    }
    return;
  }
  if (t.kind == Kind::keyword) {
    std::string_view w = t.text;
    if (w == "input" || w == "output" || w == "inout" || declaration_word(w) || w == "enum")
      return declaration(k, end, false);
    if (w == "typedef") {
      // typedef enum [base type] {items} NAME;
      ++k;
      if (k >= end || !is_kw(tk_[k], "enum")) return unreadable(k);
      enum_type(k, end);
      if (refusal) return;
      if (k >= end || !names_something(tk_[k])) return unreadable(k);
      mod_->not_reads.insert(k++);
      expect(k, end, ";");
      return;
    }
    if (w == "parameter" || w == "localparam") return skip_to_semicolon(k, end);  // read with the constants
    if (w == "assign") return continuous_assign(k, end);
    if (w == "always" || w == "always_comb" || w == "always_ff" || w == "always_latch" || w == "initial")
      return procedural(k, end);
    if (w == "function" || w == "task") return subroutine(k, end);
    // The two generate words are stepped over as single tokens, so the items between them are
    // walked as the module's own.
    if (w == "generate" || w == "endgenerate") {
      ++k;
      return;
    }
    if (w == "for") return generate_for(k, end);
    // Both branches are walked whichever one the condition selects, so the facts of each are
    // recorded.
    if (w == "if") {
      ++k;
      paren_expr(k, end, true);
      block_item(k, end);
      if (k < end && is_kw(tk_[k], "else")) {
        ++k;
        block_item(k, end);
      }
      return;
    }
    if (w == "case" || w == "casez" || w == "casex") {
      CaseFacts c{k, w, false, false, 0, 0, {}};
      ++k;
      case_selector(k, end, c);
      while (k < end && !refusal && !is_kw(tk_[k], "endcase")) {
        // The call stands to the left of the "||" on purpose: it moves k past the label, so it
        // must run for each arm, even after a default has been seen.
        c.has_default = case_label(k, end, c) || c.has_default;
        block_item(k, end);
      }
      expect_keyword(k, end, "endcase");
      mod_->cases.push_back(std::move(c));
      return;
    }
    if (w == "begin") return block_item(k, end);
    if (primitive_word(w)) return instance(k, end, true);
    if (w == "assert" || w == "assume" || w == "cover") return skip_to_semicolon(k, end);
    if (w == "property") {
      while (k < end && !is_kw(tk_[k], "endproperty")) ++k;
      if (k < end) ++k;
      return;
    }
    return unreadable(k);
  }
  if (names_something(t) && k + 1 < end && is_op(tk_[k + 1], ":")) {  // a labelled assertion
    mod_->not_reads.insert(k);
    k += 2;
    if (k < end && (is_kw(tk_[k], "assert") || is_kw(tk_[k], "assume") || is_kw(tk_[k], "cover")))
      return skip_to_semicolon(k, end);
    return unreadable(k);
  }
  // This test must come before the one for instances: "state_t s;" and "sub u(...);" both begin
  // with two names, and only type_name tells them apart.
  if (type_name(k) && k + 1 < end && names_something(tk_[k + 1])) return declaration(k, end, false);
  if (names_something(t)) return instance(k, end, false);
  unreadable(k);
}

// Reads one declaration with its whole list of names, for module items and, with local set, for
// blocks and subroutines. All names in the list share one range of type tokens, while array is
// worked out afresh for each: in "reg [7:0] a, m [0:3];" only m is an array.
void Walker::declaration(size_t& k, size_t end, bool local) {
  std::string_view direction;
  size_t type_b = k;
  if (!type_words(k, end, direction)) return;
  size_t type_e = k;
  for (;;) {
    if (k >= end || !names_something(tk_[k])) return unreadable(k);
    std::string_view name = name_of(tk_[k]);
    mod_->not_reads.insert(k);
    // Inside a block or subroutine the names go to the block's own sets, an inout to both inputs
    // and outputs. Names without a direction become locals, which indices later consults for
    // arrays.
    if (cur_) {
      if (direction == "input" || direction == "inout") cur_->inputs.insert(name);
      if (direction == "output") cur_->outputs.insert(name);
      if (direction == "inout") cur_->outputs.insert(name);
      if (direction.empty()) cur_->locals.insert(name);
    } else if (direction == "output" || direction == "inout") {
      mod_->outputs.insert(name);
    }
    ++k;
    bool array = false;
    while (k < end && is_op(tk_[k], "[")) bracket(k, end), array = true;
    mod_->declared.push_back({name, type_b, type_e, array});
    if (k < end && is_op(tk_[k], "=")) {
      // A variable declared with a value inside a block or function is set once, at time
      // zero, by a simulator; synthesis reads it afresh.
      if (local && rule_on(Rule::local_var_init))
        return void(refusal = at(Rule::local_var_init, "a variable declared with a value inside a block or function" + kNotAllowed +
                                     "declare it without a value and assign it first in the block",
                                 tk_[k].line));
      // So is a module's variable (a net's value is a continuous assignment): only a constant
      // reads alike.
      size_t eq = k++;
      CVal v = expr(k, end, false);
      if (!refusal && variable_type(tk_, type_b, type_e)) {
        if (v.state != CVal::constant && rule_on(Rule::module_var_init_signal))
          return void(refusal = variable_value_refusal(tk_[eq].line));
        if (direction != "input" && direction != "inout") mod_->initialized.insert(name);
      }
    }
    if (!list_goes_on(k, end)) return;
  }
}

// One assign can hold several assignments, "assign a = b, c = d;". A target in braces yields an
// entry for each name in it, so "assign {c, s} = a + b" records both c and s. Whether a name was
// written whole is not kept here.
void Walker::continuous_assign(size_t& k, size_t end) {
  ++k;
  for (;;) {
    std::vector<std::pair<size_t, bool>> names;
    target(k, end, names);
    for (auto& [tok, whole] : names) mod_->assigned.push_back({name_of(tk_[tok]), tok});
    if (!expect(k, end, "=")) return;
    expr(k, end, false);
    if (!list_goes_on(k, end)) return;
  }
}

// Reads one or more instances of the same module or primitive, as in "sub u1(...), u2(...);". A
// primitive may go without an instance name, and its connections are not recorded, though the
// signals it touches are.
void Walker::instance(size_t& k, size_t end, bool primitive) {
  if (!primitive) mod_->not_reads.insert(k);
  const size_t module = k;
  ++k;
  if (k < end && is_op(tk_[k], "#")) {
    ++k;
    if (k >= end || !is_op(tk_[k], "(")) return unreadable(k);
    k = tk_[k].group_end;  // parameter values: read with the constants
  }
  for (;;) {
    if (k < end && names_something(tk_[k])) {
      mod_->not_reads.insert(k);
      ++k;
      while (k < end && is_op(tk_[k], "[")) bracket(k, end);
    } else if (!primitive) {
      return unreadable(k);
    }
    if (k >= end || !is_op(tk_[k], "(")) return unreadable(k);
    size_t close = tk_[k].group_end;
    size_t i = k + 1;
    // The directions of the instance's ports are not looked up here, so every name between the
    // parentheses counts as possibly driven. That takes in port names and names used only inside
    // an index as well.
    for (size_t n = i; n + 1 < close; ++n)  // whatever an instance may drive
      if (names_something(tk_[n])) mod_->connected.insert(name_of(tk_[n]));
    while (i < close - 1 && !refusal) {
      if (is_op(tk_[i], ".")) {
        // .port(expression), .port(), or .port naming the signal of that name
        if (i + 1 >= close - 1 || !names_something(tk_[i + 1])) return unreadable(i);
        i += 2;
        if (i < close - 1 && is_op(tk_[i], "(")) {
          // In ".a(x)" the port's name a reads nothing in this module, so it is kept out of the
          // reads. In the short form ".a" the same token also names the signal, and it is
          // therefore not marked.
          mod_->not_reads.insert(i - 1);
          size_t c = tk_[i].group_end;
          size_t j = i + 1;
          if (j < c - 1) expr(j, c - 1, false);
          if (j != c - 1) return unreadable(j);
          if (!primitive && i + 1 < c - 1) mod_->connections.push_back({module, name_of(tk_[i - 1]), i + 1, c - 1});
          i = c;
        }
      } else {
        // A connection by position is recorded with an empty port name; its place among the
        // instance's entries is what is left to tell the port. The parser must have taken at least
        // one token for it to count.
        size_t from = i;
        expr(i, close - 1, false);
        if (!primitive && i > from) mod_->connections.push_back({module, {}, from, i});
      }
      if (i < close - 1 && !expect(i, close - 1, ",")) return;
    }
    k = close;
    if (!list_goes_on(k, end)) return;
  }
}

// Checks the shape of the loop header, "genvar k = 0; k < 4; k++", one part at a time, then walks
// the body once, not once for each value.
void Walker::generate_for(size_t& k, size_t end) {
  ++k;
  if (k >= end || !is_op(tk_[k], "(")) return unreadable(k);
  size_t close = tk_[k].group_end;
  size_t i = k + 1;
  // genvar k = init; condition; step (the values each loop gives its variable are read with the
  // constants; here each part is checked as one).
  if (i < close && is_kw(tk_[i], "genvar")) ++i;
  if (i >= close - 1 || !names_something(tk_[i])) return unreadable(i);
  i += 1;
  if (!expect(i, close - 1, "=")) return;
  expr(i, close - 1, true);
  if (!expect(i, close - 1, ";")) return;
  expr(i, close - 1, true);
  if (!expect(i, close - 1, ";")) return;
  if (i < close - 1 && names_something(tk_[i])) ++i;
  // "++" arrives as two equal sign tokens, so the test is for a sign followed by the same sign. "k
  // += 2" fails it, as its second token is "=", and is read below by stepping over the operator.
  bool step = i + 1 < close - 1 && (is_op(tk_[i], "+") || is_op(tk_[i], "-")) && is_op(tk_[i + 1], tk_[i].text);
  if (step) {  // k++ or k--
    i += 2;
  } else {
    if (i < close - 1 && !is_op(tk_[i], "=") && tk_[i].kind == Kind::op) ++i;  // += -=
    if (!expect(i, close - 1, "=")) return;
    expr(i, close - 1, true);
  }
  if (i != close - 1) return unreadable(i);
  k = close;
  block_item(k, end);
}

// A generate block or a single item.
void Walker::block_item(size_t& k, size_t end) {
  // The counter is shared with statement and bounds the recursion: text nested deeper than 256
  // levels is refused before it can use up the stack. Each way out of the function has to bring
  // the counter down again.
  if (++depth_ > 256) {
    --depth_;
    return unreadable(k);
  }
  if (k < end && is_kw(tk_[k], "begin")) {
    ++k;
    // A label after "begin" or "end" names the block and reads no signal.
    if (k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1])) mod_->not_reads.insert(k + 1), k += 2;
    while (k < end && !refusal && !is_kw(tk_[k], "end")) item(k, end);
    if (!refusal && expect_keyword(k, end, "end") && k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1]))
      mod_->not_reads.insert(k + 1), k += 2;
  } else if (k < end) {
    item(k, end);
  } else {
    unreadable(k);
  }
  --depth_;
}

// Works out the block's kind from its keyword and event list, then walks its one statement with
// cur_ set to the new facts. The facts join the module's blocks after the walk, when the end is
// known.
void Walker::procedural(size_t& k, size_t end) {
  BlockFacts facts;
  facts.kw = k;
  std::string_view w = tk_[k].text;
  ++k;
  if (w == "initial") {
    facts.kind = BlockFacts::Kind::initial;
  } else if (w == "always_comb" || w == "always_latch") {
    facts.kind = BlockFacts::Kind::comb;
  } else if (k < end && is_op(tk_[k], "@")) {
    ++k;
    facts.kind = BlockFacts::Kind::comb;
    if (k < end && is_op(tk_[k], "(")) {
      size_t close = tk_[k].group_end;
      if (close == 0 || close > end) return unreadable(k);
      // @(*), or items each an expression or an edge of one, split at "or" and ",".
      if (!(close == k + 3 && is_op(tk_[k + 1], "*"))) {
        size_t i = k + 1;
        bool edge = false;
        for (;;) {
          if (i < close - 1 && (is_kw(tk_[i], "posedge") || is_kw(tk_[i], "negedge") || is_kw(tk_[i], "edge")))
            edge = true, ++i;
          if (i >= close - 1) return unreadable(i);
          expr(i, close - 1, false);  // no block yet: its names are not the block's reads
          if (refusal || i == close - 1) break;
          if (!is_kw(tk_[i], "or") && !is_op(tk_[i], ",")) return unreadable(i);
          ++i;
        }
        if (refusal) return;
        // One edge anywhere in the list makes the whole block clocked, as in "@(posedge clk or
        // negedge rst_n)". A list of plain names such as "@(a or b)" leaves it combinational.
        if (edge) facts.kind = BlockFacts::Kind::clocked;
      }
      k = close;
    } else if (k < end && (is_op(tk_[k], "*") || names_something(tk_[k]))) {
      ++k;
    } else {
      return unreadable(k);
    }
  } else {
    // Icarus runs such a block in a loop without end; yosys reads it as logic.
    if (rule_on(Rule::always_without_event_list))
      refusal = at(Rule::always_without_event_list, "an always block without an event list" + kNotAllowed +
                     "write always @* or always @(posedge clk) before the block",
                 tk_[facts.kw].line);
    return;
  }
  // What has been assigned holds for one block alone. Without this reset a name written in the
  // previous block would make reads in this one look already written.
  assigned_.clear();
  log_.clear();
  dead_ = false;
  cur_ = &facts;
  k = statement(k, end);
  // The pointer is cleared before facts is moved away and goes out of scope. A null cur_ is also
  // how the other methods tell that they are outside a block.
  cur_ = nullptr;
  facts.end = k;
  mod_->blocks.push_back(std::move(facts));
}

// Wraps subroutine_at so that cur_ is cleared whichever of its early returns is taken. The facts
// are kept only if nothing was refused, as they may be half filled otherwise.
void Walker::subroutine(size_t& k, size_t end) {
  BlockFacts facts;
  facts.kw = k;
  cur_ = &facts;
  subroutine_at(k, end, facts);
  cur_ = nullptr;
  facts.end = k;
  if (!refusal) mod_->blocks.push_back(std::move(facts));
}

// Walks a function or task: the return type, the name, the ports, then declarations and statements
// up to the closing word. It works on the facts of its caller and, like procedural, begins with an
// empty state.
void Walker::subroutine_at(size_t& k, size_t end, BlockFacts& facts) {
  bool function = tk_[k].text == "function";
  facts.kind = function ? BlockFacts::Kind::function : BlockFacts::Kind::task;
  std::string_view close_word = function ? "endfunction" : "endtask";
  ++k;
  assigned_.clear();
  log_.clear();
  dead_ = false;
  // [automatic] [void | return type] name
  bool is_void = false;
  while (k < end && (is_kw(tk_[k], "automatic") || is_kw(tk_[k], "void"))) is_void = is_void || is_kw(tk_[k++], "void");
  std::string_view no_direction;
  if (!type_words(k, end, no_direction)) return;
  if (k >= end || !names_something(tk_[k])) return unreadable(k);
  facts.name = name_of(tk_[k]);
  facts.returns = function && !is_void;
  ++k;
  if (k < end && is_op(tk_[k], "(")) {
    // Ports start out as inputs until a direction word says otherwise, so "function f(a, b)" has
    // two inputs. An inout passes both tests and lands in both sets.
    port_names(k, "input", [&](size_t i, std::string_view direction) {
      std::string_view name = name_of(tk_[i]);
      if (direction != "output") facts.inputs.insert(name);
      if (direction != "input") facts.outputs.insert(name);
    });
    k = tk_[k].group_end;
  }
  if (!expect(k, end, ";")) return;
  // The closing word is found first, so that the body has a firm end and a statement that lacks
  // its own end cannot run into the next item.
  size_t stop = k;
  while (stop < end && !is_kw(tk_[stop], close_word)) ++stop;
  if (stop >= end) return unreadable(k);
  while (k < stop && !refusal) {
    // Ports declared in the body, "input [3:0] a;", have to be taken here: statement_at leaves the
    // direction words out of its declarations and would refuse them.
    if (tk_[k].kind == Kind::keyword && declaration_word(tk_[k].text) && tk_[k].text != "automatic") {
      declaration(k, stop, true);
    } else if (is_kw(tk_[k], "parameter") || is_kw(tk_[k], "localparam")) {
      skip_to_semicolon(k, stop);
    } else {
      k = statement(k, stop);
    }
  }
  k = stop + 1;
  if (k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1])) k += 2;
}

// ---- statements ------------------------------------------------------------------------------

size_t Walker::statement(size_t i, size_t end) {
  // Returns the token after the statement, or end once there is a refusal. Loops of the form "k =
  // statement(k, end)" depend on that to finish.
  if (refusal) return end;
  if (i >= end) {
    unreadable(i);
    return end;
  }
  if (++depth_ > 256) {
    --depth_;
    unreadable(i);
    return end;
  }
  size_t next = statement_at(i, end);
  --depth_;
  return refusal ? end : next;
}

size_t Walker::statement_at(size_t i, size_t end) {
  const Token& t = tk_[i];
  if (is_op(t, ";")) return i + 1;
  if (t.kind == Kind::keyword) {
    std::string_view w = t.text;
    if (w == "begin") return begin_block(i, end);
    if (w == "if") return if_statement(i, end);
    if (w == "case" || w == "casez" || w == "casex") return case_statement(i, end);
    // yosys 0.23 reads no `unique if` or `priority if`.
    if ((w == "unique" || w == "priority") && i + 1 < end &&
        (is_kw(tk_[i + 1], "case") || is_kw(tk_[i + 1], "casez") || is_kw(tk_[i + 1], "casex"))) {
      // The flag carries the word over to case_statement, which is reached through the next call
      // and takes it from there.
      unique_ = true;
      return statement(i + 1, end);
    }
    if (w == "for") return for_statement(i, end);
    if (w == "while" || w == "repeat") {
      size_t k = i + 1;
      paren_expr(k, end, false);
      // The condition may fail at once and the body never run, so the body is walked as a branch
      // and no merge follows to count its writes as done on every path.
      size_t next = end;
      branch([&] { next = statement(k, end); });
      return next;
    }
    if (w == "do") {
      size_t k = i + 1;
      branch([&] { k = statement(k, end); });
      if (k >= end || !is_kw(tk_[k], "while")) {
        unreadable(k);
        return end;
      }
      ++k;
      paren_expr(k, end, false);
      expect(k, end, ";");
      return k;
    }
    if (w == "return" || w == "break" || w == "continue") {
      size_t k = i + 1;
      if (w == "return" && k < end && !is_op(tk_[k], ";")) expr(k, end, false);
      expect(k, end, ";");
      // The rest of this path cannot be reached. While dead_ is set, reads are not flagged as
      // unwritten and writes do not add to assigned_.
      dead_ = true;
      return k;
    }
    if (w == "assert" || w == "assume" || w == "cover") {
      // Not walked as an expression (sequences, clocks); the names in it are read. An action
      // block (`else ...`) is a statement only a simulator runs.
      size_t k = i;
      skip_to_semicolon(k, end);
      for (size_t n = i; n < k; ++n)
        if (is_kw(tk_[n], "else")) {
          unreadable(n);
          return end;
        }
      for (size_t n = i; n < k; ++n)
        if (names_something(tk_[n]) && !(n + 1 < k && is_op(tk_[n + 1], "("))) {
          cur_->reads.push_back({name_of(tk_[n]), n});
          // A name followed by "(" is a call and is left out by the test above. The flag is added
          // right beside its read to keep the two lists in step.
          cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[n])));
        }
      return k;
    }
    if ((declaration_word(w) && w != "input" && w != "output" && w != "inout") || w == "enum") {
      size_t k = i;
      declaration(k, end, true);
      return k;
    }
    unreadable(i);
    return end;
  }
  if (t.kind == Kind::system) {  // a system task: its arguments are read
    size_t k = i + 1;
    if (k < end && is_op(tk_[k], "(")) {
      size_t close = tk_[k].group_end;
      size_t j = k + 1;
      while (j < close - 1 && !refusal) {
        expr(j, close - 1, false);
        if (j < close - 1 && !expect(j, close - 1, ",")) break;
      }
      k = close;
    }
    expect(k, end, ";");
    return k;
  }
  if (type_name(i) && i + 1 < end && names_something(tk_[i + 1])) {  // a variable of an enum type
    size_t k = i;
    declaration(k, end, true);
    return k;
  }
  if (names_something(t) && i + 1 < end && is_op(tk_[i + 1], ":")) {  // a labelled statement
    mod_->not_reads.insert(i);
    return statement(i + 2, end);
  }
  return assignment_or_call(i, end);
}

size_t Walker::begin_block(size_t i, size_t end) {
  size_t k = i + 1;
  if (k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1])) mod_->not_reads.insert(k + 1), k += 2;
  while (k < end && !refusal && !is_kw(tk_[k], "end")) k = statement(k, end);
  if (k >= end) {
    // Reports the "begin" whose "end" was not found, not the place where the text ran out, since
    // the opening word is more use to a reader.
    unreadable(i);
    return end;
  }
  ++k;
  if (k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1])) mod_->not_reads.insert(k + 1), k += 2;
  return k;
}

// Walks the condition first and then each branch on its own, so both start from what was assigned
// before the if. It also records the token ranges of the condition and branches for later checks.
size_t Walker::if_statement(size_t i, size_t end) {
  size_t k = i + 1;
  if (k < end && is_op(tk_[k], "(") && tk_[k].group_end > k + 1 && tk_[k].group_end <= end)
    cur_->conditions.push_back({k + 1, tk_[k].group_end - 1});
  BlockFacts::IfBranches at{k + 1, k < end ? tk_[k].group_end - 1 : k, 0, 0, 0, 0};
  paren_expr(k, end, false);
  std::vector<Branch> branches;
  at.then_b = k;
  branches.push_back(branch([&] { k = statement(k, end); }));
  // Without an else, the else range is left empty, starting and ending where the then branch ends.
  at.then_e = at.else_b = at.else_e = k;
  bool has_else = k < end && is_kw(tk_[k], "else");
  if (has_else) {
    ++k;
    at.else_b = k;
    branches.push_back(branch([&] { k = statement(k, end); }));
    at.else_e = k;
  }
  // Only with an else do the branches cover every path. After "if (a) y = 1;" the name y may still
  // hold its old value, so merge has to be told that a path writes nothing.
  merge(branches, has_else);
  // Added after the branches were walked, so a nested if comes before the one around it in the
  // list.
  if (cur_) cur_->ifs.push_back(at);
  return k;
}

// Records the selector's token range without its parentheses. Inside a block the expression is
// parsed without strict; a generate case, where cur_ is null, is parsed with it.
void Walker::case_selector(size_t& k, size_t end, CaseFacts& c) {
  if (k < end && is_op(tk_[k], "(") && tk_[k].group_end > k + 1 && tk_[k].group_end <= end)
    c.sel_b = k + 1, c.sel_e = tk_[k].group_end - 1;
  paren_expr(k, end, !cur_);
}

// Returns true for a default, whose colon may be missing, and false for a list of labels. In
// "2'd0, 2'd1:" each label becomes a token range of its own. Commas inside a concatenation do not
// split a label, because the parser has already taken the whole group.
bool Walker::case_label(size_t& k, size_t end, CaseFacts& c) {
  if (k < end && is_kw(tk_[k], "default")) {
    ++k;
    if (k < end && is_op(tk_[k], ":")) ++k;
    return true;
  }
  for (;;) {
    size_t b = k;
    expr(k, end, true);
    c.items.push_back({b, k});
    if (k < end && is_op(tk_[k], ",")) {
      ++k;
      continue;
    }
    expect(k, end, ":");
    return false;
  }
}

size_t Walker::case_statement(size_t i, size_t end) {
  CaseFacts c{i, tk_[i].text, unique_, false, 0, 0, {}};
  // Taken into the facts and cleared at once, so that a case nested in one of the arms does not
  // inherit the word.
  unique_ = false;
  size_t k = i + 1;
  case_selector(k, end, c);
  std::vector<Branch> branches;
  bool has_default = false;
  while (k < end && !refusal && !is_kw(tk_[k], "endcase")) {
    has_default = case_label(k, end, c) || has_default;
    if (refusal) return end;
    branches.push_back(branch([&] { k = statement(k, end); }));
  }
  if (k >= end) {
    unreadable(i);
    return end;
  }
  // What counts as covering every path here is a default alone: a case that lists all four values
  // of a two-bit selector, but has no default, is still merged as leaving a path open.
  merge(branches, has_default);
  c.has_default = has_default;
  mod_->cases.push_back(std::move(c));
  return k + 1;
}

// Every write is recorded, but only a live, blocking write to the whole name marks it as assigned.
// A nonblocking write shows its value later, so a read further down still sees the old one, and a
// write to a part leaves other bits as they were. The log receives a name just once, when it is
// new to assigned_.
void Walker::write(size_t tok, bool blocking, bool whole, bool loop_header) {
  std::string_view name = name_of(tk_[tok]);
  cur_->writes.push_back({name, tok, blocking, loop_header});
  if (blocking && whole && !dead_ && assigned_.insert(name).second) log_.push_back(name);
}

// Reads one step of a loop header in any of the forms "v = e", "++v", "v++" and "v += e"; with
// init set, "int v = e" is allowed and the last two are not. It also serves the statement "++v;"
// on its own.
void Walker::header_step(size_t& k, size_t end, bool init) {
  // ++v / --v
  if (k + 1 < end && tk_[k].kind == Kind::op && (tk_[k].text == "+" || tk_[k].text == "-") &&
      is_op(tk_[k + 1], tk_[k].text)) {
    k += 2;
    if (k >= end || !names_something(tk_[k])) return unreadable(k);
    // The read is noted before the write below. The other way round, v would already count as
    // written and its use of an old value would go unseen.
    cur_->reads.push_back({name_of(tk_[k]), k});
    cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[k])));
    write(k, true, true, true);
    ++k;
    return;
  }
  if (init) {
    // `int i = 0`: a variable of the loop alone.
    bool typed = false;
    while (k < end && tk_[k].kind == Kind::keyword && declaration_word(tk_[k].text)) ++k, typed = true;
    if (typed && k < end && names_something(tk_[k])) cur_->locals.insert(name_of(tk_[k])), mod_->not_reads.insert(k);
  }
  if (k >= end || !names_something(tk_[k])) return unreadable(k);
  size_t var = k++;
  if (k + 1 < end && tk_[k].kind == Kind::op && (tk_[k].text == "+" || tk_[k].text == "-") &&
      is_op(tk_[k + 1], tk_[k].text) && !init) {
    cur_->reads.push_back({name_of(tk_[var]), var});
    cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[var])));
    write(var, true, true, true);
    k += 2;
    return;
  }
  if (k < end && tk_[k].kind == Kind::op && !is_op(tk_[k], "=") && k + 1 < end && is_op(tk_[k + 1], "=") && !init) {
    cur_->reads.push_back({name_of(tk_[var]), var});  // v += e reads v
    cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[var])));
    ++k;
  }
  if (!expect(k, end, "=")) return;
  expr(k, end, false);
  // Comes after the expression, so in "i = i + 1" the read of i is judged by what was assigned
  // before this step.
  write(var, true, true, true);
}

size_t Walker::for_statement(size_t i, size_t end) {
  size_t k = i + 1;
  if (k >= end || !is_op(tk_[k], "(")) {
    unreadable(k);
    return end;
  }
  size_t close = tk_[k].group_end;
  if (close == 0 || close > end) {
    unreadable(k);
    return end;
  }
  size_t h = k + 1;
  std::vector<std::string_view> vars;
  while (h < close - 1 && !is_op(tk_[h], ";") && !refusal) {
    // A step that fails may add no write. Comparing the counts makes sure that back() is this
    // step's variable and not that of an earlier statement.
    size_t before = cur_->writes.size();
    header_step(h, close - 1, true);
    if (cur_->writes.size() > before) vars.push_back(cur_->writes.back().name);
    if (h < close - 1 && is_op(tk_[h], ",")) ++h;
    else break;
  }
  if (!expect(h, close - 1, ";")) return end;
  if (h < close - 1 && !is_op(tk_[h], ";")) expr(h, close - 1, false);
  if (!expect(h, close - 1, ";")) return end;
  size_t next = end;
  // Only loops listed in exact_loops, which may be null, and with a single variable can have their
  // writes added up over all passes. Any other loop gets no credit after it ends.
  bool exact = exact_loops && exact_loops->count(i) && vars.size() == 1;
  std::vector<std::pair<std::string_view, long long>> whole;  // names whose bits at the variable every path writes
  std::vector<ShiftIn> shifts;
  // Taken after the initial step, so the variable's first write is not among those that
  // runs_each_value and shifted_in look at.
  size_t writes_before = cur_->writes.size(), reads_before = cur_->reads.size();
  // Header step and body are walked as a branch, since in general a loop may run no pass at all.
  // What an exact loop surely writes is gathered inside and credited only after the branch.
  branch([&] {
    while (h < close - 1 && !refusal) {
      header_step(h, close - 1, false);
      if (h < close - 1 && !expect(h, close - 1, ",")) break;
    }
    // The branch depth is kept with the loop so that shift_in can tell a statement that runs on
    // each pass from one under an if inside the body.
    if (exact) fill_loops_.push_back({i, vars[0], {}, branch_depth_, {}});
    next = statement(close, end);
    if (exact) {
      // Has to be asked at the end of the body, while the body's own state is in force: a key
      // still present here was written on every path through one pass.
      for (auto [n, width] : fill_loops_.back().names)
        if (!dead_ && assigned_.count(fill_key(i, n, width))) whole.push_back({n, width});
      shifts = std::move(fill_loops_.back().shift_ins);
      fill_loops_.pop_back();
    }
  });
  if (!whole.empty() && !refusal) filled(i, vars[0], close, next, writes_before, whole);
  if (!shifts.empty() && !refusal) shifted_in(i, vars[0], close, next, writes_before, reads_before, shifts);
  // Recorded for each header variable, with the loop's first token and the token after its body.
  for (std::string_view v : vars) cur_->loops.push_back({v, i, next});
  return next;
}

// Notes that the innermost exact loop writes the bits of a name that belong to the current pass.
// It accepts "v[i]", "v[i * W +: W]" and "v[W * i +: W]"; selects by constants go to constant_part
// first and need no loop.
void Walker::bit_write(size_t tok, size_t after) {
  // The shortest select is four tokens, name, "[", index, "]". Its bracket must close right where
  // the target ends, which turns down a second select such as "m[i][j]".
  if (dead_ || tok + 4 > after || !is_op(tk_[tok + 1], "[") || tk_[tok + 1].group_end != after) return;
  if (constant_part(tok, after) || fill_loops_.empty()) return;
  FillLoop& loop = fill_loops_.back();
  std::string_view name = name_of(tk_[tok]);
  if (name == loop.var) return;
  bool array = false;
  indices(name, nullptr, &array);
  auto is_var = [&](size_t k) { return names_something(tk_[k]) && name_of(tk_[k]) == loop.var; };
  long long width = 0;
  if (after == tok + 4 && is_var(tok + 2)) {
    width = 1;  // v[var]
  } else {
    // v[var * W +: W] or v[W * var +: W]: W a name, a number or a parenthesised constant.
    auto operand_end = [&](size_t k) {
      return k >= after ? after : is_op(tk_[k], "(") ? std::min<size_t>(tk_[k].group_end, after) : k + 1;
    };
    // Gives 0 for anything that is not a single known constant from 1 to 64, so 0 can stand for
    // "no". The parser gets no reads list, so this second look at the tokens records nothing.
    auto constant = [&](size_t b, size_t e) -> long long {
      if (b >= e) return 0;
      ExprParser p(tk_, names_, nullptr);
      size_t k = b;
      CVal v = p.expression(k, e, true);
      // At least 32 bits wide, so that var * W cannot wrap at the select's own width.
      bool ok = k == e && !p.bad && !p.failure && v.state == CVal::constant && v.single() && !v.opaque &&
                v.lo >= 1 && v.lo <= 64 && v.width >= 32;
      return ok ? static_cast<long long>(v.lo) : 0;
    };
    size_t k = tok + 2, times_b = 0, times_e = 0;
    if (is_var(k) && k + 1 < after && is_op(tk_[k + 1], "*")) {
      times_b = k + 2, times_e = operand_end(times_b), k = times_e;
    } else {
      times_b = k, times_e = operand_end(k), k = times_e;
      if (!(k + 1 < after && is_op(tk_[k], "*") && is_var(k + 1))) return;
      k += 2;
    }
    if (!(k + 1 < after && is_op(tk_[k], "+") && is_op(tk_[k + 1], ":"))) return;
    // Multiplier and width must be equal, for then the passes join without gaps: with W 4, passes
    // 0, 1 and 2 write bits 0 to 3, 4 to 7 and 8 to 11. With "i * 8 +: 4" half the bits would be
    // missed.
    long long w = constant(times_b, times_e);
    if (w == 0 || constant(k + 2, after - 1) != w) return;
    width = w;
  }
  if (array && width != 1) return;  // an array's element is written whole by m[var] alone
  // Both branches of an if may write the same bits, so the pair is added once. The key put into
  // assigned_ goes through branches and merges as a name does, which settles whether every path
  // writes these bits.
  auto entry = std::pair(name, width);
  if (std::find(loop.names.begin(), loop.names.end(), entry) == loop.names.end()) loop.names.push_back(entry);
  if (std::string_view key = fill_key(loop.kw, name, width); assigned_.insert(key).second) log_.push_back(key);
}

// Tells whether each value of the loop's variable gets one full pass of the body. Exact bounds
// alone do not show that, as the body can change the variable or leave early.
bool Walker::runs_each_value(size_t kw, std::string_view var, size_t body_b, size_t body_e,
                             size_t writes_before) const {
  for (size_t w = writes_before; w < cur_->writes.size(); ++w)
    if (cur_->writes[w].name == var && !(cur_->writes[w].tok > kw && cur_->writes[w].tok < body_b)) return false;
  // Rules out words that leave or suspend a pass, calls, delays and event waits. Declarations are
  // ruled out as well, since a name declared in the body need not be the one outside it.
  for (size_t k = body_b; k < body_e; ++k) {
    const Token& t = tk_[k];
    if (t.kind == Kind::keyword &&
        (t.text == "break" || t.text == "continue" || t.text == "return" || t.text == "disable" ||
         t.text == "fork" || t.text == "wait" || declaration_word(t.text)))
      return false;
    if (names_something(t) && k + 1 < body_e && is_op(tk_[k + 1], "(")) return false;
    if (is_op(t, "#") || is_op(t, "@")) return false;
  }
  return true;
}

void Walker::filled(size_t kw, std::string_view var, size_t body_b, size_t body_e, size_t writes_before,
                    const std::vector<std::pair<std::string_view, long long>>& names) {
  if (dead_ || !runs_each_value(kw, var, body_b, body_e, writes_before)) return;
  const auto [lo, hi] = exact_loops->at(kw);
  // Turns the variable's first and last value into a range of bits. Values 0 to 3 with width 4
  // give bits 0 to 15; with width 1 the range is simply the values themselves.
  for (auto [n, width] : names) part_written(n, lo * width, hi * width + width - 1);
}

// Recognises a whole write that shifts a vector by one place, "v = {v[6:0], x}" or "v = {x,
// v[7:1]}", and notes it with the innermost loop. Nothing is credited yet: whether enough passes
// run and whether v is used elsewhere is known only when the loop ends, in shifted_in.
void Walker::shift_in(size_t tok, size_t rhs_b, size_t rhs_e) {
  if (dead_ || fill_loops_.empty() || fill_loops_.back().depth != branch_depth_) return;
  if (rhs_b >= rhs_e || !is_op(tk_[rhs_b], "{") || tk_[rhs_b].group_end != rhs_e) return;
  std::string_view name = name_of(tk_[tok]);
  if (name == fill_loops_.back().var || !declared_bits) return;
  bool descending = true, array = false;
  auto bits = indices(name, &descending, &array);
  if (!bits || array || bits->second - bits->first < 1) return;
  const Int lo = bits->first, hi = bits->second, width = hi - lo + 1;
  // The two items at the top of the concatenation.
  size_t comma = rhs_e;
  // Looks for exactly one comma outside nested groups. A second one means three or more items, and
  // no comma means one; neither is a shift of this form.
  for (size_t k = rhs_b + 1; k + 1 < rhs_e; ++k) {
    if (opens_group(tk_[k])) {
      k = std::max(k, tk_[k].group_end - 1);
      continue;
    }
    if (is_op(tk_[k], ",")) {
      if (comma != rhs_e) return;
      comma = k;
    }
  }
  if (comma == rhs_e) return;
  const std::pair<size_t, size_t> items[2] = {{rhs_b + 1, comma}, {comma + 1, rhs_e - 1}};
  // The bit shifted in must not come from v, or an old value could return at the other end. A
  // brace is turned down as well, as the item might then have no bits.
  auto names_v = [&](size_t b, size_t e) {
    for (size_t k = b; k < e; ++k)
      if ((names_something(tk_[k]) && name_of(tk_[k]) == name) || is_op(tk_[k], "{") || tk_[k].kind == Kind::directive)
        return true;
    return false;
  };
  // v[A:B] or v[A] with constants, in the declared direction: the positions it holds, counted
  // from the least significant bit.
  auto positions = [&](size_t b, size_t e) -> std::optional<std::pair<Int, Int>> {
    if (b + 3 >= e || !names_something(tk_[b]) || name_of(tk_[b]) != name || !is_op(tk_[b + 1], "[") ||
        tk_[b + 1].group_end != e)
      return std::nullopt;
    size_t colon = e - 1;
    for (size_t k = b + 2; k + 1 < e; ++k) {
      if (opens_group(tk_[k])) {
        k = std::max(k, tk_[k].group_end - 1);
        continue;
      }
      if (is_op(tk_[k], "?") || is_op(tk_[k], "+") || is_op(tk_[k], "-")) {
        if (k + 1 < e && is_op(tk_[k + 1], ":")) return std::nullopt;  // +: and -:
      }
      if (is_op(tk_[k], ":")) {
        if (colon != e - 1) return std::nullopt;
        colon = k;
      }
    }
    auto value = [&](size_t from, size_t to) -> std::optional<Int> {
      if (from >= to) return std::nullopt;
      ExprParser p(tk_, names_, nullptr);
      size_t k = from;
      CVal v = p.expression(k, to, true);
      if (k != to || p.bad || p.failure || v.state != CVal::constant || !v.single() || v.opaque) return std::nullopt;
      return v.lo;
    };
    auto first = value(b + 2, colon);
    auto second = colon == e - 1 ? first : value(colon + 1, e - 1);
    if (!first || !second) return std::nullopt;
    // Bounds written against the declared direction are turned down; two equal bounds pass in
    // either direction.
    if (*first != *second && (*first > *second) != descending) return std::nullopt;
    Int from = std::min(*first, *second), to = std::max(*first, *second);
    if (from < lo || to > hi) return std::nullopt;
    // Makes both directions comparable by counting from the least significant bit: "v[6:0]" of a
    // [7:0] vector and "v[1:7]" of a [0:7] vector both give positions 0 to 6.
    return descending ? std::pair(from - lo, to - lo) : std::pair(hi - to, hi - from);
  };
  // {v[W-2:0], x}: the low W-1 positions move up; {x, v[W-1:1]}: the high W-1 move down. Each
  // leaves a fresh bit at one end (x has bits: no concatenation, so no empty replication).
  auto [vb, ve] = items[0];
  auto [xb, xe] = items[1];
  auto held = positions(vb, ve);
  // For 8 bits, positions 0 to 6 as the first item mean a shift up, and 1 to 7 as the second item
  // a shift down. Any other slice would drop or repeat a bit and is not noted.
  bool up = held && *held == std::pair(Int(0), width - 2);
  if (!up) {
    std::tie(xb, xe) = items[0];
    std::tie(vb, ve) = items[1];
    held = positions(vb, ve);
    if (!held || *held != std::pair(Int(1), width - 1)) return;
  }
  if (xb >= xe || names_v(xb, xe)) return;
  fill_loops_.back().shift_ins.push_back({tok, vb, static_cast<long long>(width)});
}

void Walker::shifted_in(size_t kw, std::string_view var, size_t body_b, size_t body_e, size_t writes_before,
                        size_t reads_before, const std::vector<ShiftIn>& found) {
  // Each pass moves every old bit one place towards the end it leaves by and puts a new one in at
  // the other: after W passes nothing of v's old value is left, so a read of it in the shift
  // reaches nothing that outlives the loop. v is read nowhere else in the body and written only
  // there, so no other name takes an old bit either.
  if (dead_ || !runs_each_value(kw, var, body_b, body_e, writes_before)) return;
  const auto [lo, hi] = exact_loops->at(kw);
  for (const ShiftIn& s : found) {
    std::string_view name = name_of(tk_[s.target]);
    // Each pass removes one old bit, so there must be at least as many passes as bits. For 8 bits,
    // a loop from 0 to 7 is enough, while 0 to 6 leaves one old bit behind.
    if (hi - lo + 1 < s.width) continue;
    size_t writes = 0, reads = 0, at = 0;
    for (size_t w = writes_before; w < cur_->writes.size(); ++w)
      if (cur_->writes[w].name == name) ++writes;
    for (size_t r = reads_before; r < cur_->reads.size(); ++r)
      if (cur_->reads[r].name == name) ++reads, at = r;
    // The single read must be the very token that the shift noted. A compound form such as "v ^=
    // {v[6:0], x}" adds a read of its target, so it has two and is passed over.
    if (writes != 1 || reads != 1 || cur_->reads[at].tok != s.select) continue;
    // The read was flagged when the body was walked; the flag is taken back now that the whole
    // loop is known to leave no old bit. From here on v also counts as written whole.
    cur_->unwritten[at] = false;
    if (assigned_.insert(name).second) log_.push_back(name);
  }
}

// Returns true when the select has constant bounds and was passed on to part_written, which stops
// bit_write from looking for a loop variable. False does not mean a refusal, just that nothing was
// counted.
bool Walker::constant_part(size_t tok, size_t after) {
  // v[K], v[K +: W], v[K -: W] or v[K1:K2], each a constant; one ":" and no "?" at the top.
  size_t b = tok + 2, e = after - 1, op = e;
  for (size_t k = b; k < e; ++k) {
    if (opens_group(tk_[k])) {
      k = std::max(k, tk_[k].group_end - 1);
      continue;
    }
    if (is_op(tk_[k], "?")) return false;
    if (is_op(tk_[k], ":")) {
      if (op != e || k == b) return false;
      // For "+:" and "-:" op is the sign's token, for a plain range the colon, and it stays at e
      // for a single index. The code below reads the form back from it.
      op = is_op(tk_[k - 1], "+") || is_op(tk_[k - 1], "-") ? k - 1 : k;
    }
  }
  auto value = [&](size_t from, size_t to) -> std::optional<Int> {
    if (from >= to) return std::nullopt;
    ExprParser p(tk_, names_, nullptr);
    size_t k = from;
    CVal v = p.expression(k, to, true);
    // Values must lie from 0 up to, but not including, 2 to the power of 31, which keeps the sums
    // on the bounds below small.
    if (k != to || p.bad || p.failure || v.state != CVal::constant || !v.single() || v.opaque || v.lo < 0 ||
        v.lo >= (Int(1) << 31))
      return std::nullopt;
    return v.lo;
  };
  auto base = value(b, op);
  if (!base) return false;
  if (op == e) return part_written(name_of(tk_[tok]), *base, *base), true;
  bool array = false;
  indices(name_of(tk_[tok]), nullptr, &array);
  if (array) return false;  // an element's bits, or a slice: not counted
  if (is_op(tk_[op], ":")) {
    // In the declared direction only: Icarus refuses a reversed one that yosys reads.
    auto other = value(op + 1, e);
    bool descending = false;
    if (!other || !declared_bits || !declared_bits(name_of(tk_[tok]), &descending)) return false;
    if (*base != *other && (*base > *other) != descending) return false;
    part_written(name_of(tk_[tok]), std::min(*base, *other), std::max(*base, *other));
    return true;
  }
  auto width = value(op + 2, e);
  if (!width || *width < 1) return false;
  // "v[4 +: 4]" and "v[7 -: 4]" both give bits 4 to 7: the first counts up from its base, the
  // second down to 7 - 4 + 1.
  Int lo = is_op(tk_[op], "+") ? *base : *base - *width + 1, hi = lo + *width - 1;
  if (lo < 0) return false;
  part_written(name_of(tk_[tok]), lo, hi);
  return true;
}

// Gives the first and last index that a single select on the name can take. In a function or task
// a local with declared elements yields its element range and sets array; otherwise the vector's
// bits are asked for. Descending is filled only on that second way, and no value comes back where
// the lookup is not set.
std::optional<std::pair<Int, Int>> Walker::indices(std::string_view name, bool* descending, bool* array) {
  if (array) *array = false;
  if (cur_ && (cur_->kind == BlockFacts::Kind::function || cur_->kind == BlockFacts::Kind::task) &&
      cur_->locals.count(name) && declared_elements)
    if (auto elements = declared_elements(name)) {
      if (array) *array = true;
      return elements;
    }
  if (!declared_bits) return std::nullopt;
  return declared_bits(name, descending);
}

// Adds up writes to parts of a name until they make it whole. The range is in declared indices;
// one that misses the declared range is ignored, and one that covers it marks the name at once.
// Other ranges are kept as one key for each bit.
void Walker::part_written(std::string_view name, Int lo, Int hi) {
  if (dead_) return;
  auto bits = indices(name, nullptr, nullptr);
  if (!bits || lo > bits->second || hi < bits->first) return;
  if (lo <= bits->first && hi >= bits->second) {
    if (assigned_.insert(name).second) log_.push_back(name);
    return;
  }
  // Bit by bit, so that paths that write the same bits in other parts merge; up to a bound.
  constexpr Int kMostBits = 256;
  // Names of more than 256 bits get no bit keys, so for them only a range that covers everything
  // in one go counts.
  if (bits->second - bits->first >= kMostBits) return;
  auto key = [&](Int bit) {
    // The set assigned_ holds views, so the built key has to live in fill_keys_, whose strings
    // must stay where they are. The control characters keep a bit's key apart from the name of a
    // signal.
    return std::string_view(
        *fill_keys_.insert("\x02" + std::to_string(static_cast<long long>(bit)) + "\x02" + std::string(name)).first);
  };
  for (Int bit = std::max(lo, bits->first); bit <= std::min(hi, bits->second); ++bit)
    if (std::string_view k = key(bit); assigned_.insert(k).second) log_.push_back(k);
  // Once the last missing bit is there, the name itself is added. For an 8-bit v, "v[3:0] = a;
  // v[7:4] = b;" makes v count as written whole after the second statement.
  for (Int bit = bits->first; bit <= bits->second; ++bit)
    if (!assigned_.count(key(bit))) return;
  if (assigned_.insert(name).second) log_.push_back(name);
}

// Collects the names on the left of an assignment, going into nested braces by recursion. Each
// comes with its token and whether it is written whole; one select is enough to make that false.
// The brackets go through bracket, so names in an index are still read.
void Walker::target(size_t& k, size_t end, std::vector<std::pair<size_t, bool>>& names) {
  if (k < end && is_op(tk_[k], "{")) {
    size_t close = tk_[k].group_end;
    if (close == 0 || close > end) return unreadable(k);
    size_t i = k + 1;
    while (i < close - 1 && !refusal) {
      target(i, close - 1, names);
      if (i < close - 1 && !expect(i, close - 1, ",")) return;
    }
    k = close;
    return;
  }
  if (k >= end || !names_something(tk_[k])) return unreadable(k);
  size_t tok = k++;
  bool whole = true;
  while (k < end && is_op(tk_[k], "[")) {
    whole = false;
    bracket(k, end);
  }
  if (k < end && is_op(tk_[k], ".")) return hierarchical_name(tok);  // a write into another scope
  names.push_back({tok, whole});
}

// Handles what is left once keywords and labels are ruled out: "++v", a task call, or an
// assignment in one of its forms. Reads are recorded before writes in each form, since the
// unwritten flags depend on that order.
size_t Walker::assignment_or_call(size_t i, size_t end) {
  size_t k = i;
  // ++v; --v;
  if (k + 1 < end && tk_[k].kind == Kind::op && (tk_[k].text == "+" || tk_[k].text == "-") &&
      is_op(tk_[k + 1], tk_[k].text)) {
    header_step(k, end, false);
    expect(k, end, ";");
    return k;
  }
  // A task call: its outputs are written as by "=" when it returns.
  if (names_something(tk_[k]) && k + 1 < end && (is_op(tk_[k + 1], "(") || is_op(tk_[k + 1], ";"))) {
    // Only tasks listed in tasks_ can be called, because the entry says by position which
    // arguments are outputs. Those are parsed as targets, the rest as expressions.
    auto task = tasks_.find(name_of(tk_[k]));
    if (task == tasks_.end()) {
      unreadable(k);
      return end;
    }
    ++k;
    if (is_op(tk_[k], "(")) {
      size_t close = tk_[k].group_end;
      size_t j = k + 1;
      size_t position = 0;
      std::vector<size_t> written;
      while (j < close - 1 && !refusal) {
        if (position < task->second.size() && task->second[position]) {
          std::vector<std::pair<size_t, bool>> names;
          target(j, close - 1, names);
          for (auto& [tok, whole] : names) written.push_back(tok);
        } else {
          expr(j, close - 1, false, i);
        }
        ++position;
        if (j < close - 1 && !expect(j, close - 1, ",")) break;
      }
      // Outputs are copied back when the task returns, so they are written after all arguments
      // were read. In "t(a, a)" with a second output, the first a is still judged as a read of the
      // old value.
      for (size_t tok : written) write(tok, true, false, false);
      if (!refusal && !in_disabled(k)) {
        // Its input arguments, each as wide as its argument: a width-dependent constant step in
        // one is folded apart as in a function's call.
        ExprParser call(tk_, names_, nullptr);
        // Parses the call a second time as one expression, starting from the task's name. The
        // parser gets no reads list, so the arguments are not recorded twice.
        size_t q = k - 1;
        call.expression(q, close, false);
        if (call.folded_argument) mod_->folded_arguments.push_back(*call.folded_argument);
      }
      k = close;
    }
    expect(k, end, ";");
    return k;
  }
  std::vector<std::pair<size_t, bool>> names;
  target(k, end, names);
  if (refusal) return end;
  bool blocking = true;
  if (k < end && is_op(tk_[k], "<=")) {
    blocking = false;
    cur_->nonblocking_ops.push_back(k);
    ++k;
  } else if (k < end && is_op(tk_[k], "=")) {
    ++k;
  } else if (k + 1 < end && tk_[k].kind == Kind::op && is_op(tk_[k + 1], "=") &&
             tk_[k + 1].pos == tk_[k].pos + tk_[k].text.size()) {
    // v += e: reads v first
    for (auto& [tok, whole] : names) {
      cur_->reads.push_back({name_of(tk_[tok]), tok});
      cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[tok])));
    }
    k += 2;
  } else if (k + 1 < end && tk_[k].kind == Kind::op && (tk_[k].text == "+" || tk_[k].text == "-") &&
             is_op(tk_[k + 1], tk_[k].text)) {
    for (auto& [tok, whole] : names) {
      cur_->reads.push_back({name_of(tk_[tok]), tok});
      cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[tok])));
      write(tok, true, whole, false);
    }
    k += 2;
    expect(k, end, ";");
    return k;
  } else {
    unreadable(k);
    return end;
  }
  bool plain = blocking && is_op(tk_[k - 1], "=");
  // For "v[i] = e" this is the "=", where the target's bracket ends. For "v[i] ^= e" it is one
  // token further on, so the bracket's end does not match it and bit_write turns the statement
  // down.
  size_t after_target = k - 1;  // v op= e has its operator here, next to the target
  expr(k, end, false);
  // The writes follow the right side, so "v = v + 1" still flags its read of v when nothing has
  // written v before.
  for (auto& [tok, whole] : names) write(tok, blocking, whole, false);
  // Part and shift tracking apply to a single target that starts the statement. A name inside
  // braces starts later than i and is left out.
  if (plain && names.size() == 1 && names[0].first == i) bit_write(i, after_target);
  if (plain && names.size() == 1 && names[0].first == i && names[0].second) shift_in(i, after_target + 1, k);
  expect(k, end, ";");
  return k;
}

}  // namespace tarnis::gate_policy::gate_text
