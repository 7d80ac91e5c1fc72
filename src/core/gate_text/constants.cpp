// Constant values: the expression parser's steps, each checked against the width the language
// gives it.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "constants.hpp"

namespace tarnis::gate_policy::gate_text {

Int pow2(long long n) { return n >= 101 ? kValueCap * 2 : Int(1) << n; }

// A signed width of 4 admits -8 to 7, an unsigned one 0 to 15. Both ends of the interval are
// tested, so a value that fits for only part of a loop's range does not pass. Opaque values pass
// because their lo and hi are mere placeholders; literal checks their digits itself.
bool fits_width(const CVal& v) {
  if (v.state != CVal::constant || v.opaque) return true;
  if (v.is_signed) return v.lo >= -pow2(v.width - 1) && v.hi < pow2(v.width - 1);
  return v.lo >= 0 && v.hi < pow2(v.width);
}

// Turns a negative value into its two's complement pattern: -1 at width 4 gives -1 + 16 = 15. Only
// lo is read, so the result describes the value just when it is single.
Int bits_of(const CVal& v) {
  if (v.lo >= 0 || v.width >= 101) return v.lo;
  return v.lo + pow2(v.width);
}

// The number of bits up to the highest one set: 5 gives 3, and 0 gives 0. A negative value also
// gives 0, so callers pass non-negative ones.
int bit_length(Int v) {
  int n = 0;
  while (v > 0) v >>= 1, ++n;
  return n;
}

// Parses from i up to end by descending through ternary, binary, unary and primary, and leaves i
// behind the last token taken. The old end_ is put back because calls nest: a function argument is
// parsed with a nearer end than the expression around it. The caller may pass i_ itself, as
// primary does.
CVal ExprParser::expression(size_t& i, size_t end, bool strict) {
  size_t saved = end_;
  end_ = end;
  i_ = i;
  CVal v = ternary(strict);
  i = i_;
  end_ = saved;
  return v;
}

// Clears width_folded_ for the argument alone and restores it afterwards, so folding inside one
// argument is not charged to the next one or to the expression around the call. folded_argument
// keeps the first such call's token.
CVal ExprParser::argument(size_t& i, size_t end, bool strict, size_t call) {
  const bool outer_folded = width_folded_;
  width_folded_ = false;
  CVal a = expression(i, end, strict);
  // A whole argument that is such a constant is folded apart too, whatever the others are (a
  // call with only constant arguments is refused on its own).
  if (width_folded_ && (a.state == CVal::runtime || a.state == CVal::constant) && !folded_argument)
    folded_argument = call;
  width_folded_ = outer_folded;
  return a;
}

// For a range that must be one expression: tokens left over, as in `a b`, make the text bad at the
// first of them, unless an earlier error is already recorded.
CVal ExprParser::whole(size_t b, size_t e, bool strict) {
  size_t i = b;
  CVal v = expression(i, e, strict);
  if (i != e && !bad) mark_bad(i);
  return v;
}

// Only the first error is kept, since later ones tend to follow from it. The index is clamped to
// the last token because errors at the end of the text are reported one past it.
void ExprParser::mark_bad(size_t k) {
  if (!bad) bad = true, bad_tok = std::min(k, tk_.empty() ? 0 : tk_.size() - 1);
}

// Inside a macro's body, token indices refer to the body, so read_tok_ gives the token of the
// macro's use in its place; the value -1 means that no macro is being expanded and k is already
// right.
void ExprParser::read(const Token& t, size_t k) {
  if (reads_ && !quiet_) reads_->push_back({name_of(t), read_tok_ == static_cast<size_t>(-1) ? k : read_tok_});
}

// Records a failure but returns the value unchanged, so parsing goes on. Only the first failure is
// kept. Run-time values never fail, and a constant is judged only in strict mode or when it
// depends on a genvar. `16'd65535 + 16'd1` gives 65536 at width 16 and fails, while `16'd65535 +
// 1` passes because the plain 1 makes the width 32.
CVal ExprParser::check(CVal v, size_t b, bool strict) {
  if (failure || v.state == CVal::runtime || !(strict || v.genvar)) return v;
  if (v.state == CVal::unknown || !fits_width(v))
    failure = ConstFailure{v.lost || (v.state == CVal::constant && v.single()), line_at(b),
                           excerpt(tk_, b, std::max(i_, b + 1))};
  return v;
}

CVal ExprParser::ternary(bool strict) {
  // The depth is shared with unary, so brackets, operators and ?: nested in one another all count
  // towards one limit. Without it, a deeply nested text would exhaust the stack.
  if (nest_ > 256) {
    mark_bad(i_);
    return unknown_value();
  }
  ++nest_;
  size_t b = i_;
  CVal c = binary(0, strict);
  if (at_op("?")) {
    if (conditions) conditions->push_back({b, i_});
    ++i_;
    // Both arms are parsed whatever the condition says, because the position has to advance and
    // the names in either arm count as read. Calling ternary for each makes `a ? b : c ? d : e`
    // group to the right.
    CVal a = ternary(strict);
    if (!at_op(":")) mark_bad(i_);
    else ++i_;
    CVal d = ternary(strict);
    c = check(choose(c, a, d), b, strict);
  }
  --nest_;
  return c;
}

// Yields the interval that covers each arm the condition can select. With a condition of 0 to 3
// and arms 4 and 9, both can be taken and the result is 4 to 9; with a condition of 1 to 3 it is
// just 4. The width is the larger of the arms', taken or not, as the language has it.
CVal ExprParser::choose(const CVal& c, const CVal& a, const CVal& d) {
  if (c.state == CVal::runtime || a.state == CVal::runtime || d.state == CVal::runtime) return runtime_value();
  bool g = c.genvar || a.genvar || d.genvar;
  if (c.state != CVal::constant || a.state != CVal::constant || d.state != CVal::constant || c.opaque ||
      a.opaque || d.opaque || a.wide != d.wide || (a.wide && a.width != d.width))
    return unknown_value(g, c.lost || a.lost || d.lost);
  // An interval can be true if it holds anything but zero, and false if zero lies within it. -1 to
  // 1 can be both, even though neither of its ends is zero.
  bool may_true = c.lo != 0 || c.hi != 0, may_false = c.lo <= 0 && c.hi >= 0;
  CVal v = constant_value(may_true ? a.lo : d.lo, may_true ? a.hi : d.hi, std::max(a.width, d.width),
                          a.is_signed && d.is_signed);
  if (may_true && may_false) v.lo = std::min(a.lo, d.lo), v.hi = std::max(a.hi, d.hi);
  // Mixed signs make the result unsigned: a negative value in an arm the condition may take
  // changes; one in an arm it never takes is never read (`(DIV == 0) ? 16'd10000 : DIV - 1`).
  if (a.is_signed != d.is_signed && ((may_true && a.lo < 0) || (may_false && d.lo < 0))) v = unknown_value(g, true);
  v.genvar = g;
  v.wide = a.wide;
  return v;
}

// Higher numbers bind tighter. The -1 for an unlisted token makes binary stop, which is how `)`,
// `,`, `?` and `:` end an operand chain.
int ExprParser::precedence(std::string_view op) {
  static const std::pair<std::string_view, int> table[] = {
      {"||", 1}, {"&&", 2}, {"|", 3}, {"^", 4}, {"~^", 4}, {"^~", 4}, {"&", 5}, {"==", 6}, {"!=", 6},
      {"===", 6}, {"!==", 6}, {"<", 7}, {"<=", 7}, {">", 7}, {">=", 7}, {"<<", 8}, {">>", 8}, {"<<<", 8},
      {">>>", 8}, {"+", 9}, {"-", 9}, {"*", 10}, {"/", 10}, {"%", 10}, {"**", 11}};
  for (auto& [o, p] : table)
    if (o == op) return p;
  return -1;
}

// Returns the operator at i_ without consuming it and sets len to the number of tokens it spans.
// An empty result means that no operator stands here.
std::string_view ExprParser::binary_op(size_t& len) const {
  len = 0;
  if (i_ >= end_ || tk_[i_].kind != Kind::op) return {};
  std::string_view op = tk_[i_].text;
  len = 1;
  // The two characters of ~^ and ^~ arrive as separate tokens and form one operator only when they
  // touch. In `a ^ ~b` they do not, so the ~ is left for unary.
  if ((op == "~" || op == "^") && adjacent(i_) && tk_[i_ + 1].kind == Kind::op &&
      tk_[i_ + 1].text == (op == "~" ? "^" : "~")) {
    len = 2;
    return op == "~" ? "~^" : "^~";
  }
  // "a += 1" is an assignment, never an expression's operator; "+:" and "-:" are an indexed
  // part select's.
  if (adjacent(i_) && tk_[i_ + 1].kind == Kind::op && tk_[i_ + 1].text == "=") return {};
  if ((op == "+" || op == "-") && adjacent(i_) && is_op(tk_[i_ + 1], ":")) return {};
  return op;
}

// Precedence climbing. The right side is parsed with p + 1, so operators of equal rank group to
// the left: `10 - 4 - 3` is 6 - 3 = 3. In `1 + 2 * 3` the right side of + runs at level 10, takes
// in the * and returns 6.
CVal ExprParser::binary(int min_prec, bool strict) {
  size_t b = i_;
  CVal lhs = unary(strict);
  for (;;) {
    size_t len;
    std::string_view op = binary_op(len);
    int p = op.empty() ? -1 : precedence(op);
    if (p < 0 || p < min_prec) break;
    i_ += len;
    CVal rhs = binary(p + 1, strict);
    CVal v = combine(op, lhs, rhs);
    note_folded(lhs, &rhs, v);
    // Each step is checked, not only the final value: in `4'd15 + 4'd1 - 4'd1` the intermediate 16
    // already does not fit 4 bits, though the end result would.
    lhs = check(v, b, strict);
  }
  return lhs;
}

// The smallest r with 2**r at or above v: 5 and 8 both give 3, while 0 and 1 give 0.
Int ExprParser::clog2(Int v) {
  Int r = 0;
  while ((Int(1) << r) < v && r < 127) ++r;
  return r;
}

// Multiplies instead of shifting, so negative values work too. From 101 places on, the result is a
// value beyond the cap with v's sign, which fits_width rejects; zero stays zero however far it
// moves. combine has already turned away negative amounts.
Int ExprParser::shifted(Int v, Int by) {
  if (by < 101) return v * pow2(static_cast<long long>(by));
  return v ? (v > 0 ? kValueCap * 2 : -kValueCap * 2) : 0;
}

// Applies one operator to two intervals. A run-time operand makes the result run-time whatever the
// other is. After that, the order matters: whole-string comparison must come before the test that
// turns opaque operands away, and the checks on width and sign come before any arithmetic.
CVal ExprParser::combine(std::string_view op, const CVal& l, const CVal& r) {
  if (l.state == CVal::runtime || r.state == CVal::runtime) return runtime_value();
  bool g = l.genvar || r.genvar;
  // Long strings compared whole (`BUS_IF_TYPE == "B3_READ_BURSTING"`): both tools compare the
  // bytes as numbers, and printable characters without escapes are equal exactly when the texts
  // are (no zero byte to pad with, no top bit to extend). A value below 2**96 (a string of at
  // most 12 characters among them) is none of them: their first byte, a printable one, lies at
  // bit 96 or above.
  auto string_or_short = [](const CVal& x) {
    return x.state == CVal::constant && (x.opaque ? !x.text.empty() : x.lo >= 0 && x.hi < pow2(96));
  };
  if ((op == "==" || op == "!=" || op == "===" || op == "!==") && (l.opaque || r.opaque) && string_or_short(l) &&
      string_or_short(r)) {
    bool equal = l.opaque && r.opaque && l.text == r.text;
    // The result is 1 when the finding matches what the operator asks: equal for == and ===,
    // different for != and !==. An opaque string against a short value is always different, by the
    // first-byte argument above.
    CVal v = constant_value(equal == (op == "==" || op == "==="), equal == (op == "==" || op == "==="), 1, false);
    v.genvar = g;
    return v;
  }
  if (l.state != CVal::constant || r.state != CVal::constant || l.opaque || r.opaque)
    return unknown_value(g, l.lost || r.lost);
  bool shift = op == "<<" || op == ">>" || op == "<<<" || op == ">>>";
  bool power = op == "**";
  bool compare = op == "==" || op == "!=" || op == "===" || op == "!==" || op == "<" || op == "<=" || op == ">" ||
                 op == ">=";
  bool logical = op == "&&" || op == "||";
  bool growth = op == "+" || op == "-" || op == "*" || op == "/" || op == "%" || power || op == "<<" || op == "<<<";
  // A width-sensitive operand is evaluated at its context's width: Icarus widens the context
  // of an arithmetic step, and a wider partner widens it for both tools.
  if (!logical && !shift && !power) {
    // For example `~4'd0 & 8'd255` is 15 if the ~ is taken at 4 bits and 255 at 8, so it becomes
    // unknown. `~4'd0 & 4'd3` has no wider partner and stays 3.
    if ((l.wide && (growth || l.width < r.width)) || (r.wide && (growth || r.width < l.width)))
      return unknown_value(g);
  }
  if ((shift || power) && l.wide && growth) return unknown_value(g);
  // A shift or power takes its width from the left operand alone, so the size of the amount does
  // not widen the result. For a shift the amount's sign is ignored as well, but a power counts as
  // signed only if both sides are.
  long long width = shift || power ? l.width : std::max(l.width, r.width);
  bool is_signed = shift ? l.is_signed : l.is_signed && r.is_signed;
  // Mixed signs make the signed operand unsigned: a negative one changes its value.
  if (!shift && !power && !logical && !is_signed && (l.lo < 0 || r.lo < 0)) return unknown_value(g, true);
  // Takes the least and greatest of the results at the four pairs of interval ends. This is right
  // for operators that only rise or only fall as one operand moves: -2 to 3 times 4 to 5 gives -8,
  // -10, 12 and 15, hence -10 to 15.
  auto corners = [&](auto f) {
    Int c[4] = {f(l.lo, r.lo), f(l.lo, r.hi), f(l.hi, r.lo), f(l.hi, r.hi)};
    return std::pair(*std::min_element(c, c + 4), *std::max_element(c, c + 4));
  };
  auto make = [&](Int lo, Int hi, long long w, bool s) {
    CVal v = constant_value(lo, hi, w, s);
    v.genvar = g;
    return v;
  };
  // Builds a one-bit result from what is possible: 1 if it cannot be false, 0 if it cannot be
  // true, and the interval 0 to 1 if either may happen.
  auto truth = [&](bool can_be_true, bool can_be_false) {
    return make(can_be_false ? 0 : 1, can_be_true ? 1 : 0, 1, false);
  };
  if (op == "+") return make(l.lo + r.lo, l.hi + r.hi, width, is_signed);
  // The least difference pairs the left's low end with the right's high one: 5 to 8 minus 1 to 2
  // is 3 to 7. An unsigned result below zero, as in `4'd2 - 4'd3`, is kept as -1 here so that
  // check can see that it does not fit.
  if (op == "-") return make(l.lo - r.hi, l.hi - r.lo, width, is_signed);
  if (op == "*") {
    if (std::max({-l.lo, l.hi, -r.lo, r.hi}) > kValueCap) return unknown_value(g);
    auto [lo, hi] = corners([](Int a, Int b) { return a * b; });
    return make(lo, hi, width, is_signed);
  }
  if (op == "/" || op == "%") {
    if (r.lo <= 0 && r.hi >= 0) return unknown_value(g);  // a division by zero is x
    if (op == "/") {
      // The divisor's interval does not contain zero at this point, so the quotient has its
      // extremes at the corners.
      auto [lo, hi] = corners([](Int a, Int b) { return a / b; });
      return make(lo, hi, width, is_signed);
    }
    if (l.single() && r.single()) return make(l.lo % r.lo, l.lo % r.lo, width, is_signed);
    // A remainder is below the divisor and no larger than the dividend: 0 to 20 % 4 to 6 lies in 0
    // to 5.
    if (l.lo >= 0 && r.lo > 0) return make(0, std::min(l.hi, r.hi - 1), width, is_signed);
    return unknown_value(g);
  }
  if (power) {
    // With a negative base, the ends of an interval do not bound the result: -2 to 1 squared gives
    // 4 and 1 at its ends but reaches 0 between them. Hence only a single base and exponent are
    // accepted there, and a negative exponent not at all.
    if (r.lo < 0 || l.lo < 0) {
      if (!(l.single() && r.single()) || r.lo < 0) return unknown_value(g);
    }
    auto pw = [](Int base, Int exp) {
      Int out = 1;
      for (Int k = 0; k < exp; ++k) {
        out *= base;
        if (out > kValueCap || out < -kValueCap) return out > 0 ? kValueCap * 2 : -kValueCap * 2;
        if (out == 0 || out == 1) break;
      }
      return out;
    };
    CVal v = make(pw(l.lo, r.lo), pw(l.hi, r.hi), width, l.is_signed && r.is_signed);
    if (l.lo < 0) v = make(pw(l.lo, r.lo), pw(l.lo, r.lo), width, l.is_signed && r.is_signed);
    // The result's sign is read apart by some tools: hold it below the sign bit.
    if (v.state == CVal::constant && (l.is_signed || r.is_signed) && !v.is_signed && v.hi >= pow2(width - 1))
      v.lost = true, v.state = CVal::unknown;
    return v;
  }
  if (shift) {
    if (r.lo < 0) return unknown_value(g, true);
    if (op == "<<" || op == "<<<") {
      auto [lo, hi] = corners([](Int a, Int b) { return shifted(a, b); });
      return make(lo, hi, width, is_signed);
    }
    if (l.lo < 0 && !(op == ">>>" && l.is_signed)) {
      if (r.single() && r.lo == 0) return make(l.lo, l.hi, width, is_signed);
      return unknown_value(g);  // the bits shifted in depend on the width
    }
    // An amount of 127 or more is answered directly, as -1 for a negative value and 0 otherwise,
    // because shifting Int by its own width or more is undefined in C++.
    auto down = [](Int a, Int b) { return b >= 127 ? (a < 0 ? Int(-1) : Int(0)) : a >> static_cast<int>(b); };
    auto [lo, hi] = corners(down);
    CVal v = make(lo, hi, width, is_signed);
    // A value that depends on its context's width still does after a right shift: `~4'd0 >> 1` is
    // 7 at 4 bits and 127 at 8.
    v.wide = l.wide;
    return v;
  }
  if (compare) {
    bool eq = op == "==" || op == "===", ne = op == "!=" || op == "!==";
    if (eq || ne) {
      // same means that both sides are one equal value, apart that the intervals do not meet. 0 to
      // 3 against 7 is apart, so == is 0; 0 to 3 against 2 is neither, so == may be 0 or 1.
      bool same = l.single() && r.single() && l.lo == r.lo;
      bool apart = l.hi < r.lo || r.hi < l.lo;
      return eq ? truth(!apart, !same) : truth(!same, !apart);
    }
    // The most favourable pair of ends decides whether the comparison can hold, the least
    // favourable whether it can fail. For 0 to 3 < 4, 0 < 4 can hold and 3 >= 4 cannot, so the
    // result is exactly 1.
    if (op == "<") return truth(l.lo < r.hi, l.hi >= r.lo);
    if (op == "<=") return truth(l.lo <= r.hi, l.hi > r.lo);
    if (op == ">") return truth(l.hi > r.lo, l.lo <= r.hi);
    return truth(l.hi >= r.lo, l.lo < r.hi);
  }
  if (logical) {
    bool lt = l.lo != 0 || l.hi != 0, lf = l.lo <= 0 && l.hi >= 0;
    bool rt = r.lo != 0 || r.hi != 0, rf = r.lo <= 0 && r.hi >= 0;
    if (op == "&&") return truth(lt && rt, lf || rf);
    return truth(lt || rt, lf && rf);
  }
  // & | ^ ~^: exact on single values; bounded on non-negative intervals.
  if (l.single() && r.single()) {
    // Every other operator has returned by now, so the last branch is the exclusive or, which ~^
    // and ^~ then invert. For `4'b1010 ~^ 4'b0110` that is 12, and 15 - 12 = 3.
    Int a = l.lo, b = r.lo, v = op == "&" ? (a & b) : op == "|" ? (a | b) : (a ^ b);
    if (op == "~^" || op == "^~") {
      if (is_signed) v = -v - 1;
      else if (width >= 101) return unknown_value(g);
      else v = pow2(width) - 1 - v;
      CVal out = make(v, v, width, is_signed);
      // An unsigned inversion sets as many high bits as its context has, so the result is marked
      // width-sensitive; a signed one is extended by its sign and keeps its value.
      out.wide = !is_signed;
      return out;
    }
    CVal out = make(v, v, width, is_signed);
    out.wide = l.wide || r.wide;
    return out;
  }
  if (l.lo < 0 || r.lo < 0 || op == "~^" || op == "^~") return unknown_value(g);
  // The largest number with as many bits as the longer operand. For 0 to 5 and 0 to 9 it is 15,
  // which | and ^ cannot exceed; & cannot exceed the smaller of the two high ends, here 5.
  Int top = pow2(std::max(bit_length(l.hi), bit_length(r.hi))) - 1;
  if (op == "&") return make(0, std::min(l.hi, r.hi), width, is_signed);
  if (op == "|") return make(std::max(l.lo, r.lo), top, width, is_signed);
  return make(0, top, width, is_signed);
}

CVal ExprParser::unary(bool strict) {
  if (nest_ > 256) {
    mark_bad(i_);
    return unknown_value();
  }
  ++nest_;
  // unary_at returns from many places, so the depth is counted here, where one decrement matches
  // one increment.
  CVal v = unary_at(strict);
  --nest_;
  return v;
}

CVal ExprParser::unary_at(bool strict) {
  if (i_ >= end_) {
    mark_bad(i_);
    return unknown_value();
  }
  size_t b = i_;
  const Token& t = tk_[i_];
  if (t.kind != Kind::op) return primary(strict);
  std::string_view op = t.text;
  if (op == "+" || op == "-" || op == "!" || op == "~" || op == "&" || op == "|" || op == "^") {
    bool reduce = op == "&" || op == "|" || op == "^";
    bool invert = false;
    ++i_;
    // `~&x` written together is a one-bit reduction. With a space between, the ~ is an operator of
    // its own that inverts the one-bit result at its context's width, so the tokens are joined
    // only when they touch.
    if (op == "~" && i_ < end_ && tk_[i_].kind == Kind::op && adjacent(i_ - 1) &&
        (tk_[i_].text == "&" || tk_[i_].text == "|" || tk_[i_].text == "^")) {
      op = tk_[i_].text, reduce = true, invert = true, ++i_;
    } else if (op == "^" && i_ < end_ && is_op(tk_[i_], "~") && adjacent(i_ - 1)) {
      reduce = true, invert = true, ++i_;
    }
    // The operand is another unary and not a binary expression, so a sign binds tighter than any
    // binary operator: `-2 ** 2` is (-2) ** 2.
    CVal x = unary(strict);
    CVal v = apply_unary(op, reduce, invert, x);
    if (!reduce && op != "!") note_folded(x, nullptr, v);
    return check(v, b, strict);
  }
  if (op == "(") {
    ++i_;
    // The parenthesised value keeps its flags, so `(~a)` is as width-sensitive as `~a`.
    CVal v = ternary(strict);
    if (!at_op(")")) mark_bad(i_);
    else ++i_;
    return v;
  }
  if (op == "{") {
    // Items are evaluated at their own widths: folding them there is right.
    const bool outer_folded = width_folded_;
    CVal v = concatenation(strict);
    width_folded_ = outer_folded;
    return v;
  }
  mark_bad(i_);
  return unknown_value();
}

CVal ExprParser::apply_unary(std::string_view op, bool reduce, bool invert, const CVal& x) {
  if (x.state == CVal::runtime) return runtime_value();
  if (x.state != CVal::constant || x.opaque) return unknown_value(x.genvar, x.lost);
  auto keep = [&](CVal v) {
    v.genvar = x.genvar;
    return v;
  };
  if (reduce || op == "!") {
    // An interval's reduction or negation is not worked out further: it may be 0 or 1.
    if (!x.single()) return keep(constant_value(0, 1, 1, false));
    // The reductions work on the bit pattern, so a 4-bit -1 counts as 15 and its & is 1.
    Int bits = bits_of(x), r;
    if (op == "!") r = x.lo == 0;
    else if (op == "&") r = x.width < 101 && bits == pow2(x.width) - 1;
    else if (op == "|") r = bits != 0;
    else {
      int ones = 0;
      // Each pass clears the lowest set bit, so ones counts the set bits; an odd count makes the ^
      // reduction 1.
      for (Int v = bits; v; v &= v - 1) ++ones;
      r = ones & 1;
    }
    if (invert) r = !r;
    return keep(constant_value(r, r, 1, false));
  }
  if (op == "+") return x;
  if (op == "-") {
    // Negating swaps the ends: 2 to 5 becomes -5 to -2. The line below turns an unsigned operand
    // other than zero into a lost value, since its negative would wrap at the width.
    CVal v = keep(constant_value(-x.hi, -x.lo, x.width, x.is_signed));
    if (!x.is_signed && !(x.lo == 0 && x.hi == 0)) v.lost = true, v.state = CVal::unknown;
    v.wide = x.wide;
    return v;
  }
  // ~: exact for a signed value; for an unsigned one it depends on the width it is taken at.
  if (x.is_signed) return keep(constant_value(-x.hi - 1, -x.lo - 1, x.width, true));
  if (x.width >= 101) return unknown_value(x.genvar);
  // Inverting swaps the ends too: a 4-bit 3 to 5 becomes 10 to 12. That holds at the operand's own
  // width only, hence the wide flag.
  CVal v = keep(constant_value(pow2(x.width) - 1 - x.hi, pow2(x.width) - 1 - x.lo, x.width, false));
  v.wide = true;
  return v;
}

// Handles both `{a, b}` and `{n{a, b}}`. For a replication, the first item turns out to be the
// count and the inner braces are parsed by a recursive call as the only item. The result is
// unsigned, and its value is followed up to 100 bits.
CVal ExprParser::concatenation(bool strict) {
  size_t open = i_;
  size_t close = tk_[open].group_end;
  if (close == 0 || close > end_) {
    mark_bad(open);
    return unknown_value();
  }
  ++i_;
  // Whether this group may be a replication counted zero: the language takes one only as an
  // item of a concatenation beside an item that has bits.
  const bool may_be_empty = empty_item_ == open;
  std::vector<CVal> items;
  bool replication = false;
  CVal count;
  size_t count_b = i_;
  std::optional<ConstFailure> empty_items;  // items that may have no bits, the first of them
  for (;;) {
    size_t item_b = i_;
    // Only a whole item: in `{{0{a}} + 1, b}` the group is an operand.
    bool group_item = at_op("{") && tk_[i_].group_end < close &&
                      (is_op(tk_[tk_[i_].group_end], ",") || tk_[i_].group_end == close - 1);
    // Tells the nested call which brace may open an empty group. It is cleared straight after the
    // item, so the permission does not carry over to a later brace.
    empty_item_ = group_item ? i_ : static_cast<size_t>(-1);
    CVal item = ternary(strict);
    empty_item_ = static_cast<size_t>(-1);
    if (items.empty() && !replication && at_op("{")) {
      // A replication count: a constant above zero (zero where the language allows it).
      count = item;
      replication = true;
      bool zero_ok = may_be_empty && count.state == CVal::constant && !count.opaque && count.lo == 0;
      if ((count.state != CVal::constant || (count.lo < 1 && !zero_ok) || count.opaque) && !failure)
        failure = ConstFailure{count.lost, line_at(count_b), excerpt(tk_, count_b, std::max(i_, count_b + 1))};
      else
        check(count, count_b, true);
      CVal inner = concatenation(strict);
      items.push_back(inner);
      if (!at_op("}")) mark_bad(i_);
      else ++i_;
      break;
    }
    // An item without bits is only remembered here. Whether it is an error is known after the last
    // item, since one neighbour with bits makes it legal.
    if (item.empty && !empty_items) empty_items = ConstFailure{false, line_at(item_b), excerpt(tk_, item_b, i_)};
    items.push_back(item);
    if (at_op(",")) {
      ++i_;
      continue;
    }
    if (!at_op("}")) mark_bad(i_);
    else ++i_;
    break;
  }
  if (i_ != close) mark_bad(i_);
  // Continues behind the closing brace even after an error, so the caller's position stays
  // consistent.
  i_ = close;
  if (empty_items && !failure &&
      std::all_of(items.begin(), items.end(), [](const CVal& it) { return it.empty; }))
    failure = empty_items;  // no item has bits
  bool runtime = false, known = true, g = false;
  Int value = 0;
  long long width = 0;
  for (const CVal& it : items) {
    g = g || it.genvar;
    if (it.state == CVal::runtime) runtime = true;
    if (it.state != CVal::constant || it.opaque || it.unsized || !it.single() || width + it.width > 100)
      known = false;
    // Moves what has been gathered up by the item's width and adds its bits: `{2'b10, 3'b011}` is
    // 2 * 8 + 3 = 19. Once known is false the value is no longer kept up, but the width still is.
    if (known) value = value * pow2(it.width) + bits_of(it);
    width = std::min(width + it.width, kWidthCap);
  }
  const bool empty = replication && count.state == CVal::constant && count.lo == 0;
  if (runtime) {
    CVal v = runtime_value();
    v.empty = empty;
    return v;
  }
  if (empty) {
    // No bits, or (over a loop's values) no bits for some: worth nothing beside its neighbours.
    CVal v = count.single() ? constant_value(0, 0, 1, false) : unknown_value(g || count.genvar);
    // Width 0 makes the empty item add nothing when the outer concatenation sums widths and shifts
    // values.
    if (count.single()) v.width = 0;
    v.genvar = g || count.genvar;
    v.empty = true;
    return v;
  }
  if (replication) {
    if (count.state != CVal::constant || !count.single() || count.lo < 1) return unknown_value(g);
    long long n = static_cast<long long>(std::min<Int>(count.lo, kWidthCap));
    width = std::min(width * n, kWidthCap);
    Int rep = 0;
    if (known && width <= 100)
      for (long long k = 0; k < n; ++k) rep = rep * pow2(items[0].width) + value;
    value = rep;
    known = known && width <= 100;
    g = g || count.genvar;
  }
  CVal v = constant_value(value, value, width, false);
  v.genvar = g;
  if (!known) {
    // Constant throughout, yet not followed bit by bit (too wide, or x digits): whole only.
    bool all_constant = std::all_of(items.begin(), items.end(), [](const CVal& it) {
      return it.state == CVal::constant && !it.unsized;
    });
    if (!all_constant) return unknown_value(g);
    v.lo = v.hi = 0;
    v.opaque = true;
  }
  return v;
}

// A constant whose width is known but whose bits are not followed. The zeros in lo and hi are
// placeholders, so code that reads them must test opaque first.
CVal ExprParser::opaque_value(long long width) {
  CVal v = constant_value(0, 0, width, false);
  v.opaque = true;
  return v;
}

// An empty size means an unsized literal, 32 bits wide here. Malformed text gives an unknown
// value; digits that do not fit give one marked lost, which check reports as bits cut away.
CVal ExprParser::literal(std::string_view size, std::string_view lit) {
  long long width = 32;
  if (!size.empty()) {
    Int w = 0;
    for (char c : size) {
      if (c == '_') continue;
      if (!std::isdigit(static_cast<unsigned char>(c))) return unknown_value();
      w = w * 10 + (c - '0');
      if (w >= kWidthCap) return unknown_value();
    }
    if (w == 0) return unknown_value();
    width = static_cast<long long>(w);
  }
  bool is_signed = false;
  int base = 10;
  std::string_view digits = lit;
  bool based = !lit.empty() && lit[0] == '\'';
  if (based) {
    size_t k = 1;
    if (k < lit.size() && (lit[k] == 's' || lit[k] == 'S')) is_signed = true, ++k;
    if (k >= lit.size()) return unknown_value();
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(lit[k])));
    if (!std::strchr("bodh", b)) {
      // '0 '1 'x 'z: a fill of the context's width.
      if (b == '0') return constant_value(0, 0, 1, false);
      if (b == '1') {
        CVal v = constant_value(1, 1, 1, false);
        v.wide = true;
        return v;
      }
      return opaque_value(1);
    }
    base = b == 'b' ? 2 : b == 'o' ? 8 : b == 'd' ? 10 : 16;
    digits = lit.substr(k + 1);
    while (!digits.empty() && (digits[0] == ' ' || digits[0] == '\t')) digits.remove_prefix(1);
  } else {
    is_signed = size.empty();  // an unsized decimal is an integer
    for (char c : digits)
      if (c == '.' || c == 'e' || c == 'E') return unknown_value();  // a real
  }
  // The digits: x, z and ? make the literal a constant used whole; its bits must still fit.
  std::string clean;
  for (char c : digits)
    if (c != '_') clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (clean.empty()) return unknown_value();
  bool xz = clean.find_first_of("xz?") != std::string::npos;
  // x or z digits, or more bits than the values here follow: used whole, if its digits fit.
  bool wide_digits = !size.empty() && base != 10 && clean.size() * (base == 2 ? 1 : base == 8 ? 3 : 4) > 96;
  if (xz || wide_digits) {
    if (base == 10) return clean.size() == 1 ? opaque_value(width) : unknown_value();
    int per_digit = base == 2 ? 1 : base == 8 ? 3 : 4;
    // Leading zeros need no room. For the rest, `8'h3x` takes 4 bits for the x and 2 for the 3,
    // which fits, while `4'h1x` needs 4 + 1 = 5 bits and loses one. A leading x, z or ? counts as
    // a full digit.
    size_t lead = clean.find_first_not_of('0');
    if (lead == std::string::npos) return opaque_value(width);
    char top = clean[lead];
    long long bits = static_cast<long long>(clean.size() - lead - 1) * per_digit +
                     (std::isdigit(static_cast<unsigned char>(top)) || (top >= 'a' && top <= 'f')
                          ? bit_length(std::isdigit(static_cast<unsigned char>(top)) ? top - '0' : top - 'a' + 10)
                          : per_digit);
    if (bits > (size.empty() ? 32 : width)) return unknown_value(false, true);
    return opaque_value(width);
  }
  Int v = 0;
  for (char c : clean) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 99;
    if (d >= base) return unknown_value();
    v = v * base + d;
    if (v > kValueCap) return unknown_value(false, !size.empty() && width < 100);
  }
  if (!size.empty() && bit_length(v) > width) return unknown_value(false, true);  // cut to its width
  // A plain decimal is a signed 32-bit integer and must stay below 2**31; a based literal without
  // a size may use all 32 bits.
  if (size.empty() && (based ? v >= pow2(32) : v >= pow2(31))) return unknown_value(false, true);
  // A signed literal whose top bit is set is negative.
  if (is_signed && width < 101 && v >= pow2(width - 1)) v -= pow2(width);
  CVal out = constant_value(v, v, width, is_signed);
  // Concatenation needs this flag: it follows no item that was written without a size.
  out.unsized = size.empty();
  return out;
}

CVal ExprParser::string_literal(std::string_view s) {
  if (s.find('\\') != std::string_view::npos || s.size() < 2) return unknown_value();
  long long n = static_cast<long long>(s.size()) - 2;
  // s still has its quotes, hence the 2 taken off above. Twelve characters make 96 bits, the most
  // that is followed as a number; a longer string keeps its text so that combine can compare it
  // whole.
  if (n > 12) {
    CVal v = opaque_value(8 * n);
    v.text = s;
    return v;
  }
  // A short string is its characters' bytes, an unsigned number both tools compare as such
  // (`TARGET == "XILINX"`).
  Int v = 0;
  // The first character ends up in the highest byte: "AB" is 65 * 256 + 66 = 16706.
  for (long long k = 1; k <= n; ++k) v = v * 256 + static_cast<unsigned char>(s[static_cast<size_t>(k)]);
  return constant_value(v, v, std::max(8 * n, 8LL), false);
}

// Consumes each bracket group in a row. Index expressions are parsed even when parts is null,
// because the names in them are reads and their constants are still checked.
void ExprParser::selects(bool& any, bool strict_parts, std::vector<std::pair<CVal, std::string_view>>* parts) {
  while (at_op("[")) {
    any = true;
    size_t open = i_, close = tk_[open].group_end;
    if (close == 0 || close > end_) {
      mark_bad(open);
      i_ = end_;
      return;
    }
    ++i_;
    CVal first = ternary(strict_parts);
    std::string_view how = ":";
    CVal second;
    bool two = false;
    // binary_op refuses a + or - directly before a colon, so the first expression stops there and
    // the sign is still unread.
    if (at_op(":") || (i_ + 1 < close && (at_op("+") || at_op("-")) && is_op(tk_[i_ + 1], ":"))) {
      if (!at_op(":")) how = tk_[i_].text == "+" ? "+:" : "-:", ++i_;
      ++i_;
      size_t width_b = i_;
      second = ternary(strict_parts);
      two = true;
      if (how != ":") indexed_width(second, width_b);
    }
    if (i_ != close - 1) mark_bad(i_);
    i_ = close;
    if (parts) {
      // A range adds two entries, the second carrying its operator. select_of relies on this: one
      // entry is a single bit, two are a range, and more mean several selects.
      parts->push_back({first, ""});
      if (two) parts->push_back({second, how});
    }
  }
}

// Applies in strict and other modes alike, and a run-time width fails too, unlike in check. Only
// the first failure is kept.
void ExprParser::indexed_width(const CVal& w, size_t b) {
  // An indexed part select's width is a constant above zero, whatever its base.
  if (failure || (w.state == CVal::constant && !w.opaque && w.lo >= 1)) return;
  failure = ConstFailure{w.lost, line_at(b), excerpt(tk_, b, std::max(i_, b + 1))};
}

CVal ExprParser::primary(bool strict) {
  size_t b = i_;
  const Token& t = tk_[i_];
  if (t.kind == Kind::number) {
    ++i_;
    // A size and its based digits are two tokens that make one literal.
    if (i_ < end_ && tk_[i_].kind == Kind::based) return check(literal(t.text, tk_[i_++].text), b, strict);
    if (at_op("'") && i_ + 1 < end_ && is_op(tk_[i_ + 1], "(")) {
      // N'(e): a size cast. A run-time value stays one; a constant's is not worked out (the
      // gate rules refuse a cast of a constant elsewhere).
      size_t close = tk_[i_ + 1].group_end;
      i_ += 2;
      CVal inner = ternary(strict);
      if (close == 0 || close > end_ || i_ != close - 1) mark_bad(i_);
      // Moves behind the cast even when its content was bad, but never back and not beyond the end
      // of the expression through a stray group end.
      i_ = std::max(i_, std::min(close, end_));
      return check(inner.state == CVal::runtime ? runtime_value() : unknown_value(inner.genvar), b, strict);
    }
    return check(literal("", t.text), b, strict);
  }
  if (t.kind == Kind::based) return check(literal("", tk_[i_++].text), b, strict);
  if (t.kind == Kind::string) {
    ++i_;
    return string_literal(t.text);
  }
  if (t.kind == Kind::system) return system_call(strict);
  if (t.kind == Kind::directive) {
    ++i_;
    return macro_value(t, b, strict);
  }
  if (!names_something(t)) {
    mark_bad(i_);
    return unknown_value();
  }
  ++i_;
  std::string_view name = name_of(t);
  if (at_op("(")) {  // a function call: constant arguments give a constant nobody here works out
    size_t close = tk_[i_].group_end;
    ++i_;
    bool runtime = false;
    while (i_ < close - 1 && !bad) {
      CVal a = argument(i_, close - 1, strict, b);
      // One run-time argument makes the whole call a run-time value. Only a call without any is
      // noted in constant_call, and then only the first.
      runtime = runtime || a.state == CVal::runtime;
      if (at_op(",")) ++i_;
      else break;
    }
    if (i_ != close - 1) mark_bad(i_);
    i_ = close;
    if (!runtime && !constant_call) constant_call = b;
    return runtime ? runtime_value() : unknown_value();
  }
  // A genvar is looked up first and so hides a parameter of the same name. The token's position
  // goes along, that of the macro's use if the name comes from a macro's body.
  std::optional<CVal> g = names_.genvar(name, read_tok_ == static_cast<size_t>(-1) ? b : read_tok_);
  std::optional<CVal> p = g ? g : names_.parameter(name);
  // A name that is neither genvar nor parameter is recorded before its selects are parsed, so it
  // precedes the names in its indices. Constants are not recorded as reads.
  if (!p) read(t, b);
  bool any = false;
  std::vector<std::pair<CVal, std::string_view>> parts;
  selects(any, true, p ? &parts : nullptr);
  bool member = false;
  while (at_op(".") && i_ + 1 < end_ && names_something(tk_[i_ + 1])) {
    if (!hierarchical) hierarchical = b;
    member = true;
    i_ += 2;
    selects(any, true, nullptr);
  }
  if (!p) return runtime_value();
  if (member) return unknown_value(p->genvar);
  if (!any) return *p;
  return check(select_of(name, *p, parts), b, strict);
}

// Works out one bit or one range of a constant of a single value. Several selects, indices that
// vary and anything outside the declared range give an unknown value instead of a guess. The
// result is unsigned, whatever the sign of the constant.
CVal ExprParser::select_of(std::string_view name, const CVal& v, const std::vector<std::pair<CVal, std::string_view>>& parts) {
  bool g = v.genvar;
  for (auto& [p, how] : parts) g = g || p.genvar;
  if (parts.size() > 2 || v.state != CVal::constant || v.opaque || !v.single()) return unknown_value(g);
  for (auto& [p, how] : parts)
    if (p.state != CVal::constant || p.opaque || !p.single()) return unknown_value(g);
  long long lsb = 0, msb = v.width - 1;
  if (auto range = names_.parameter_range(name)) {
    if (range->first < range->second) return unknown_value(g);  // ascending: not followed
    msb = range->first, lsb = range->second;
  }
  Int hi, lo;
  Int a = parts[0].first.lo;
  // Brings the forms down to hi and lo: `[4 +: 3]` covers bits 4 to 6, and `[6 -: 3]` the same
  // bits counted from the top.
  if (parts.size() == 1) hi = lo = a;
  else if (parts[1].second == ":") hi = a, lo = parts[1].first.lo;
  else if (parts[1].second == "+:") lo = a, hi = a + parts[1].first.lo - 1;
  else hi = a, lo = a - parts[1].first.lo + 1;
  if (lo > hi || lo < lsb || hi > msb || hi - lo >= 100) return unknown_value(g);
  Int bits = bits_of(v);
  long long from = static_cast<long long>(lo - lsb), n = static_cast<long long>(hi - lo + 1);
  // Dividing drops the bits below the range and the remainder those above it: bits 6 to 4 of 180
  // are 180 / 16 = 11, and 11 % 8 = 3. from counts from the declared low end, so `[8:1]` starts at
  // its own lowest bit.
  Int out = (from >= 101 ? 0 : bits / pow2(from)) % pow2(n);
  CVal r = constant_value(out, out, n, false);
  r.genvar = g;
  return r;
}

CVal ExprParser::system_call(bool strict) {
  size_t b = i_;
  std::string_view name = tk_[i_].text;
  ++i_;
  if (!at_op("(")) return unknown_value();  // "$" of "[$]", or a task without arguments
  size_t close = tk_[i_].group_end;
  if (close == 0 || close > end_) {
    mark_bad(i_);
    return unknown_value();
  }
  ++i_;
  // $bits reads no value: its argument is no read of a signal.
  bool was_quiet = quiet_;
  // Stays quiet if an outer call already was, and the old state comes back after the arguments, so
  // names after the call are recorded again.
  quiet_ = quiet_ || name == "$bits";
  std::vector<CVal> args;
  while (i_ < close - 1 && !bad) {
    args.push_back(ternary(strict));
    if (at_op(",")) ++i_;
    else break;
  }
  quiet_ = was_quiet;
  if (i_ != close - 1) mark_bad(i_);
  i_ = close;
  if (name == "$bits") {
    CVal v = constant_value(1, kWidthCap - 1, 32, true);  // a width; which one is not followed
    return v;
  }
  if (args.size() != 1) return unknown_value();
  const CVal& x = args[0];
  if (x.state == CVal::runtime) return runtime_value();
  if (x.state != CVal::constant || x.opaque) return unknown_value(x.genvar, x.lost);
  CVal v;
  if (name == "$clog2") {
    if (x.lo < 0) return unknown_value(x.genvar);
    // clog2 never falls as its argument grows, so the ends of the interval map to the ends of the
    // result.
    v = constant_value(clog2(x.lo), clog2(x.hi), 32, true);
  } else if (name == "$signed" || name == "$unsigned") {
    bool to_signed = name == "$signed";
    Int half = pow2(x.width - 1), full = pow2(x.width);
    Int lo = x.lo, hi = x.hi;
    if (x.width >= 101) return unknown_value(x.genvar);
    // At width 4, 12 becomes 12 - 16 = -4. An interval such as 6 to 9 would split into 6 to 7 and
    // -8 to -7, which one interval cannot describe, so it is unknown. $unsigned mirrors this
    // around zero.
    if (to_signed && !x.is_signed && hi >= half) {
      if (lo < half) return unknown_value(x.genvar);
      lo -= full, hi -= full;
    } else if (!to_signed && x.is_signed && lo < 0) {
      if (hi >= 0) return unknown_value(x.genvar);
      lo += full, hi += full;
    }
    v = constant_value(lo, hi, x.width, to_signed);
  } else {
    return unknown_value(x.genvar);
  }
  v.genvar = x.genvar;
  return check(v, b, strict);
}

// Parses the macro's body with a parser of its own and moves that parser's findings to the token
// of the use, because indices into the body mean nothing in the outer text.
CVal ExprParser::macro_value(const Token& t, size_t b, bool strict) {
  const std::string* body = names_.macro_body(t.text.substr(1));
  // Depth and spend limit the work: macros that use each other would otherwise expand without end,
  // or grow very large within few levels. The extra 1 makes an empty body cost something too.
  if (!body || macro_depth_ >= 16 || !names_.spend(body->size() + 1)) {
    mark_bad(b);
    return unknown_value();
  }
  ++macro_depth_;
  Lexed lx = lex(*body);
  ExprParser inner(lx.tokens, names_, quiet_ ? nullptr : reads_, line_at(b),
                   read_tok_ == static_cast<size_t>(-1) ? b : read_tok_);
  // Handing on the depth lets the limit count the whole chain of nested macros and not each parser
  // by itself.
  inner.macro_depth_ = macro_depth_;
  size_t k = 0;
  CVal v = lx.tokens.empty() ? unknown_value() : inner.expression(k, lx.tokens.size(), strict);
  --macro_depth_;
  if (inner.failure && !failure) failure = inner.failure;
  if (inner.hierarchical && !hierarchical) hierarchical = b;
  if (inner.constant_call && !constant_call) constant_call = b;
  if (inner.bad) mark_bad(b);
  const auto& bt = lx.tokens;
  bool one_primary = bt.size() == 1 || (bt.size() == 2 && bt[0].kind == Kind::number && bt[1].kind == Kind::based) ||
                     (opens_group(bt[0]) && bt[0].group_end == bt.size());
  // With the body `2 + 3`, a use in `M * 4` reads as 2 + 3 * 4 = 14, not 20, so the 5 found here
  // must not become an operand. A single token, a sized literal or one bracketed group has no such
  // problem.
  if (k != bt.size() || !one_primary) {
    // Operators in the body bind with the text around its use: its value alone is no
    // operand's; only its names count.
    if (v.state == CVal::runtime) return v;
    return check(unknown_value(v.genvar), b, strict);
  }
  return v;
}

}  // namespace tarnis::gate_policy::gate_text
