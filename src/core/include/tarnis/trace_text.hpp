#pragma once
// How every trace the engines print reads: one numbering and one way of writing a value.
//
// Cycles count from 0: cycle N is the clock period after N rising edges from the start state
// the engine used (cycle 0 is that start, before any edge). The inputs given for cycle N are the
// ones applied in it (the rising edge that ends it takes them), the outputs given for it are
// read in it. A value is a Verilog sized constant: hex when every bit is 0 or 1 (8'h12, 1'h1),
// else bit by bit (4'b01x0).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnis::trace_text {

// `bits`, most significant first, of 0, 1, x and z.
std::string value(std::string_view bits);
// A value printed as `width` bits in hex digits (as Icarus's %h prints it): a digit x or z
// stays one, as in 8'h3x.
std::string hex_value(std::string_view digits, size_t width);

// One input's values, one a cycle from `first` on; and one output that differs: name, the
// gold's value and the gate's, both written already.
struct Input {
  std::string name;
  std::vector<std::string> values;
};
struct Difference {
  std::string output, gold, gate;
};
// "cycle N: inputs (cycles F..N) a 1'h1,1'h0; b ...; y: gold 4'h1, gate 4'h3" (`word` in place
// of cycle for a trace by model steps; "(cycle N)" when only that one is shown, "none" without
// inputs). An empty `differences` leaves that part out.
std::string line(std::string_view word, long long first, long long failing, const std::vector<Input>& inputs,
                 const std::vector<Difference>& differences);

}  // namespace tarnis::trace_text
