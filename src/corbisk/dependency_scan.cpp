/*
 * Picks the files beside a source that seem to define modules it instantiates, by pattern matching
 * and not by parsing. Candidate names are drawn from the source's text first, then directory
 * entries are matched against them. Sibling texts come in through a callback, so the selection
 * itself opens no file.
 */
#include "dependency_scan.hpp"

#include <cerrno>
#include <dirent.h>

#include "tarnis/files.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::corbisk {

const std::vector<std::string> sv_keywords = {
    "module", "endmodule", "input", "output", "inout", "wire",     "reg", "logic", "always", "assign",
    "if",     "else",      "begin", "end",    "initial", "function", "task", "for",  "while",  "case"};

namespace {

std::set<std::string> first_groups(const re::Regex& rx, std::string_view text) {
  std::set<std::string> out;
  for (const re::Match& m : rx.finditer(text)) out.insert(m.str(1));
  return out;
}

}  // namespace

std::set<std::string> instantiation_candidates(std::string_view text) {
  static const re::Regex rx(instantiation_re);
  std::set<std::string> out = first_groups(rx, text);
  // "adder u_add (" leaves "adder" in the set, while "else if (" matched as "else" and is dropped
  // here.
  for (const std::string& kw : sv_keywords) out.erase(kw);
  return out;
}

std::set<std::string> declared_modules(std::string_view text) {
  static const re::Regex rx(module_decl_re);
  return first_groups(rx, text);
}

std::string stem_of(std::string_view name) {
  size_t i = name.rfind('.');
  // A leading or trailing dot starts no suffix: "alu.pkg.sv" gives "alu.pkg", but ".sv" and "alu."
  // come back whole.
  if (i != std::string_view::npos && i > 0 && i < name.size() - 1) return std::string(name.substr(0, i));
  return std::string(name);
}

std::vector<std::string> sibling_sources(const std::string& dir, const std::string& own_name) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == EACCES || errno == EPERM) return {};
    throw files::OsError(errno, dir);
  }
  std::vector<std::string> sv, v;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == own_name) continue;
    if (text::endswith(name, ".sv")) sv.push_back(name);
    else if (text::endswith(name, ".v")) v.push_back(name);
  }
  closedir(d);
  // Joining the groups here keeps every .sv file ahead of the .v files, an order
  // select_dependencies preserves.
  sv.insert(sv.end(), v.begin(), v.end());
  return sv;
}

std::vector<std::string> select_dependencies(
    const std::vector<std::string>& siblings, const std::set<std::string>& candidates,
    const std::function<std::optional<std::string>(const std::string& name)>& read) {
  std::vector<std::string> taken;
  for (const std::string& name : siblings) {
    if (candidates.count(stem_of(name))) {
      taken.push_back(name);
      continue;
    }
    std::optional<std::string> text = read(name);
    if (!text) continue;
    for (const std::string& mod : declared_modules(*text)) {
      if (candidates.count(mod)) {
        taken.push_back(name);
        // One match is enough; going on would list a file twice when it declares two candidates.
        break;
      }
    }
  }
  return taken;
}

}  // namespace tarnis::corbisk
