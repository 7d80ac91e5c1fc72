#include "engines.hpp"

#include "tarnis/provable_subset.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"
#include "tarnis/yosys_pair.hpp"

namespace tarnis::sorvane::engines {

namespace {
// Storage whose output has no initial value.
const char* const kUninitialisedCheck = "t:$*dff* t:$*latch* %u %co:+[Q] w:* %i a:init %d";
}  // namespace

std::string checked_preparation() {
  // The designs are read without FORMAL defined (yosys defines it even for -DFORMAL=0): an
  // `ifdef FORMAL` block must not swap in logic that synthesis never sees.
  // proc runs without its closing opt_expr, which folds a shift by an x or z amount into no
  // shift; z constants then become x. Hierarchy is flattened through keep_hierarchy and
  // memories are mapped, so the checks below see every flip-flop and memory port.
  // An input port driven from inside the design would silently fix that input in a miter;
  // `check` only sees such a driver once the connection is a buffer cell (on a scratch copy).
  // x is refused: AIGER has no x (it becomes 0) and SAT's x is pessimistic (`t ^ t` stays x),
  // so either engine could match a gate x against a defined gold value. Checked on that scratch
  // copy after out-of-range selects and dividers are lowered with an explicit x (their x is
  // otherwise read as a fixed value).
  // Registers without an initial value are refused (ABC's AIGER flow and a zero-start
  // induction would pin them to zero, while the system's convention lets them start anywhere),
  // and the design must lie in the provable subset (tarnis/provable_subset.hpp) with one clock
  // input: every engine behind these scripts models one rising clock edge.
  return std::string("proc -noopt; ") + provable::kZAsX +
         "; opt_clean; memory; setattr -mod -unset keep_hierarchy; setattr -unset keep_hierarchy; "
         "flatten; opt_clean; check -assert; "
         "design -save tarnis_unbuffered; insbuf; check -assert; " + provable::lower_x(provable::kShiftxMapFile) +
         "; setundef -anyseq; select -assert-none t:$anyseq; design -load tarnis_unbuffered; "
         "chformal -remove; "
         "select -assert-none " + kUninitialisedCheck + "; " +
         provable::rules("");
}

namespace {

std::optional<std::string> refusal_of(const std::string& transcript, const std::string& subject) {
  if (auto outside = provable::violation(transcript)) return outside;
  for (const std::string& line : text::splitlines(transcript)) {
    if (text::startswith(line, "ERROR: Assertion failed: selection is not empty: t:$anyseq"))
      return (subject.empty() ? std::string("design") : "the " + subject) +
             " holds an x or z value (a constant, an out-of-range select, a division by a "
             "divisor that may be zero or a shift by an unknown amount), which the fallback engines "
             "cannot model";
    if (text::startswith(line, "ERROR: Assertion failed: selection is not empty: ") &&
        text::endswith(text::strip(line), kUninitialisedCheck))
      return std::string("a register without an initial value, which the fallback engines would start at zero "
                         "(it may start anywhere, and they apply no reset)");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refusal(const std::string& transcript) { return refusal_of(transcript, ""); }

std::string failure(const std::string& transcript, const std::string& subject) {
  if (auto why = refusal_of(transcript, subject)) return *why;
  for (const std::string& line : text::splitlines(transcript))
    if (text::startswith(line, "ERROR:")) return text::strip(line.substr(6));
  return "yosys failed";
}

std::string failing_side(const std::string& transcript, const std::string& gate) {
  for (const std::string& line : text::splitlines(transcript))
    if (text::endswith(line, ". Executing Verilog-2005 frontend: " + gate)) return "gate";
  return "gold";
}

std::string interface_script(const std::string& gold, const std::string& gold_module, const std::string& gate,
                             const std::string& gate_module, const std::string& dir) {
  // The gate first: it is the side that changes from call to call, and the one a slow read or a
  // renamed module comes from. FORMAL stays undefined, as for the engines.
  return "read_verilog -sv \"" + gate + "\"; ls; hierarchy -check -top " + gate_module + "; proc -noopt; write_json \"" +
         dir + "/gate.json\"; design -reset; read_verilog -sv \"" + gold + "\"; hierarchy -check -top " + gold_module +
         "; proc -noopt; write_json \"" + dir + "/gold.json\"";
}

std::vector<std::string> listed_modules(const std::string& transcript) {
  static const re::Regex count(R"(^\d+ modules:$)");
  std::vector<std::string> names;
  bool in_listing = false;
  for (const std::string& line : text::splitlines(transcript)) {
    if (!in_listing) {
      in_listing = count.match(text::strip(line)).has_value();
      continue;
    }
    if (!text::startswith(line, "  ") || text::strip(line).empty()) break;
    names.push_back(text::strip(line));
  }
  return names;
}

std::string clock_list_command(const std::string& out) {
  return "tee -q -o " + out + " select -list t:$*dff* %ci1:+[CLK] w:* %i";
}

std::vector<std::string> clock_names(const std::string& listing) {
  std::vector<std::string> names;
  for (const std::string& line : text::splitlines(listing)) {
    std::string l = text::strip(line);
    if (l.empty()) continue;
    size_t slash = l.find('/');
    names.push_back(slash == std::string::npos ? l : l.substr(slash + 1));
  }
  return names;
}

std::string aiger_export_script(const std::string& source, const std::string& module, const std::string& map,
                                const std::string& clocks, const std::string& target) {
  return "read_verilog -sv \"" + source + "\"; hierarchy -check -top " + module + "; " +
         checked_preparation() + "; " + clock_list_command(clocks) +
         "; opt; techmap; dffunmap; aigmap; opt_clean; write_aiger -zinit -map " + map + " \"" + target + "\"";
}

std::string miter_script(const std::string& gold, const std::string& gold_module, const std::string& gate,
                         const std::string& gate_module, const std::string& out) {
  std::string prep = checked_preparation();
  return yosys_pair::load_apart({"read_verilog -sv \"" + gold + "\"", gold_module, prep},
                                {"read_verilog -sv \"" + gate + "\"", gate_module, prep}) +
         // outputs gold_<port>/gate_<port> too, so a counterexample shows both designs' values
         "; miter -equiv -flatten -make_assert -make_outputs tarnis_gold tarnis_gate miter; hierarchy -top miter; "
         "opt_clean; "
         // gold and gate must share their one clock
         "select -assert-max 1 t:$*dff* %ci1:+[CLK] w:* %i; "
         "write_verilog -sv \"" + out + "\"";
}

std::optional<AigerPorts> read_aiger_map(const std::string& map_text) {
  AigerPorts ports;
  for (const std::string& line : text::splitlines(map_text)) {
    std::vector<std::string> f = text::split_whitespace(line);
    if (f.empty()) continue;
    if (f[0] == "init") return std::nullopt;
    if (f[0] == "input") ports.inputs.push_back(line);
    else if (f[0] == "output") ports.outputs.push_back(line);
  }
  return ports;
}

std::string strip_ansi(const std::string& s) {
  static const re::Regex ansi(R"(\x1b\[[0-9;]*[A-Za-z])");
  return ansi.sub(s, "");
}

DsecVerdict classify_dsec(const std::string& abc_stdout) {
  std::string out = strip_ansi(abc_stdout);
  bool refuted = text::contains(out, "NOT EQUIVALENT");
  if (refuted) return DsecVerdict::NotEquivalent;
  if (text::contains(out, "Networks are equivalent")) return DsecVerdict::Equivalent;
  return DsecVerdict::Undecided;
}

const char* const kDelayAbcScript = "strash; dch -f; map -D 1000; print_stats\n";

std::optional<std::string> find_abc_delay(const std::string& transcript) {
  // Only ABC's own statistics line: a path echoed in the log must never pass for a delay.
  static const re::Regex stats(R"(^ABC: netlist\s*:.*?\b[Dd]elay\s*=\s*([0-9.]+))", re::MULTILINE);
  auto m = stats.search(strip_ansi(transcript));
  if (!m) return std::nullopt;
  return m->str(1);
}

}  // namespace tarnis::sorvane::engines
