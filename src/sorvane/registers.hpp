// Register declarations of a design text and the two register gates' reject reasons. Plain C++:
// widths are kept as decimal text so bounds of any length neither fail nor overflow.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnis::sorvane {

// Name -> width (decimal text), in order of first insertion.
using RegisterMap = std::vector<std::pair<std::string, std::string>>;

RegisterMap extract_registers(const std::string& text);

// nullopt when the width gate passes, else its reject reason.
std::optional<std::string> register_width_reason(const RegisterMap& gold, const RegisterMap& gate);
// nullopt when the flop gate passes, else its reject reason.
std::optional<std::string> flop_change_reason(const RegisterMap& gold, const RegisterMap& gate);

// Decimal helpers on non-negative integers written as digit strings (exposed for tests of edge
// widths; leading zeros allowed on input, never produced).
std::string dec_abs_diff_plus_one(const std::string& a, const std::string& b);
std::string dec_add(const std::string& a, const std::string& b);
int dec_compare(const std::string& a, const std::string& b);

}  // namespace tarnis::sorvane
