// The walk over a module's items and statements: what each block reads and writes. Internal to
// src/core/gate_text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "tokens.hpp"

namespace tarnis::gate_policy::gate_text {

// ---- what each block reads and writes --------------------------------------------------------
//
// One walk over a module's items and its blocks' statements, each token read once (bounded
// recursion): which names every always block, initial block, function and task reads and writes,
// and whether a name is written whole on every path before each read. Text it does not read is
// refused, as are constants that lose bits where it meets them (selects, ranges, case items,
// generate headers, replication counts).

struct BlockFacts {
  enum class Kind { comb, clocked, initial, function, task };
  Kind kind = Kind::comb;
  size_t kw = 0, end = 0;  // its keyword and the index just after it
  std::vector<ExprParser::Read> reads;
  std::vector<bool> unwritten;  // per read: the name is not written whole on every path before it
  struct Write {
    std::string_view name;
    size_t tok;
    bool blocking;
    bool loop_header;  // in a for loop's header
  };
  std::vector<Write> writes;
  std::set<std::string_view> locals;  // declared inside the block
  struct Loop {
    std::string_view var;
    size_t from, to;
  };
  std::vector<Loop> loops;
  std::vector<std::pair<size_t, size_t>> conditions;  // the tokens of each if and ?: condition
  std::vector<size_t> nonblocking_ops;  // each "<=" that assigns (not a comparison), in text order
  // Each if statement: its condition's tokens and its branches' [from, to) (else empty).
  struct IfBranches {
    size_t cond_b, cond_e, then_b, then_e, else_b, else_e;
  };
  std::vector<IfBranches> ifs;
  // A function or task: its name and arguments.
  std::string_view name;
  std::set<std::string_view> inputs, outputs;
  bool returns = false;
};

// A declared name: its type's tokens (words and packed ranges) and whether it is an array.
struct Declared {
  std::string_view name;
  size_t type_b, type_e;
  bool array;
};

// A case statement: its selector's and items' tokens, for the rules on their widths and signs.
struct CaseFacts {
  size_t kw;
  std::string_view word;  // case, casez (z and ? digits are wildcards) or casex (x too)
  bool unique;   // unique or priority: synthesis reads it as full
  bool has_default;
  size_t sel_b, sel_e;
  std::vector<std::pair<size_t, size_t>> items;
};

struct ModuleFacts {
  size_t kw = 0, end = 0;
  std::vector<BlockFacts> blocks;
  std::vector<Declared> declared;
  std::vector<CaseFacts> cases;
  std::set<std::string_view> initialized;  // variables declared with a (constant) value, inputs aside
  std::set<std::string_view> connected;    // names in instances' port connections
  std::vector<std::pair<std::string_view, size_t>> assigned;  // continuous assignments' targets
  std::set<std::string_view> outputs;                         // output and inout ports
  std::unordered_set<size_t> not_reads;  // tokens that name without reading: declarations, labels, instances
  std::vector<size_t> constant_calls;    // calls of functions with only constant arguments
  std::vector<size_t> folded_arguments;  // calls with an argument holding a width-dependent constant step
  // Each instance's port connections: its module's name token, the port's name ("" when by
  // place) and the expression's tokens [b, e).
  struct Connection {
    size_t module;
    std::string_view port;
    size_t b, e;
  };
  std::vector<Connection> connections;
};

// A task's arguments in order: true for one it writes (output, inout).
using TaskSignatures = std::map<std::string_view, std::vector<bool>, std::less<>>;

bool declaration_word(std::string_view w);

// Text the rules do not read, at token k.
std::string unreadable_refusal(const std::vector<Token>& tk, size_t k);

// A constant that loses bits or that the rules cannot work out.
std::string constant_refusal(const ConstFailure& f);
inline Rule constant_rule(const ConstFailure& f) { return f.lost ? Rule::constant_loses_bits : Rule::constant_unknown; }

class Walker {
 public:
  Walker(const std::vector<Token>& tk, Names& names, const TaskSignatures& tasks)
      : tk_(tk), names_(names), tasks_(tasks) {}

  // The items of a module (from its keyword) or of the text before the first module.
  void module(size_t kw, size_t end, ModuleFacts& out);
  void items(size_t b, size_t end, ModuleFacts& out);

  std::optional<std::string> refusal;
  // Enum types a typedef names: a declaration may start with one.
  const std::set<std::string_view, std::less<>>* type_names = nullptr;
  // Generate branches the parameters turn off ([from, to), disjoint, in order): their values
  // need not meet the constant rules.
  const std::vector<std::pair<size_t, size_t>>* disabled = nullptr;
  // Procedural for loops whose variable takes each value lo .. hi once, by keyword, and a
  // variable's declared bit indices (low, high): such a loop that writes v[var] on every path
  // of its body, over every bit of v, writes v whole.
  const std::map<size_t, std::pair<Int, Int>>* exact_loops = nullptr;
  std::function<std::optional<std::pair<Int, Int>>(std::string_view, bool* descending)> declared_bits;
  // An array's declared element indices (low, high): a function's or task's local array filled
  // element by element counts as written whole as a vector filled bit by bit does.
  std::function<std::optional<std::pair<Int, Int>>(std::string_view)> declared_elements;

 private:
  bool in_disabled(size_t k) const {
    if (!disabled) return false;
    auto it = std::upper_bound(disabled->begin(), disabled->end(), k,
                               [](size_t p, const std::pair<size_t, size_t>& r) { return p < r.first; });
    return it != disabled->begin() && k < std::prev(it)->second;
  }
  bool type_name(size_t k) const {
    return type_names && k < tk_.size() && names_something(tk_[k]) && type_names->count(name_of(tk_[k])) > 0;
  }
  // An enum's base type and items at its keyword: NAME or NAME = constant, each a declaration.
  void enum_type(size_t& k, size_t end);
  // ---- shared ----
  void unreadable(size_t k) {
    if (!refusal) refusal = unreadable_refusal(tk_, k);
  }
  // Past the token at k when `found`; otherwise the text there is unreadable.
  bool take(size_t& k, bool found) {
    if (!found) {
      unreadable(k);
      return false;
    }
    ++k;
    return true;
  }
  bool expect(size_t& k, size_t end, std::string_view op) { return take(k, k < end && is_op(tk_[k], op)); }
  void hierarchical_name(size_t k) {
    if (refusal || !rule_on(Rule::hierarchical_name)) return;
    refusal = at(Rule::hierarchical_name, "a hierarchical name (" + excerpt(tk_, k, std::min(k + 3, tk_.size())) + ")" + kNotAllowed +
                     "bring the value in through a port (yosys reads such a name as a new wire)",
                 tk_[k].line);
  }
  // After an item of a list ending in ";": true past a ",", false past the ";" (or unreadable).
  bool list_goes_on(size_t& k, size_t end) {
    if (k < end && is_op(tk_[k], ",")) {
      ++k;
      return true;
    }
    expect(k, end, ";");
    return false;
  }
  bool expect_keyword(size_t& k, size_t end, std::string_view word) {
    return take(k, k < end && is_kw(tk_[k], word));
  }
  // An expression at k; strict where the language asks for a constant.
  // With `call`, the expression is an argument of the call (a task's) at that token.
  CVal expr(size_t& k, size_t end, bool strict, size_t call = static_cast<size_t>(-1));
  // A "[...]" group at k: a range or a select, each part strict.
  void bracket(size_t& k, size_t end);
  // A "(...)" group at k holding one expression.
  void paren_expr(size_t& k, size_t end, bool strict);

  // ---- module items ----
  void item(size_t& k, size_t end);
  void declaration(size_t& k, size_t end, bool local);
  // Declaration words and ranges at k ([direction] [type words] [ranges]); `direction` keeps the
  // last direction named. False when a keyword there declares nothing.
  bool type_words(size_t& k, size_t end, std::string_view& direction);
  // A parenthesised list of ports or arguments: `on_name(token, direction)` for each name.
  template <class F>
  void port_names(size_t open, std::string_view direction, F&& on_name);
  void port_list(size_t open);
  void continuous_assign(size_t& k, size_t end);
  void instance(size_t& k, size_t end, bool primitive);
  void generate_for(size_t& k, size_t end);
  void block_item(size_t& k, size_t end);
  void procedural(size_t& k, size_t end);
  void subroutine(size_t& k, size_t end);
  void subroutine_at(size_t& k, size_t end, BlockFacts& facts);
  void skip_to_semicolon(size_t& k, size_t end);

  // ---- statements ----
  size_t statement(size_t i, size_t end);
  size_t statement_at(size_t i, size_t end);
  size_t begin_block(size_t i, size_t end);
  size_t if_statement(size_t i, size_t end);
  size_t case_statement(size_t i, size_t end);
  // A case item's labels up to its ":" (constants where they are constant); true for default.
  bool case_label(size_t& k, size_t end, CaseFacts& c);
  // A case's selector at k ("(...)"), recorded in `c`.
  void case_selector(size_t& k, size_t end, CaseFacts& c);
  size_t for_statement(size_t i, size_t end);
  size_t assignment_or_call(size_t i, size_t end);
  // An assignment's target at k: the names it writes, and whether each is written whole.
  void target(size_t& k, size_t end, std::vector<std::pair<size_t, bool>>& names);
  // "v = e", "v += e", "v++", "++v" in a for loop's header.
  void header_step(size_t& k, size_t end, bool init);
  void write(size_t tok, bool blocking, bool whole, bool loop_header);
  // A blocking write of v[var] or v[var * W +: W] (`after` its "=") in the body of the innermost
  // exact loop, `var` its variable: kept as written on this path under a key of that loop's own.
  void bit_write(size_t tok, size_t after);
  // A write of v[K], v[K +: W], v[K -: W] or v[K1:K2] with constants: true when it is one.
  bool constant_part(size_t tok, size_t after);
  // Bits lo .. hi of `name` written on this path: the name is written whole once such parts
  // cover its declared bits (elements, for a local array).
  void part_written(std::string_view name, Int lo, Int hi);
  // The indices a select of `name` counts over: a vector's bits, or a subroutine's local array's
  // elements (`array` set).
  std::optional<std::pair<Int, Int>> indices(std::string_view name, bool* descending, bool* array);
  // Whether the body [body_b, body_e) of the exact loop at `kw` runs once for each of its values:
  // nothing in it changes the variable, leaves the loop early, calls what might write it, or
  // declares a name that might hide it.
  bool runs_each_value(size_t kw, std::string_view var, size_t body_b, size_t body_e, size_t writes_before) const;
  // `v = {v[W-2:0], x}` or `v = {x, v[W-1:1]}` (significance order; x without v or a
  // concatenation) in the body of the innermost exact loop, at its top: a shift-in kept for
  // for_statement, which counts v written whole after a loop running at least W times.
  void shift_in(size_t tok, size_t rhs_b, size_t rhs_e);
  // Whether the loop at `kw` shifts each recorded variable in whole; true ones are written.
  struct ShiftIn {
    size_t target, select;  // v's token as the target and in the concatenation
    long long width;
  };
  void shifted_in(size_t kw, std::string_view var, size_t body_b, size_t body_e, size_t writes_before,
                  size_t reads_before, const std::vector<ShiftIn>& found);
  // The names an exact loop at `kw` over [body_b, body_e) writes whole (see exact_loops).
  void filled(size_t kw, std::string_view var, size_t body_b, size_t body_e, size_t writes_before,
              const std::vector<std::pair<std::string_view, long long>>& names);

  // Definite assignment: the names written whole on every path so far.
  struct Branch {
    std::vector<std::string_view> added;
    bool dead;
  };
  template <class F>
  Branch branch(F&& walk) {
    size_t mark = log_.size();
    bool dead_in = dead_;
    ++branch_depth_;
    walk();
    --branch_depth_;
    Branch b{{log_.begin() + static_cast<long>(mark), log_.end()}, dead_};
    for (std::string_view n : b.added) assigned_.erase(n);
    log_.resize(mark);
    dead_ = dead_in;
    return b;
  }
  // After branches of which exactly one runs (`exhaustive`: one always does).
  void merge(const std::vector<Branch>& branches, bool exhaustive) {
    size_t live = exhaustive ? 0 : 1;
    std::unordered_map<std::string_view, size_t> count;
    for (const Branch& b : branches) {
      if (b.dead) continue;
      ++live;
      for (std::string_view n : b.added) ++count[n];
    }
    if (live == 0) {
      dead_ = true;
      return;
    }
    if (!exhaustive) return;
    for (auto& [n, c] : count)
      if (c == live && assigned_.insert(n).second) log_.push_back(n);
  }

  const std::vector<Token>& tk_;
  Names& names_;
  const TaskSignatures& tasks_;
  ModuleFacts* mod_ = nullptr;
  BlockFacts* cur_ = nullptr;
  std::unordered_set<std::string_view> assigned_;
  std::vector<std::string_view> log_;
  bool dead_ = false;
  bool unique_ = false;  // the next case statement follows `unique` or `priority`
  // The exact loops being walked, innermost last: keyword, variable, and the names whose bits
  // at the variable (times a width W, W at a time) the body writes.
  struct FillLoop {
    size_t kw;
    std::string_view var;
    std::vector<std::pair<std::string_view, long long>> names;
    int depth = 0;  // branch_depth_ at the body's top
    std::vector<ShiftIn> shift_ins;
  };
  int branch_depth_ = 0;
  std::vector<FillLoop> fill_loops_;
  std::set<std::string> fill_keys_;  // stable storage for the keys in assigned_
  std::string_view fill_key(size_t kw, std::string_view name, long long width) {
    // \x01 is no character of a name, so no key is a name.
    return *fill_keys_.insert("\x01" + std::to_string(kw) + "\x01" + std::to_string(width) + "\x01" + std::string(name))
                .first;
  }
  int depth_ = 0;
};

}  // namespace tarnis::gate_policy::gate_text
