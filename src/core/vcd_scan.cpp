#include "tarnis/vcd_scan.hpp"

#include <map>
#include <vector>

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

bool has_x(std::string_view v) { return v.find_first_of("xX") != std::string_view::npos; }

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
                                             bool* readable) {
  *readable = false;
  Tokens tok(dump);
  // The header: which identifier codes are the design's signals and which is the counter.
  std::map<std::string, std::string, std::less<>> design;  // code -> "scope.name"
  std::string counter_code;
  std::vector<std::pair<std::string, std::string>> scopes;  // (type, name), outermost first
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
      bool in_subprogram = false;
      std::string path;
      for (size_t k = 2; k < scopes.size(); ++k) {
        in_subprogram = in_subprogram || scopes[k].first == "function" || scopes[k].first == "task";
        path += scopes[k].second + ".";
      }
      if (!in_subprogram) design.emplace(std::string(*code), path + std::string(*name));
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
    for (const auto& [code, x] : x_now)
      if (x) return design.find(code)->second;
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

}  // namespace tarnis::vcd
