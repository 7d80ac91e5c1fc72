#pragma once
// The designs an engine of ours may prove: the one acceptance condition, written once.
//
// Every engine models one implicit rising clock edge and two-valued logic. A design is inside
// that model only when, flattened (after proc and with memories mapped to flip-flops):
//   - every cell is of a type whose meaning the engines share: combinational word and gate
//     cells, and flip-flops that have a clock pin (enables, synchronous or asynchronous resets,
//     set/reset are fine); no latch, global-clock or formal-only cell, no tri-state, no memory
//     left unmapped, no blackbox or unknown cell, no division by a signal (x on zero);
//   - every flip-flop is clocked directly by the one clock input, on its rising edge;
//   - no z constant reaches the logic: z constants are made x first (`kZAsX`), and each engine
//     then either frees every x or refuses it.
// The rules are yosys `select` assertions: a design outside the condition stops the yosys run
// with "ERROR: Assertion failed", so no verdict is ever read from it; `violation` turns that
// error into a reason naming the construct and the cells or nets.

#include <optional>
#include <string>

namespace tarnis::provable {

// z constants become x constants (leaves undriven nets alone): run it straight after `proc`,
// before any pass can fold a z as if it were a defined value.
inline constexpr const char* kZAsX = "setundef -undef";

// The cell rules (types allowed, no division by a signal). Run on the flattened design with
// memories mapped; `extra_allowed` are further cell types (space-separated, e.g. "$equiv")
// that the calling engine itself put there.
std::string cell_rules(const std::string& extra_allowed = "");

// The clock rules: every flip-flop on the rising edge of `clock` (an input port, one bit), or,
// with `clock` empty, of the one single-bit input net that clocks them all. A design with no
// flip-flop passes. Throws std::invalid_argument when `clock` is not a plain identifier.
std::string clock_rules(const std::string& clock);

// Both, preceded by `opt_clean` (so an alias of the clock input is the input itself).
std::string rules(const std::string& clock, const std::string& extra_allowed = "");

// Reason for a failed check found in a yosys transcript ("... outside the provable subset:
// ..."), or nothing when no rule of ours failed.
std::optional<std::string> violation(const std::string& transcript);

// A yosys techmap that lowers out-of-range selects ($shiftx) to a shift plus an explicit x for
// each result bit whose index can leave the vector. yosys's own map picks a value there (it
// reads `a[j]` for j past the end as a[j mod width]), which a proof would then rely on; with an
// explicit x the engine frees it (a proof holds for every value) or refuses it.
extern const char* const kShiftxMap;

// Writes kShiftxMap as a new file named kShiftxMapFile in `dir` (a private folder of the caller,
// created without following a link) and returns its path.
inline constexpr const char* kShiftxMapFile = "tarnis_shiftx_map.v";
std::string write_shiftx_map(const std::string& dir);

}  // namespace tarnis::provable
