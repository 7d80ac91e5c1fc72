// The texts of one PDR equivalence run: the yosys scripts that read the designs, the
// observational miter of gold and gate, the SymbiYosys job, and the reading of its transcript.
#pragma once
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tarnis::tiskel {

// One port as the miter needs it; `range_top` is the text of width - 1.
struct MiterPort {
  std::string name;
  std::string direction;
  std::string range_top;
};

// yosys -p script that writes the elaborated ports of `module` in `source` as JSON.
std::string ports_script(const std::string& source, const std::string& module, const std::string& json_out);

// yosys -p script that gives the top module its fixed miter name and writes the design back.
// `clk` is the clock every flip-flop must be on (see the .cpp for why); `shiftx_map` is the
// path of the out-of-range select lowering (provable::write_shiftx_map). A design outside the
// provable subset stops the run (provable::violation reads the reason). The flip-flops with an
// asynchronous control (reset, set or load) are listed in the file `async_list`.
std::string rename_script(const std::string& source, const std::string& module, const std::string& label,
                          const std::string& clk, const std::string& shiftx_map, const std::string& async_list,
                          const std::string& out);
// A line of the rename transcript that says yosys `check -assert` refused the design.
bool drivers_refused(const std::string& transcript);

// `every_step`: outputs compared at every model step (the clock an input, multiclock on), not
// on the clock's rising edge.
std::string observational_miter(const std::vector<MiterPort>& ports, const std::string& clk,
                                const std::string& rst, bool rst_active_low, bool every_step = false);

// Why a port or clock/reset name may not be written into the miter, or nullopt.
std::optional<std::string> miter_name_problem(const std::vector<std::string>& inputs,
                                              const std::vector<std::string>& outputs,
                                              const std::string& clk, const std::string& rst);

// The SymbiYosys job; the three paths stand unquoted, so they must pass `job_path_safe`.
// `multiclock`: the clock is an input and asynchronous controls act between its edges.
std::string job_file(const std::string& gold_renamed, const std::string& gate_renamed, const std::string& miter,
                     bool multiclock = false);
bool job_path_safe(const std::string& path);

struct Verdict {
  bool proved;
  bool refuted;
  std::string detail;
};
Verdict classify(const std::string& transcript, long long returncode);
// Why a run gave no verdict, in SymbiYosys's own words: the first "ERROR:" line of its log (a
// design it refuses, a step that failed), else the last line on stderr (the launcher could not
// start it), its first 300 characters. Empty when neither says anything.
std::string failure_reason(const std::string& out, const std::string& err);

// The trace of a refutation. ABC pdr reports only the frame where the miter's assertion failed
// (`failing_frame`); a bounded yosys SAT run of the same job (`trace_script`, its log written to
// `log`, paths as in the job file) then finds the inputs. `describe_trace` reads that log's
// table: the first step after the reset-normalised start where an output's gold and gate values
// differ in a bit that is 0/1 in both, the inputs of every step from the start up to it and both
// outputs, in one line as every trace reads (tarnis/trace_text.hpp: the start is step 0,
// "<step_word> N: inputs (<step_word>s 0..N) ...; y: gold 4'h1, gate 4'h3").
// `hidden_input` (the clock, when each step is one whole cycle and it would read as never
// toggling) is left out of the inputs; empty keeps every input.
std::optional<long long> failing_frame(const std::string& transcript);
std::string trace_script(const std::string& gold_renamed, const std::string& gate_renamed, const std::string& miter,
                         bool multiclock, long long steps, const std::vector<std::string>& outputs,
                         const std::string& log);
std::optional<std::string> describe_trace(const std::string& table, const std::vector<std::string>& outputs,
                                          const char* step_word, const std::string& hidden_input = "");
// Where that run starts the gate's registers (the table's init rows below `gate_i`: a flattened
// register, or with multiclock the sample clk2fflogic keeps of it): name below the gate's top,
// dotted through instances, and '0'/'1' bits. Only names of plain identifiers with 0/1 values.
std::vector<std::pair<std::string, std::string>> gate_start_values(const std::string& table);

}  // namespace tarnis::tiskel
