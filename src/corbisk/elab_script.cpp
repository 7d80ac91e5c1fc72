/*
 * Builds the yosys script as one string and offers the checks its pieces must pass.
 * build_elab_script itself checks nothing, so callers run the checks before they fill the
 * ElabScript.
 */
#include "elab_script.hpp"

#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::corbisk {

namespace {

std::string in_double_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::optional<std::string> chparam_literal(std::string_view value) {
  // Compiled once, on first use.
  static const re::Regex rx(_VERILOG_NUMERIC_LITERAL_RE);
  std::string trimmed = text::strip(value);
  // The whole text must match: " 8'hFF " gives "8'hFF", while "8'hFF; x" gives nothing.
  if (!rx.fullmatch(trimmed)) return std::nullopt;
  return trimmed;
}

bool is_header_suffix(std::string_view suffix) {
  return suffix == ".inc" || suffix == ".vh" || suffix == ".svh";
}

bool path_within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  // The root needs its own case because it already ends in the separator that the next test looks
  // for after it.
  if (root == "/") return !path.empty() && path.front() == '/';
  // With root "/b", "/b/top" is inside, but "/bad" is not: the character after the prefix is "a".
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

bool fits_unquoted(std::string_view path) {
  static const re::Regex unsafe(R"([\s"';#])");
  return !path.empty() && !unsafe.search(path);
}

std::string chparam_command(std::string_view name, std::string_view value, std::string_view top) {
  return "chparam -set " + std::string(name) + " " + std::string(value) + " " + std::string(top) + "; ";
}

std::string build_elab_script(const ElabScript& s) {
  std::vector<std::string> flags;
  for (const std::string& dir : s.include_dirs) flags.push_back("-I" + dir);
  std::vector<std::string> sources;
  for (const std::string& src : s.sources) sources.push_back(in_double_quotes(src));
  // The chparam commands stand before hierarchy and flatten so that the design is elaborated with
  // the fixed values.
  return "read_verilog -sv -formal -DFORMAL=0 " + text::join(flags, " ") + " " + text::join(sources, " ") + " " +
         in_double_quotes(s.gold) + "; " + s.chparams + "hierarchy -check -top " + s.top +
         "; proc; opt; flatten; opt; write_verilog -noattr " + in_double_quotes(s.output);
}

}  // namespace tarnis::corbisk
