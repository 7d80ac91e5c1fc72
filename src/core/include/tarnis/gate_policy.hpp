// What a design may ask a tool to do with the file system. Gates are model-written text and
// bundles are user-filled folders; yosys and Icarus run their system tasks with our rights, so
// every design text is checked here before any tool reads it.
//
// Allowed system tasks and functions are the ones that touch no file and run nothing ($display,
// $signed, $clog2, $finish, ...); every other one is refused ($fopen, $fwrite, $writememh,
// $dumpfile, $system, $sdf_annotate, a task this list does not know). $readmemh/$readmemb and
// `include take only a literal relative path (no "..") that resolves inside the bundle folder,
// also from the design file's own folder (yosys looks there after its working directory); an
// included file found there is checked the same way. Token pasting, strings broken across lines
// and unterminated strings or comments are refused: the tools might read them otherwise.
//
// The tools resolve relative names against their working directory, so the caller runs them
// where that lookup stays inside the bundle (see docs/architecture.md).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnis::gate_policy {

// Whose text is checked. The user's designs (gold, dependencies, headers) get the file-access
// rules only. A gate is model-written: on top of those it must read the same to a synthesis
// tool and to a simulator, so the gate rules (gate_text/) admit only the subset both read
// alike: no directives but `timescale and `default_nettype, tool comments, attributes, system
// tasks but $signed/$unsigned/$clog2/$bits/$readmem*, delays, simulator-only statements, casts,
// out-of-range constant shifts or incomplete event lists; ASCII code; combinational blocks that
// read a signal and write each variable before reading it; functions that read only their
// arguments; blocking assignments in clocked blocks only to temporaries of that block; constants
// that keep their value at the language's widths; module variables declared with constant values
// only; case items of the selector's sign and width. A text the rules cannot read gets yosys's
// syntax error where yosys finds one.
enum class Role {
  design,
  // The proposed gate text itself, all of it model-written. Macro uses are allowed only for
  // macros the gold's headers (given apart) define for every tool alike.
  gate,
  // A gate file as the iteration bundle writes it: the gold's headers first (the text before the
  // first module), then the proposed gate. The leading text is read as those headers.
  gate_file,
};

// nullopt when `design_text` may reach a tool; otherwise a message that names the construct and
// its line, e.g. "$fopen is not allowed in a design (line 3)". `bundle_dir` is the folder the
// design's relative $readmem paths resolve from and must stay inside. `headers`: for
// Role::gate, the gold's header text the gate is read after (its macros).
std::optional<std::string> check_text(std::string_view design_text, const std::string& bundle_dir,
                                      Role role = Role::design, std::string_view headers = {});

// The same for a design file: read as bytes (regular files only); an unreadable file is refused.
std::optional<std::string> check_file(const std::string& path, const std::string& bundle_dir,
                                      Role role = Role::design);

// check_file with the folder that holds the file as its bundle.
std::optional<std::string> check_file_in_place(const std::string& path, Role role = Role::design);

// The gate rules alone (no file access checked): for Role::gate `text` is the proposed gate and
// `headers` the gold's headers; for Role::gate_file `text` is the whole file. Role::design
// always passes.
std::optional<std::string> gate_text_refusal(std::string_view text, Role role, std::string_view headers = {});

// ---- for tests only ---------------------------------------------------------------------------
// The rules' table: each refusal rule's name and whether a test may switch it off, and the names
// of the construct kinds the rules admit.
std::vector<std::pair<std::string, bool>> gate_rule_names();
std::vector<std::string> gate_construct_names();

// check_text of a proposed gate (Role::gate, or a whole gate file with Role::gate_file) with the
// named rules switched off: the refusal, the name of the rule that made it, and the construct
// kinds the text uses. Unknown names, rules that guard the rules' own reading, and Role::design
// are std::invalid_argument. No production path calls it.
struct RuleProbe {
  std::optional<std::string> refusal;
  std::string rule;
  std::vector<std::string> kinds;
};
RuleProbe probe_gate_text(std::string_view text, const std::string& bundle_dir, const std::vector<std::string>& off,
                          Role role = Role::gate);

}  // namespace tarnis::gate_policy
