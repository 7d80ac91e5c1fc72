// The simulation referee: before an engine's proof or the cascade's acceptance counts, Icarus
// simulates gold and gate from their source texts, as the user's own simulation reads them (no
// defines, no translate_off stripping), on one stimulus, and compares the outputs. The stimulus
// mixes random values with the constants written in the texts, runs thousands of cycles with
// the reset held now and then, and is seeded from the texts themselves.
//
// Formal engines prove what yosys reads, and yosys may read a text otherwise than a simulator
// (a constant shift amount taken modulo 2^32, an operand dropped from a concatenation, text
// under `ifdef SYNTHESIS or translate_off, an (* init *) attribute, the priority of two
// asynchronous controls). A proof whose designs simulate differently counts for nothing.
//
// Plain C++: the caller releases the GIL. The child processes get `Request::env`.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnis::sim_referee {

struct Request {
  std::string gold_path, gate_path;  // absolute
  std::string gold_module, gate_module;
  // Files the designs depend on: headers (.inc, .vh, .svh) are found through their folders, the
  // others are compiled before each design (unless one is that design itself).
  std::vector<std::string> dep_files;
  std::vector<std::string> include_dirs;  // -I for both tools, before the dependencies' folders
  std::vector<std::pair<std::string, std::string>> param_overrides;  // of both tops
  std::string clock;  // empty: the single input that clocks the gold's state, else none
  // Empty: none is known; a single-bit input named like a reset (rst, reset_n, cpu_rst, ...) is
  // then held inactive after the first cycles, with rare pulses and holds, to drive the
  // stimulus only (a difference still cannot refute from it).
  std::string reset;
  bool reset_active_low = true;
  // Nothing: derived from the SHA-256 of the designs' and dependencies' texts, so no design can
  // know its stimulus in advance and the same pair always gets the same one.
  std::optional<unsigned> seed;
  double timeout_s = 60;
  std::map<std::string, std::string> env;
  // Set to judge an engine's refutation instead of a proof. A pair where neither design holds
  // state is then judged on the engine's counterexample alone: Icarus runs the `replay` vectors
  // (none given: the vector yosys's own SAT miter of the pair finds), and only a 0/1 difference
  // there refutes; anything else is Differs, its reason saying that yosys and the simulator read
  // the pair apart and on which output. A pair with state is judged as without it.
  bool confirm = false;
  std::vector<std::vector<std::pair<std::string, std::string>>> replay;  // per vector: (input, '0'/'1' bits)
  std::vector<std::string> replay_outputs;  // the outputs the engine saw differ, for the reason
  // Where an engine's counterexample starts the gate's registers (name below the gate's top,
  // dotted through instances, and '0'/'1' bits): in a clocked run with a named reset, the gate
  // then starts from these values instead of x, while the gold's state stays x. A refutation
  // still needs the reset to decide every register of the gold (its netlist run, as without),
  // and the gate's run to hold nothing at x from its very start: from a start where every value
  // is 0/1, Icarus reads no x as false. Ignored otherwise.
  std::vector<std::pair<std::string, std::string>> gate_start;
};

enum class Verdict {
  Agree,       // no output bit where the gold is 0/1 differs
  Refuted,     // a 0/1 difference from reset (or in a block without state): a counterexample
  Differs,     // any other difference: inconclusive
  Unreadable,  // the simulator cannot compile or finish a design, or the stimulus cannot be built
};

struct Result {
  Verdict verdict = Verdict::Unreadable;
  // Agree: how much was compared. Differs: "simulation of the source texts differs ...".
  // Unreadable: "the simulator cannot read ...". Refuted: "simulation of the source texts
  // refutes equivalence from reset ...". Differences name the sample, the inputs and both outputs.
  std::string reason;
  std::string trace;  // the inputs from the start to the first difference, one sample a line
  bool cached = false;
};

// Why a request cannot be run as it stands (a module name that is no plain identifier, a
// parameter that is no plain name and literal, no positive time-out), or nothing. `referee`
// answers such a request Unreadable; a binding may raise instead.
std::optional<std::string> request_problem(const Request& r);

// Decide one pair. Results are kept in-process, keyed by the SHA-256 of every file's content
// and every setting, so callers deciding the same pair pay one run. (A header found through an
// include folder, or a $readmem file, is keyed by the folder's name only: a caller that changes
// one during the process's life must not rely on a kept result.) Never throws for a tool's
// failure or a design's content: that is an Unreadable result.
Result referee(const Request& request);

// Whether a port name reads as a reset, and then whether its name says active low, else
// nothing. The one rule every engine and the host's detector read: a name part split at '_'
// (any case) must be a reset word, rst, reset, arst, srst, areset or sreset, optionally with a
// leading n and a trailing n or b (rst, rst_sync, sys_rst, n_reset, nreset, rstn, aresetn);
// letters inside another word never count (burst_en, first). Active low: such an n or b, or a
// last part n, b or l, or a first part n. Whether a port is an input is the caller's to check.
std::optional<bool> reset_name_active_low(const std::string& name);

// Whether an engine's refutation stands: the request judged with `confirm` set (see Request):
// stands only when the result is Refuted.
Result confirm_refutation(Request request);

// "agree", "refuted", "differs", "unreadable".
const char* verdict_name(Verdict v);

// The reason with the trace appended (for detail texts that carry both).
std::string with_trace(const Result& r);

}  // namespace tarnis::sim_referee
