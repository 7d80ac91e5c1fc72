/*
 * Builds the text of a report on outputs that differ between a gold and a gate design. Two
 * functions write a value as width, base and digits, and the third joins such ready-made strings
 * into one line without checking them.
 */
#include "tarnis/trace_text.hpp"

#include <algorithm>

namespace tarnis::trace_text {

std::string value(std::string_view bits) {
  const std::string width = std::to_string(bits.size());
  // Digits such as x have no hex form here, so "1x0" stays binary as 3'b1x0.
  if (bits.empty() || bits.find_first_not_of("01") != std::string_view::npos) return width + "'b" + std::string(bits);
  // Four bits a digit, from the least significant end.
  std::string hex;
  // For "101101" the first turn reads "1101" as d, the second the remaining "10" as 2, giving
  // 6'h2d.
  for (size_t end = bits.size(); end > 0;) {
    const size_t begin = end >= 4 ? end - 4 : 0;
    unsigned d = 0;
    for (size_t i = begin; i < end; ++i) d = d * 2 + (bits[i] == '1');
    hex.insert(hex.begin(), "0123456789abcdef"[d]);
    end = begin;
  }
  // For all zeros the search returns npos, and the minimum then keeps one digit, as in 8'h0.
  const size_t lead = std::min(hex.find_first_not_of('0'), hex.size() - 1);
  return width + "'h" + hex.substr(lead);
}

// The width comes from the caller and is not checked against the digits.
std::string hex_value(std::string_view digits, size_t width) {
  std::string lowered;
  for (char c : digits) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const size_t lead = lowered.empty() ? 0 : std::min(lowered.find_first_not_of('0'), lowered.size() - 1);
  return std::to_string(width) + "'h" + lowered.substr(lead);
}

std::string line(std::string_view word, long long first, long long failing, const std::vector<Input>& inputs,
                 const std::vector<Difference>& differences) {
  const std::string w(word), n = std::to_string(failing);
  // With word "cycle", first 3 and failing 5 this starts "cycle 5: inputs (cycles 3..5) ".
  std::string out = w + " " + n + ": inputs (" +
                    (first == failing ? w + " " + n : w + "s " + std::to_string(first) + ".." + n) + ") ";
  std::string shown;
  for (const Input& in : inputs) {
    shown += (shown.empty() ? "" : "; ") + in.name + " ";
    for (size_t i = 0; i < in.values.size(); ++i) shown += (i ? "," : "") + in.values[i];
  }
  out += shown.empty() ? "none" : shown;
  for (size_t i = 0; i < differences.size(); ++i)
    out += (i ? ", " : "; ") + differences[i].output + ": gold " + differences[i].gold + ", gate " + differences[i].gate;
  return out;
}

}  // namespace tarnis::trace_text
