#include "tarnis/vcd_scan.hpp"

#include <map>
#include <vector>

#include "tarnis/text.hpp"

namespace tarnis::vcd {

namespace {

// Whitespace-separated tokens, as views into the dump.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}
  std::optional<std::string_view> next() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
    if (pos_ >= s_.size()) return std::nullopt;
    size_t start = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  // Skips to the token "$end"; false when there is none.
  bool skip_to_end() {
    while (auto t = next())
      if (*t == "$end") return true;
    return false;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  std::string_view s_;
  size_t pos_ = 0;
};

// x, or z: `if (s)` on an undriven net takes the else branch as on x, and nothing shows it.
bool has_x(std::string_view v) { return v.find_first_of("xXzZ") != std::string_view::npos; }

// A binary value as a number; -1 when it holds anything but 0 and 1 or is too wide.
long long binary_value(std::string_view v) {
  long long n = 0;
  if (v.size() > 62) return -1;
  for (char c : v) {
    if (c != '0' && c != '1') return -1;
    n = n * 2 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::string> first_x_in_window(std::string_view dump, const std::string& counter,
                                             const std::string& instance, long long from, long long to,
                                             bool* readable, bool registers_only) {
  *readable = false;
  Tokens tok(dump);
  // The header: which identifier codes are the design's signals and which is the counter.
  std::map<std::string, std::string, std::less<>> design;  // code -> "scope.name"
  // The variables of functions and tasks: at x until the first call, so they count only once
  // their subprogram has been entered (one of them holds 0/1); a local the call never sets
  // stays at x then.
  std::map<std::string, size_t, std::less<>> subprogram_of;  // code -> index into `entered`
  std::vector<bool> entered;
  std::string counter_code;
  std::vector<std::pair<std::string, std::string>> scopes;  // (type, name), outermost first
  std::map<std::string, size_t> subprogram_index;  // path of a function or task -> index
  bool header_done = false;
  while (auto t = tok.next()) {
    if (*t == "$enddefinitions") {
      if (!tok.skip_to_end()) return std::nullopt;
      header_done = true;
      break;
    }
    if (*t == "$scope") {
      auto type = tok.next(), name = tok.next();
      if (!type || !name || !tok.skip_to_end()) return std::nullopt;
      scopes.emplace_back(std::string(*type), std::string(*name));
    } else if (*t == "$upscope") {
      if (scopes.empty() || !tok.skip_to_end()) return std::nullopt;
      scopes.pop_back();
    } else if (*t == "$var") {
      auto type = tok.next(), size = tok.next(), code = tok.next(), name = tok.next();
      if (!type || !size || !code || !name || !tok.skip_to_end()) return std::nullopt;
      if (scopes.size() == 1 && *name == counter) counter_code = std::string(*code);
      if (scopes.size() < 2 || scopes[1].second != instance) continue;
      if (*type == "real" || *type == "realtime" || *type == "parameter" || *type == "event") continue;
      if (registers_only && *type != "reg") continue;
      std::string path, subprogram;
      for (size_t k = 2; k < scopes.size(); ++k) {
        path += scopes[k].second + ".";
        if (subprogram.empty() && (scopes[k].first == "function" || scopes[k].first == "task")) subprogram = path;
      }
      if (design.emplace(std::string(*code), path + std::string(*name)).second && !subprogram.empty()) {
        auto [at, added] = subprogram_index.emplace(subprogram, entered.size());
        if (added) entered.push_back(false);
        subprogram_of.emplace(std::string(*code), at->second);
      }
    } else if (!t->empty() && (*t)[0] == '$') {
      if (!tok.skip_to_end()) return std::nullopt;  // $date, $version, $timescale, $comment
    }
  }
  if (!header_done || counter_code.empty()) return std::nullopt;

  std::map<std::string, bool, std::less<>> x_now;  // design code -> at x now
  size_t x_count = 0;
  long long count = -1;
  bool seen_window = false;
  auto set = [&](std::string_view code, std::string_view value) {
    if (code == counter_code) count = binary_value(value);
    auto d = design.find(code);
    if (d == design.end()) return;
    bool x = has_x(value);
    if (!x)
      if (auto sub = subprogram_of.find(code); sub != subprogram_of.end()) entered[sub->second] = true;
    bool& was = x_now[d->first];
    if (x && !was) ++x_count;
    if (!x && was) --x_count;
    was = x;
  };
  // At the end of a time step: a design signal at x while the counter is in the window.
  auto check = [&]() -> std::optional<std::string> {
    if (count < from || count > to) return std::nullopt;
    seen_window = true;
    if (x_count == 0) return std::nullopt;
    for (const auto& [code, x] : x_now) {
      if (!x) continue;
      auto sub = subprogram_of.find(code);
      if (sub == subprogram_of.end() || entered[sub->second]) return design.find(code)->second;
    }
    return std::nullopt;
  };
  while (auto t = tok.next()) {
    char c = (*t)[0];
    if (c == '#') {
      if (auto found = check()) {
        *readable = true;
        return found;
      }
    } else if (c == '$') {
      // $dumpvars, $dumpall, $dumpon, $dumpoff open a block of values closed by "$end"; a
      // $comment holds text up to its "$end".
      if (*t == "$comment" && !tok.skip_to_end()) return std::nullopt;
    } else if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
      auto code = tok.next();
      if (!code) return std::nullopt;
      if (c == 'b' || c == 'B') set(*code, t->substr(1));
    } else if (c == '0' || c == '1' || c == 'x' || c == 'X' || c == 'z' || c == 'Z') {
      if (t->size() < 2) return std::nullopt;
      set(t->substr(1), t->substr(0, 1));
    } else {
      return std::nullopt;
    }
  }
  auto found = check();
  *readable = seen_window;
  return found;
}

std::optional<std::string> undumped_storage(std::string_view image, const std::string& top, const std::string& instance,
                                            bool* readable) {
  *readable = false;
  struct Scope {
    std::string name, parent;
    bool automatic = false;
  };
  std::map<std::string, Scope, std::less<>> scopes;  // label -> scope
  // Declarations in the order they come, with the label of the scope they belong to.
  std::vector<std::pair<std::string, std::string>> declared;  // (scope label, "kind name")
  std::string current;
  for (std::string_view line : text::split_views(image, '\n')) {
    std::vector<std::string_view> f;
    for (std::string_view w : text::split_views(line, ' '))
      if (!w.empty()) f.push_back(w);
    if (f.size() == 2 && f[0] == ".scope" && text::endswith(f[1], ";")) {
      current = std::string(f[1].substr(0, f[1].size() - 1));  // back in a scope the code runs in
      continue;
    }
    if (f.size() < 3) continue;
    if (f[1] == ".scope") {
      // S_<id> .scope <type>, "<name>" "<type name>" <file> <line>[, <file> <line> <n>, S_<parent>];
      const size_t q1 = line.find('"'), q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
      if (q2 == std::string_view::npos) return std::nullopt;
      Scope s;
      s.name = std::string(line.substr(q1 + 1, q2 - q1 - 1));
      s.automatic = text::startswith(f[2], "auto");
      std::string_view last = f.back();
      if (text::startswith(last, "S_") && text::endswith(last, ";") && f[f.size() - 2].back() == ',')
        s.parent = std::string(last.substr(0, last.size() - 1));
      current = std::string(f[0]);
      scopes[current] = std::move(s);
      continue;
    }
    const bool array = text::startswith(f[1], ".array"), variable = text::startswith(f[1], ".var");
    if ((array || variable) && !current.empty()) {
      const size_t q1 = line.find('"'), q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
      if (q2 == std::string_view::npos) return std::nullopt;
      declared.emplace_back(current, std::string(array ? "array " : "variable ") +
                                         std::string(line.substr(q1 + 1, q2 - q1 - 1)));
    }
  }
  // The instance: a scope of that name whose parent is the top scope `top`.
  std::string inst;
  for (const auto& [label, s] : scopes) {
    if (s.name != instance) continue;
    auto p = scopes.find(s.parent);
    if (p != scopes.end() && p->second.name == top && p->second.parent.empty()) inst = label;
  }
  if (inst.empty()) return std::nullopt;
  *readable = true;
  // The path below the instance of a scope, or nothing when it lies outside; whether it (or a
  // scope it lies in) is automatic.
  auto below = [&](const std::string& label, bool* automatic) -> std::optional<std::string> {
    std::string path;
    *automatic = false;
    std::string at = label;
    for (size_t depth = 0; depth <= scopes.size(); ++depth) {
      if (at == inst) return path;
      auto s = scopes.find(at);
      if (s == scopes.end()) return std::nullopt;
      *automatic = *automatic || s->second.automatic;
      path = s->second.name + "." + path;
      at = s->second.parent;
    }
    return std::nullopt;
  };
  for (const auto& [label, what] : declared) {
    bool automatic = false;
    std::optional<std::string> path = below(label, &automatic);
    if (!path) continue;
    const bool is_array = text::startswith(what, "array ");
    if (is_array || automatic) {
      const size_t space = what.find(' ');
      return what.substr(0, space) + " " + *path + what.substr(space + 1);
    }
  }
  return std::nullopt;
}

}  // namespace tarnis::vcd
