// Design-text policy: a small lexer that skips comments, strings and escaped identifiers and
// looks at every system-task name in code.
#include "tarnis/gate_policy.hpp"

#include <array>
#include <cctype>

#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"

namespace tarnis::gate_policy {
namespace {

bool is_ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Prefixes of system tasks that touch files or the host: any $f... file task, memory dumps,
// VCD/FSDB dumps, shell escapes.
bool refused_task(std::string_view name) {
  static constexpr std::array<std::string_view, 7> prefixes = {
      "$f", "$writemem", "$dump", "$system", "$sdf_annotate", "$save", "$restart"};
  // $finish, $fatal and $fell read no file and run nothing.
  static constexpr std::array<std::string_view, 3> allowed_f = {"$finish", "$fatal", "$fell"};
  for (auto a : allowed_f)
    if (name == a) return false;
  for (auto p : prefixes)
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

std::string at_line(std::string_view what, size_t line) {
  return std::string(what) + " (line " + std::to_string(line) + ")";
}

// After a $readmemh/$readmemb name: skip blanks and "(", then expect a string literal.
std::optional<std::string> readmem_path(std::string_view t, size_t i) {
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  if (i >= t.size() || t[i] != '(') return std::nullopt;
  ++i;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  if (i >= t.size() || t[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\' || t[i] == '\n') return std::nullopt;  // escapes: not a plain literal
    out += t[i];
  }
  if (i >= t.size()) return std::nullopt;
  return out;
}

bool inside(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir.back() == '/' || path[dir.size()] == '/'));
}

}  // namespace

std::optional<std::string> check_text(std::string_view t, const std::string& bundle_dir) {
  size_t line = 1;
  for (size_t i = 0; i < t.size();) {
    char c = t[i];
    if (c == '\n') { ++line; ++i; continue; }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      size_t stop = end == std::string_view::npos ? t.size() : end + 2;
      for (size_t k = i; k < stop; ++k) line += t[k] == '\n';
      i = stop;
      continue;
    }
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
        if (t[i] == '\n') ++line;
      }
      ++i;
      continue;
    }
    if (c == '\\') {  // escaped identifier: up to the next white space
      while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      continue;
    }
    if (c == '`' && i + 1 < t.size() && t[i + 1] == '`')
      return at_line("macro token pasting is not allowed in a design", line);
    if (is_ident_char(c) && c != '$') {
      while (i < t.size() && is_ident_char(t[i])) ++i;
      continue;
    }
    if (c == '$') {
      size_t start = i++;
      while (i < t.size() && is_ident_char(t[i])) ++i;
      std::string_view name = t.substr(start, i - start);
      if (name == "$readmemh" || name == "$readmemb") {
        auto rel = readmem_path(t, i);
        if (!rel || rel->empty() || (*rel)[0] == '/')
          return at_line(std::string(name) + " needs a literal relative path inside the bundle",
                         line);
        std::string root = paths::resolve_path(bundle_dir.empty() ? "." : bundle_dir);
        std::string target = paths::resolve_path(root + "/" + *rel);
        if (!inside(target, root))
          return at_line(std::string(name) + " path \"" + *rel + "\" is outside the bundle",
                         line);
        continue;
      }
      if (refused_task(name))
        return at_line(std::string(name) + " is not allowed in a design", line);
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

std::optional<std::string> check_file(const std::string& path, const std::string& bundle_dir) {
  std::string text;
  try {
    if (!files::is_regular_file(path)) return "design file is not a regular file: " + path;
    text = files::read_bytes(path);
  } catch (const std::exception&) {
    return "design file cannot be read: " + path;
  }
  return check_text(text, bundle_dir);
}

}  // namespace tarnis::gate_policy
