// Testbench texts for one design module (plain C++, no Python): the LFSR-driven one the toggle
// measurement dumps, and the sampling one the simulation referee compares (tarnis/sim_referee.hpp).
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnis::testbench {

struct TbPort {
  std::string name;
  std::string direction;  // "input", "output" or anything else (connected only)
  long long width = 1;
};

struct TbSpec {
  std::string module_name;
  std::string instance_name;
  std::vector<TbPort> ports;
  std::string clock_port;
  std::string reset_port;
  bool reset_active_low = true;
  std::string vcd_path;
  long long sim_cycles = 200;
  long long seed = 42;
  // Parameter name and the value's text, in the caller's order.
  std::vector<std::pair<std::string, std::string>> param_overrides;
};

// The testbench source: lines joined with "\n", no line feed after "endmodule". Names and the
// dump path must already be checked (see is_verilog_literal / verilog_string_body).
std::string generate_testbench(const TbSpec& spec);

// The simulation referee's testbench: one stimulus, the same for gold and gate, with every
// sample printed on a line that starts with `marker` (a design cannot know it) and a line
// "<marker> end" after the last one. Port names must be plain identifiers not starting with
// "tarnis_tb" (the testbench's own names), parameter values plain literals.
// Vectors of an exhaustive block whose outputs share one printed line.
constexpr long long kExhaustiveBatch = 64;

struct SampleSpec {
  std::string module_name;
  std::vector<TbPort> ports;  // inputs are driven, outputs printed; the order is the sample's
  std::string clock_port;     // empty: no clock (vectors, one sample each)
  std::string reset_port;     // empty: no reset phase
  bool reset_active_low = true;
  // Clocked: cycles, four samples each (inputs changed while the clock is low, after the rising
  // edge, inputs changed while it is high, after the falling edge). Unclocked: vectors.
  long long count = 0;
  // Unclocked: vector i drives the inputs' concatenation with i, and the outputs of
  // kExhaustiveBatch vectors are printed on one line.
  bool exhaustive = false;
  long long reset_cycles = 2;  // clocked, with a reset: cycles with the reset held asserted
  // Clocked, with a reset: later holds (first cycle, number of cycles), and the cycle before
  // which the reset also pulses now and then for half a cycle (between edges too).
  std::vector<std::pair<long long, long long>> reset_holds;
  long long pulses_until = 0;
  unsigned seed = 1;
  std::string token;     // a plain identifier: the testbench's module name
  std::string instance;  // a plain identifier: the design's instance name
  // Starts every printed line; never in the design's reach (`%m` shows the module and instance
  // names, so it must differ from both).
  std::string marker;
  // Per input: values ('0'/'1' text of the input's width) it is given as often as random ones,
  // as they are, plus or minus one or complemented; and (when it has such values) now and then
  // a run of `runs` values on consecutive cycles, in list order or backwards. Clocked, every
  // input also keeps a value now and then for 16 to 47 cycles (half the time one of its values).
  std::map<std::string, std::vector<std::string>> constants, runs;
  std::vector<std::pair<std::string, std::string>> param_overrides;
  // Unclocked: when not empty, vector i drives these values instead (one '0'/'1' text per driven
  // input, in port order, at most the input's width): an engine's counterexample replayed.
  std::vector<std::vector<std::string>> vectors;
  // Set at time 0, before the first sample: (a variable below the instance, dotted through its
  // instances, plain identifiers only; '0'/'1' bits), where a run starts the design's registers.
  std::vector<std::pair<std::string, std::string>> start_values;
  // When set, the run also dumps every value of the testbench and the design below it to this
  // VCD file (printable ASCII only) while the sample counter lies in [dump_from, dump_until],
  // and ends as soon as the counter passes `dump_until`.
  std::string dump_path;
  long long dump_from = 0, dump_until = 0;
};
std::string sampling_testbench(const SampleSpec& spec);
// The sampling testbench's sample counter (the vector, or the cycle), as a dump names it; the
// design's instance is `SampleSpec::instance`, random for each run.
constexpr const char* kSampleCounter = "tarnis_tb_i";
// The lines that dump a sampling run and stop it after `dump_until` (see SampleSpec::dump_path).
std::string sampling_dump_block(const SampleSpec& spec);

// The constants of a design text, comments left out as the simulator reads them: sized and
// unsized numbers of every base (x, z and ? digits read as 0; a sized one cut to its size),
// string literals (8 bits a character, the simulator's escapes read), and the values of the
// constant expressions over them, parameters and macros (every operator a constant may use:
// arithmetic with * / % **, shifts, comparisons, bitwise, logical and reduction operators, ?:,
// concatenation and replication; folded in one linear scan; `overrides`, a caller's parameter values as literals, stand for the text's
// own), in text order, repeats kept. At most `limit`: past it the seed picks which, among all
// of them. Identifiers and directives hold no number.
constexpr size_t kConstantBits = 256;
struct TextConstant {
  std::string bits;  // '0'/'1', most significant first, no leading zeros (at most kConstantBits)
  size_t size = 0;   // the written size in bits (8 a character for a string); 0 when unsized
};
std::vector<TextConstant> text_constants(std::string_view text, size_t limit, unsigned seed,
                                         const std::vector<std::pair<std::string, std::string>>& overrides = {});

// The values a `width`-bit input gets from the constants of several texts: each one
// zero-extended to the width, or, when wider, cut into width-bit slices from the least
// significant end (at most kSlicesPerConstant of them); without repeats, at most `limit`. Each
// text has an equal share of the limit (what one leaves unused goes to the others), and the
// seed picks which of its values when it has more.
constexpr size_t kSlicesPerConstant = 8;
std::vector<std::string> input_values(const std::vector<std::vector<TextConstant>>& texts, size_t width, size_t limit,
                                      unsigned seed);
// The values it gets on consecutive cycles: the constants written with its width, and the
// slices of wider ones, in text order with repeats (a sequence of bytes a design may wait for);
// shared likewise, a text with more than its share keeping stretches of them the seed picks.
std::vector<std::string> run_values(const std::vector<std::vector<TextConstant>>& texts, size_t width, size_t limit,
                                    unsigned seed);

// Whether `text` is a plain Verilog constant that can stand alone after "defparam x = ":
// a decimal, based (8'hff, 'b1x0, 4'sd3) or real number with an optional leading minus, or a
// double-quoted string without quotes, backslashes or control characters inside.
bool is_verilog_literal(const std::string& text);

// Whether `name` is a plain (unescaped) Verilog identifier.
bool is_plain_identifier(const std::string& name);

// Whether every byte of `path` is printable ASCII. Icarus replaces a $dumpfile name holding
// anything else by "dump.vcd" in its working directory, so such a path cannot be used.
bool verilog_printable(const std::string& path);
// The body of a Verilog string literal naming `path`: backslash and double quote escaped, so a
// path cannot end the literal and add statements to the testbench.
std::string verilog_string_body(const std::string& path);

}  // namespace tarnis::testbench
