#include "tarnis/plain_case.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "tarnis/files.hpp"
#include "tarnis/verilog_text.hpp"

namespace tarnis::plain_case {

namespace {

bool plain_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool plain_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Blanks the words full_case and parallel_case in a comment span [b, e): yosys reads them as
// directives after "synopsys" or "synthesis"; to a simulator the comment says nothing either way.
void blank_case_words(std::string& out, size_t b, size_t e, bool& changed) {
  size_t i = b;
  while (i < e) {
    if (!plain_ident_start(out[i])) {
      ++i;
      continue;
    }
    size_t k = i;
    while (k < e && verilog::is_ident_char(out[k])) ++k;
    std::string_view w(out.data() + i, k - i);
    if (w == "full_case" || w == "parallel_case") {
      for (size_t j = i; j < k; ++j) out[j] = ' ';
      changed = true;
    }
    i = k;
  }
}

// The literal path of a string starting at `q` (its opening quote), up to the closing quote on
// the same line; empty when there is none or it holds an escape (the policy refuses those).
std::string quoted_literal(std::string_view t, size_t q) {
  if (q >= t.size() || t[q] != '"') return "";
  size_t k = q + 1;
  while (k < t.size() && t[k] != '"' && t[k] != '\n' && t[k] != '\\') ++k;
  if (k >= t.size() || t[k] != '"') return "";
  return std::string(t.substr(q + 1, k - q - 1));
}

size_t skip_plain_blanks(std::string_view t, size_t k) {
  while (k < t.size() && plain_blank(t[k])) ++k;
  return k;
}

}  // namespace

Reading read_plain(std::string_view t) {
  Reading r;
  r.text.assign(t);
  std::string& out = r.text;
  size_t i = 0;
  bool in_attribute = false;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      // yosys ends a line comment at the line feed only.
      size_t e = t.find('\n', i);
      if (e == std::string_view::npos) e = t.size();
      blank_case_words(out, i + 2, e, r.changed);
      i = e;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      size_t e = end == std::string_view::npos ? t.size() : end;
      blank_case_words(out, i + 2, e, r.changed);
      i = end == std::string_view::npos ? t.size() : end + 2;
    } else if (c == '"') {
      for (++i; i < t.size() && t[i] != '"' && t[i] != '\n'; ++i)
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
      ++i;
    } else if (c == '\\') {
      // An escaped identifier runs to white space (a line continuation is a blank too).
      while (i < t.size() && !plain_blank(t[i])) ++i;
    } else if (c == '(' && i + 1 < t.size() && t[i + 1] == '*' && !in_attribute) {
      // `(*)` is an event list, not an attribute instance.
      size_t k = skip_plain_blanks(t, i + 2);
      in_attribute = !(k < t.size() && t[k] == ')');
      i += 2;
    } else if (c == '*' && i + 1 < t.size() && t[i + 1] == ')' && in_attribute) {
      in_attribute = false;
      i += 2;
    } else if (c == '`') {
      size_t k = i + 1;
      while (k < t.size() && verilog::is_ident_char(t[k])) ++k;
      if (t.substr(i + 1, k - i - 1) == "include") {
        std::string path = quoted_literal(t, skip_plain_blanks(t, k));
        if (!path.empty()) r.includes.push_back(std::move(path));
      }
      i = k;
    } else if (c == '$') {
      size_t k = i + 1;
      while (k < t.size() && verilog::is_ident_char(t[k])) ++k;
      std::string_view name = t.substr(i, k - i);
      if (name == "$readmemh" || name == "$readmemb") {
        size_t p = skip_plain_blanks(t, k);
        if (p < t.size() && t[p] == '(') {
          std::string path = quoted_literal(t, skip_plain_blanks(t, p + 1));
          if (!path.empty()) r.data_files.push_back(std::move(path));
        }
      }
      i = k;
    } else if (plain_ident_start(c)) {
      size_t k = i;
      while (k < t.size() && verilog::is_ident_char(t[k])) ++k;
      std::string_view w = t.substr(i, k - i);
      if (w == "unique" || w == "unique0" || w == "priority") {
        // Keywords in SystemVerilog: in a text yosys reads they can only qualify a case.
        for (size_t j = i; j < k; ++j) out[j] = ' ';
        r.changed = true;
      } else if (in_attribute && (w == "full_case" || w == "parallel_case")) {
        out[i] = '_';  // another attribute name of the same length, which no tool reads
        r.changed = true;
      }
      i = k;
    } else if (c >= '0' && c <= '9') {
      // A number (with its base and digits, which may look like a name): no keyword in it.
      size_t k = i;
      while (k < t.size() && verilog::is_ident_char(t[k])) ++k;
      if (k < t.size() && t[k] == '\'') {
        ++k;
        while (k < t.size() && (verilog::is_ident_char(t[k]) || t[k] == '?')) ++k;
      }
      i = k;
    } else if (c == '\'') {
      size_t k = i + 1;
      while (k < t.size() && (verilog::is_ident_char(t[k]) || t[k] == '?')) ++k;
      i = k;
    } else {
      ++i;
    }
  }
  return r;
}

namespace {

constexpr int kMaxIncludeDepth = 8;

// A relative path without ".." or an empty part: it names a file below the folder it is read
// from, and the same place below the copy's folder.
bool stays_below(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  size_t b = 0;
  while (b <= p.size()) {
    size_t e = p.find('/', b);
    if (e == std::string::npos) e = p.size();
    std::string_view part(p.data() + b, e - b);
    if (part.empty() || part == "." || part == "..") return false;
    b = e + 1;
  }
  return true;
}

std::string joined(const std::string& dir, const std::string& rel) { return dir + "/" + rel; }

bool present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Whether the file (or a header it includes from its own folder) holds a qualifier to neutralise.
bool needs_plain_copy(const std::string& path, int depth) {
  if (depth > kMaxIncludeDepth || !files::is_regular_file(path)) return false;
  Reading r = read_plain(files::read_bytes(path));
  if (r.changed) return true;
  const std::string dir = files::parent_dir(path);
  for (const std::string& inc : r.includes)
    if (stays_below(inc) && needs_plain_copy(joined(dir, inc), depth + 1)) return true;
  return false;
}

void make_parents(const std::string& path, const std::string& root) {
  std::string dir = files::parent_dir(path);
  if (dir == root || files::is_dir(dir)) return;
  make_parents(dir, root);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw files::OsError(errno, dir);
}

void link_to(const std::string& target, const std::string& link, const std::string& root) {
  make_parents(link, root);
  std::string absolute = files::fs::absolute(target).lexically_normal().string();
  if (::symlink(absolute.c_str(), link.c_str()) != 0 && errno != EEXIST) throw files::OsError(errno, link);
}

// Writes the neutralised text of `original` at `copy`, and beside it what it names.
void write_plain_copy(const std::string& original, const std::string& copy, const std::string& root, int depth) {
  Reading r = read_plain(files::read_bytes(original));
  make_parents(copy, root);
  files::write_new_file(copy, r.text, 0600);
  const std::string from = files::parent_dir(original), to = files::parent_dir(copy);
  for (const std::string& inc : r.includes) {
    if (!stays_below(inc)) continue;
    std::string src = joined(from, inc), dst = joined(to, inc);
    if (!files::exists(src) || present(dst)) continue;
    if (depth < kMaxIncludeDepth && needs_plain_copy(src, depth + 1))
      write_plain_copy(src, dst, root, depth + 1);
    else
      link_to(src, dst, root);
  }
  for (const std::string& data : r.data_files) {
    if (!stays_below(data)) continue;
    std::string src = joined(from, data), dst = joined(to, data);
    if (files::exists(src) && !present(dst)) link_to(src, dst, root);
  }
}

// The copy keeps the file's own name when it is plain, so yosys's messages name it.
std::string copy_name(const std::string& path) {
  std::string name = files::fs::path(path).filename().string();
  if (name.empty() || name.size() > 128) return "design.sv";
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return "design.sv";
  return name;
}

}  // namespace

std::string file_for_engines(const std::string& path, const std::string& dir) {
  if (!needs_plain_copy(path, 0)) return path;
  files::TempDir folder("tarnis_plain_", dir);
  std::string copy = folder.path() + "/" + copy_name(path);
  write_plain_copy(path, copy, folder.path(), 0);
  folder.release();  // inside `dir`, which the caller removes
  return copy;
}

}  // namespace tarnis::plain_case
