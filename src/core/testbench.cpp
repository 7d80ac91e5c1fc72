#include "tarnis/testbench.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"
#include "tarnis/verilog_text.hpp"

namespace tarnis::testbench {

namespace {

// One LFSR step: shift left, feed bit 0 with the taps 31, 21, 1, 0.
constexpr const char* kLfsrStep = "      lfsr = {{lfsr[30:0], lfsr[31] ^ lfsr[21] ^ lfsr[1] ^ lfsr[0]}};";

std::string hex8(long long seed) {
  // The register is 32 bits wide: the seed's low 32 bits are what the simulator would keep.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(static_cast<uint64_t>(seed) & 0xffffffffu));
  return buf;
}

// Bits (most significant first) with the leading zeros removed ("" for zero), cut to their
// `cap` least significant ones.
std::string trimmed_bits(std::string bits, size_t cap) {
  if (bits.size() > cap) bits.erase(0, bits.size() - cap);
  size_t one = bits.find('1');
  return one == std::string::npos ? std::string() : bits.substr(one);
}

// The bits of a digit string in base 2, 8 or 16 (x, z and ? read as 0; '_' skipped).
std::string power_of_two_bits(std::string_view digits, int bits_per_digit) {
  std::string out;
  for (char c : digits) {
    if (c == '_') continue;
    int v = 0;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    for (int b = bits_per_digit - 1; b >= 0; --b) out.push_back((v >> b) & 1 ? '1' : '0');
    if (out.size() > 4 * kConstantBits) out.erase(0, out.size() - kConstantBits);
  }
  return out;
}

// The bits of a decimal digit string, by long multiplication on 32-bit limbs, least significant
// first (at most kConstantBits kept).
std::string decimal_bits(std::string_view digits) {
  std::vector<uint32_t> limbs;
  const size_t max_limbs = kConstantBits / 32;
  for (char c : digits) {
    if (c < '0' || c > '9') continue;
    uint64_t carry = static_cast<uint64_t>(c - '0');
    for (uint32_t& l : limbs) {
      uint64_t v = static_cast<uint64_t>(l) * 10 + carry;
      l = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry && limbs.size() < max_limbs) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string out;
  for (size_t n = limbs.size(); n-- > 0;)
    for (int b = 31; b >= 0; --b) out.push_back((limbs[n] >> b) & 1 ? '1' : '0');
  return out;
}

// The width-bit binary text of `bits` (zero-extended or cut to its least significant bits).
std::string fit_bits(const std::string& bits, size_t width) {
  if (bits.size() >= width) return bits.substr(bits.size() - width);
  return std::string(width - bits.size(), '0') + bits;
}

// Hexadecimal digits of a binary text, most significant first.
std::string bits_hex(const std::string& bits) {
  std::string out;
  size_t lead = bits.size() % 4;
  size_t i = 0;
  auto digit = [&](size_t n) {
    int v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 2 + (bits[i++] == '1');
    out.push_back("0123456789abcdef"[v]);
  };
  if (lead) digit(lead);
  while (i < bits.size()) digit(4);
  return out.empty() ? "0" : out;
}

// A value the harvest folds: kConstantBits bits, least significant word first, and its width
// by the language's rules (at least 32 when no operand had a written size).
constexpr size_t kFoldWords = kConstantBits / 64;
static_assert(kConstantBits % 64 == 0, "folded values are whole 64-bit words");
struct FoldValue {
  std::array<uint64_t, kFoldWords> w{};
  size_t width = 32;
  bool sized = false;   // an operand had a written size
  bool folded = false;  // computed by an operator here, not written as it is
  bool known = true;    // false where the simulator has x (a division by zero)
};

FoldValue fold_from_bits(const std::string& bits, size_t size) {
  FoldValue v;
  const size_t n = std::min(bits.size(), kConstantBits);
  for (size_t k = 0; k < n; ++k)
    if (bits[bits.size() - 1 - k] == '1') v.w[k / 64] |= uint64_t{1} << (k % 64);
  v.sized = size > 0;
  v.width = std::min(size > 0 ? size : std::max<size_t>(32, bits.size()), kConstantBits);
  return v;
}

std::string fold_to_bits(const FoldValue& v) {
  std::string out;
  for (size_t k = kConstantBits; k-- > 0;) out.push_back((v.w[k / 64] >> (k % 64)) & 1 ? '1' : '0');
  return trimmed_bits(std::move(out), kConstantBits);
}

void fold_mask(FoldValue& v) {
  for (size_t k = 0; k < kFoldWords; ++k) {
    const size_t lo = k * 64;
    if (v.width <= lo) v.w[k] = 0;
    else if (v.width < lo + 64) v.w[k] &= (uint64_t{1} << (v.width - lo)) - 1;
  }
}

enum class FoldOp {
  none,
  // binary
  plus, minus, times, divide, modulo, power, bit_xor, bit_xnor, bit_and, bit_or, shift_left, shift_right,
  less, less_equal, greater, greater_equal, equal, not_equal, logic_and, logic_or,
  question, colon,  // `c ? a : d`: the `?` until its `:` is seen, then the whole choice
  // unary
  negate, identity, invert, logic_not, reduce_and, reduce_or, reduce_xor, reduce_nand, reduce_nor, reduce_xnor,
  // group markers: a parenthesis, a concatenation, a replication's outer brace
  open, brace, repeat
};

bool fold_marker(FoldOp op) { return op == FoldOp::open || op == FoldOp::brace || op == FoldOp::repeat; }

bool fold_unary(FoldOp op) { return op >= FoldOp::negate && op <= FoldOp::reduce_xnor; }

// The language's precedence, higher binding tighter; markers 0.
int fold_precedence(FoldOp op) {
  if (fold_unary(op)) return 14;
  switch (op) {
    case FoldOp::power: return 13;
    case FoldOp::times: case FoldOp::divide: case FoldOp::modulo: return 12;
    case FoldOp::plus: case FoldOp::minus: return 11;
    case FoldOp::shift_left: case FoldOp::shift_right: return 10;
    case FoldOp::less: case FoldOp::less_equal: case FoldOp::greater: case FoldOp::greater_equal: return 9;
    case FoldOp::equal: case FoldOp::not_equal: return 8;
    case FoldOp::bit_and: return 7;
    case FoldOp::bit_xor: case FoldOp::bit_xnor: return 6;
    case FoldOp::bit_or: return 5;
    case FoldOp::logic_and: return 4;
    case FoldOp::logic_or: return 3;
    case FoldOp::question: case FoldOp::colon: return 2;
    default: return 0;
  }
}

bool fold_right_assoc(FoldOp op) { return op == FoldOp::power || op == FoldOp::question || op == FoldOp::colon; }

using FoldWords = std::array<uint64_t, kFoldWords>;

bool fold_is_zero(const FoldWords& a) {
  for (uint64_t x : a)
    if (x) return false;
  return true;
}

// a < b, unsigned.
bool fold_below(const FoldWords& a, const FoldWords& b) {
  for (size_t k = kFoldWords; k-- > 0;)
    if (a[k] != b[k]) return a[k] < b[k];
  return false;
}

FoldWords fold_times(const FoldWords& a, const FoldWords& b) {
  FoldWords r{};
  for (size_t i = 0; i < kFoldWords; ++i) {
    unsigned __int128 carry = 0;
    for (size_t j = 0; i + j < kFoldWords; ++j) {
      unsigned __int128 t = static_cast<unsigned __int128>(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
  }
  return r;
}

// Quotient and remainder of a / b (b not zero), bit by bit.
void fold_divide(const FoldWords& a, const FoldWords& b, FoldWords* q, FoldWords* rem) {
  *q = {};
  *rem = {};
  for (size_t bit = kConstantBits; bit-- > 0;) {
    for (size_t k = kFoldWords; k-- > 0;) (*rem)[k] = ((*rem)[k] << 1) | (k ? (*rem)[k - 1] >> 63 : 0);
    (*rem)[0] |= (a[bit / 64] >> (bit % 64)) & 1;
    if (!fold_below(*rem, b)) {
      uint64_t borrow = 0;
      for (size_t k = 0; k < kFoldWords; ++k) {
        const uint64_t x = (*rem)[k], y = b[k];
        (*rem)[k] = x - y - borrow;
        borrow = (x < y || (borrow && x == y)) ? 1 : 0;
      }
      (*q)[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
}

FoldWords fold_power(const FoldWords& a, const FoldWords& e) {
  FoldWords r{};
  r[0] = 1;
  for (size_t bit = kConstantBits; bit-- > 0;) {
    r = fold_times(r, r);
    if ((e[bit / 64] >> (bit % 64)) & 1) r = fold_times(r, a);
  }
  return r;
}

// The values of the constant expressions in a text: literals, parameters, localparams and
// macros whose values are known, joined by the operators a constant may use (arithmetic with
// * / % **, shifts, comparisons, bitwise, logical and reduction operators, ?:, concatenation
// and replication) and parentheses. Fed one token at a time (a bounded operator-precedence
// parse, no recursion): what an expression folds to, and a named value's own, is kept
// (`found`); anything else ends the expression. An approximation for the stimulus only (no
// widths from declarations, no signedness; a division by zero folds to nothing), and so never
// an error.
class ConstantFolder {
 public:
  std::vector<FoldValue> found;

  // A name whose value the text may not set (a caller's parameter override).
  void fix(const std::string& name, FoldValue v) {
    v.folded = false;
    names_[name] = v;
    fixed_.insert(name);
  }
  bool known(std::string_view name, FoldValue* v) const {
    auto it = names_.find(name);
    if (it == names_.end()) return false;
    *v = it->second;
    return true;
  }
  void operand(FoldValue v) {
    if (!expect_operand_) end(false);
    vals_.push_back(v);
    expect_operand_ = false;
    bound();
  }
  // An operator token: its binary meaning, its unary one (FoldOp::none where it has none).
  void op(FoldOp binary, FoldOp unary) {
    if (expect_operand_ ? unary == FoldOp::none : binary == FoldOp::none) return end(false);
    if (expect_operand_) {
      ops_.push_back(unary);
    } else {
      const int p = fold_precedence(binary);
      reduce(fold_right_assoc(binary) ? p + 1 : p);
      ops_.push_back(binary);
      expect_operand_ = true;
    }
    bound();
  }
  void question() {
    if (expect_operand_) return end(false);
    reduce(fold_precedence(FoldOp::question) + 1);
    ops_.push_back(FoldOp::question);
    expect_operand_ = true;
    bound();
  }
  // A `:`: the middle of a choice, or (a range, a case item, a label) the end of the expression.
  void colon() {
    if (!expect_operand_) {
      while (!ops_.empty() && !fold_marker(ops_.back()) &&
             (fold_precedence(ops_.back()) > fold_precedence(FoldOp::question) || ops_.back() == FoldOp::colon))
        if (!apply()) clean_ = false;
      if (!ops_.empty() && ops_.back() == FoldOp::question) {
        ops_.back() = FoldOp::colon;
        expect_operand_ = true;
        return;
      }
    }
    end(false);
  }
  void open() {
    if (!expect_operand_) end(false);
    ops_.push_back(FoldOp::open);
    ++opens_;
    bound();
  }
  void close() {
    if (expect_operand_ || innermost() == FoldOp::brace || innermost() == FoldOp::repeat) return end(false);
    if (opens_ == 0) return end(true);  // `#(parameter P = 5)`: the close ends a definition
    reduce(0);
    ops_.pop_back();
    --opens_;
    emit(vals_.back());
  }
  // `{`: a concatenation, or right after a brace's first operand, the braces of a replication.
  void brace_open() {
    if (!expect_operand_) {
      if (innermost() == FoldOp::brace && items_.back() == 0) {
        reduce(0);
        ops_.back() = FoldOp::repeat;
      } else {
        end(false);
      }
    }
    ops_.push_back(FoldOp::brace);
    items_.push_back(0);
    ++opens_;
    expect_operand_ = true;
    bound();
  }
  void brace_close() {
    const FoldOp inner = innermost();
    if (expect_operand_ || (inner != FoldOp::brace && inner != FoldOp::repeat)) return end(false);
    reduce(0);
    ops_.pop_back();
    --opens_;
    FoldValue r;
    r.sized = true;
    r.folded = true;
    r.width = 0;
    if (inner == FoldOp::brace) {
      const size_t n = items_.back() + 1;
      items_.pop_back();
      if (vals_.size() < n) return end(false);
      for (size_t k = vals_.size() - n; k < vals_.size(); ++k) append_bits(r, vals_[k]);
      vals_.resize(vals_.size() - n);
    } else {
      items_.pop_back();
      if (vals_.size() < 2) return end(false);
      const FoldValue body = vals_.back(), count = vals_[vals_.size() - 2];
      vals_.resize(vals_.size() - 2);
      bool small = count.known && body.known && body.width > 0;
      for (size_t k = 1; k < kFoldWords; ++k) small = small && count.w[k] == 0;
      small = small && count.w[0] <= kConstantBits && count.w[0] * body.width <= kConstantBits;
      if (!small) r.known = false;
      else
        for (uint64_t k = 0; k < count.w[0]; ++k) append_bits(r, body);
    }
    vals_.push_back(r);
    expect_operand_ = false;
  }
  // `,`: between the items of a concatenation, else the end of an expression.
  void comma() {
    if (innermost() != FoldOp::brace || expect_operand_) return end(true);
    reduce(0);
    ++items_.back();
    expect_operand_ = true;
  }
  // The expression ends: at a terminator (`,` `;` a closing parenthesis, a macro's line end)
  // a definition being read takes its value.
  void end(bool terminated) {
    bool clean = clean_;
    while (!ops_.empty() && !fold_marker(ops_.back()))
      if (!apply()) clean = false;
    if (!ops_.empty()) clean = false;  // an unclosed group: its inside is folded already
    if (!vals_.empty()) {
      if (terminated && clean && vals_.size() == 1 && vals_.back().known && !pending_.empty() &&
          !fixed_.count(pending_) && names_.size() < kMaxNames) {
        FoldValue named = vals_.back();
        named.folded = false;
        names_[pending_] = named;
      }
      emit(vals_.back());
    }
    vals_.clear();
    ops_.clear();
    items_.clear();
    opens_ = 0;
    expect_operand_ = true;
    clean_ = true;
    pending_.clear();
  }
  // The next expression defines `name` (after `parameter NAME =`, or `define NAME).
  void defines(std::string name) {
    end(false);
    pending_ = std::move(name);
  }

 private:
  static constexpr size_t kMaxDepth = 64;
  static constexpr size_t kMaxNames = 1u << 16;
  std::vector<FoldValue> vals_;
  std::vector<FoldOp> ops_;
  std::vector<size_t> items_;  // the items read so far of each open concatenation
  size_t opens_ = 0;
  bool expect_operand_ = true;
  bool clean_ = true;
  std::string pending_;
  std::map<std::string, FoldValue, std::less<>> names_;
  std::set<std::string, std::less<>> fixed_;

  FoldOp innermost() const {
    for (size_t k = ops_.size(); k-- > 0;)
      if (fold_marker(ops_[k])) return ops_[k];
    return FoldOp::none;
  }
  void emit(FoldValue& v) {
    if (v.folded && v.known) found.push_back(v);
    v.folded = false;  // kept once, not again as the value of an enclosing group
  }
  void bound() {
    if (ops_.size() > kMaxDepth || vals_.size() > kMaxDepth) {
      vals_.clear();
      end(false);
    }
  }
  void reduce(int min_precedence) {
    while (!ops_.empty() && !fold_marker(ops_.back()) && fold_precedence(ops_.back()) >= min_precedence)
      if (!apply()) clean_ = false;
  }
  // `v` below `r`'s bits (a concatenation's next item); past kConstantBits the value is unknown.
  static void append_bits(FoldValue& r, const FoldValue& v) {
    if (!v.known || r.width + v.width > kConstantBits) {
      r.known = false;
      return;
    }
    FoldValue part = v;
    fold_mask(part);
    const size_t words = v.width / 64, bits = v.width % 64;
    FoldWords shifted{};
    for (size_t k = 0; k < kFoldWords; ++k) {
      if (k >= words) shifted[k] = r.w[k - words] << bits;
      if (bits && k > words) shifted[k] |= r.w[k - words - 1] >> (64 - bits);
    }
    for (size_t k = 0; k < kFoldWords; ++k) r.w[k] = shifted[k] | part.w[k];
    r.width += v.width;
  }
  static FoldValue truth(bool b) {
    FoldValue r;
    r.w[0] = b ? 1 : 0;
    r.width = 1;
    r.sized = true;
    r.folded = true;
    return r;
  }
  // Applies the top operator to its operands; false (the operator dropped) when they are missing.
  bool apply() {
    const FoldOp op = ops_.back();
    ops_.pop_back();
    const bool unary = fold_unary(op);
    const size_t need = unary ? 1u : op == FoldOp::colon ? 3u : 2u;
    if (op == FoldOp::question || vals_.size() < need) return false;  // a `?` without its `:`
    if (unary) {
      FoldValue b = vals_.back(), r = b;
      FoldValue m = b;
      fold_mask(m);
      switch (op) {
        case FoldOp::invert:
          for (auto& x : r.w) x = ~x;
          break;
        case FoldOp::negate: {
          uint64_t borrow = 0;
          for (size_t k = 0; k < kFoldWords; ++k) {
            const uint64_t x = b.w[k];
            r.w[k] = 0 - x - borrow;
            borrow = (x != 0 || borrow) ? 1 : 0;
          }
          break;
        }
        case FoldOp::logic_not: r = truth(fold_is_zero(m.w)); break;
        case FoldOp::reduce_or: case FoldOp::reduce_nor: r = truth(!fold_is_zero(m.w) != (op == FoldOp::reduce_nor)); break;
        case FoldOp::reduce_and: case FoldOp::reduce_nand: {
          FoldValue ones;
          ones.width = b.width;
          for (auto& x : ones.w) x = ~uint64_t{0};
          fold_mask(ones);
          r = truth((m.w == ones.w) != (op == FoldOp::reduce_nand));
          break;
        }
        case FoldOp::reduce_xor: case FoldOp::reduce_xnor: {
          int parity = 0;
          for (uint64_t x : m.w) parity ^= __builtin_parityll(x);
          r = truth((parity != 0) != (op == FoldOp::reduce_xnor));
          break;
        }
        default: break;  // identity
      }
      fold_mask(r);
      r.known = b.known;
      r.folded = op != FoldOp::identity || b.folded;
      vals_.back() = r;
      return true;
    }
    if (op == FoldOp::colon) {
      const FoldValue d = vals_.back(), a = vals_[vals_.size() - 2], c = vals_[vals_.size() - 3];
      vals_.resize(vals_.size() - 3);
      FoldValue cm = c;
      fold_mask(cm);
      FoldValue r = fold_is_zero(cm.w) ? d : a;
      r.width = std::max(a.width, d.width);
      r.sized = a.sized || d.sized;
      r.known = c.known && r.known;
      r.folded = true;
      vals_.push_back(r);
      return true;
    }
    FoldValue b = vals_.back();
    vals_.pop_back();
    FoldValue a = vals_.back();
    fold_mask(a);
    fold_mask(b);
    FoldValue r;
    r.sized = a.sized || b.sized;
    const bool keeps_left = op == FoldOp::shift_left || op == FoldOp::shift_right || op == FoldOp::power;
    r.width = keeps_left ? a.width : std::max(a.width, b.width);
    r.folded = true;
    r.known = a.known && b.known;
    switch (op) {
      case FoldOp::plus: case FoldOp::minus: {
        uint64_t carry = 0;
        for (size_t k = 0; k < kFoldWords; ++k) {
          const uint64_t x = a.w[k], y = b.w[k];
          if (op == FoldOp::plus) {
            r.w[k] = x + y + carry;
            carry = (r.w[k] < x || (carry && r.w[k] == x)) ? 1 : 0;
          } else {
            r.w[k] = x - y - carry;
            carry = (x < y || (carry && x == y)) ? 1 : 0;
          }
        }
        break;
      }
      case FoldOp::times: r.w = fold_times(a.w, b.w); break;
      case FoldOp::divide: case FoldOp::modulo: {
        if (fold_is_zero(b.w)) {
          r.known = false;  // x to the simulator
          break;
        }
        FoldWords q, rem;
        fold_divide(a.w, b.w, &q, &rem);
        r.w = op == FoldOp::divide ? q : rem;
        break;
      }
      case FoldOp::power: r.w = fold_power(a.w, b.w); break;
      case FoldOp::bit_xor: for (size_t k = 0; k < kFoldWords; ++k) r.w[k] = a.w[k] ^ b.w[k]; break;
      case FoldOp::bit_xnor: for (size_t k = 0; k < kFoldWords; ++k) r.w[k] = ~(a.w[k] ^ b.w[k]); break;
      case FoldOp::bit_and: for (size_t k = 0; k < kFoldWords; ++k) r.w[k] = a.w[k] & b.w[k]; break;
      case FoldOp::bit_or: for (size_t k = 0; k < kFoldWords; ++k) r.w[k] = a.w[k] | b.w[k]; break;
      case FoldOp::less: r = truth(fold_below(a.w, b.w)); break;
      case FoldOp::less_equal: r = truth(!fold_below(b.w, a.w)); break;
      case FoldOp::greater: r = truth(fold_below(b.w, a.w)); break;
      case FoldOp::greater_equal: r = truth(!fold_below(a.w, b.w)); break;
      case FoldOp::equal: r = truth(a.w == b.w); break;
      case FoldOp::not_equal: r = truth(a.w != b.w); break;
      case FoldOp::logic_and: r = truth(!fold_is_zero(a.w) && !fold_is_zero(b.w)); break;
      case FoldOp::logic_or: r = truth(!fold_is_zero(a.w) || !fold_is_zero(b.w)); break;
      default: {  // shifts
        bool far = b.w[0] >= kConstantBits;
        for (size_t k = 1; k < kFoldWords; ++k) far = far || b.w[k] != 0;
        if (far) break;
        const size_t words = static_cast<size_t>(b.w[0]) / 64, bits = static_cast<size_t>(b.w[0]) % 64;
        for (size_t k = 0; k < kFoldWords; ++k) {
          if (op == FoldOp::shift_left) {
            if (k >= words) r.w[k] = a.w[k - words] << bits;
            if (bits && k > words) r.w[k] |= a.w[k - words - 1] >> (64 - bits);
          } else {
            if (k + words < kFoldWords) r.w[k] = a.w[k + words] >> bits;
            if (bits && k + words + 1 < kFoldWords) r.w[k] |= a.w[k + words + 1] << (64 - bits);
          }
        }
      }
    }
    r.known = r.known && a.known && b.known;
    // The simulator keeps every bit of unsized arithmetic where synthesis keeps the
    // language's width: a carry out of the width is a value too.
    FoldValue exact = r;
    fold_mask(r);
    const bool grows = op == FoldOp::plus || op == FoldOp::shift_left || op == FoldOp::times || op == FoldOp::power;
    if (grows && r.known && exact.w != r.w) {
      exact.sized = false;
      exact.width = kConstantBits;
      found.push_back(exact);
    }
    vals_.back() = r;
    return true;
  }
};

// The octal digits of a string escape (\101), at most three.
size_t octal_escape(std::string_view t, size_t k, unsigned* value) {
  size_t n = 0;
  *value = 0;
  while (n < 3 && k + n < t.size() && t[k + n] >= '0' && t[k + n] <= '7') *value = *value * 8 + (t[k + n++] - '0');
  return n;
}

}  // namespace

std::vector<TextConstant> text_constants(std::string_view text, size_t limit, unsigned seed,
                                         const std::vector<std::pair<std::string, std::string>>& overrides) {
  const std::string t = verilog::blank_comments(text);
  // Every constant is seen; past `limit`, each one seen replaces a kept one at random
  // (reservoir sampling), so where a constant stands in the text does not decide whether it
  // is kept.
  std::vector<std::pair<size_t, TextConstant>> kept;
  size_t seen = 0;
  std::mt19937 rng(seed);
  auto keep = [&](std::string bits, size_t size) {
    TextConstant c{trimmed_bits(std::move(bits), kConstantBits), size};
    if (kept.size() < limit) {
      kept.emplace_back(seen, std::move(c));
    } else if (limit > 0) {
      const size_t j = static_cast<size_t>(rng() % (seen + 1));
      if (j < limit) kept[j] = {seen, std::move(c)};
    }
    ++seen;
  };
  ConstantFolder fold;
  for (const auto& [name, value] : overrides) {
    // A literal, or a minus and one (whose folded value comes last).
    std::vector<TextConstant> v = text_constants(value, 4, 0);
    if (!v.empty()) fold.fix(name, fold_from_bits(v.back().bits, v.back().size));
  }
  auto literal = [&](std::string bits, size_t size) {
    FoldValue v = fold_from_bits(bits, size);
    keep(std::move(bits), size);
    fold.operand(v);
  };
  auto skip_blanks = [&](size_t k) {
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\n' || t[k] == '\r')) ++k;
    return k;
  };
  // A based number's tail from its quote: [sS] base [blanks] digits. Returns the bits and the
  // end, or nothing when no base follows (an SV fill like '0, an attribute or a string quote).
  auto based = [&](size_t q, std::string* bits) -> size_t {
    size_t k = q + 1;
    if (k < t.size() && (t[k] == 's' || t[k] == 'S')) ++k;
    if (k >= t.size()) return 0;
    const char base = static_cast<char>(t[k] | 0x20);
    if (base != 'b' && base != 'o' && base != 'd' && base != 'h') return 0;
    k = skip_blanks(k + 1);
    size_t start = k;
    while (k < t.size() && (std::isxdigit(static_cast<unsigned char>(t[k])) || t[k] == '_' || t[k] == '?' ||
                            t[k] == 'x' || t[k] == 'X' || t[k] == 'z' || t[k] == 'Z'))
      ++k;
    std::string_view digits(t.data() + start, k - start);
    *bits = base == 'b' ? power_of_two_bits(digits, 1)
            : base == 'o' ? power_of_two_bits(digits, 3)
            : base == 'h' ? power_of_two_bits(digits, 4)
                          : decimal_bits(digits);
    return k;
  };
  bool in_param = false;   // after `parameter` or `localparam`, up to the `;`
  bool in_define = false;  // in a `define's body, up to its line end
  std::string_view word;   // the identifier just before, for `NAME =`
  char punct = 0;          // the punctuation just before
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (c == '\n' && in_define) {
        fold.end(true);
        in_define = false;
      }
      ++i;
      continue;
    }
    const std::string_view before = word;
    const char punct_before = punct;
    word = {};
    punct = 0;
    // After a name or a closing bracket, + and - are binary: with an unknown operand before them.
    const bool after_operand = !before.empty() || punct_before == ')' || punct_before == ']' || punct_before == '}';
    if (c == '"') {
      // A string literal: its characters, 8 bits each, as a number (compared with a vector),
      // with the escapes the simulator reads (\n \t \\ \" \ddd; any other character as itself).
      std::string bits;
      size_t k = i + 1;
      for (; k < t.size() && t[k] != '"' && t[k] != '\n'; ++k) {
        unsigned ch = static_cast<unsigned char>(t[k]);
        if (ch == '\\' && k + 1 < t.size()) {
          unsigned octal = 0;
          if (size_t n = octal_escape(t, k + 1, &octal)) {
            ch = octal & 0xff;
            k += n;
          } else {
            ch = static_cast<unsigned char>(t[++k]);
            ch = ch == 'n' ? '\n' : ch == 't' ? '\t' : ch;
          }
        }
        if (bits.size() <= kConstantBits)
          for (int b = 7; b >= 0; --b) bits.push_back((ch >> b) & 1 ? '1' : '0');
      }
      if (!bits.empty() && bits.size() <= kConstantBits) literal(bits, bits.size());
      else fold.end(false);
      i = k + 1;
    } else if (c == '\\') {
      if (i + 1 < t.size() && (t[i + 1] == '\n' || (t[i + 1] == '\r' && i + 2 < t.size() && t[i + 2] == '\n'))) {
        i += t[i + 1] == '\n' ? 2 : 3;  // a macro body's line continues
        continue;
      }
      // An escaped identifier runs to the next white space.
      fold.end(false);
      while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    } else if (c == '`') {
      size_t k = i + 1;
      while (k < t.size() && verilog::is_ident_char(t[k])) ++k;
      const std::string_view name(t.data() + i, k - i);
      FoldValue v;
      i = k;
      if (name == "`define") {
        fold.end(false);
        in_define = true;
        k = i;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        size_t e = k;
        while (e < t.size() && verilog::is_ident_char(t[e])) ++e;
        // A macro with arguments has no one value.
        if (e > k && (e >= t.size() || t[e] != '(')) fold.defines("`" + std::string(t.substr(k, e - k)));
        i = e;
      } else if (fold.known(name, &v)) {
        fold.operand(v);
      } else {
        fold.end(false);
      }
    } else if (verilog::is_ident_char(c) && !(c >= '0' && c <= '9')) {
      // An identifier, keyword or system name: digits inside it are no number.
      size_t k = i;
      while (k < t.size() && verilog::is_ident_char(t[k])) ++k;
      word = std::string_view(t.data() + i, k - i);
      i = k;
      FoldValue v;
      if (word == "parameter" || word == "localparam") {
        fold.end(false);
        in_param = true;
      } else if (fold.known(word, &v)) {
        fold.operand(v);
      } else {
        fold.end(false);
      }
    } else if (c >= '0' && c <= '9') {
      size_t k = i;
      while (k < t.size() && ((t[k] >= '0' && t[k] <= '9') || t[k] == '_')) ++k;
      std::string_view digits(t.data() + i, k - i);
      if (k < t.size() && t[k] == '.' && k + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[k + 1]))) {
        // A real number: its integer part only.
        keep(decimal_bits(digits), 0);
        fold.end(false);
        for (k += 1; k < t.size() && (verilog::is_ident_char(t[k]) || t[k] == '.' ||
                                      ((t[k] == '+' || t[k] == '-') && (t[k - 1] == 'e' || t[k - 1] == 'E')));)
          ++k;
        i = k;
        continue;
      }
      size_t q = skip_blanks(k);
      std::string bits;
      size_t end = q < t.size() && t[q] == '\'' ? based(q, &bits) : 0;
      if (end) {
        // A sized number: cut to its size.
        std::string size_bits = trimmed_bits(decimal_bits(digits), 32);
        unsigned long long size = 0;
        for (char b : size_bits) size = size * 2 + (b == '1');
        if (size > 0 && size < bits.size()) bits.erase(0, bits.size() - size);
        literal(std::move(bits), size);
        i = end;
      } else {
        literal(decimal_bits(digits), 0);
        i = k;
      }
    } else if (c == '\'') {
      std::string bits;
      size_t end = based(i, &bits);
      if (end) literal(std::move(bits), 0);
      else fold.end(false);
      i = end ? end : i + 1;
    } else {
      // Punctuation: the operators folded, and what ends an expression or starts a definition.
      auto at = [&](std::string_view s) { return t.compare(i, s.size(), s) == 0; };
      size_t n = 1;
      if (at("<<<") || at(">>>")) {
        fold.op(c == '<' ? FoldOp::shift_left : FoldOp::shift_right, FoldOp::none);
        n = 3;
      } else if (at("<<") || at(">>")) {
        fold.op(c == '<' ? FoldOp::shift_left : FoldOp::shift_right, FoldOp::none);
        n = 2;
      } else if (at("===") || at("!==")) {
        fold.op(c == '=' ? FoldOp::equal : FoldOp::not_equal, FoldOp::none);
        n = 3;
      } else if (at("==") || at("!=")) {
        fold.op(c == '=' ? FoldOp::equal : FoldOp::not_equal, FoldOp::none);
        n = 2;
      } else if (at("<=") || at(">=")) {
        // Also a nonblocking assignment: its target is no constant, so nothing folds across it.
        fold.op(c == '<' ? FoldOp::less_equal : FoldOp::greater_equal, FoldOp::none);
        n = 2;
      } else if (at("&&") || at("||")) {
        fold.op(c == '&' ? FoldOp::logic_and : FoldOp::logic_or, FoldOp::none);
        n = 2;
      } else if (at("**")) {
        fold.op(FoldOp::power, FoldOp::none);
        n = 2;
      } else if (at("~&") || at("~|")) {
        fold.op(FoldOp::none, t[i + 1] == '&' ? FoldOp::reduce_nand : FoldOp::reduce_nor);
        n = 2;
      } else if (at("~^") || at("^~")) {
        fold.op(FoldOp::bit_xnor, FoldOp::reduce_xnor);
        n = 2;
      } else if (c == '+') {
        fold.op(FoldOp::plus, after_operand ? FoldOp::none : FoldOp::identity);
      } else if (c == '-') {
        fold.op(FoldOp::minus, after_operand ? FoldOp::none : FoldOp::negate);
      } else if (c == '*' || c == '/' || c == '%') {
        fold.op(c == '*' ? FoldOp::times : c == '/' ? FoldOp::divide : FoldOp::modulo, FoldOp::none);
      } else if (c == '<' || c == '>') {
        fold.op(c == '<' ? FoldOp::less : FoldOp::greater, FoldOp::none);
      } else if (c == '^') {
        fold.op(FoldOp::bit_xor, FoldOp::reduce_xor);
      } else if (c == '&') {
        fold.op(FoldOp::bit_and, FoldOp::reduce_and);
      } else if (c == '|') {
        fold.op(FoldOp::bit_or, FoldOp::reduce_or);
      } else if (c == '~') {
        fold.op(FoldOp::none, FoldOp::invert);
      } else if (c == '!') {
        fold.op(FoldOp::none, FoldOp::logic_not);
      } else if (c == '?') {
        fold.question();
      } else if (c == ':') {
        fold.colon();
      } else if (c == '(') {
        fold.open();
      } else if (c == ')') {
        fold.close();
      } else if (c == '{') {
        fold.brace_open();
      } else if (c == '}') {
        fold.brace_close();
      } else if (c == ',') {
        fold.comma();
      } else if (c == ';') {
        fold.end(true);
        in_param = false;
      } else if (c == '=' && in_param && !before.empty()) {
        fold.defines(std::string(before));
      } else {
        fold.end(false);
      }
      punct = c;
      i += n;
    }
    for (const FoldValue& v : fold.found) keep(fold_to_bits(v), v.sized ? v.width : 0);
    fold.found.clear();
  }
  fold.end(true);
  for (const FoldValue& v : fold.found) keep(fold_to_bits(v), v.sized ? v.width : 0);
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TextConstant> out;
  out.reserve(kept.size());
  for (auto& [at, constant] : kept) out.push_back(std::move(constant));
  return out;
}

namespace {

// The width-bit slices of a wider constant, least significant first: a narrow input can so be
// given the bytes (or words) of a wide key one after another.
template <class Keep>
void width_slices(const std::string& bits, size_t width, Keep keep) {
  size_t slices = 0;
  for (size_t end = bits.size(); end > 0 && slices < kSlicesPerConstant; ++slices) {
    size_t begin = end > width ? end - width : 0;
    keep(fit_bits(bits.substr(begin, end - begin), width));
    end = begin;
  }
}

// How many of each group's `sizes` items are kept when `limit` are kept in all: an equal share
// each, what a smaller group leaves going to the larger ones.
std::vector<size_t> fair_shares(const std::vector<size_t>& sizes, size_t limit) {
  std::vector<size_t> order(sizes.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] < sizes[b]; });
  std::vector<size_t> out(sizes.size());
  size_t left = limit;
  for (size_t n = 0; n < order.size(); ++n) {
    out[order[n]] = std::min(sizes[order[n]], left / (order.size() - n));
    left -= out[order[n]];
  }
  return out;
}

// `k` of the indices 0..n-1 picked by `rng`, in order (all of them when k >= n).
std::vector<size_t> seeded_choice(size_t n, size_t k, std::mt19937& rng) {
  std::vector<size_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = i;
  if (k >= n) return idx;
  for (size_t i = 0; i < k; ++i) std::swap(idx[i], idx[i + rng() % (n - i)]);
  idx.resize(k);
  std::sort(idx.begin(), idx.end());
  return idx;
}

}  // namespace

std::vector<std::string> input_values(const std::vector<std::vector<TextConstant>>& texts, size_t width, size_t limit,
                                      unsigned seed) {
  // Each text's distinct values, short (leading zeros off) until they are written out.
  std::vector<std::vector<std::string>> per_text;
  std::vector<size_t> sizes;
  for (const std::vector<TextConstant>& constants : texts) {
    std::vector<std::string> values;
    std::set<std::string> seen;
    auto keep = [&](const std::string& bits) {
      std::string v = trimmed_bits(bits, width);
      if (seen.insert(v).second) values.push_back(std::move(v));
    };
    for (const TextConstant& c : constants) {
      if (c.bits.size() <= width) keep(c.bits);
      else width_slices(c.bits, width, keep);
    }
    sizes.push_back(values.size());
    per_text.push_back(std::move(values));
  }
  std::mt19937 rng(seed);
  const std::vector<size_t> shares = fair_shares(sizes, limit);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t k = 0; k < per_text.size(); ++k)
    for (size_t i : seeded_choice(per_text[k].size(), shares[k], rng))
      if (seen.insert(per_text[k][i]).second) out.push_back(fit_bits(per_text[k][i], width));
  return out;
}

std::vector<std::string> run_values(const std::vector<std::vector<TextConstant>>& texts, size_t width, size_t limit,
                                    unsigned seed) {
  // A design waits for a sequence written in one place: a text with more values than its share
  // keeps whole stretches of them, the seed picking which.
  constexpr size_t kStretch = 16;
  std::vector<std::vector<std::string>> per_text;
  std::vector<size_t> sizes;
  for (const std::vector<TextConstant>& constants : texts) {
    std::vector<std::string> values;
    auto keep = [&](const std::string& bits) { values.push_back(trimmed_bits(bits, width)); };
    for (const TextConstant& c : constants) {
      if (c.size == width) keep(c.bits);
      // Only the first slices are taken: the written size alone never makes a long text.
      else if (c.size > width) width_slices(fit_bits(c.bits, std::min(c.size, width * kSlicesPerConstant)), width, keep);
    }
    sizes.push_back(values.size());
    per_text.push_back(std::move(values));
  }
  std::mt19937 rng(seed);
  const std::vector<size_t> shares = fair_shares(sizes, limit);
  std::vector<std::string> out;
  for (size_t k = 0; k < per_text.size(); ++k) {
    const std::vector<std::string>& v = per_text[k];
    const size_t stretches = (v.size() + kStretch - 1) / kStretch;
    const size_t wanted = v.size() <= shares[k] ? stretches : std::max<size_t>(shares[k] > 0, shares[k] / kStretch);
    size_t taken = 0;
    for (size_t s : seeded_choice(stretches, wanted, rng))
      for (size_t i = s * kStretch; i < std::min(v.size(), (s + 1) * kStretch) && taken < shares[k]; ++i, ++taken)
        out.push_back(fit_bits(v[i], width));
  }
  return out;
}

std::string generate_testbench(const TbSpec& s) {
  std::set<std::string> names;
  for (const TbPort& p : s.ports) names.insert(p.name);
  const bool has_clock = names.count(s.clock_port) > 0;
  const bool has_reset = !s.reset_port.empty() && names.count(s.reset_port) > 0;
  std::vector<const TbPort*> inputs, outputs;
  for (const TbPort& p : s.ports) {
    if (p.direction == "input" && p.name != s.clock_port && p.name != s.reset_port) inputs.push_back(&p);
    if (p.direction == "output") outputs.push_back(&p);
  }
  const std::string clk = has_clock ? s.clock_port : "_tb_clk";

  std::vector<std::string> lines;
  lines.push_back("module tb_" + s.instance_name + ";");
  lines.push_back(has_clock ? "  reg " + s.clock_port + " = 0;" : "  reg _tb_clk = 0;");
  if (has_reset) lines.push_back("  reg " + s.reset_port + " = " + (s.reset_active_low ? "1" : "0") + ";");
  for (const TbPort* p : inputs) {
    if (p->width > 1)
      lines.push_back("  reg [" + std::to_string(p->width - 1) + ":0] " + p->name + " = 0;");
    else
      lines.push_back("  reg " + p->name + " = 0;");
  }
  for (const TbPort* p : outputs) {
    if (p->width > 1)
      lines.push_back("  wire [" + std::to_string(p->width - 1) + ":0] " + p->name + ";");
    else
      lines.push_back("  wire " + p->name + ";");
  }
  lines.push_back("  " + s.module_name + " uut (");
  std::vector<std::string> conns;
  for (const TbPort& p : s.ports) conns.push_back("    ." + p.name + "(" + p.name + ")");
  lines.push_back(tarnis::text::join(conns, ",\n"));
  lines.push_back("  );");
  for (const auto& [name, value] : s.param_overrides) lines.push_back("  defparam uut." + name + " = " + value + ";");
  lines.push_back("  always #5 " + clk + " = ~" + clk + ";");
  lines.push_back("  reg [31:0] lfsr;");
  lines.push_back("  initial begin");
  lines.push_back("    $dumpfile(\"" + verilog_string_body(s.vcd_path) + "\");");
  lines.push_back("    $dumpvars(0, uut);");
  lines.push_back("    lfsr = 32'h" + hex8(s.seed) + ";");
  if (has_reset) {
    const char* asserted = s.reset_active_low ? "0" : "1";
    const char* released = s.reset_active_low ? "1" : "0";
    lines.push_back("    " + s.reset_port + " = " + asserted + ";");
    lines.push_back("    #20 " + s.reset_port + " = " + released + ";");
  }
  lines.push_back("    repeat (" + std::to_string(s.sim_cycles) + ") begin");
  lines.push_back("      @(posedge " + clk + ");");
  lines.push_back(kLfsrStep);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TbPort& p = *inputs[i];
    if (p.width <= 32)
      lines.push_back("      " + p.name + " = lfsr[" + std::to_string(std::min(p.width - 1, 31LL)) + ":0];");
    else
      lines.push_back("      " + p.name + " = {{(" + std::to_string(p.width / 32 + 1) + "){lfsr}}};");
    if (i + 1 < inputs.size()) lines.push_back(kLfsrStep);
  }
  lines.push_back("    end");
  lines.push_back("    $finish;");
  lines.push_back("  end");
  lines.push_back("endmodule");
  return tarnis::text::join(lines, "\n");
}

std::string sampling_testbench(const SampleSpec& s) {
  const bool clocked = !s.clock_port.empty();
  const bool has_reset = clocked && !s.reset_port.empty();
  std::vector<const TbPort*> inputs, outputs;
  for (const TbPort& p : s.ports) {
    const bool own = (clocked && p.name == s.clock_port) || (has_reset && p.name == s.reset_port);
    if (p.direction == "input" && !own) inputs.push_back(&p);
    if (p.direction == "output") outputs.push_back(&p);
  }
  auto decl = [](const char* kind, const TbPort& p) {
    return std::string("  ") + kind + (p.width > 1 ? " [" + std::to_string(p.width - 1) + ":0] " : " ") + p.name + ";";
  };
  const std::string asserted = s.reset_active_low ? "1'b0" : "1'b1";
  const std::string released = s.reset_active_low ? "1'b1" : "1'b0";

  std::vector<std::string> l;
  // Named by the run's token, the instance by another random name: a design cannot reach the
  // testbench's variables by a hierarchical name (to steer its own stimulus) without knowing it.
  l.push_back("module " + s.token + ";");
  for (const TbPort& p : s.ports)
    if (p.direction == "input") l.push_back(decl("reg", p));
  for (const TbPort* p : outputs) l.push_back(decl("wire", *p));
  l.push_back("  integer tarnis_tb_seed;");
  l.push_back("  integer tarnis_tb_i;");
  l.push_back("  integer tarnis_tb_j;");
  l.push_back("  integer tarnis_tb_r;");
  l.push_back("  integer tarnis_tb_half;");
  long long out_bits = 0;
  for (const TbPort* p : outputs) out_bits += p->width;
  const long long batch = kExhaustiveBatch;
  if (!clocked && s.exhaustive && out_bits > 0)
    l.push_back("  reg [" + std::to_string(batch * out_bits - 1) + ":0] tarnis_tb_batch;");
  // Each input with constants: its values, and a run's cursor, step and cycles left.
  std::vector<std::string> fill;
  auto values_of = [](const std::map<std::string, std::vector<std::string>>& m,
                      const std::string& name) -> const std::vector<std::string>& {
    static const std::vector<std::string> none;
    auto found = m.find(name);
    return found == m.end() ? none : found->second;
  };
  auto array = [&](const std::string& array_name, const TbPort& p, const std::vector<std::string>& values) {
    if (values.empty()) return;
    l.push_back("  reg [" + std::to_string(p.width - 1) + ":0] " + array_name + " [0:" + std::to_string(values.size() - 1) + "];");
    for (size_t v = 0; v < values.size(); ++v)
      fill.push_back("    " + array_name + "[" + std::to_string(v) + "] = " + std::to_string(p.width) + "'h" +
                     bits_hex(values[v]) + ";");
  };
  for (size_t k = 0; k < inputs.size(); ++k) {
    const std::string n = std::to_string(k);
    if (clocked) {
      l.push_back("  integer tarnis_tb_h" + n + ";");
      fill.push_back("    tarnis_tb_h" + n + " = 0;");
    }
    if (values_of(s.constants, inputs[k]->name).empty()) continue;
    array("tarnis_tb_k" + n, *inputs[k], values_of(s.constants, inputs[k]->name));
    array("tarnis_tb_q" + n, *inputs[k], values_of(s.runs, inputs[k]->name));
    l.push_back("  integer tarnis_tb_c" + n + ", tarnis_tb_d" + n + ", tarnis_tb_b" + n + ";");
    fill.push_back("    tarnis_tb_c" + n + " = 0; tarnis_tb_d" + n + " = 1; tarnis_tb_b" + n + " = 0;");
  }
  std::vector<std::string> conns;
  for (const TbPort& p : s.ports)
    if (p.direction == "input" || p.direction == "output") conns.push_back("    ." + p.name + "(" + p.name + ")");
  l.push_back("  " + s.module_name + " " + s.instance + " (");
  l.push_back(tarnis::text::join(conns, ",\n"));
  l.push_back("  );");
  for (const auto& [name, value] : s.param_overrides) l.push_back("  defparam " + s.instance + "." + name + " = " + value + ";");

  // Every input but clock and reset gets fresh random bits, 32 at a time; one with constants
  // gets one of them (as it is, plus or minus one, or complemented) as often, and now and then
  // a run of them on consecutive cycles (tarnis_tb_half is 1 for the second change of a cycle,
  // which leaves a run's value alone).
  // A task name is found upward from inside the design, so it carries the run's token too.
  const std::string drive = s.token + "_drive";
  l.push_back("  task " + drive + ";");
  l.push_back("    begin");
  for (size_t k = 0; k < inputs.size(); ++k) {
    const TbPort* p = inputs[k];
    std::string random_fill =
        p->width <= 32 ? p->name + " = $random(tarnis_tb_seed);"
                       : "for (tarnis_tb_j = 0; tarnis_tb_j < " + std::to_string(p->width) + "; tarnis_tb_j = tarnis_tb_j + 32) " +
                             p->name + "[tarnis_tb_j +: 32] = $random(tarnis_tb_seed);";
    const std::vector<std::string>& values = values_of(s.constants, p->name);
    const std::string n = std::to_string(k);
    // The drive's lines, without their indentation.
    std::vector<std::string> body;
    if (values.empty()) {
      if (clocked) body.push_back("tarnis_tb_r = $random(tarnis_tb_seed);");
      body.push_back(random_fill);
    } else {
      const std::string size = std::to_string(values.size());
      const std::string run_size = std::to_string(values_of(s.runs, p->name).size());
      const std::string pool = "tarnis_tb_k" + n, c = "tarnis_tb_c" + n, d = "tarnis_tb_d" + n, b = "tarnis_tb_b" + n;
      body.push_back("tarnis_tb_r = $random(tarnis_tb_seed);");
      if (run_size != "0") {
        body.push_back("if (" + b + " == 0 && tarnis_tb_half == 0 && (tarnis_tb_r & 31) == 0) begin");
        body.push_back("  " + c + " = {$random(tarnis_tb_seed)} % " + run_size + ";");
        body.push_back("  " + d + " = tarnis_tb_r[6] ? 1 : " + run_size + " - 1;");
        body.push_back("  " + b + " = 2 + {$random(tarnis_tb_seed)} % 7;");
        body.push_back("end");
        body.push_back("if (" + b + " > 0) begin");
        body.push_back("  if (tarnis_tb_half == 0) begin");
        body.push_back("    " + p->name + " = tarnis_tb_q" + n + "[" + c + "];");
        body.push_back("    " + c + " = (" + c + " + " + d + ") % " + run_size + ";");
        body.push_back("    " + b + " = " + b + " - 1;");
        body.push_back("  end");
        body.push_back("end else if (tarnis_tb_r[7]) " + random_fill);
      } else {
        body.push_back("if (tarnis_tb_r[7]) " + random_fill);
      }
      body.push_back("else begin");
      body.push_back("  " + p->name + " = " + pool + "[{$random(tarnis_tb_seed)} % " + size + "];");
      body.push_back("  case (tarnis_tb_r[10:8])");
      body.push_back("    3'd4: " + p->name + " = " + p->name + " + 1'b1;");
      body.push_back("    3'd5: " + p->name + " = " + p->name + " - 1'b1;");
      body.push_back("    3'd6: " + p->name + " = ~" + p->name + ";");
      body.push_back("    default: ;");
      body.push_back("  endcase");
      body.push_back("end");
    }
    if (!clocked) {
      for (const std::string& line : body) l.push_back("      " + line);
      continue;
    }
    // Now and then (one cycle in 64) the input keeps a value for 16 to 47 cycles, half the time
    // one of its constants: a design may wait for one held that long.
    const std::string h = "tarnis_tb_h" + n;
    const bool runs = !values.empty() && !values_of(s.runs, p->name).empty();
    l.push_back("      if (" + h + " > 0) begin");
    l.push_back("        if (tarnis_tb_half == 0) " + h + " = " + h + " - 1;");
    l.push_back("      end else begin");
    for (const std::string& line : body) l.push_back("        " + line);
    l.push_back("        if (tarnis_tb_half == 0" + (runs ? " && tarnis_tb_b" + n + " == 0" : std::string()) +
                " && tarnis_tb_r[17:12] == 0) begin");
    l.push_back("          " + h + " = 16 + tarnis_tb_r[22:18];");
    if (!values.empty())
      l.push_back("          if (tarnis_tb_r[23]) " + p->name + " = tarnis_tb_k" + n + "[{$random(tarnis_tb_seed)} % " +
                  std::to_string(values.size()) + "];");
    l.push_back("        end");
    l.push_back("      end");
  }
  if (has_reset) {
    // Held asserted for the reset cycles and for the later holds; pulsed now and then (between
    // edges too, where an asynchronous reset acts) before `pulses_until`; released otherwise,
    // so state far from reset is reached as well.
    std::string held = "tarnis_tb_i < " + std::to_string(s.reset_cycles);
    for (const auto& [from, cycles] : s.reset_holds)
      held += " || (tarnis_tb_i >= " + std::to_string(from) + " && tarnis_tb_i < " + std::to_string(from + cycles) + ")";
    l.push_back("      if (" + held + ") " + s.reset_port + " = " + asserted + ";");
    l.push_back("      else if (tarnis_tb_i < " + std::to_string(s.pulses_until) +
                " && ($random(tarnis_tb_seed) & 63) == 0) " + s.reset_port + " = " + asserted + ";");
    l.push_back("      else " + s.reset_port + " = " + released + ";");
  }
  l.push_back("    end");
  l.push_back("  endtask");

  // One sample: the vector or cycle, the phase, every driven input, then every output bit.
  // Written inline (no task call): a block without a clock prints up to 65536 of them.
  std::string fmt, args;
  for (const TbPort& p : s.ports)
    if (p.direction == "input") {
      fmt += " %h";
      args += ", " + p.name;
    }
  fmt += " |";
  for (const TbPort* p : outputs) {
    fmt += " %b";
    args += ", " + p->name;
  }
  auto sample = [&](int phase) {
    return "$display(\"" + s.marker + " %0d " + std::to_string(phase) + fmt + "\", tarnis_tb_i" + args + ");";
  };

  l.push_back("  initial begin");
  l.push_back("    tarnis_tb_seed = " + std::to_string(s.seed) + ";");
  l.push_back("    tarnis_tb_half = 0;");
  for (const std::string& f : fill) l.push_back(f);
  for (const TbPort* p : inputs) l.push_back("    " + p->name + " = 0;");
  for (const auto& [name, bits] : s.start_values)
    l.push_back("    " + s.instance + "." + name + " = " + std::to_string(bits.size()) + "'b" + bits + ";");
  if (clocked) {
    l.push_back("    " + s.clock_port + " = 1'b0;");
    if (has_reset) l.push_back("    " + s.reset_port + " = " + asserted + ";");
    l.push_back("    for (tarnis_tb_i = 0; tarnis_tb_i < " + std::to_string(s.count) + "; tarnis_tb_i = tarnis_tb_i + 1) begin");
    l.push_back("      tarnis_tb_half = 0;");
    l.push_back("      " + drive + ";");
    l.push_back("      #1 " + sample(0));
    l.push_back("      #4 " + s.clock_port + " = 1'b1;");
    l.push_back("      #1 " + sample(1));
    l.push_back("      tarnis_tb_half = 1;");
    l.push_back("      " + drive + ";");
    l.push_back("      #1 " + sample(2));
    l.push_back("      #2 " + s.clock_port + " = 1'b0;");
    l.push_back("      #1 " + sample(3));
    l.push_back("    end");
  } else {
    std::string all;
    for (const TbPort& p : s.ports)
      if (p.direction == "input") all += (all.empty() ? "" : ", ") + p.name;
    l.push_back("    for (tarnis_tb_i = 0; tarnis_tb_i < " + std::to_string(s.count) + "; tarnis_tb_i = tarnis_tb_i + 1) begin");
    if (s.exhaustive && !all.empty() && out_bits > 0) {
      // Every vector in order: the inputs are the vector's number, so only the outputs are
      // kept, kExhaustiveBatch vectors to a line (one $display per vector would cost most of
      // the run): "<marker> B <last vector> <bits>", the last vector's outputs rightmost.
      std::string outs;
      for (const TbPort* p : outputs) outs += ", " + p->name;
      l.push_back("      {" + all + "} = tarnis_tb_i;");
      l.push_back("      #1 tarnis_tb_batch = {tarnis_tb_batch[" + std::to_string((batch - 1) * out_bits - 1) + ":0]" + outs +
                  "};");
      l.push_back("      if (tarnis_tb_i % " + std::to_string(batch) + " == " + std::to_string(batch - 1) +
                  " || tarnis_tb_i == " + std::to_string(s.count - 1) + ") $display(\"" + s.marker +
                  " B %0d %b\", tarnis_tb_i, tarnis_tb_batch);");
    } else {
      if (!s.vectors.empty()) {
        // An engine's counterexample: each vector's values as given, widened with zeros.
        l.push_back("      case (tarnis_tb_i)");
        for (size_t v = 0; v < s.vectors.size(); ++v) {
          std::string set;
          for (size_t k = 0; k < inputs.size() && k < s.vectors[v].size(); ++k)
            if (!s.vectors[v][k].empty())
              set += " " + inputs[k]->name + " = " + std::to_string(s.vectors[v][k].size()) + "'b" + s.vectors[v][k] + ";";
          l.push_back("        " + std::to_string(v) + ": begin" + set + " end");
        }
        l.push_back("        default: ;");
        l.push_back("      endcase");
      } else if (s.exhaustive && !all.empty()) l.push_back("      {" + all + "} = tarnis_tb_i;");
      else l.push_back("      " + drive + ";");
      l.push_back("      #1 " + sample(0));
    }
    l.push_back("    end");
  }
  l.push_back("    $display(\"" + s.marker + " end\");");
  l.push_back("    $finish;");
  l.push_back("  end");
  if (!s.dump_path.empty()) l.push_back(sampling_dump_block(s));
  l.push_back("endmodule");
  return tarnis::text::join(l, "\n") + "\n";
}

std::string sampling_dump_block(const SampleSpec& s) {
  const std::string counter = kSampleCounter;
  // Dumping only from the window's start keeps a late vector of a block without a clock cheap;
  // $dumpon writes every value again when it starts.
  const bool late = s.dump_from > 0;
  return "  initial begin\n    $dumpfile(\"" + verilog_string_body(s.dump_path) + "\");\n    $dumpvars(0, " + s.token +
         ");\n" + (late ? "    $dumpoff;\n" : "") + "  end\n  always @(" + counter + ") begin\n" +
         (late ? "    if (" + counter + " == " + std::to_string(s.dump_from) + ") $dumpon;\n" : "") + "    if (" +
         counter + " > " + std::to_string(s.dump_until) + ") begin\n      $dumpflush;\n      $finish;\n    end\n  end";
}

bool is_verilog_literal(const std::string& text) {
  static const tarnis::re::Regex literal(
      R"(-?(?:)"
      R"([0-9][0-9_]*(?:\.[0-9][0-9_]*)?(?:[eE][+-]?[0-9][0-9_]*)?)"  // decimal or real
      R"(|(?:[1-9][0-9_]*)?'[sS]?(?:[bB][01xXzZ?_]+|[oO][0-7xXzZ?_]+|[dD][0-9_]+|[dD][xXzZ?]_*|[hH][0-9a-fA-FxXzZ?_]+))"
      R"()|"[ !#-\[\]-~]*")");
  return literal.fullmatch(text).has_value();
}

bool is_plain_identifier(const std::string& name) {
  static const tarnis::re::Regex plain("[A-Za-z_][A-Za-z0-9_$]*");
  return plain.fullmatch(name).has_value();
}

bool verilog_printable(const std::string& path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

std::string verilog_string_body(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tarnis::testbench
