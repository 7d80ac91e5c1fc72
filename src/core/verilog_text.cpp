/*
 * Small lexical helpers for scanning Verilog source text without parsing it.
 */
#include "tarnis/verilog_text.hpp"

#include <cctype>
#include <unordered_set>

namespace tarnis::verilog {

// Replaces comments by spaces and keeps their line ends, so the result has the same length and
// offsets and line numbers still fit the original.
std::string blank_comments(std::string_view t) {
  std::string out(t);
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    // Strings are stepped over so that "//" inside one stays text. A backslash hides the next
    // character, and a line feed ends an unclosed string.
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"' && t[i] != '\n'; ++i)
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
      ++i;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      // Icarus also ends a line comment at a lone carriage return: what follows is code to it.
      for (; i < t.size() && t[i] != '\n' && t[i] != '\r'; ++i) out[i] = ' ';
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      // An unclosed block comment runs to the end of the text.
      size_t stop = end == std::string_view::npos ? t.size() : end + 2;
      for (; i < stop; ++i)
        if (t[i] != '\n' && t[i] != '\r') out[i] = ' ';
    } else {
      ++i;
    }
  }
  return out;
}

// The cast matters: std::isalnum is undefined for negative char values.
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Expects the name without its backtick, in exact case.
bool is_compiler_directive(std::string_view name) {
  static const std::unordered_set<std::string_view> directives = {
      "define", "undef", "undefineall", "ifdef", "ifndef", "elsif", "else", "endif", "timescale",
      "default_nettype", "resetall", "celldefine", "endcelldefine", "line", "pragma", "include",
      "begin_keywords", "end_keywords", "unconnected_drive", "nounconnected_drive",
      "default_decay_time", "default_trireg_strength", "delay_mode_distributed", "delay_mode_path",
      "delay_mode_unit", "delay_mode_zero", "protect", "endprotect", "__FILE__", "__LINE__"};
  return directives.count(name) > 0;
}

}  // namespace tarnis::verilog
