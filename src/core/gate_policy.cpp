// Design-text policy: a small lexer that skips comments, strings and escaped identifiers the way
// yosys and Icarus do, and looks at every system-task name and `include in code (macro bodies and
// every `ifdef branch included, so no macro or define can hide a name).
//
// System tasks and functions are allow-listed: a name not known to be free of file and host
// access is refused, so a task this list never heard of cannot slip through. Lexing ambiguities
// where the tools could read the text differently from us (token pasting, a string broken across
// lines, an unterminated string or comment) are refused rather than guessed.
#include "tarnis/gate_policy.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gate_text/catalogue.hpp"
#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/verilog_text.hpp"

namespace tarnis::gate_policy {
namespace {

constexpr int kMaxIncludeDepth = 16;

// System tasks and functions that read no file, write no file and run nothing.
bool allowed_system_name(std::string_view name) {
  static const std::unordered_set<std::string_view> allowed = {
      // output to the simulator's own standard output
      "$display", "$displayb", "$displayh", "$displayo", "$write", "$writeb", "$writeh", "$writeo",
      "$strobe", "$strobeb", "$strobeh", "$strobeo", "$monitor", "$monitorb", "$monitorh",
      "$monitoro", "$monitoron", "$monitoroff",
      // simulation control and severity
      "$finish", "$stop", "$exit", "$fatal", "$error", "$warning", "$info",
      // time
      "$time", "$stime", "$realtime", "$timeformat", "$printtimescale",
      // conversions and type queries
      "$signed", "$unsigned", "$cast", "$itor", "$rtoi", "$bitstoreal", "$realtobits",
      "$shortrealtobits", "$bitstoshortreal", "$bits", "$clog2", "$size", "$high", "$low", "$left",
      "$right", "$increment", "$dimensions", "$unpacked_dimensions", "$isunbounded", "$typename",
      "$countones", "$countbits", "$onehot", "$onehot0", "$isunknown",
      // mathematics
      "$ln", "$log10", "$exp", "$sqrt", "$pow", "$floor", "$ceil", "$sin", "$cos", "$tan", "$asin",
      "$acos", "$atan", "$atan2", "$hypot", "$sinh", "$cosh", "$tanh", "$asinh", "$acosh", "$atanh",
      "$abs", "$min", "$max",
      // random values
      "$random", "$urandom", "$urandom_range", "$dist_uniform", "$dist_normal", "$dist_exponential",
      "$dist_poisson", "$dist_chi_square", "$dist_t", "$dist_erlang",
      // formatting into variables
      "$sformat", "$sformatf", "$swrite", "$swriteb", "$swriteh", "$swriteo", "$sscanf", "$psprintf",
      // plusargs of the simulator's own command line
      "$test$plusargs", "$value$plusargs",
      // formal and assertion functions
      "$past", "$stable", "$rose", "$fell", "$changed", "$sampled", "$initstate", "$anyconst",
      "$anyseq", "$allconst", "$allseq", "$global_clock", "$asserton", "$assertoff", "$assertkill",
      // timing checks of specify blocks
      "$setup", "$hold", "$setuphold", "$recovery", "$removal", "$recrem", "$skew", "$timeskew",
      "$fullskew", "$period", "$width", "$nochange",
      // scope names
      "$root", "$unit",
  };
  return allowed.count(name) > 0;
}

std::string at_line(std::string_view what, size_t line) {
  return std::string(what) + " (line " + std::to_string(line) + ")";
}

bool inside(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// A file name as the tools read it from a string literal: printable ASCII, no escapes, not
// absolute, no ".." component (the tools resolve it against directories we do not all control).
bool plain_relative(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  for (char c : rel)
    if (c < 0x20 || c > 0x7e || c == '\\' || c == '`') return false;  // no escape, no macro
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// The literal after `i`: blanks (not line breaks) and, when `paren`, one "(" skipped first.
std::optional<std::string> literal_after(std::string_view t, size_t i, bool paren) {
  auto skip_blanks = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || (paren && (t[i] == '\n' || t[i] == '\r')))) ++i;
  };
  skip_blanks();
  if (paren) {
    if (i >= t.size() || t[i] != '(') return std::nullopt;
    ++i;
    skip_blanks();
  }
  if (i >= t.size() || t[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\' || t[i] == '\n' || t[i] == '\r') return std::nullopt;
    out += t[i];
  }
  if (i >= t.size()) return std::nullopt;
  return out;
}

// A macro use at t[tick] (its name ending at `end`) glued to the text around it: the simulator's
// preprocessor joins what the macro expands to with that text into one token ("$`F",
// "`D`F", "`D(1)fopen" all read "$fopen" in Icarus), which no check of the source can see.
bool glued_macro_use(std::string_view t, size_t tick, size_t end, std::string_view name) {
  if (verilog::is_compiler_directive(name)) return false;
  if (tick > 0 && (verilog::is_ident_char(t[tick - 1]) || t[tick - 1] == '`')) return true;
  size_t j = end;
  if (j < t.size() && t[j] == '(') {  // arguments: the text after the closing parenthesis counts
    int depth = 0;
    for (; j < t.size(); ++j) {
      if (t[j] == '"') {
        for (++j; j < t.size() && t[j] != '"' && t[j] != '\n'; ++j)
          if (t[j] == '\\') ++j;
      } else if (t[j] == '(') {
        ++depth;
      } else if (t[j] == ')' && --depth == 0) {
        ++j;
        break;
      }
    }
  }
  return j < t.size() && (verilog::is_ident_char(t[j]) || t[j] == '`');
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class Checker {
 public:
  explicit Checker(const std::string& bundle_dir)
      : root_(paths::resolve_path(bundle_dir.empty() ? "." : bundle_dir)) {}

  // `file_dir`: the folder of the file the text comes from (yosys also looks there), if any.
  std::optional<std::string> text(std::string_view t, const std::optional<std::string>& file_dir, int depth);
  std::optional<std::string> file(const std::string& path, int depth);

 private:
  // Where a relative name may be found: the bundle (the tools' working directory) and the
  // file's own folder. Every candidate must stay inside the bundle.
  std::optional<std::string> confine(const std::string& rel, const std::optional<std::string>& file_dir,
                                     std::vector<std::string>& targets) const {
    std::vector<std::string> bases{root_};
    if (file_dir) bases.push_back(paths::resolve_path(*file_dir));
    for (const std::string& base : bases) {
      std::string target = paths::resolve_path(base + "/" + rel);
      if (!inside(target, root_)) return target;
      targets.push_back(target);
    }
    return std::nullopt;
  }

  std::string root_;
  std::set<std::string> visited_;
};

std::optional<std::string> Checker::file(const std::string& path, int depth) {
  std::string resolved = paths::resolve_path(path);
  if (!visited_.insert(resolved).second) return std::nullopt;  // already checked (include cycle)
  std::string text_bytes;
  try {
    if (!files::is_regular_file(path)) {
      if (!files::exists(path)) return "design file is missing: " + path;
      if (files::is_dir(path)) return "design file is a directory: " + path;
      return "design file is not a regular file: " + path;
    }
    text_bytes = files::read_bytes(path);
  } catch (const std::exception&) {
    return "design file cannot be read: " + path;
  }
  auto refusal = text(text_bytes, dir_of(resolved), depth);
  if (refusal && depth > 0) return *refusal + " in " + path;
  return refusal;
}

std::optional<std::string> Checker::text(std::string_view t, const std::optional<std::string>& file_dir,
                                         int depth) {
  size_t line = 1;
  for (size_t i = 0; i < t.size();) {
    char c = t[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      // Icarus also ends a line comment at a lone carriage return; what follows is code to it.
      while (i < t.size() && t[i] != '\n' && t[i] != '\r') ++i;
      continue;
    }
    if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      if (end == std::string_view::npos) return at_line("unterminated comment in a design", line);
      for (size_t k = i; k < end; ++k) line += t[k] == '\n';
      i = end + 2;
      continue;
    }
    if (c == '"') {
      // The tools end a string at its closing quote; a line break inside one (even escaped) is
      // read differently by different tools, so such text is refused.
      size_t start_line = line;
      for (++i; i < t.size() && t[i] != '"'; ++i) {
        if (t[i] == '\n' || t[i] == '\r') return at_line("string literal broken across lines in a design", start_line);
        if (t[i] == '\\' && i + 1 < t.size()) {
          ++i;
          if (t[i] == '\n' || t[i] == '\r')
            return at_line("string literal broken across lines in a design", start_line);
        }
      }
      if (i >= t.size()) return at_line("unterminated string literal in a design", start_line);
      ++i;
      continue;
    }
    if (c == '\\') {  // escaped identifier: up to the next white space
      // The preprocessor still expands a macro inside one, and what it expands to could end the
      // identifier early: no macro use there.
      while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) {
        if (t[i] == '`') return at_line("macro use inside an escaped identifier is not allowed in a design", line);
        ++i;
      }
      continue;
    }
    if (c == '`') {
      if (i + 1 < t.size() && t[i + 1] == '`') return at_line("macro token pasting is not allowed in a design", line);
      size_t start = ++i;
      while (i < t.size() && verilog::is_ident_char(t[i])) ++i;
      std::string_view directive = t.substr(start, i - start);
      if (directive != "include") {
        if (!glued_macro_use(t, start - 1, i, directive)) continue;
        return at_line("macro use joined to the text around it is not allowed in a design", line);
      }
      auto rel = literal_after(t, i, /*paren=*/false);
      if (!rel || !plain_relative(*rel))
        return at_line("`include needs a literal relative path inside the bundle", line);
      std::vector<std::string> targets;
      if (auto outside = confine(*rel, file_dir, targets))
        return at_line("`include path \"" + *rel + "\" is outside the bundle", line);
      if (depth >= kMaxIncludeDepth) return at_line("`include nested too deeply in a design", line);
      for (const std::string& target : targets) {
        if (!files::exists(target)) continue;
        if (auto refusal = file(target, depth + 1)) return at_line(*refusal + ", included", line);
      }
      continue;
    }
    if (verilog::is_ident_char(c) && c != '$') {
      while (i < t.size() && verilog::is_ident_char(t[i])) ++i;
      continue;
    }
    if (c == '$') {
      size_t start = i++;
      while (i < t.size() && verilog::is_ident_char(t[i])) ++i;
      std::string name(t.substr(start, i - start));
      if (name == "$") {
        // "[$]", "[1:$]", "$-1": not a task. Anywhere else a lone "$" could join the text a
        // macro expands to into a task name ("`define D $" then "`D`F" reads "$fopen").
        size_t k = i;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (k < t.size() && (t[k] == ']' || t[k] == ':' || t[k] == '-' || t[k] == '+')) continue;
        return at_line("a lone $ is not allowed in a design here", line);
      }
      if (name == "$readmemh" || name == "$readmemb") {
        auto rel = literal_after(t, i, /*paren=*/true);
        if (!rel || !plain_relative(*rel))
          return at_line(name + " needs a literal relative path inside the bundle", line);
        std::vector<std::string> targets;
        if (confine(*rel, file_dir, targets))
          return at_line(name + " path \"" + *rel + "\" is outside the bundle", line);
        continue;
      }
      if (!allowed_system_name(name)) return at_line(name + " is not allowed in a design", line);
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_text(std::string_view design_text, const std::string& bundle_dir, Role role,
                                      std::string_view headers) {
  Checker checker(bundle_dir);
  if (auto refusal = checker.text(design_text, std::nullopt, 0)) return refusal;
  return gate_text_refusal(design_text, role, headers);
}

std::optional<std::string> check_file(const std::string& path, const std::string& bundle_dir, Role role) {
  Checker checker(bundle_dir);
  if (auto refusal = checker.file(path, 0)) return refusal;
  if (role == Role::design) return std::nullopt;
  // The checker read the file as a regular file; it is read again for the gate rules.
  std::string text;
  try {
    text = files::read_bytes(path);
  } catch (const std::exception&) {
    return "design file cannot be read: " + path;
  }
  return gate_text_refusal(text, role);
}

std::optional<std::string> check_file_in_place(const std::string& path, Role role) {
  return check_file(path, dir_of(path), role);
}

std::vector<std::pair<std::string, bool>> gate_rule_names() {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& r : gate_text::kRules) out.emplace_back(std::string(r.name), r.switchable);
  return out;
}

std::vector<std::string> gate_construct_names() {
  return {std::begin(gate_text::kConstructs), std::end(gate_text::kConstructs)};
}

RuleProbe probe_gate_text(std::string_view text, const std::string& bundle_dir, const std::vector<std::string>& off,
                          Role role) {
  if (role == Role::design) throw std::invalid_argument("the probe reads a gate or a gate file");
  gate_text::Probe probe;
  for (const std::string& name : off) {
    auto r = std::find_if(gate_text::kRules.begin(), gate_text::kRules.end(), [&](const auto& e) { return e.name == name; });
    if (r == gate_text::kRules.end()) throw std::invalid_argument("no gate rule is named " + name);
    if (!r->switchable) throw std::invalid_argument("gate rule " + name + " cannot be switched off");
    probe.off.set(static_cast<size_t>(r - gate_text::kRules.begin()));
  }
  RuleProbe out;
  Checker checker(bundle_dir);
  if (auto refusal = checker.text(text, std::nullopt, 0)) {
    out.refusal = refusal;
    out.rule = std::string(gate_text::kRules[static_cast<size_t>(gate_text::Rule::design_file_access)].name);
    return out;
  }
  struct Active {  // the probe holds for this call on this thread only
    explicit Active(gate_text::Probe& p) { gate_text::active_probe = &p; }
    ~Active() { gate_text::active_probe = nullptr; }
  };
  {
    Active active(probe);
    out.refusal = gate_text_refusal(text, role);
  }
  if (out.refusal) {
    auto built = probe.built.find(*out.refusal);
    out.rule = built == probe.built.end() ? "" : std::string(gate_text::kRules[static_cast<size_t>(built->second)].name);
  }
  for (size_t k : probe.kinds) out.kinds.emplace_back(gate_text::kConstructs[k]);
  return out;
}

}  // namespace tarnis::gate_policy
