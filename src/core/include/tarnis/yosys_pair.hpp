#pragma once
// Two designs brought into one yosys design without a name clash (plain C++).
//
// Read into one design, a gate that keeps the gold's module name (or names a submodule as the
// gold does) is a "Re-definition of module" error, or silently takes the other's definition.
// So each design is read, elaborated and prepared on its own, its top renamed, and stashed;
// then both tops are copied into one design.

#include <string>

namespace tarnis::yosys_pair {

// The names the two tops carry in the joined design.
inline constexpr const char* kGold = "tarnis_gold";
inline constexpr const char* kGate = "tarnis_gate";

struct Side {
  std::string read;      // the read command(s), e.g. `read_verilog -sv "file"`
  std::string module;    // its top module
  std::string prepare;   // commands run on it alone after `hierarchy -check -top`; must flatten
};

// yosys commands (';'-separated) leaving a design that holds the gold's top as kGold and the
// gate's as kGate, each prepared apart.
std::string load_apart(const Side& gold, const Side& gate);

}  // namespace tarnis::yosys_pair
