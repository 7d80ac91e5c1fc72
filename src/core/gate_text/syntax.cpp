// A gate the rules cannot read is most often one with a syntax error: yosys says where and what
// in its own words, which the model can act on, where the rules can only name the text they
// stopped at (often the line of `endmodule`).
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rules.hpp"
#include "tarnis/files.hpp"
#include "tarnis/process.hpp"
#include "tarnis/text.hpp"

namespace tarnis::gate_policy::gate_text {

namespace {

constexpr double kParseTimeoutS = 5.0;
// Past this a text is no gate a model wrote by hand; yosys's parse of a hostile one (bracket
// or block nesting by the hundred thousand) would take seconds.
constexpr size_t kLongestParsedText = 256 * 1024;
constexpr size_t kLongestMessage = 90;  // the engines keep 200 characters of a detail, line included

// The search path as it was when the library was loaded (an import, with the GIL held), with the
// usual tool folders after it: the environment read later, from a thread without the GIL, could
// race another thread's setenv.
const std::string kToolPath = [] {
  const char* p = std::getenv("PATH");
  std::string path = p ? p : "";
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin"}) path += std::string(path.empty() ? "" : ":") + d;
  return path;
}();

}  // namespace

bool may_be_syntax_error(const std::string& refusal) {
  return refusal.rfind("text the rules do not read (", 0) == 0 ||
         refusal.rfind("a constant that may lose bits or that the rules cannot work out (", 0) == 0;
}

std::optional<std::string> yosys_syntax_error(std::string_view text) {
  if (text.size() > kLongestParsedText) return std::nullopt;
  try {
    std::string yosys = proc::which("yosys", kToolPath);
    if (yosys.empty()) return std::nullopt;
    // The text goes to a fixed name in a private folder that is yosys's working folder, and the
    // file is named on the command line, so nothing of it becomes script text; the `.sv` name
    // reads it as `read_verilog -sv` does.
    files::TempDir dir("tarnis_gate_parse_");
    files::write_new_file(dir.path() + "/gate.sv", text, 0600);
    proc::Spec spec;
    spec.argv = {yosys, "-q", "-p", "", "gate.sv"};  // an empty script: no shell after the read
    spec.env = std::map<std::string, std::string>{{"PATH", kToolPath}, {"HOME", dir.path()}};
    spec.cwd = dir.path();
    spec.timeout_s = kParseTimeoutS;
    spec.max_output_bytes = 1 << 16;
    proc::Result r = proc::run(spec);
    if (r.timed_out || r.not_found || r.exit_code == 0) return std::nullopt;
    for (const std::string& raw : text::splitlines(r.err + "\n" + r.out)) {
      std::string line = text::strip(raw);
      // "gate.sv:3: ERROR: syntax error, unexpected ';'"
      size_t error = line.find("ERROR: ");
      if (error == std::string::npos) continue;
      std::string what = text::strip(line.substr(error + 7));
      // A macro the gold's headers define, or a file they include, is not here: no word on the
      // gate's own text.
      if (text::contains(what, "macro") || text::contains(what, "include")) return std::nullopt;
      // Its line, where yosys names one; the rules' own reason otherwise.
      if (line.rfind("gate.sv:", 0) != 0) return std::nullopt;
      size_t colon = line.find(':', 8);
      std::string n = line.substr(8, colon == std::string::npos ? 0 : colon - 8);
      if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      if (what.size() > kLongestMessage) {
        size_t cut = kLongestMessage;
        while (cut > 0 && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        what = what.substr(0, cut) + "...";
      }
      return at(Rule::yosys_syntax_error, "a syntax error (yosys: " + what + ")" + kNotAllowed + "write text yosys reads", std::stoul(n));
    }
  } catch (const std::exception&) {
    // No folder, no file or no start: the rules' own reason stands.
  }
  return std::nullopt;
}

}  // namespace tarnis::gate_policy::gate_text
