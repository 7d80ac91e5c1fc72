// Tool scripts and transcript readers of the fallback engines (plain C++). The scripts refuse,
// inside yosys, every design they could not check soundly: one outside the provable subset,
// conflicting drivers or loops (`check -assert`), missing submodules (`hierarchy -check`), x
// values, and registers without an initial value, which ABC's AIGER flow and a zero-start
// induction would silently pin to zero while the system's convention lets them start anywhere.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tarnis::sorvane::engines {

// Preparation of one design for a formal engine, after its read and hierarchy commands. It
// reads the out-of-range select lowering from provable::kShiftxMapFile in the working directory
// (provable::write_shiftx_map), and stops the run on a design outside the provable subset.
std::string checked_preparation();
// Why `checked_preparation` stopped a run, naming the construct, from its transcript; nullopt
// when it did not stop on one of its own checks.
std::optional<std::string> refusal(const std::string& transcript);
// Why a preparation or export run failed: the refusal, else yosys's first error line. `subject`
// ("gold", "gate" or empty when the run cannot tell) names the design an x or z was found in.
std::string failure(const std::string& transcript, const std::string& subject = "");
// Which design of a `miter_script` run its preparation stopped on: "gate" once yosys read the
// gate's file (named as the script names it), else "gold".
std::string failing_side(const std::string& transcript, const std::string& gate);

// yosys -p script reading the gate (listing the modules it defines on the log), then the gold,
// each elaborated apart and written as JSON (`gate.json`, `gold.json` in `dir`) for their ports.
std::string interface_script(const std::string& gold, const std::string& gold_module, const std::string& gate,
                             const std::string& gate_module, const std::string& dir);
// The module names an `ls` printed on a yosys log (the first listing).
std::vector<std::string> listed_modules(const std::string& transcript);

// yosys -p script exporting `module` of `source` to AIGER with a port map and the list of its
// clock wires. Paths must already be sanitized (no blanks, quotes or semicolons); the map and
// clock-list paths are option values and stand unquoted because yosys keeps quote characters
// in option values.
std::string aiger_export_script(const std::string& source, const std::string& module, const std::string& map,
                                const std::string& clocks, const std::string& target);
// The clock port names in a `select -list` listing ("module/name" lines), module part dropped.
std::vector<std::string> clock_names(const std::string& listing);

// yosys -p script writing an equivalence miter (top "miter", one assertion, outputs
// gold_<port>/gate_<port> beside "trigger") of two designs.
std::string miter_script(const std::string& gold, const std::string& gold_module, const std::string& gate,
                         const std::string& gate_module, const std::string& out);

// The input and output lines of a write_aiger map, in file order; nullopt when the map holds an
// "init" line (a register without an initial value became an extra input).
struct AigerPorts {
  std::vector<std::string> inputs, outputs;
  bool operator==(const AigerPorts&) const = default;
};
std::optional<AigerPorts> read_aiger_map(const std::string& map_text);

std::string strip_ansi(const std::string& s);

enum class DsecVerdict { Equivalent, NotEquivalent, Undecided };
// Both claims in one transcript never count as a proof.
DsecVerdict classify_dsec(const std::string& abc_stdout);

// The ABC delay script and the reader of its statistics line.
extern const char* const kDelayAbcScript;
std::optional<std::string> find_abc_delay(const std::string& transcript);

}  // namespace tarnis::sorvane::engines
