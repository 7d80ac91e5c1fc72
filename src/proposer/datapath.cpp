// Data-path lines of the preserve_datapath mode: which gold lines drive the data-output ports,
// splicing them into a gate mechanically (models do not copy code reliably), and checking that
// a gate still holds them.
#include <algorithm>
#include <set>

#include "proposer.hpp"
#include "tarnis/py.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::proposer {

namespace {

// Works on source text line by line, with substring tests instead of a Verilog parser. Port
// records built from a signature tell which outputs carry data. From them the gold's driving lines
// are extracted, a block of gold text is spliced into a gate, and a gate is compared with a list
// of lines to keep. The steps share no state, so the caller carries the ports and lines from one
// to the next.
bool is_data_port_name(const std::string& name) {
  std::string low = text::lower(name);
  return text::contains(low, "dout") || text::contains(low, "data");
}

bool mentions_any(std::string_view line, const std::set<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return text::contains(line, n); });
}

// Expects a stripped line, since both tests look at its first characters.
bool opens_always_block(std::string_view stripped) {
  return text::startswith(stripped, "always_comb") || text::startswith(stripped, "always @");
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Words that are not signals to follow. As a dependency, "if" or "end" would match by substring in
// nearly every always block and pull it in.
const std::set<std::string>& rhs_stopwords() {
  static const std::set<std::string> words = {"begin", "end", "if", "else", "for", "int", "integer", "DATA_WIDTH"};
  return words;
}

}  // namespace

// Two passes: the first keeps assign lines that mention a data port and collects the names on
// their right side, the second keeps always blocks that use those names. "assign dout = rd_en &
// mem_q;" yields rd_en and mem_q. The result lists assigns first, then blocks, not source order.
std::vector<std::string> extract_datapath_lines(std::string_view gold_sv, const std::vector<Port>& ports) {
  std::set<std::string> output_ports, data_ports;
  for (const Port& p : ports)
    if (p.is_output) output_ports.insert(p.name);
  for (const std::string& n : output_ports)
    if (is_data_port_name(n)) data_ports.insert(n);
  // With no data-like name among the outputs, all of them count as data ports.
  // inject_gold_datapath has no such fallback and returns the gate unchanged.
  if (data_ports.empty()) data_ports = output_ports;

  const std::vector<std::string> lines = text::splitlines(gold_sv);
  std::vector<std::string> preserved;
  std::set<std::string> internal_deps;
  static const re::Regex non_ident("[^a-zA-Z_0-9]+");

  for (const std::string& line : lines) {
    std::string stripped = text::strip(line);
    if (!(mentions_any(stripped, data_ports) && text::contains(stripped, "assign"))) continue;
    preserved.push_back(text::rstrip(line));
    size_t eq = stripped.find('=');
    std::string rhs = eq == std::string::npos ? std::string() : stripped.substr(eq + 1);
    for (const std::string& piece : non_ident.split(rhs)) {
      // The empty test must come first, because splitting can yield empty pieces and piece[0] is
      // read next.
      if (piece.empty() || !is_ascii_letter(piece[0])) continue;
      if (output_ports.count(piece) || rhs_stopwords().count(piece)) continue;
      internal_deps.insert(piece);
    }
  }
  if (internal_deps.empty()) return preserved;

  bool in_block = false, touches = false;
  int depth = 0;
  std::vector<std::string> block;
  for (const std::string& line : lines) {
    std::string stripped = text::strip(line);
    if (!in_block) {
      if (opens_always_block(stripped)) {
        in_block = true;
        block = {text::rstrip(line)};
        // Without a begin on the opening line the depth starts at 0, and a begin on a later line
        // raises it to 1.
        depth = text::contains(stripped, "begin") ? 1 : 0;
        touches = false;
      }
      continue;
    }
    block.push_back(text::rstrip(line));
    // Counted before the end test so that "end else begin" cancels out: depth 1 goes to 2 and back
    // to 1. In the other order it would reach 0 and close the block early.
    if (text::contains(stripped, "begin")) ++depth;
    if (stripped == "end" || text::startswith(stripped, "end ") || stripped == "end;") {
      --depth;
      if (depth <= 0) {
        if (touches) {
          // A block reaches the result whole or not at all: repeated lines inside it (a second
          // "end") are part of the code. Only a block already present line for line (the same
          // text twice in the gold) is skipped, so the list carries no repeats.
          bool all_present = std::all_of(block.begin(), block.end(), [&](const std::string& l) {
            return std::find(preserved.begin(), preserved.end(), l) != preserved.end();
          });
          if (!all_present) preserved.insert(preserved.end(), block.begin(), block.end());
        }
        in_block = false;
        block.clear();
      }
    }
    // Both "=" and "<=" satisfy this test. It comes after the closing check, so a block's final
    // end line cannot make that block count; the flag is cleared when the next block opens.
    if (mentions_any(stripped, internal_deps) && text::contains(stripped, "=")) touches = true;
  }
  return preserved;
}

std::string inject_gold_datapath(const std::string& gate_sv, std::string_view gold_block,
                                 const std::vector<Port>& ports) {
  std::set<std::string> data_ports;
  for (const Port& p : ports)
    if (p.is_output && is_data_port_name(p.name)) data_ports.insert(p.name);
  if (data_ports.empty()) return gate_sv;

  // Line ends are kept so that joining the pieces reproduces the untouched text exactly.
  const std::vector<std::string> lines = text::splitlines(gate_sv, /*keepends=*/true);
  auto concat = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += lines[i];
    return out;
  };

  std::optional<size_t> assign_at;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string stripped = text::strip(lines[i]);
    if (mentions_any(stripped, data_ports) && text::contains(stripped, "assign")) {
      assign_at = i;
      break;
    }
  }
  if (assign_at) {
    std::optional<size_t> start;
    // The decrement inside the condition visits assign_at - 1 down to 0 without an unsigned index
    // wrapping into the body.
    for (size_t j = *assign_at; j-- > 0;) {
      if (opens_always_block(text::strip(lines[j]))) {
        start = j;
        break;
      }
    }
    if (start) return concat(0, *start) + std::string(gold_block) + "\n" + concat(*assign_at + 1, lines.size());
  }
  for (size_t k = lines.size(); k-- > 0;) {
    if (text::startswith(text::strip(lines[k]), "endmodule"))
      return concat(0, k) + "\n" + std::string(gold_block) + "\n" + concat(k, lines.size());
  }
  return gate_sv;
}

// Makes indentation and spacing runs irrelevant to the comparison, but "a=b" and "a = b" remain
// different.
std::string normalize_ws(std::string_view s) {
  static const re::Regex ws("\\s+");
  return ws.sub(text::strip(s), " ");
}

// Returns the entries the gate lacks, in their own spelling; an empty result means none is
// missing. The gate's lines form a set, so order and repetition are not checked. Each entry must
// be a single line, since it is compared with single gate lines.
std::vector<std::string> validate_datapath_preserved(std::string_view gate_sv,
                                                     const std::vector<std::string>& preserve_lines) {
  std::set<std::string> gate_normalized;
  for (const std::string& line : text::splitlines(gate_sv)) gate_normalized.insert(normalize_ws(line));
  std::vector<std::string> missing;
  for (const std::string& entry : preserve_lines) {
    std::string n = normalize_ws(entry);
    if (!n.empty() && !gate_normalized.count(n)) missing.push_back(text::rstrip(entry));
  }
  return missing;
}

std::vector<Port> ports_of(nb::handle sig) {
  std::vector<Port> out;
  nb::object ports = sig.attr("get")("ports", nb::list());
  for (nb::handle entry : ports) {
    nb::object direction = entry.attr("get")("direction");
    Port p;
    if (!direction.is_none()) {
      std::string d = py::require_str(direction, "port direction");
      p.is_output = text::lower(d) == "output";
    }
    // The name is read only for outputs, so an entry of another direction may lack one; its record
    // is still added, with an empty name.
    if (p.is_output) p.name = py::require_str(entry["name"], "port name");
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tarnis::proposer
