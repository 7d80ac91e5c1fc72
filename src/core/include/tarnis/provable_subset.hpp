#pragma once
// The designs an engine of ours may prove: the one acceptance condition, written once.
//
// Every engine models one implicit rising clock edge and two-valued logic. A design is inside
// that model only when, flattened (after proc and with memories mapped to flip-flops):
//   - every cell is of a type whose meaning the engines share: combinational word and gate
//     cells, and flip-flops that have a clock pin (enables and synchronous resets are fine); no
//     latch, global-clock or formal-only cell, no tri-state, no memory left unmapped, no
//     blackbox or unknown cell; no flip-flop with an asynchronous reset, set or load unless the
//     engine models events between clock edges (`allow_async`);
//   - every flip-flop is clocked directly by the one clock input, on its rising edge;
//   - no z constant reaches the logic: z constants are made x first (`kZAsX`), and each engine
//     then either frees every x or refuses it; the x of an out-of-range select or of a division
//     by zero is made explicit first (`lower_x`), since yosys's solver reads a fixed value there.
// The rules are yosys `select` assertions: a design outside the condition stops the yosys run
// with "ERROR: Assertion failed", so no verdict is ever read from it; `violation` turns that
// error into a reason naming the construct and the cells or nets.

#include <optional>
#include <string>

namespace tarnis::provable {

// z constants become x constants (leaves undriven nets alone): run it straight after `proc`,
// before any pass can fold a z as if it were a defined value.
inline constexpr const char* kZAsX = "setundef -undef";

// The cell rules (types allowed). Run on the flattened design with memories mapped;
// `extra_allowed` are further cell types (space-separated, e.g. "$equiv") that the calling
// engine itself put there. Flip-flops with an asynchronous reset, set or load are refused
// unless `allow_async` (only for an engine that models events between clock edges).
std::string cell_rules(const std::string& extra_allowed = "", bool allow_async = false);

// A yosys selection of the flip-flops the subset allows only with `allow_async`: an engine that
// allows them lists them with it to know it must model events between clock edges.
std::string async_storage();

// The clock rules: every flip-flop on the rising edge of `clock` (an input port, one bit), or,
// with `clock` empty, of the one single-bit input net that clocks them all. A design with no
// flip-flop passes. Throws std::invalid_argument when `clock` is not a plain identifier.
std::string clock_rules(const std::string& clock);

// Both, preceded by `opt_clean` (so an alias of the clock input is the input itself).
std::string rules(const std::string& clock, const std::string& extra_allowed = "", bool allow_async = false);

// Reason for a failed check found in a yosys transcript ("... outside the provable subset:
// ..."), or nothing when no rule of ours failed.
std::optional<std::string> violation(const std::string& transcript);

// A yosys techmap that makes the x of two cells explicit: out-of-range selects ($shiftx) become
// a shift plus an explicit x for each result bit whose index can leave the vector, and dividers
// ($div, $mod, $divfloor, $modfloor) give x for a zero divisor. yosys picks a value there (it
// reads `a[j]` for j past the end as a[j mod width], and its solver reads a division by zero as
// a fixed number), which a proof would then rely on; with an explicit x the engine frees it (a
// proof holds for every value), treats it as the gold's don't-care, or refuses it.
extern const char* const kShiftxMap;

// yosys commands (';'-separated) that apply kShiftxMap, read from `map_path`, to the cells of
// `module` (every module when empty) and give the dividers it kept their own types back.
// Throws std::invalid_argument for a path holding a quote, ';' or line break, or a module name
// that is not a plain identifier.
std::string lower_x(const std::string& map_path, const std::string& module = "");

// Writes kShiftxMap as a new file named kShiftxMapFile in `dir` (a private folder of the caller,
// created without following a link) and returns its path.
inline constexpr const char* kShiftxMapFile = "tarnis_shiftx_map.v";
std::string write_shiftx_map(const std::string& dir);

// For an engine that reads the gold's x as a don't-care (yosys SAT with undefined values): a
// techmap that makes every mux select of the gold that is x a free choice between the inputs.
// Verilog takes the else branch of `if (x)` and no item of `case (x)`, a defined value, where
// the solver would make the whole result x and so let any gate value match it; choosing freely
// is stricter than either. Muxes that `dffunmap` makes of enables and resets must exist first.
extern const char* const kSelectMap;
inline constexpr const char* kSelectMapFile = "tarnis_select_map.v";
std::string write_select_map(const std::string& dir);

// yosys commands (';'-separated) applying kSelectMap, read from `map_path`, to the $mux and
// $pmux cells of `module`. Throws std::invalid_argument as lower_x does.
std::string free_unknown_selects(const std::string& map_path, const std::string& module);

}  // namespace tarnis::provable
