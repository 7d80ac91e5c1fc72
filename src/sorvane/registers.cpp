// Register extraction for the register-width and flop gates. Declarations are found with two
// patterns only (ranged and plain `reg`); anything they miss is invisible to both gates.
#include "registers.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::sorvane {
namespace {

// Digits are ASCII only: a width must be a plain decimal number.
const re::Regex& ranged_decl() {
  // Both bounds are captured as text, so a range written with parameters or expressions does not
  // match. The compiled pattern is built on the first call and reused.
  static const re::Regex r(R"(\breg\s+\[([0-9]+):([0-9]+)\]\s+(\w+))");
  return r;
}
const re::Regex& plain_decl() {
  // The name must be followed by ';' or ',', and a '[' after reg cannot match \w+, so ranged
  // declarations are left to the other pattern.
  static const re::Regex r(R"(\breg\s+(\w+)\s*[;,])");
  return r;
}
const re::Regex& temp_name() {
  static const re::Regex r(R"(_[0-9]+_?|[0-9]+)");
  return r;
}

// The whole name has to fit: "_12_", "_12" and "12" are temporaries, while "cnt_12" and "_state"
// are kept as registers.
bool is_temp_name(const std::string& name) { return temp_name().fullmatch(name).has_value(); }

// An empty or all-zero string gives "0", so a result has at least one digit.
std::string strip_zeros(const std::string& s) {
  size_t i = s.find_first_not_of('0');
  return i == std::string::npos ? "0" : s.substr(i);
}

// a - b for a >= b (normalised digit strings).
std::string dec_sub(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // The borrow from the previous digit is taken off first, so da can be -1. For 10 - 3, the
    // units give 0 < 3, so 7 with a borrow; the tens give 1 - 1 = 0, and the leading zero is
    // stripped to leave "7".
    int da = a[a.size() - 1 - i] - '0' - borrow;
    int db = i < b.size() ? b[b.size() - 1 - i] - '0' : 0;
    borrow = da < db;
    out.push_back(static_cast<char>('0' + da + (borrow ? 10 : 0) - db));
  }
  std::reverse(out.begin(), out.end());
  return strip_zeros(out);
}

// Name -> width of a register map, for lookups in constant time: a gate may declare a great
// many registers, and a scan per name would make the gates quadratic.
class Index {
 public:
  // The index stores pointers to the width strings inside m, so m must outlive it and must not be
  // changed meanwhile.
  explicit Index(const RegisterMap& m) {
    by_name_.reserve(m.size());
    for (const auto& [k, v] : m) by_name_.emplace(k, &v);
  }
  const std::string* lookup(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string, const std::string*> by_name_;
};

std::string total_bits(const RegisterMap& m) {
  std::string sum = "0";
  for (const auto& kv : m) sum = dec_add(sum, kv.second);
  return sum;
}

// The names are taken by value, so sorting and cutting leave the caller's list intact, and its
// size can still be reported in full.
std::string first_sorted(std::vector<std::string> names, size_t n) {
  std::sort(names.begin(), names.end());
  if (names.size() > n) names.resize(n);
  return text::join(names, ", ");
}

}  // namespace

int dec_compare(const std::string& a0, const std::string& b0) {
  std::string a = strip_zeros(a0), b = strip_zeros(b0);
  // With leading zeros gone, the longer number is the larger: "9" is below "10", although plain
  // string order says the opposite. At equal length, string order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string dec_add(const std::string& a0, const std::string& b0) {
  std::string a = strip_zeros(a0), b = strip_zeros(b0), out;
  int carry = 0;
  // The loop goes on past the longer number while a carry remains: 99 + 1 writes 0, 0, then 1,
  // which reverses to "100".
  for (size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int d = carry + (i < a.size() ? a[a.size() - 1 - i] - '0' : 0) + (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return strip_zeros(out);
}

std::string dec_abs_diff_plus_one(const std::string& a0, const std::string& b0) {
  std::string a = strip_zeros(a0), b = strip_zeros(b0);
  // The operands are ordered first because dec_sub needs a >= b. Both bounds count, hence the plus
  // one: [7:0] and [0:7] give 8, and [3:3] gives 1.
  std::string diff = dec_compare(a, b) >= 0 ? dec_sub(a, b) : dec_sub(b, a);
  return dec_add(diff, "1");
}

// Ranged declarations are collected in a first pass and plain ones in a second, so the map's order
// is not purely that of the text.
RegisterMap extract_registers(const std::string& text) {
  RegisterMap regs;
  std::unordered_map<std::string, size_t> position;
  for (const re::Match& m : ranged_decl().finditer(text)) {
    std::string name = m.str(3);
    if (is_temp_name(name)) continue;
    std::string width = dec_abs_diff_plus_one(m.str(1), m.str(2));
    auto [it, fresh] = position.emplace(name, regs.size());
    if (fresh) regs.emplace_back(name, width);
    else regs[it->second].second = width;  // a later ranged declaration wins; the first position stays
  }
  for (const re::Match& m : plain_decl().finditer(text)) {
    std::string name = m.str(1);
    if (is_temp_name(name)) continue;
    // A name already held is skipped, so a plain declaration does not reset a ranged width to 1.
    if (position.emplace(name, regs.size()).second) regs.emplace_back(name, "1");
  }
  return regs;
}

// The checks run from width mismatch to swap to growth, and the first that applies gives the
// reason. Registers that were only removed pass here, though the flop gate rejects them.
std::optional<std::string> register_width_reason(const RegisterMap& gold, const RegisterMap& gate) {
  const Index gold_index(gold), gate_index(gate);
  auto lookup = [](const Index& idx, const std::string& name) { return idx.lookup(name); };
  std::vector<std::string> mismatches;
  for (const auto& [name, gold_w] : gold) {
    const std::string* gate_w = lookup(gate_index, name);
    if (gate_w && dec_compare(*gate_w, gold_w) != 0)
      mismatches.push_back(name + ": " + gold_w + "-bit \u2192 " + *gate_w + "-bit");
  }
  if (!mismatches.empty())
    return "register_width_mismatch: " + text::join(mismatches, "; ") +
           ". Counter/state register restructuring is unsound \u2014 verification cannot prove equivalence "
           "across different register representations.";
  std::vector<std::string> removed, added;
  for (const auto& kv : gold)
    if (!lookup(gate_index, kv.first)) removed.push_back(kv.first);
  for (const auto& kv : gate)
    if (!lookup(gold_index, kv.first)) added.push_back(kv.first);
  // Matching is by name alone, so a renamed register counts as one removed and one added, and is
  // reported as a swap.
  if (!removed.empty() && !added.empty())
    return "register_swap_detected: gold register(s) " + first_sorted(removed, 3) + " removed, gate register(s) " +
           first_sorted(added, 3) +
           " added. Register restructuring \u2014 verification cannot prove equivalence across different register "
           "representations.";
  if (!added.empty()) {
    std::string gold_total = total_bits(gold), gate_total = total_bits(gate);
    // Nothing was removed or resized by this point, so the totals differ by the added registers:
    // gold a of 8 bits against gate a of 8 and b of 4 compares 12 with 8 and rejects.
    if (dec_compare(gate_total, gold_total) > 0)
      return "register_count_increase: gate adds " + std::to_string(added.size()) + " new register(s) (" +
             first_sorted(added, 5) + ") and total register bits increased (" + gold_total + " \u2192 " +
             gate_total + "). Likely counter chain restructuring.";
  }
  return std::nullopt;
}

std::optional<std::string> flop_change_reason(const RegisterMap& gold, const RegisterMap& gate) {
  const Index gold_index(gold), gate_index(gate);
  auto lookup = [](const Index& idx, const std::string& name) { return idx.lookup(name); };
  std::vector<std::string> added, removed, resized;
  for (const auto& [name, w] : gate)
    if (!lookup(gold_index, name)) added.push_back(name);
  for (const auto& [name, w] : gold) {
    const std::string* gw = lookup(gate_index, name);
    if (!gw) removed.push_back(name);
    else if (dec_compare(*gw, w) != 0) resized.push_back(name);
  }
  // Equal name sets with numerically equal widths are the one way to pass; order in the maps does
  // not matter.
  if (added.empty() && removed.empty() && resized.empty()) return std::nullopt;
  std::vector<std::string> parts;
  if (!added.empty()) parts.push_back("added: " + first_sorted(added, 3));
  if (!removed.empty()) parts.push_back("removed: " + first_sorted(removed, 3));
  if (!resized.empty()) parts.push_back("resized: " + first_sorted(resized, 3));
  return "flop_change_rejected: " + text::join(parts, "; ") +
         ". Flop-changing optimizations require sequential equivalence proof (not yet available). Only "
         "combinational rewrites are accepted.";
}

}  // namespace tarnis::sorvane
