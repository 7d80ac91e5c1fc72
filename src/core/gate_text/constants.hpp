// Constant values for the gate rules: what an expression over tokens is worth at the language's
// widths, and the names it reads. Internal to src/core/gate_text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue.hpp"
#include "tokens.hpp"

namespace tarnis::gate_policy::gate_text {

// ---- constant values: what a constant expression is worth at the language's widths ----------
//
// yosys evaluates a constant at the widths the language gives each operand; Icarus evaluates a
// parameter's value, and any expression holding a generate loop's variable, without losing bits.
// Both read a constant alike when no step loses a bit: every intermediate value, worked out
// exactly, fits the width and sign the language gives that step. Values are intervals, so an
// expression over a loop variable is checked for all the values the loop gives it.

using Int = __int128;
constexpr Int kValueCap = Int(1) << 100;  // exact values past this are not worked out
constexpr long long kWidthCap = 1LL << 31;
constexpr size_t kNoModule = static_cast<size_t>(-1);

struct CVal {
  enum State { constant, runtime, unknown };
  State state = unknown;
  Int lo = 0, hi = 0;
  long long width = 32;  // the width the language gives it on its own
  bool is_signed = false;
  bool genvar = false;  // depends on a generate loop's variable
  bool wide = false;    // its value depends on the width it is evaluated at (~ of an unsigned value, '1)
  bool opaque = false;  // a constant whose value is not followed (x or z digits, a string): whole only
  bool lost = false;    // a step lost bits (a negative value made unsigned, ...)
  bool unsized = false;  // an unsized literal: no concatenation item
  bool empty = false;    // a replication that may have no bits: only an item beside others that have
  // A string longer than the values followed (opaque): its characters, quotes included, while the
  // value is exactly that string's; empty when it may be anything else.
  std::string_view text;
  bool single() const { return lo == hi; }
};

inline CVal runtime_value() {
  CVal v;
  v.state = CVal::runtime;
  return v;
}

inline CVal unknown_value(bool genvar = false, bool lost = false) {
  CVal v;
  v.genvar = genvar;
  v.lost = lost;
  return v;
}

inline CVal constant_value(Int lo, Int hi, long long width, bool is_signed) {
  CVal v;
  v.state = CVal::constant;
  v.lo = lo;
  v.hi = hi;
  v.width = std::clamp<long long>(width, 1, kWidthCap);
  v.is_signed = is_signed;
  if (lo < -kValueCap || hi > kValueCap) {
    // Past the cap: a single value that no width up to it holds has lost bits for sure.
    v.state = CVal::unknown;
    v.lost = v.width < 100 && lo == hi;
  }
  return v;
}

Int pow2(long long n);

// Whether every value of `v` is one the language's width and sign for it can hold.
bool fits_width(const CVal& v);

// The value's bits at its own width (two's complement), for a single value.
Int bits_of(const CVal& v);

int bit_length(Int v);

// What the expression parser asks of the text around it.
class Names {
 public:
  virtual ~Names() = default;
  virtual std::optional<CVal> parameter(std::string_view name) = 0;
  // A generate loop's variable as the loop around token `pos` gives it values.
  virtual std::optional<CVal> genvar(std::string_view name, size_t pos) = 0;
  // A usable header macro's body, or null.
  virtual const std::string* macro_body(std::string_view name) const = 0;
  // The declared range [msb:lsb] of a parameter, when it has one (for a select of it).
  virtual std::optional<std::pair<long long, long long>> parameter_range(std::string_view name) = 0;
  // Whether `tokens` more of macro bodies may still be read: a large body used again and again
  // would otherwise make the walk quadratic.
  bool spend(size_t tokens) {
    spent_ += tokens;
    return spent_ <= kMacroTokenBudget;
  }

 private:
  static constexpr size_t kMacroTokenBudget = 1 << 21;
  size_t spent_ = 0;
};

struct ConstFailure {
  bool lost;  // a value lost bits (else: it could not be worked out)
  size_t line;
  std::string text;  // the expression, on one line and short
};

// One expression over tokens: its value as a constant, where it is one, and the names it reads.
// A constant step is checked where the language asks for a constant (`strict`: parameters,
// ranges, selects, case items, replication counts, generate headers) and wherever it depends on a
// generate loop's variable; the first step that loses bits or cannot be worked out is kept.
class ExprParser {
 public:
  struct Read {
    std::string_view name;
    size_t tok;
  };

  // `line`: the line to report (for text written out from macros), 0 for each token's own.
  // `read_tok`: the token every read is reported at (a macro use), npos for each name's own.
  ExprParser(const std::vector<Token>& tk, Names& names, std::vector<Read>* reads, size_t line = 0,
             size_t read_tok = static_cast<size_t>(-1))
      : tk_(tk), names_(names), reads_(reads), line_(line), read_tok_(read_tok) {}

  // An expression from `i`, not past `end`; `i` is left just after it. `bad` is set when the
  // text there is no expression.
  CVal expression(size_t& i, size_t end, bool strict);

  // The tokens [b, e) as one whole expression.
  CVal whole(size_t b, size_t e, bool strict);

  // An argument of the call at token `call`, from `i`, not past `end`: as `expression`, and
  // `folded_argument` names the call where the argument holds a width-dependent constant step.
  CVal argument(size_t& i, size_t end, bool strict, size_t call);
  std::optional<ConstFailure> failure;
  bool bad = false;  // text that is no expression the rules read
  size_t bad_tok = 0;
  // A hierarchical name (u.f): yosys 0.23 reads an undriven wire of that name, Icarus the
  // signal it names.
  std::optional<size_t> hierarchical;
  // Where set: the tokens of each ?: condition read.
  std::vector<std::pair<size_t, size_t>>* conditions = nullptr;
  // A call of a function whose arguments are all constants (none, too): yosys 0.23 works it out
  // while reading, with its own rules (an out-of-range select is 0 to it, x to Icarus).
  std::optional<size_t> constant_call;
  // A call with an argument that holds an operation on constants whose value changes with the
  // width it is evaluated at (`f(a | -3'd1)`): yosys 0.23 folds it at its own width, where the
  // language evaluates it at the input's.
  std::optional<size_t> folded_argument;

 private:
  bool at_op(std::string_view op) const { return i_ < end_ && tk_[i_].kind == Kind::op && tk_[i_].text == op; }
  bool adjacent(size_t k) const { return k + 1 < end_ && tk_[k + 1].pos == tk_[k].pos + tk_[k].text.size(); }
  size_t line_at(size_t k) const { return line_ || tk_.empty() ? line_ : tk_[std::min(k, tk_.size() - 1)].line; }

  void mark_bad(size_t k);
  void read(const Token& t, size_t k);

  // A step of a constant, checked where a constant is due.
  CVal check(CVal v, size_t b, bool strict);
  CVal ternary(bool strict);
  static CVal choose(const CVal& c, const CVal& a, const CVal& d);
  static int precedence(std::string_view op);

  // The binary operator at i_ ("~^" and "^~" are two tokens to the lexer), and its length.
  std::string_view binary_op(size_t& len) const;
  CVal binary(int min_prec, bool strict);
  static Int clog2(Int v);
  static Int shifted(Int v, Int by);
  static CVal combine(std::string_view op, const CVal& l, const CVal& r);
  CVal unary(bool strict);
  CVal unary_at(bool strict);
  static CVal apply_unary(std::string_view op, bool reduce, bool invert, const CVal& x);

  // {a, b} and {n{a}}: items are self-determined, the result unsigned.
  CVal concatenation(bool strict);
  // A replication counted zero is no failure only as an item of the concatenation whose item
  // starts at this "{".
  size_t empty_item_ = static_cast<size_t>(-1);

  // x/z digits, a string, a real number: a constant only used whole.
  static CVal opaque_value(long long width);

  // A literal: `size` is the size token's text (empty when unsized), `lit` the based part or the
  // decimal digits.
  static CVal literal(std::string_view size, std::string_view lit);
  CVal string_literal(std::string_view s);

  // The selects after a name: each part is a constant where the language asks for one.
  // Returns false when one is no select the rules read.
  void selects(bool& any, bool strict_parts, std::vector<std::pair<CVal, std::string_view>>* parts);
  void indexed_width(const CVal& w, size_t b);
  CVal primary(bool strict);

  // A select of a parameter's value: its bits, when both are single values.
  CVal select_of(std::string_view name, const CVal& v, const std::vector<std::pair<CVal, std::string_view>>& parts);
  CVal system_call(bool strict);

  // A header macro used in an expression: worth its body when the body is one primary (a
  // literal, a name, a bracketed group); a longer body is read as written out elsewhere.
  CVal macro_value(const Token& t, size_t b, bool strict);
  const std::vector<Token>& tk_;
  Names& names_;
  std::vector<Read>* reads_;
  size_t line_;
  size_t read_tok_;
  size_t i_ = 0, end_ = 0;
  int nest_ = 0;
  bool width_folded_ = false;  // an operation on constants whose value depends on its width
  void note_folded(const CVal& l, const CVal* r, const CVal& v) {
    if (l.state == CVal::runtime || (r && r->state == CVal::runtime)) return;
    bool fine = v.state == CVal::constant && !v.wide && !v.lost && !v.opaque && v.lo >= 0 && fits_width(v);
    width_folded_ = width_folded_ || !fine;
  }
  int macro_depth_ = 0;
  bool quiet_ = false;
};

}  // namespace tarnis::gate_policy::gate_text
