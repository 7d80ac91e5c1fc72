// The gate rules over a gate's tokens: parameters and generate loops, each token's rules, and
// the rules on what blocks read and write. Internal to src/core/gate_text.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "header_macros.hpp"
#include "tokens.hpp"
#include "walk.hpp"

namespace tarnis::gate_policy::gate_text {

// Whether a refusal may stand for a syntax error (text the rules do not read, a constant they
// cannot work out).
bool may_be_syntax_error(const std::string& refusal);
// The index just after the statement starting at token `i`.
size_t statement_end(const std::vector<Token>& tk, size_t i, int depth = 0);
// yosys's own error line for a text it cannot parse (`read_verilog -sv`, in a private folder,
// bounded in time), or nullopt when it parses or yosys cannot be run.
std::optional<std::string> yosys_syntax_error(std::string_view text);

class GateRules : public Names {
 public:
  GateRules(const std::vector<Token>& tk, const HeaderMacros& macros) : tk_(tk), macros_(macros) {}

  std::optional<std::string> run(bool in_macro);

  std::optional<CVal> parameter(std::string_view name) override;
  std::optional<CVal> genvar(std::string_view name, size_t pos) override;
  const std::string* macro_body(std::string_view name) const override {
    auto body = macros_.bodies.find(name);
    return body == macros_.bodies.end() ? nullptr : &body->second;
  }
  std::optional<std::pair<long long, long long>> parameter_range(std::string_view name) override;

 private:
  struct ParamDecl {
    size_t module;  // its module's keyword, or kNoModule before the first module
    size_t name_tok;
    size_t b, e;            // the value's tokens
    size_t type_b, type_e;  // the declared type's tokens
    bool overridable;       // a module's `parameter`, which an instance may set
    size_t order;           // its place among the module's overridable parameters
    // An enum's item: its value is written (b < e), or the item before it plus one (`prev`),
    // or 0 for the first; its type is the enum's base type (type_b, type_e), int without one.
    bool enum_item = false;
    size_t prev = kNoModule;
  };
  struct Module {
    size_t kw, end;
    std::string_view name;
  };
  // A value an instance gives a parameter: by name, or by place when `name` is empty.
  struct Override {
    size_t parent;  // the instantiating module's keyword
    size_t open;    // the "(" of its "#(" list
    std::string_view module, name;
    size_t position;
    size_t b, e;
  };

  std::optional<std::string> token(size_t i, bool in_macro);
  std::optional<std::string> not_shown_read_alike(size_t i);
  bool size_cast(size_t i) const;
  bool unary_position(size_t k) const;
  bool parameter_list(size_t i, bool in_macro, bool& instance) const;
  void read_disabled();
  bool disabled(size_t k) const;
  std::optional<std::string> event_list(size_t always, bool in_macro);
  std::optional<std::string> asynchronous_load(size_t always, size_t open, size_t body);
  bool constant_loads(size_t k, size_t end, int depth);
  std::optional<std::string> shift_amount(size_t op, bool in_macro);
  size_t amount_start(size_t op) const;
  bool compound_shift(size_t op) const;
  std::optional<std::string> bits_of_signal(size_t i) const;
  std::optional<std::string> bits_signedness(size_t i) const;
  std::string shift_refusal(size_t op) const;
  // A shift amount over loop variables, decided once the walk has the module's loops.
  // Where each name is written in a module's blocks, in text order.
  using WritesByName = std::unordered_map<std::string_view, std::vector<size_t>>;
  std::optional<std::string> loop_shift(size_t op, size_t e, const ModuleFacts& m, const WritesByName& writes);
  bool narrow_select(size_t b, size_t e);
  bool expand_macros(size_t b, size_t e, std::string& out) const;
  void read_parameters(size_t keyword, size_t module);
  // An enum's items at its `enum` keyword, as constants; the type's name after a typedef.
  void read_enum(size_t keyword, size_t module);
  void read_constants();
  void read_loops();
  size_t generate_item_end(size_t k, int depth) const;
  void read_overrides();
  size_t module_at(size_t i) const;
  bool is_param(std::string_view name) const;
  const std::vector<size_t>* decls_of(std::string_view name) const;
  // The tokens [b, e) as one constant in `module`'s scope (macros written out first).
  CVal evaluate(size_t b, size_t e, size_t module, std::optional<ConstFailure>& failure);
  CVal evaluate_decl(size_t id);
  CVal evaluate_override(size_t o, size_t id);
  CVal declared_type(const ParamDecl& d, CVal v, bool& lost);
  std::optional<std::string> structure();
  std::optional<std::string> module_rules(const ModuleFacts& m);
  std::optional<std::string> subroutine_rules(const BlockFacts& f);
  std::set<std::string_view> two_state_variables(const ModuleFacts& m) const;
  std::optional<std::string> two_state_writes(const ModuleFacts& m);
  std::vector<std::pair<size_t, size_t>> untaken_branches(const BlockFacts& blk);
  // A constant select outside its range in a function or task a combinational block calls.
  std::optional<std::string> called_outside_select(const ModuleFacts& m, const BlockFacts& block);
  // A case's selector or item: its width and sign where the rules can tell them, and its value
  // when it is a constant.
  struct Sized {
    bool known = false;
    bool constant = false;
    long long width = 0;
    bool is_signed = false;
    CVal value;
    bool ranged = false;  // a declared name with one packed range: its indices low .. high
    Int low = 0, high = 0;
  };
  using DeclaredTypes = std::map<std::string_view, std::pair<Sized, bool>, std::less<>>;  // and whether an array
  Sized declared_sized(const Declared& d);
  Sized case_operand(size_t b, size_t e, const DeclaredTypes& types, int depth);
  void add_declared(DeclaredTypes& types, const Declared& d);
  void module_types(const ModuleFacts& m, DeclaredTypes& types);
  // Whether the case's constant items cover every value of a selector of at most 16 bits.
  bool every_value(const CaseFacts& c, const DeclaredTypes& types);
  std::optional<std::string> case_rules(const ModuleFacts& m);
  // Whether the read at name token `tok` is a constant select wholly outside the name's range
  // (a constant x to Icarus, which leaves it out of a block's @*).
  bool constant_select_of_declared(size_t tok, const DeclaredTypes& types, Int& from, Int& to, Int& low,
                                   Int& high);
  bool select_outside(size_t tok, const DeclaredTypes& types);
  // The indices a constant select at name token `tok` spans, lowest first (one select only).
  bool constant_select(size_t tok, Int& from, Int& to);
  bool in_shift_amount(size_t tok, size_t from) const;
  // A shift amount in procedural code that selects every bit of a signed name.
  std::optional<std::string> signed_whole_select(const ModuleFacts& m);
  // Whether a constant select at name token `tok` reaches outside the name's range, in part or whole.
  bool select_reaches_outside(size_t tok, const DeclaredTypes& types);
  // Whether a select at name token `tok` whose index is a signal may reach outside the name's
  // range: for a value its index may take, or an index the rules cannot bound.
  bool signal_select_may_reach_outside(size_t tok, const DeclaredTypes& types);
  // The sign and width the language evaluates an index [b, e) at, from its operands; false
  // where the rules cannot tell.
  bool index_type(size_t b, size_t e, const DeclaredTypes& types, bool& sign, long long& width, int depth);
  // Values that hold every value of the index [b, e) at that sign and width: names and selects
  // of them over their declared types, constants, + - * exactly; other operators every value.
  std::optional<std::pair<Int, Int>> index_values(size_t b, size_t e, const DeclaredTypes& types, bool sign,
                                                  long long width, int depth);
  // The operator [b, e) splits at: the loosest binary operator at its top level of + - * & ^ |
  // and shifts, the last of equals; e where there is none or another one stands there.
  size_t index_split(size_t b, size_t e) const;
  // What drives a name: the tokens [b, e) it is worked out from; `block` for an always block.
  struct Driver {
    std::vector<std::string_view> targets;
    size_t b, e;
    bool block = false;
  };
  std::vector<Driver> module_drivers(const ModuleFacts& m) const;
  std::set<std::string_view> fed_by_outside_selects(const ModuleFacts& m, const DeclaredTypes& types);
  std::map<std::string_view, std::string_view> fed_by_two_state(const ModuleFacts& m,
                                                               const std::set<std::string_view>& two_state);
  // A width the expression [b, e) has at least on its own (exact where case_operand sizes it).
  long long width_floor(size_t b, size_t e, const DeclaredTypes& types, int depth);
  bool surely_unsigned(size_t b, size_t e, const DeclaredTypes& types, int depth);
  struct Split {
    size_t op, colon;  // the operator (or `?`) and a `?`'s `:` (e otherwise)
    size_t len;
    int prec;
  };
  Split loosest(size_t b, size_t e) const;
  // A size cast of a constant (yosys 0.23 drops the item before `4'('h1)` in a concatenation) or
  // of a value that may be signed (it sizes `2'($signed(a) - 1) >> 1` apart).
  std::optional<std::string> cast_rules(const ModuleFacts& m);
  // The left operands of a combinational block's shifts that move every bit out: [from, to).
  std::vector<std::pair<size_t, size_t>> folded_shifts(const BlockFacts& b, const DeclaredTypes& types);
  // A combinational block's condition that shifts out every bit of its operand.
  std::optional<std::string> folded_condition(const BlockFacts& b, const DeclaredTypes& types);
  // Instance connections a simulator pads otherwise than yosys: a signed expression at a port
  // that may be wider. `modules` holds each module's facts by name.
  std::optional<std::string> connection_rules(const ModuleFacts& m,
                                              const std::map<std::string_view, ModuleFacts>& modules);
  // Whether the expression [b, e) is signed (nullopt: the rules cannot tell).
  std::optional<bool> expression_signed(size_t b, size_t e, const DeclaredTypes& types, const ModuleFacts& m,
                                        int depth);
  std::string constant_call_refusal(size_t call) const;
  std::string folded_argument_refusal(size_t call) const;
  // The names a usable macro's body holds, nested macros' included.
  const std::vector<std::string>& macro_names(std::string_view macro, int depth);

  const std::vector<Token>& tk_;
  const HeaderMacros& macros_;
  size_t cur_module_ = kNoModule;
  std::vector<Module> modules_;
  std::vector<ParamDecl> decls_;
  std::map<std::pair<size_t, std::string_view>, std::vector<size_t>> param_index_;
  std::vector<Override> overrides_;
  std::vector<std::pair<size_t, size_t>> instance_lists_;  // each instance's "#(" and its module
  bool with_overrides_ = false;  // whether a parameter's value counts what instances give it
  std::map<size_t, CVal> memo_[2];
  std::map<size_t, std::optional<ConstFailure>> decl_failures_;
  std::set<size_t> in_progress_;
  std::set<size_t> do_while_;  // the "while" of each do ... while
  std::map<size_t, CVal> override_memo_;
  std::map<size_t, size_t> overridable_count_;  // per module
  std::map<std::string, std::vector<std::string>, std::less<>> macro_names_;
  // Overrides by the module they set and the parameter's name, or its place ("" and the place).
  std::map<std::tuple<std::string_view, std::string_view, size_t>, std::vector<size_t>> override_index_;
  std::set<std::pair<size_t, std::string_view>> genvar_names_;
  // Each generate loop's variable: the values it takes in the loop's body [from, to).
  struct GenerateLoop {
    size_t from, to;
    CVal range;
  };
  std::map<std::pair<size_t, std::string_view>, std::vector<GenerateLoop>> genvars_;  // in text order
  std::optional<ConstFailure> header_failure_;  // a generate loop's header
  std::vector<size_t> begin_end_;  // per "begin": the index just after its "end" (0 elsewhere)
  std::vector<bool> procedural_code_;           // per token: inside an always, initial, task or function
  std::set<std::string, std::less<>> shift_params_;  // parameters shifts use
  std::set<std::string, std::less<>> arithmetic_shift_params_;  // ... and those `>>>` uses
  // Loop variables (of for loops and generate loops): whether every loop over each keeps it in
  // 0 .. 2**31 - 1, so that a shift by it, unrolled and folded, means the same to every tool.
  std::map<std::string, bool, std::less<>> loop_in_range_;
  // Procedural for loops by their keyword: the header's ")" and the values the variable takes
  // in the body (unknown unless init, condition and step are constants on a 32-bit integer).
  struct ProcLoop {
    size_t close;
    CVal range;
  };
  std::map<size_t, ProcLoop> proc_loops_;
  // Procedural for loops that run their body once for each value lo .. hi in turn (a step of
  // 1, constant bounds, values and the value that ends the loop in the variable's type).
  std::map<size_t, std::pair<Int, Int>> exact_loops_;
  // A module's variable's declared bit indices (low, high), when it is a vector declared once
  // with a constant range; `descending` tells whether its range is written [high:low].
  std::optional<std::pair<Int, Int>> vector_bits(size_t module, std::string_view name, bool* descending = nullptr);
  // An array's element indices (low, high), when it is declared once with one constant
  // dimension [A:B].
  std::optional<std::pair<Int, Int>> array_elements(size_t module, std::string_view name);
  // The constant range [A:B] whose "[" is at r, as (low, high); `descending` when A >= B.
  std::optional<std::pair<Int, Int>> constant_range(size_t module, size_t r, bool* descending);
  std::set<std::string_view, std::less<>> type_names_;
  // Each enum type's base type tokens [b, e) (empty: int); a name typedef'd twice maps to none.
  std::map<std::string_view, std::optional<std::pair<size_t, size_t>>, std::less<>> enum_bases_;
  // Generate branches the parameters turn off: disjoint token ranges [from, to), in order.
  std::vector<std::pair<size_t, size_t>> disabled_;  // enum types a typedef names
  std::set<std::pair<size_t, std::string_view>> int_vars_, other_vars_;  // declared integer/int, or otherwise
  // Each name a module declares: for one declared once, reg, logic or bit with at most one
  // range and no array dimension (`usable`), the range's "[" (kNoModule for none) and sign; for
  // one declared once with one array dimension, that dimension's "[" (`elements`).
  struct VectorVar {
    size_t range;
    bool is_signed;
    bool usable;
    size_t elements = kNoModule;
  };
  std::map<std::pair<size_t, std::string_view>, VectorVar> vector_vars_;
  // Shifts whose amount holds a loop's variable: the operator and the amount's end.
  std::vector<std::pair<size_t, size_t>> loop_shifts_;
  // Loop variables bound to the values their loop gives them while a shift amount is worked out.
  std::map<std::string_view, CVal> bound_;
  // Per always block with a level event list: the names it uses that the list leaves out.
  std::map<size_t, std::set<std::string_view>> unlisted_;
};

}  // namespace tarnis::gate_policy::gate_text
