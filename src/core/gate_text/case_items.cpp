// The rules on case statements: the widths and signs of a selector and its items, and when a
// unique or priority case covers every selector value.
//
// The language sizes and signs a selector and all its items together; yosys 0.23 and Icarus 11
// each take shortcuts there, and not the same ones (an item `-K` narrower than another item, a
// signed item against an unsigned selector, an item wider than the selector). Both read a case
// alike when the selector is a signal, a select or a concatenation (no operator whose value
// depends on the width it is evaluated at) and every item is a constant whose value the
// selector can hold, or a signal of the selector's sign no wider than it.
#include <algorithm>
#include <cstdlib>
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

// The index of the first ":" at depth 0 in [b, e), or e; `ternary` is set when a "?" stands there.
size_t top_colon(const std::vector<Token>& tk, size_t b, size_t e, bool& ternary) {
  ternary = false;
  for (size_t k = b; k < e; ++k) {
    if (opens_group(tk[k])) {
      k = std::max(k, skip_group(tk, k) - 1);
      continue;
    }
    if (is_op(tk[k], "?")) ternary = true;
    if (is_op(tk[k], ":")) return k;
  }
  return e;
}

// A sized based literal (`4'b1?0x`): the only form x, z or ? digits may take in a case item.
bool sized_pattern(const std::vector<Token>& tk, size_t b, size_t e) {
  if (e != b + 2 || tk[b].kind != Kind::number || tk[b + 1].kind != Kind::based) return false;
  std::string_view t = tk[b + 1].text;
  return t.size() > 2 && std::string_view("bBoOdDhH").find(t[1]) != std::string_view::npos;
}

// Digits that are no wildcard of the case's kind: x, z and ? in a plain case, x in casez.
bool exact_xz_digits(const std::vector<Token>& tk, size_t b, size_t e, std::string_view word) {
  std::string_view digits = word == "case" ? "xXzZ?" : word == "casez" ? "xX" : "";
  for (size_t k = b; k < e; ++k)
    if (tk[k].kind == Kind::based && tk[k].text.find_first_of(digits) != std::string_view::npos) return true;
  return false;
}

// Whether [b, e) is a comparison or a logical operation at its top: one unsigned bit, whatever
// the width around it (`case (1'b1) x == 3: ...`).
bool one_bit_test(const std::vector<Token>& tk, size_t b, size_t e) {
  bool logical = false, compare = false, looser = false;
  for (size_t k = b; k < e; ++k) {
    if (opens_group(tk[k])) {
      k = std::max(k, skip_group(tk, k) - 1);
      continue;
    }
    if (tk[k].kind != Kind::op) continue;
    std::string_view op = tk[k].text;
    if (op == "?") return false;
    if (op == "&&" || op == "||") logical = true;
    if (op == "==" || op == "!=" || op == "===" || op == "!==" || op == "<" || op == "<=" || op == ">" ||
        op == ">=")
      compare = true;
    // Operators that bind less tightly than a comparison (their unary forms too, to stay simple).
    if (op == "&" || op == "|" || op == "^" || op == "~") looser = true;
  }
  return logical || (compare && !looser);
}

// A casez pattern literal (`4'b1?0z`, unsigned, no x digits) as its value and the bits it
// compares (z and ? digits compare none), at width `ws` (at most 64): false where it is no such
// literal.
bool pattern_bits(const std::vector<Token>& tk, size_t b, size_t e, long long ws, unsigned __int128& value,
                  unsigned __int128& care) {
  if (!sized_pattern(tk, b, e) || ws > 64) return false;
  std::string_view t = tk[b + 1].text;
  long long n = 0;
  for (char ch : tk[b].text) {
    if (ch == '_') continue;
    if (ch < '0' || ch > '9' || n > 64) return false;
    n = n * 10 + (ch - '0');
  }
  if (n < 1 || n > ws) return false;
  const char base = static_cast<char>(t[1] | 0x20);
  const int step = base == 'b' ? 1 : base == 'o' ? 3 : base == 'h' ? 4 : 0;
  std::string_view digits = t.substr(2);
  value = care = 0;
  bool lead_wild = false, first = true;
  long long bits = 0;
  for (char ch : digits) {
    if (ch == '_') continue;
    const bool wild = ch == 'z' || ch == 'Z' || ch == '?';
    if (first) lead_wild = wild, first = false;
    if (step == 0) {
      // A decimal pattern is one wildcard digit standing for every bit.
      if (!wild || digits.find_first_not_of("zZ?_") != std::string_view::npos) return false;
      value = 0, care = 0;
      return true;
    }
    int d = 0;
    if (!wild) {
      const char lc = static_cast<char>(ch | 0x20);
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (lc >= 'a' && lc <= 'f') d = lc - 'a' + 10;
      else return false;
      if (d >> step) return false;
    }
    if (bits > 200) return false;
    value = (value << step) | static_cast<unsigned>(d);
    care = (care << step) | (wild ? 0u : (1u << step) - 1);
    bits += step;
  }
  if (first) return false;
  const unsigned __int128 width_mask = (static_cast<unsigned __int128>(1) << n) - 1;
  // A leading z digit fills the literal's width with z.
  if (lead_wild && bits < n) care &= (static_cast<unsigned __int128>(1) << bits) - 1;
  else if (bits < n) care |= width_mask & ~((static_cast<unsigned __int128>(1) << bits) - 1);
  value &= width_mask, care &= width_mask;
  // Zero-extended to the selector: the bits above compare to 0.
  const unsigned __int128 sel_mask = (static_cast<unsigned __int128>(1) << ws) - 1;
  care |= sel_mask & ~width_mask;
  return true;
}

}  // namespace

GateRules::Sized GateRules::declared_sized(const Declared& d) {
  Sized s;
  long long base = 1;
  bool integer = false;
  std::optional<bool> sign;
  long long width = 1;
  bool ranged = false;
  int ranges = 0;
  Int low = 0, high = 0;
  // An enum's variable has its base type (int when none is written): `T v;` after a typedef,
  // or `enum base {...} v;`.
  size_t type_b = d.type_b, type_e = d.type_e;
  bool enum_type = true;
  if (type_e == type_b + 1 && names_something(tk_[type_b])) {
    auto base = enum_bases_.find(name_of(tk_[type_b]));
    if (base == enum_bases_.end() || !base->second) return s;
    std::tie(type_b, type_e) = *base->second;
  } else if (type_b < type_e && is_kw(tk_[type_b], "enum")) {
    size_t open = type_b + 1;
    while (open < type_e && !is_op(tk_[open], "{")) open = is_op(tk_[open], "[") ? skip_group(tk_, open) : open + 1;
    if (open >= type_e || skip_group(tk_, open) != type_e) return s;
    type_e = open, ++type_b;
  } else {
    enum_type = false;
  }
  if (enum_type && type_b == type_e) base = 32, integer = true;  // no base type: int
  for (size_t k = type_b; k < type_e; ++k) {
    const Token& t = tk_[k];
    if (is_op(t, "[")) {
      size_t close = skip_group(tk_, k);
      bool ternary;
      size_t colon = top_colon(tk_, k + 1, close - 1, ternary);
      if (ternary || colon >= close - 1) return s;
      std::optional<ConstFailure> f;
      CVal msb = evaluate(k + 1, colon, cur_module_, f);
      CVal lsb = evaluate(colon + 1, close - 1, cur_module_, f);
      if (f || msb.state != CVal::constant || lsb.state != CVal::constant || !msb.single() || !lsb.single() ||
          msb.opaque || lsb.opaque)
        return s;
      Int span = (msb.lo > lsb.lo ? msb.lo - lsb.lo : lsb.lo - msb.lo) + 1;
      if (span >= kWidthCap / std::max(width, 1LL)) return s;
      width *= static_cast<long long>(span);
      ranged = true;
      ++ranges;
      low = std::min(msb.lo, lsb.lo), high = std::max(msb.lo, lsb.lo);
      k = close - 1;
      continue;
    }
    if (t.kind != Kind::keyword) return s;  // a type name the rules do not follow
    std::string_view w = t.text;
    if (w == "signed") sign = true;
    else if (w == "unsigned") sign = false;
    else if (w == "integer" || w == "int") base = 32, integer = true;
    else if (w == "byte") base = 8, integer = true;
    else if (w == "shortint") base = 16, integer = true;
    else if (w == "longint") base = 64, integer = true;
    else if (w == "genvar") return s;
  }
  if (integer && ranged) return s;
  s.known = true;
  s.width = integer ? base : width;
  s.is_signed = sign.value_or(integer);
  s.ranged = ranges == 1;
  s.low = low, s.high = high;
  return s;
}

bool GateRules::constant_select(size_t tok, Int& from, Int& to) {
  if (tok + 1 >= tk_.size() || !names_something(tk_[tok]) || !is_op(tk_[tok + 1], "[")) return false;
  size_t open = tok + 1, close = skip_group(tk_, open);
  if (close > tk_.size() || (close < tk_.size() && is_op(tk_[close], "["))) return false;
  bool ternary;
  size_t colon = top_colon(tk_, open + 1, close - 1, ternary);
  if (ternary) return false;
  std::optional<ConstFailure> failure;
  auto single = [&](size_t b, size_t e, Int& out) {
    CVal v = evaluate(b, e, cur_module_, failure);
    if (failure || v.state != CVal::constant || v.opaque || !v.single()) return false;
    out = v.lo;
    return true;
  };
  if (colon == close - 1) {
    if (!single(open + 1, close - 1, from)) return false;
    to = from;
  } else if (colon > open + 1 && (is_op(tk_[colon - 1], "+") || is_op(tk_[colon - 1], "-"))) {
    Int w;
    if (!single(open + 1, colon - 1, from) || !single(colon + 1, close - 1, w) || w < 1) return false;
    to = is_op(tk_[colon - 1], "+") ? from + w - 1 : from - w + 1;
  } else if (!single(open + 1, colon, from) || !single(colon + 1, close - 1, to)) {
    return false;
  }
  if (from > to) std::swap(from, to);
  return true;
}

// The declared range a constant select at `tok` reads against, and the bits it reads.
bool GateRules::constant_select_of_declared(size_t tok, const DeclaredTypes& types, Int& from, Int& to,
                                            Int& low, Int& high) {
  if (tok + 1 >= tk_.size() || !names_something(tk_[tok]) || !is_op(tk_[tok + 1], "[")) return false;
  auto type = types.find(name_of(tk_[tok]));
  if (type == types.end() || !type->second.first.known || !type->second.first.ranged || type->second.second)
    return false;
  low = type->second.first.low, high = type->second.first.high;
  return constant_select(tok, from, to);
}

bool GateRules::select_outside(size_t tok, const DeclaredTypes& types) {
  Int from, to, low, high;
  return constant_select_of_declared(tok, types, from, to, low, high) && (to < low || from > high);
}

bool GateRules::select_reaches_outside(size_t tok, const DeclaredTypes& types) {
  Int from, to, low, high;
  return constant_select_of_declared(tok, types, from, to, low, high) && (from < low || to > high);
}

size_t GateRules::index_split(size_t b, size_t e) const {
  static const std::pair<std::string_view, int> kOps[] = {{"|", 1}, {"^", 2}, {"&", 3}, {"<<", 4}, {">>", 4},
                                                          {"<<<", 4}, {">>>", 4}, {"+", 5}, {"-", 5}, {"*", 6}};
  size_t at = e;
  int loosest = 99;
  for (size_t k = b; k < e; ++k) {
    if (opens_group(tk_[k])) {
      k = std::max(k, skip_group(tk_, k) - 1);
      continue;
    }
    const Token& prev = tk_[k > b ? k - 1 : k];
    bool binary = k > b && tk_[k].kind == Kind::op &&
                  (names_something(prev) || prev.kind == Kind::number || prev.kind == Kind::based || closes_group(prev));
    if (!binary) continue;
    int prec = 0;
    for (auto [o, p] : kOps)
      if (tk_[k].text == o) prec = p;
    if (prec == 0) return e;  // another operator: read whole, or not at all
    if (prec <= loosest) loosest = prec, at = k;
  }
  return at;
}

bool GateRules::index_type(size_t b, size_t e, const DeclaredTypes& types, bool& sign, long long& width, int depth) {
  if (b >= e || depth > 32) return false;
  if (is_op(tk_[b], "(") && skip_group(tk_, b) == e) return index_type(b + 1, e - 1, types, sign, width, depth + 1);
  size_t op = index_split(b, e);
  if (op < e) {
    bool ls, rs;
    long long lw, rw;
    if (!index_type(b, op, types, ls, lw, depth + 1)) return false;
    if (tk_[op].text.size() >= 2 && (tk_[op].text[0] == '<' || tk_[op].text[0] == '>')) {  // the amount is its own
      sign = ls, width = lw;
      return true;
    }
    if (!index_type(op + 1, e, types, rs, rw, depth + 1)) return false;
    sign = ls && rs, width = std::max(lw, rw);
    return true;
  }
  Sized s = case_operand(b, e, types, 0);
  if (!s.known) return false;
  sign = s.is_signed, width = s.width;
  return true;
}

std::optional<std::pair<Int, Int>> GateRules::index_values(size_t b, size_t e, const DeclaredTypes& types, bool sign,
                                                           long long width, int depth) {
  if (b >= e || depth > 32) return std::nullopt;
  if (is_op(tk_[b], "(") && skip_group(tk_, b) == e) return index_values(b + 1, e - 1, types, sign, width, depth + 1);
  const std::pair<Int, Int> every = sign ? std::pair(-pow2(width - 1), pow2(width - 1) - 1) : std::pair(Int(0), pow2(width) - 1);
  size_t op = index_split(b, e);
  if (op < e) {
    std::string_view o = tk_[op].text;
    if (o != "+" && o != "-" && o != "*") return every;
    auto l = index_values(b, op, types, sign, width, depth + 1);
    auto r = index_values(op + 1, e, types, sign, width, depth + 1);
    if (!l || !r) return std::nullopt;
    std::pair<Int, Int> v;
    if (o == "+") v = {l->first + r->first, l->second + r->second};
    else if (o == "-") v = {l->first - r->second, l->second - r->first};
    else {
      Int c[] = {l->first * r->first, l->first * r->second, l->second * r->first, l->second * r->second};
      v = {*std::min_element(c, c + 4), *std::max_element(c, c + 4)};
    }
    // A value past the width wraps: any value of it, then.
    return v.first < every.first || v.second > every.second ? every : v;
  }
  Sized s = case_operand(b, e, types, 0);
  if (!s.known) return std::nullopt;
  if (s.constant) {
    Int lo = s.value.lo, hi = s.value.hi;
    if (lo < 0 && !sign) {  // a negative constant read unsigned, at its own width
      if (hi >= 0) return std::pair(Int(0), pow2(s.width) - 1);
      lo += pow2(s.width), hi += pow2(s.width);
    }
    return std::pair(lo, hi);
  }
  if (s.is_signed && sign) return std::pair(-pow2(s.width - 1), pow2(s.width - 1) - 1);
  return std::pair(Int(0), pow2(s.width) - 1);
}

// A select that a signal's value moves (`a[c * 2 -: 2]`, `a[i]`): x while its index reaches
// outside the range. A name driven from it may stay x from the start, and a simulator runs no
// block reading only such names until it changes (for good, where every index value reaches
// outside), while synthesis drives the block's values.
bool GateRules::signal_select_may_reach_outside(size_t tok, const DeclaredTypes& types) {
  if (tok + 1 >= tk_.size() || !names_something(tk_[tok]) || !is_op(tk_[tok + 1], "[")) return false;
  auto type = types.find(name_of(tk_[tok]));
  if (type == types.end() || !type->second.first.known || !type->second.first.ranged || type->second.second)
    return false;
  const Int low = type->second.first.low, high = type->second.first.high;
  size_t open = tok + 1, close = skip_group(tk_, open);
  Int from, to;
  if (close > tk_.size() || (close < tk_.size() && is_op(tk_[close], "[")) || constant_select(tok, from, to))
    return false;
  bool ternary;
  size_t colon = top_colon(tk_, open + 1, close - 1, ternary);
  size_t base_e = colon;
  Int first = 0, last = 0;  // the bits the select reads, from its index
  if (ternary) return true;
  if (colon < close - 1) {
    if (!(colon > open + 1 && (is_op(tk_[colon - 1], "+") || is_op(tk_[colon - 1], "-")))) return false;
    std::optional<ConstFailure> failure;
    CVal w = evaluate(colon + 1, close - 1, cur_module_, failure);
    if (failure || w.state != CVal::constant || !w.single() || w.opaque || w.lo < 1) return true;
    base_e = colon - 1;
    if (is_op(tk_[colon - 1], "+")) last = w.lo - 1;
    else first = 1 - w.lo;
  }
  bool sign;
  long long width;
  if (!index_type(open + 1, base_e, types, sign, width, 0) || width < 1 || width > 60) return true;
  auto v = index_values(open + 1, base_e, types, sign, width, 0);
  if (!v) return true;
  // Inside for indices in [low - first, high - last].
  return v->first < low - first || v->second > high - last;
}

// What drives each name outside procedural code (continuous assignments, nets and variables
// declared with a value, instances' outputs from their other connections) and, marked `block`,
// the always blocks' writes from anything the block reads.
std::vector<GateRules::Driver> GateRules::module_drivers(const ModuleFacts& m) const {
  std::vector<std::pair<size_t, size_t>> skip;
  for (const BlockFacts& b : m.blocks) skip.push_back({b.kw, b.end});
  std::sort(skip.begin(), skip.end());
  std::vector<Driver> drivers;
  size_t next = 0;
  const size_t end = std::min(m.end, tk_.size());
  for (size_t k = m.kw; k < end; ++k) {
    while (next < skip.size() && skip[next].second <= k) ++next;
    if (next < skip.size() && k >= skip[next].first) {
      k = std::max(k, skip[next].second) - 1;
      continue;
    }
    if (opens_group(tk_[k])) {
      k = std::max(k, skip_group(tk_, k) - 1);
      continue;
    }
    if (!is_op(tk_[k], "=")) continue;
    Driver d{{}, k + 1, k + 1};
    // The target: a name with selects, or a concatenation of them.
    size_t t = k;
    while (t > m.kw && closes_group(tk_[t - 1])) {
      size_t j = t - 1;
      for (int depth = 1; j > m.kw && depth > 0;) {
        --j;
        if (closes_group(tk_[j])) ++depth;
        else if (opens_group(tk_[j])) --depth;
      }
      if (is_op(tk_[j], "{")) {
        for (size_t n = j; n < t; ++n)
          if (names_something(tk_[n])) d.targets.push_back(name_of(tk_[n]));
      }
      t = j;
    }
    if (t > m.kw && names_something(tk_[t - 1])) d.targets.push_back(name_of(tk_[t - 1]));
    while (d.e < end && !is_op(tk_[d.e], ";") && !is_op(tk_[d.e], ",")) {
      if (opens_group(tk_[d.e])) d.e = skip_group(tk_, d.e);
      else ++d.e;
    }
    drivers.push_back(std::move(d));
  }
  // An instance's outputs, from what its other connections read: the names it is connected to
  // (the module's inputs aside, which nothing inside drives).
  std::set<std::string_view> inputs;
  for (const Declared& d : m.declared)
    for (size_t k = d.type_b; k < d.type_e; ++k)
      if (is_kw(tk_[k], "input")) inputs.insert(d.name);
  for (size_t c = 0; c < m.connections.size();) {
    size_t n = c;
    std::vector<std::string_view> targets;
    for (; n < m.connections.size() && m.connections[n].module == m.connections[c].module; ++n) {
      const auto& conn = m.connections[n];
      if (conn.e == conn.b + 1 && names_something(tk_[conn.b]) && !inputs.count(name_of(tk_[conn.b])))
        targets.push_back(name_of(tk_[conn.b]));
    }
    for (; c < n; ++c)
      if (!targets.empty()) drivers.push_back(Driver{targets, m.connections[c].b, m.connections[c].e});
  }
  // A block's writes, from anything it reads.
  for (const BlockFacts& b : m.blocks) {
    if (b.kind != BlockFacts::Kind::comb && b.kind != BlockFacts::Kind::clocked) continue;
    Driver d{{}, b.kw, b.end, true};
    for (const auto& w : b.writes)
      if (!b.locals.count(w.name)) d.targets.push_back(w.name);
    drivers.push_back(std::move(d));
  }
  return drivers;
}

// Names driven by a value that holds a constant select reaching outside its name's range, a
// select whose signal index may, or such a name: bits that are x for good, or from the start
// (all of them once an operator carries), which a simulator may never see change.
std::set<std::string_view> GateRules::fed_by_outside_selects(const ModuleFacts& m, const DeclaredTypes& types) {
  const std::vector<Driver> drivers = module_drivers(m);
  const size_t end = std::min(m.end, tk_.size());
  std::set<std::string_view> fed;
  for (bool grew = true; grew;) {
    grew = false;
    for (const Driver& d : drivers) {
      bool x = false;
      for (size_t k = d.b; k < d.e && k < end && !x; ++k)
        x = names_something(tk_[k]) && (fed.count(name_of(tk_[k])) || select_reaches_outside(k, types) ||
                                        signal_select_may_reach_outside(k, types));
      if (x)
        for (std::string_view n : d.targets) grew = fed.insert(n).second || grew;
    }
  }
  return fed;
}

// The names outside procedural code driven from a two-state variable, with that variable. A
// simulator works such a net out before any block waits, from the variable's 0 (`v & a` is 0
// while a is still x), so it may never change at the first input: to a block it is as steady
// as the variable.
std::map<std::string_view, std::string_view> GateRules::fed_by_two_state(
    const ModuleFacts& m, const std::set<std::string_view>& two_state) {
  std::map<std::string_view, std::string_view> fed;
  if (two_state.empty()) return fed;
  const size_t end = std::min(m.end, tk_.size());
  const std::vector<Driver> drivers = module_drivers(m);
  for (bool grew = true; grew;) {
    grew = false;
    for (const Driver& d : drivers) {
      if (d.block) continue;  // a block runs only once an input changes
      std::optional<std::string_view> from;
      for (size_t k = d.b; k < d.e && k < end && !from; ++k) {
        if (!names_something(tk_[k])) continue;
        std::string_view n = name_of(tk_[k]);
        if (two_state.count(n)) from = n;
        else if (auto f = fed.find(n); f != fed.end()) from = f->second;
      }
      if (from)
        for (std::string_view n : d.targets)
          if (!two_state.count(n)) grew = fed.emplace(n, *from).second || grew;
    }
  }
  return fed;
}

// Whether the expression holding token `tok` is (part of) a shift's amount: left of it, at its
// own level, a shift comes before anything that ends the amount's operand (a comparison, a
// logical operator, a call's or concatenation's bracket, a statement's start).
bool GateRules::in_shift_amount(size_t tok, size_t from) const {
  for (size_t k = tok; k > from;) {
    const Token& t = tk_[--k];
    if (closes_group(t)) {
      for (int depth = 1; k > from && depth > 0;) {
        --k;
        if (closes_group(tk_[k])) ++depth;
        else if (opens_group(tk_[k])) --depth;
      }
      continue;
    }
    if (t.kind == Kind::keyword) return false;
    if (t.kind != Kind::op) continue;
    std::string_view o = t.text;
    if (o == "<<" || o == ">>" || o == "<<<" || o == ">>>") return true;
    if (o == "=" && k > from && compound_shift(k - 1)) return true;  // v <<= e
    if (o == "(") {
      if (k > from && (names_something(tk_[k - 1]) || tk_[k - 1].kind == Kind::system)) return false;
      continue;
    }
    static const std::set<std::string_view> kept = {"+", "-", "*", "/", "%", "**", "&", "|", "^", "~", "^~", "~^",
                                                     "~&", "~|", "?", ":"};
    if (!kept.count(o)) return false;
  }
  return false;
}

// In procedural code Icarus reads a select spanning every bit of a signed name as the signed
// name itself when it is a shift's amount (`3'd1 << p[1:0]` of `signed [1:0] p` shifts by -2,
// to 0), where the select is unsigned to yosys and to Icarus's continuous assignments.
std::optional<std::string> GateRules::signed_whole_select(const ModuleFacts& m) {
  std::optional<std::map<std::string_view, std::vector<Sized>, std::less<>>> signed_types;
  for (const BlockFacts& b : m.blocks)
    for (const auto& r : b.reads) {
      if (r.tok + 1 >= tk_.size() || !is_op(tk_[r.tok + 1], "[")) continue;
      if (!signed_types) {
        signed_types.emplace();
        for (const Declared& d : m.declared)
          if (!d.array)
            if (Sized s = declared_sized(d); s.known && s.is_signed) (*signed_types)[d.name].push_back(s);
      }
      auto types = signed_types->find(r.name);
      if (types == signed_types->end()) continue;
      Int from, to;
      if (!constant_select(r.tok, from, to)) continue;
      bool whole = false;
      for (const Sized& s : types->second)
        whole = whole || (s.ranged ? from == s.low && to == s.high : from == 0 && to == s.width - 1);
      if (!whole || !in_shift_amount(r.tok, b.kw) || !rule_on(Rule::signed_whole_select_shift)) continue;
      const size_t close = skip_group(tk_, r.tok + 1);
      return at(Rule::signed_whole_select_shift, "a select of every bit of signed " + std::string(r.name) + " as a shift amount (" +
                    excerpt(tk_, r.tok, close) + ")" + kNotAllowed + "write $unsigned(" + std::string(r.name) +
                    ") (a simulator keeps such a select signed in procedural code)",
                tk_[r.tok].line);
    }
  return std::nullopt;
}

GateRules::Sized GateRules::case_operand(size_t b, size_t e, const DeclaredTypes& types, int depth) {
  Sized s;
  if (b >= e || depth > 16) return s;
  if (is_op(tk_[b], "(") && skip_group(tk_, b) == e) return case_operand(b + 1, e - 1, types, depth + 1);
  {
    std::optional<ConstFailure> failure;
    CVal v = evaluate(b, e, cur_module_, failure);
    if (v.state == CVal::constant) {
      if (failure || v.wide || v.lost) return s;
      s.known = s.constant = true;
      s.width = v.width;
      s.is_signed = v.is_signed;
      s.value = v;
      return s;
    }
    if (v.state != CVal::runtime) return s;
  }
  if (one_bit_test(tk_, b, e)) {
    s.known = true;
    s.width = 1;
    return s;
  }
  // A reduction of a signal, a select or a concatenation (`|st0`): one unsigned bit, its operand
  // sized on its own.
  if (tk_[b].kind == Kind::op && b + 1 < e) {
    static const std::set<std::string_view> reductions = {"&", "|", "^", "~&", "~|", "~^", "^~"};
    if (reductions.count(tk_[b].text)) {
      Sized operand = case_operand(b + 1, e, types, depth + 1);
      if (!operand.known || operand.constant) return s;
      s.known = true;
      s.width = 1;
      return s;
    }
  }
  // $signed(x), $unsigned(x)
  if (tk_[b].kind == Kind::system && b + 1 < e && is_op(tk_[b + 1], "(") && skip_group(tk_, b + 1) == e &&
      (tk_[b].text == "$signed" || tk_[b].text == "$unsigned")) {
    s = case_operand(b + 2, e - 1, types, depth + 1);
    if (s.known) s.is_signed = tk_[b].text == "$signed";
    return s;
  }
  // {a, b[3:0]} and {N{a}}: unsigned, the items' widths added.
  if (is_op(tk_[b], "{") && skip_group(tk_, b) == e) {
    std::vector<std::pair<size_t, size_t>> parts;
    size_t from = b + 1;
    for (size_t k = b + 1; k < e - 1; ++k) {
      if (opens_group(tk_[k])) {
        if (is_op(tk_[k], "{") && skip_group(tk_, k) == e - 1 && parts.empty() && k > b + 1) {
          // a replication: the count, then a concatenation
          std::optional<ConstFailure> failure;
          CVal n = evaluate(b + 1, k, cur_module_, failure);
          Sized inner = case_operand(k, e - 1, types, depth + 1);
          if (failure || n.state != CVal::constant || !n.single() || n.opaque || n.lo < 1 || !inner.known ||
              n.lo >= kWidthCap / std::max(inner.width, 1LL))
            return Sized{};
          s.known = true;
          s.width = static_cast<long long>(n.lo) * inner.width;
          return s;
        }
        k = std::max(k, skip_group(tk_, k) - 1);
        continue;
      }
      if (is_op(tk_[k], ",")) parts.push_back({from, k}), from = k + 1;
    }
    parts.push_back({from, e - 1});
    long long width = 0;
    for (auto [pb, pe] : parts) {
      Sized p = case_operand(pb, pe, types, depth + 1);
      if (!p.known || (p.constant && p.value.unsized)) return Sized{};
      width += p.width;
      if (width >= kWidthCap) return Sized{};
    }
    s.known = true;
    s.width = width;
    return s;
  }
  // A name, its element, and one bit or part select of it.
  if (!names_something(tk_[b])) return s;
  auto type = types.find(name_of(tk_[b]));
  if (type == types.end() || !type->second.first.known) return s;
  Sized base = type->second.first;
  bool array = type->second.second;
  size_t k = b + 1;
  if (array) {
    if (k >= e || !is_op(tk_[k], "[")) return s;
    k = skip_group(tk_, k);
  }
  if (k == e) return base;
  if (!is_op(tk_[k], "[") || skip_group(tk_, k) != e) return s;
  bool ternary;
  size_t colon = top_colon(tk_, k + 1, e - 1, ternary);
  if (ternary) return s;
  s.known = true;
  if (colon == e - 1) {
    s.width = 1;
    return s;
  }
  std::optional<ConstFailure> failure;
  bool indexed = colon > k + 1 && (is_op(tk_[colon - 1], "+") || is_op(tk_[colon - 1], "-"));
  if (indexed) {
    CVal w = evaluate(colon + 1, e - 1, cur_module_, failure);
    if (failure || w.state != CVal::constant || !w.single() || w.opaque || w.lo < 1 || w.lo >= kWidthCap)
      return Sized{};
    s.width = static_cast<long long>(w.lo);
    return s;
  }
  CVal msb = evaluate(k + 1, colon, cur_module_, failure);
  CVal lsb = evaluate(colon + 1, e - 1, cur_module_, failure);
  if (failure || msb.state != CVal::constant || lsb.state != CVal::constant || !msb.single() || !lsb.single() ||
      msb.opaque || lsb.opaque)
    return Sized{};
  Int span = (msb.lo > lsb.lo ? msb.lo - lsb.lo : lsb.lo - msb.lo) + 1;
  if (span >= kWidthCap) return Sized{};
  s.width = static_cast<long long>(span);
  return s;
}

// Each declared name's type; one declared twice with different types is not followed.
void GateRules::add_declared(DeclaredTypes& types, const Declared& d) {
  Sized s = declared_sized(d);
  auto [it, fresh] = types.emplace(d.name, std::pair(s, d.array));
  if (!fresh) {
    const auto& [t, array] = it->second;
    if (!t.known || !s.known || t.width != s.width || t.is_signed != s.is_signed || array != d.array)
      it->second.first.known = false;
  }
}

bool GateRules::every_value(const CaseFacts& c, const DeclaredTypes& types) {
  Sized sel = case_operand(c.sel_b, c.sel_e, types, 0);
  if (!sel.known || sel.width < 1 || sel.width > 16) return false;
  const Int lo = sel.is_signed ? -pow2(sel.width - 1) : 0, hi = lo + pow2(sel.width);
  std::set<Int> covered;
  for (auto [b, e] : c.items) {
    Sized it = case_operand(b, e, types, 0);
    if (!it.known || !it.constant || it.value.opaque || !it.value.single()) return false;
    if (it.value.lo >= lo && it.value.lo < hi) covered.insert(it.value.lo);
  }
  return covered.size() == static_cast<size_t>(pow2(sel.width));
}

// Icarus folds a condition that shifts every bit of its operand out (`(a[2:1] >> 5) ? a : 0`,
// `if (a[1:0] << 2)`) and leaves the names it folded away out of the block's `@*`: a block
// whose every read folds never runs, while yosys drives its values.
std::optional<std::string> GateRules::folded_condition(const BlockFacts& blk, const DeclaredTypes& types) {
  for (auto [b, e] : blk.conditions) {
    while (e > b + 1 && is_op(tk_[b], "(") && skip_group(tk_, b) == e) ++b, --e;
    size_t op = e;
    for (size_t k = b; k < e; ++k) {
      if (opens_group(tk_[k])) {
        k = std::max(k, skip_group(tk_, k) - 1);
        continue;
      }
      if (tk_[k].kind != Kind::op) continue;
      if (op != e || (tk_[k].text != "<<" && tk_[k].text != ">>" && tk_[k].text != "<<<")) {
        op = e;  // another operator: no shift on its own
        break;
      }
      op = k;
    }
    if (op == e || op == b) continue;
    Sized operand = case_operand(b, op, types, 0);
    if (!operand.known || operand.constant) continue;
    std::optional<ConstFailure> failure;
    CVal amount = evaluate(op + 1, e, cur_module_, failure);
    if (failure || amount.state != CVal::constant || amount.opaque || amount.hi < operand.width ||
        !rule_on(Rule::comb_condition_shifted_out))
      continue;
    return at(Rule::comb_condition_shifted_out, "a condition that shifts out every bit of its operand (" + excerpt(tk_, b, e) + ")" + kNotAllowed +
                  "write the constant it is (a simulator drops the names it folds from the block's @*)",
              tk_[b].line);
  }
  return std::nullopt;
}

// A width the expression [b, e) has at least, evaluated on its own: exact where the case rules
// size it, else through its loosest operator (the larger operand of arithmetic and bitwise
// operators and of `?:` branches, a shift's or power's left operand, one bit for a comparison or
// a logical operator), 1 for anything else. A shift by at least this much may fold to 0.
long long GateRules::width_floor(size_t b, size_t e, const DeclaredTypes& types, int depth) {
  if (b >= e || depth > 16) return 1;
  if (Sized s = case_operand(b, e, types, 0); s.known) return std::max<long long>(s.width, 1);
  if (is_op(tk_[b], "(") && skip_group(tk_, b) == e) return width_floor(b + 1, e - 1, types, depth + 1);
  if (b + 2 < e && size_cast(b + 1) && is_op(tk_[b + 2], "(") && skip_group(tk_, b + 2) == e)  // N'(...)
    return std::strtoll(std::string(tk_[b].text).c_str(), nullptr, 10);
  Split sp = loosest(b, e);
  if (sp.colon != e)
    return std::max(width_floor(sp.op + 1, sp.colon, types, depth + 1), width_floor(sp.colon + 1, e, types, depth + 1));
  if (sp.op == e) {
    if (tk_[b].kind == Kind::op && (is_op(tk_[b], "~") || is_op(tk_[b], "-") || is_op(tk_[b], "+")))
      return width_floor(b + 1, e, types, depth + 1);
    return 1;
  }
  if (sp.prec < 0 || sp.prec <= 2 || sp.prec == 6 || sp.prec == 7) return 1;
  long long left = width_floor(b, sp.op, types, depth + 1);
  if (sp.prec == 8 || sp.prec == 11) return left;
  return std::max(left, width_floor(sp.op + sp.len, e, types, depth + 1));
}

// Whether [b, e) is unsigned for sure: sized unsigned by the case rules, or an operation whose
// result the language makes unsigned (a comparison, a logical operation, a reduction, an
// arithmetic or bitwise operation with an unsigned operand, a shift of an unsigned value, ?:
// with an unsigned branch).
bool GateRules::surely_unsigned(size_t b, size_t e, const DeclaredTypes& types, int depth) {
  if (b >= e || depth > 16) return false;
  if (Sized s = case_operand(b, e, types, 0); s.known) return !s.is_signed;
  if (is_op(tk_[b], "(") && skip_group(tk_, b) == e) return surely_unsigned(b + 1, e - 1, types, depth + 1);
  if (tk_[b].kind == Kind::system && tk_[b].text == "$unsigned" && b + 1 < e && is_op(tk_[b + 1], "(") &&
      skip_group(tk_, b + 1) == e)
    return true;
  if (b + 2 < e && size_cast(b + 1) && is_op(tk_[b + 2], "(") && skip_group(tk_, b + 2) == e)  // N'(...)
    return surely_unsigned(b + 3, e - 1, types, depth + 1);
  Split sp = loosest(b, e);
  if (sp.colon != e)
    return surely_unsigned(sp.op + 1, sp.colon, types, depth + 1) || surely_unsigned(sp.colon + 1, e, types, depth + 1);
  if (sp.op == e) {
    if (tk_[b].kind != Kind::op) return false;
    if (is_op(tk_[b], "~") || is_op(tk_[b], "-") || is_op(tk_[b], "+")) return surely_unsigned(b + 1, e, types, depth + 1);
    return b + 1 < e && (is_op(tk_[b], "!") || is_op(tk_[b], "&") || is_op(tk_[b], "|") || is_op(tk_[b], "^") ||
                         is_op(tk_[b], "~&") || is_op(tk_[b], "~|"));
  }
  if (sp.prec < 0) return false;
  if (sp.prec <= 2 || sp.prec == 6 || sp.prec == 7) return true;
  if (sp.prec == 8 || sp.prec == 11) return surely_unsigned(b, sp.op, types, depth + 1);
  return surely_unsigned(b, sp.op, types, depth + 1) || surely_unsigned(sp.op + sp.len, e, types, depth + 1);
}

// The loosest operator at the top of [b, e): a `?` (with its `:`), else the rightmost binary
// operator of the lowest precedence (-1 for one the table does not hold); op == e for none.
GateRules::Split GateRules::loosest(size_t b, size_t e) const {
  static const std::pair<std::string_view, int> table[] = {
      {"||", 1}, {"&&", 2}, {"|", 3}, {"^", 4}, {"&", 5}, {"==", 6}, {"!=", 6}, {"===", 6}, {"!==", 6},
      {"<", 7}, {"<=", 7}, {">", 7}, {">=", 7}, {"<<", 8}, {">>", 8}, {"<<<", 8}, {">>>", 8}, {"+", 9},
      {"-", 9}, {"*", 10}, {"/", 10}, {"%", 10}, {"**", 11}};
  Split out{e, e, 1, 100};
  for (size_t k = b; k < e; ++k) {
    if (opens_group(tk_[k])) {
      k = std::max(k, skip_group(tk_, k) - 1);
      continue;
    }
    if (tk_[k].kind != Kind::op) continue;
    if (is_op(tk_[k], "?")) {  // the loosest: c ? x : y
      int open = 0;
      for (size_t j = k + 1; j < e; ++j) {
        if (opens_group(tk_[j])) {
          j = std::max(j, skip_group(tk_, j) - 1);
          continue;
        }
        if (is_op(tk_[j], "?")) ++open;
        else if (is_op(tk_[j], ":") && open-- == 0) return Split{k, j, 1, 0};
      }
      return Split{k, e, 1, -1};
    }
    if (k == b || (tk_[k - 1].kind == Kind::op && !closes_group(tk_[k - 1]))) continue;  // unary
    std::string_view op = tk_[k].text;
    size_t len = 1;
    if ((op == "~" || op == "^") && k + 1 < e && is_op(tk_[k + 1], op == "~" ? "^" : "~")) op = "^", len = 2;
    int p = -1;
    for (auto& [o, q] : table)
      if (o == op) p = q;
    if (p < 0) return Split{k, e, len, -1};
    if (p <= out.prec) out = Split{k, e, len, p};
    k += len - 1;
  }
  return out;
}

// The token ranges of a combinational block's shift operands that Icarus folds to 0: `x << N`,
// `x >> N`, `x <<< N` (and `x >>> N` of unsigned x) with a constant N at least the width the
// operand is evaluated at. That width is at least the operand's own, and at least the target's
// when nothing but arithmetic, bitwise operators, `?:` branches and parentheses lie between the
// shift and an `=` (`y = (a << 4) + (b << 6)` of 8-bit y keeps a and b). Icarus leaves the
// names in a folded operand out of the block's `@*`.
std::vector<std::pair<size_t, size_t>> GateRules::folded_shifts(const BlockFacts& blk, const DeclaredTypes& types) {
  std::vector<std::pair<size_t, size_t>> out;
  static const std::set<std::string_view> tighter = {"+", "-", "*", "/", "%", "**", "~", "!"};
  static const std::set<std::string_view> reductions = {"&", "|", "^", "~&", "~|", "~^", "^~"};
  auto unary_at = [&](size_t k, size_t from) {
    return k == from || (tk_[k - 1].kind == Kind::op && !closes_group(tk_[k - 1]));
  };
  const size_t end = std::min(blk.end, tk_.size());
  for (size_t s = blk.kw + 1; s < end; ++s) {
    const Token& t = tk_[s];
    if (t.kind != Kind::op || (t.text != "<<" && t.text != ">>" && t.text != "<<<" && t.text != ">>>")) continue;
    // The left operand: back to the first operator looser than a shift at this level.
    size_t lb = s;
    while (lb > blk.kw + 1) {
      size_t k = lb - 1;
      const Token& u = tk_[k];
      if (closes_group(u)) {
        for (int depth = 1; k > blk.kw && depth > 0;) {
          --k;
          if (closes_group(tk_[k])) ++depth;
          else if (opens_group(tk_[k])) --depth;
        }
        if (k > blk.kw + 2 && is_op(tk_[k - 1], "'") && tk_[k - 2].kind == Kind::number) k -= 2;  // N'(...)
        lb = k;
        continue;
      }
      if (opens_group(u) || u.kind == Kind::keyword) break;
      if (u.kind == Kind::op) {
        bool in = tighter.count(u.text) || u.text == "<<" || u.text == ">>" || u.text == "<<<" || u.text == ">>>" ||
                  (reductions.count(u.text) && unary_at(k, blk.kw + 1));
        if (!in) break;
      }
      lb = k;
    }
    // The amount: forward to the first operator looser than a shift.
    size_t ae = s + 1;
    while (ae < end) {
      const Token& u = tk_[ae];
      if (opens_group(u)) {
        ae = skip_group(tk_, ae);
        continue;
      }
      if (is_op(u, "'") && ae + 1 < end && is_op(tk_[ae + 1], "(")) {  // N'(...)
        ae = skip_group(tk_, ae + 1);
        continue;
      }
      if (closes_group(u) || u.kind == Kind::keyword) break;
      if (u.kind == Kind::op && !tighter.count(u.text) && !(reductions.count(u.text) && unary_at(ae, s + 1))) break;
      ++ae;
    }
    if (lb >= s || ae <= s + 1 || ae > end) continue;
    std::optional<ConstFailure> failure;
    CVal amount = evaluate(s + 1, ae, cur_module_, failure);
    if (failure || amount.state != CVal::constant || amount.opaque || !amount.single()) continue;
    Sized operand = case_operand(lb, s, types, 0);
    // `>>>` of a signed operand fills with its sign bit: no constant. An operand the rules do not
    // size is taken at the least width it may have (`(a0 + a0) << 1` of a 1-bit a0 folds).
    if (operand.constant || (t.text == ">>>" && operand.known && operand.is_signed)) continue;
    Int width = operand.known ? operand.width : width_floor(lb, s, types, 0);
    // Outward from the shift to an `=`, through operators that pass their width on: the
    // target's width joins the context. A comparison, a logical operator, `!`, a reduction, a
    // condition, a call, a select or a concatenation on the way evaluates at widths of its own.
    auto passes_width = [&](size_t k, size_t from) {
      std::string_view o = tk_[k].text;
      if (reductions.count(o)) return !unary_at(k, from);
      return o != "!" && (tighter.count(o) || o == ":" || o == "<<" || o == ">>" || o == "<<<" || o == ">>>");
    };
    bool open_context = true;
    size_t right = ae;
    for (size_t k = lb; open_context && k > blk.kw + 1;) {
      // Rightwards at this level, up to its closing bracket or the statement's end.
      for (size_t r = right; r < end; ++r) {
        const Token& u = tk_[r];
        if (opens_group(u)) {
          r = skip_group(tk_, r) - 1;
          continue;
        }
        if (closes_group(u) || is_op(u, ";") || u.kind == Kind::keyword) break;
        if (u.kind == Kind::op && !passes_width(r, s + 1)) {
          open_context = false;
          break;
        }
      }
      // Leftwards to the bracket that opens this level, or the `=`.
      for (bool level = true; open_context && level && k > blk.kw + 1;) {
        const Token& u = tk_[--k];
        if (closes_group(u)) {
          for (int depth = 1; k > blk.kw && depth > 0;) {
            --k;
            if (closes_group(tk_[k])) ++depth;
            else if (opens_group(tk_[k])) --depth;
          }
          continue;
        }
        if (u.kind == Kind::keyword) open_context = false;
        if (u.kind != Kind::op || !open_context) continue;
        if (opens_group(u)) {
          if (!is_op(u, "(") || names_something(tk_[k - 1]) || tk_[k - 1].kind == Kind::system) open_context = false;
          right = skip_group(tk_, k);
          level = false;
          continue;
        }
        // The target of `=` or of a `<=` that assigns (not a comparison) joins the context.
        if (is_op(u, "=") || (is_op(u, "<=") && std::binary_search(blk.nonblocking_ops.begin(),
                                                                  blk.nonblocking_ops.end(), k))) {
          size_t tb = k;
          while (tb > blk.kw + 1 && closes_group(tk_[tb - 1])) {
            size_t j = tb - 1;
            for (int depth = 1; j > blk.kw && depth > 0;) {
              --j;
              if (closes_group(tk_[j])) ++depth;
              else if (opens_group(tk_[j])) --depth;
            }
            tb = j;
            if (is_op(tk_[j], "{")) break;
          }
          if (tb > blk.kw + 1 && !is_op(tk_[tb], "{") && names_something(tk_[tb - 1])) --tb;
          Sized target = case_operand(tb, k, types, 0);
          if (target.known && !target.constant) width = std::max<Int>(width, target.width);
          open_context = false;
          continue;
        }
        if (!is_op(u, "?") && !passes_width(k, blk.kw + 1)) open_context = false;
      }
    }
    if (amount.lo >= width) out.push_back({lb, s});
  }
  return out;
}

std::optional<std::string> GateRules::case_rules(const ModuleFacts& m) {
  bool conditions = false;
  for (const BlockFacts& b : m.blocks) conditions = conditions || (b.kind == BlockFacts::Kind::comb && !b.conditions.empty());
  if (m.cases.empty() && !conditions) return std::nullopt;
  DeclaredTypes types;
  for (const Declared& d : m.declared) add_declared(types, d);
  for (const BlockFacts& b : m.blocks)
    if (b.kind == BlockFacts::Kind::comb)
      if (auto why = folded_condition(b, types)) return why;
  for (const CaseFacts& c : m.cases) {
    const size_t line = tk_[c.kw].line;
    // An x in the selector (an out-of-range or signal-indexed select, x digits, a division by 0)
    // is a wildcard to a simulator's casex and no match to synthesis, and x reaches a selector
    // through nets and instances where the rules do not follow it.
    if (c.word == "casex" && rule_on(Rule::casex))
      return at(Rule::casex, "casex" + kNotAllowed +
                    "write casez with ? for the bits that do not matter (a simulator's casex also takes an x in "
                    "the selector as a wildcard, synthesis does not)",
                line);
    Sized sel = case_operand(c.sel_b, c.sel_e, types, 0);
    if ((!sel.known || sel.width < 1) && !rule_on(Rule::case_selector_unsized)) continue;
    if (!sel.known || sel.width < 1)
      return at(Rule::case_selector_unsized, "a case selector the rules cannot size (" + excerpt(tk_, c.sel_b, c.sel_e) + ")" + kNotAllowed +
                    "select on a signal, a part select of one or a concatenation (the tools size case items apart)",
                line);
    std::vector<Sized> items;
    bool all_signed = sel.is_signed;
    for (auto [b, e] : c.items) {
      items.push_back(case_operand(b, e, types, 0));
      all_signed = all_signed && items.back().is_signed;
    }
    // A generate case on a constant: both tools pick its branch by the values while elaborating
    // (measured alike with items wider and narrower than the selector, strings among them), so
    // constants of any width meet where no value (instances' too) is negative.
    auto plain_constant = [](const Sized& o) {
      return o.known && o.constant && o.value.state == CVal::constant && !o.value.opaque && !o.value.wide &&
             !o.value.lost && o.value.lo >= 0;
    };
    if (!procedural_code_[c.kw] && plain_constant(sel) &&
        std::all_of(items.begin(), items.end(), [&](const Sized& o) { return plain_constant(o); }))
      continue;
    const long long ws = sel.width;
    // The values an item may hold so that no tool's extension changes it.
    const Int lo = sel.is_signed && all_signed ? -pow2(ws - 1) : 0;
    const Int hi = sel.is_signed ? pow2(ws - 1) : pow2(ws);
    for (size_t i = 0; i < items.size(); ++i) {
      const Sized& it = items[i];
      auto [b, e] = c.items[i];
      if (!rule_on(Rule::case_item_sign_width)) {
        if (it.known && it.constant && it.value.opaque && sized_pattern(tk_, b, e) && exact_xz_digits(tk_, b, e, c.word) &&
            rule_on(Rule::case_item_xz))
          return at(Rule::case_item_xz, "a case item with x or z digits (" + excerpt(tk_, b, e) + ")" + kNotAllowed +
                        "write casez with ? for the bits that do not matter (x matches only x outside casex)",
                    tk_[b].line);
        continue;
      }
      const std::string mismatch =
          at(Rule::case_item_sign_width, "a case item that differs from its selector in sign or width (" + excerpt(tk_, b, e) + ")" +
                 kNotAllowed +
                 "write items of the selector's width and sign with values it can hold (the tools size them apart)",
             tk_[b].line);
      if (!it.known) {
        // A one-hot item `~C[1]:` of `case (1'b1)`: the bitwise inverse of an unsigned signal
        // as wide as an unsigned selector, where no item is wider, so no tool extends it before
        // the `~` (yosys 0.23 sizes each item on its own, the language all together).
        if (is_op(tk_[b], "~") && !sel.is_signed) {
          Sized inv = case_operand(b + 1, e, types, 0);
          bool narrow = std::all_of(items.begin(), items.end(), [&](const Sized& o) {
            return &o == &it || (o.known && o.width <= ws && !(o.constant && o.value.unsized));
          });
          if (inv.known && !inv.constant && !inv.is_signed && inv.width == ws && narrow) continue;
        }
        return mismatch;
      }
      if (it.constant && it.value.opaque) {
        if (!sized_pattern(tk_, b, e)) return mismatch;
        if (exact_xz_digits(tk_, b, e, c.word) && rule_on(Rule::case_item_xz))
          return at(Rule::case_item_xz, "a case item with x or z digits (" + excerpt(tk_, b, e) + ")" + kNotAllowed +
                        "write casez with ? for the bits that do not matter (x matches only x outside casex)",
                    tk_[b].line);
        if (it.is_signed || it.width > ws) return mismatch;
        continue;
      }
      if (it.constant) {
        if (it.value.lo < lo || it.value.hi >= hi) return mismatch;
        continue;
      }
      // A signal: unsigned and no wider than an unsigned selector, or signed as wide as a signed
      // one among signed items.
      bool alike = sel.is_signed ? it.is_signed && all_signed && it.width == ws : !it.is_signed && it.width <= ws;
      if (!alike) return mismatch;
    }
    // yosys reads `unique` as parallel too (each value picks its one item), where a simulator
    // takes the first item that matches: the items must match no value twice. `priority` is no
    // parallel case to yosys.
    if (c.unique && c.kw > 0 && is_kw(tk_[c.kw - 1], "unique")) {
      std::vector<std::pair<unsigned __int128, unsigned __int128>> pats;
      bool shown = ws <= 64;
      for (size_t i = 0; shown && i < items.size(); ++i) {
        const Sized& it = items[i];
        auto [b, e] = c.items[i];
        unsigned __int128 v = 0, care = (static_cast<unsigned __int128>(1) << ws) - 1;
        if (it.constant && it.value.opaque) shown = c.word == "casez" && pattern_bits(tk_, b, e, ws, v, care);
        else if (it.constant && it.value.single()) v = static_cast<unsigned __int128>(it.value.lo) & care;
        else shown = false;
        for (size_t j = 0; shown && j < pats.size(); ++j)
          shown = ((pats[j].first ^ v) & pats[j].second & care) != 0;
        pats.push_back({v, care});
      }
      if (!shown && rule_on(Rule::unique_case_overlap))
        return at(Rule::unique_case_overlap, "a unique case whose items may match one selector value twice" + kNotAllowed +
                      "write items that no value matches twice, or drop unique (synthesis reads unique as parallel, "
                      "a simulator takes the first item that matches)",
                  line);
    }
    if (c.unique && !c.has_default && rule_on(Rule::unique_case_uncovered) && !every_value(c, types))
      return at(Rule::unique_case_uncovered, "a unique or priority case without a default that leaves selector values uncovered" + kNotAllowed +
                    "add a default item (synthesis takes an uncovered value as don't-care, a simulator keeps the "
                    "last value)",
                line);
  }
  return std::nullopt;
}

}  // namespace tarnis::gate_policy::gate_text
