// The gold's headers: the directives they may hold before a gate and the macros a gate may use.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "header_macros.hpp"

namespace tarnis::gate_policy::gate_text {

bool plain_nettype(const std::vector<Token>& tk, size_t directive) {
  return directive + 1 < tk.size() && (tk[directive + 1].text == "none" || tk[directive + 1].text == "wire");
}

std::string nettype_refusal(size_t line) {
  return at(Rule::default_nettype, "`default_nettype other than none or wire" + kNotAllowed + "declare each net as a wire", line);
}

namespace {

// The directives the gold's headers may hold in front of a gate: macro definitions, include
// guards and what a gate may hold itself. Any other (`celldefine, `unconnected_drive,
// `begin_keywords, `line, ...) changes how one tool reads the gate after it.
bool header_directive(std::string_view name) {
  static const std::unordered_set<std::string_view> allowed = {
      "define", "undef", "ifdef", "ifndef", "elsif", "else", "endif", "include", "timescale", "default_nettype"};
  return allowed.count(name) > 0;
}

// Macros a tool defines before it reads a file (yosys SYNTHESIS and YOSYS, FORMAL with
// -formal; Icarus __ICARUS__): an `ifndef on one of them is no include guard, as one tool skips
// what the other reads.
bool tool_defined(std::string_view name) {
  return name == "SYNTHESIS" || name == "YOSYS" || name == "FORMAL" || name == "__ICARUS__" || name == "VERILATOR" ||
         name == "SIMULATION";
}

// The body of the `define at `t` (after its name and arguments), up to the line end that no
// backslash continues.
std::string_view define_body(std::string_view text, size_t name_end) {
  size_t i = name_end;
  if (i < text.size() && text[i] == '(') {
    size_t close = text.find(')', i);
    i = close == std::string_view::npos ? text.size() : close + 1;
  }
  size_t start = i;
  while (i < text.size() && text[i] != '\n') {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++i;
  }
  return text.substr(start, i - start);
}

}  // namespace

HeaderMacros header_macros(std::string_view text, size_t end_pos) {
  HeaderMacros out;
  out.code = std::string(text.substr(0, end_pos));
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < std::min(to, out.code.size()); ++k)
      if (out.code[k] != '\n') out.code[k] = ' ';
  };
  Lexed lx = lex(text.substr(0, end_pos));
  const auto& tk = lx.tokens;
  // Each open conditional: whether it is an include guard (`ifndef N then `define N).
  std::vector<bool> open;
  std::map<std::string, int, std::less<>> defined_count;
  std::set<std::string, std::less<>> undefined, unguarded_cond, with_arguments;
  std::map<std::string, std::string_view, std::less<>> bodies;
  auto all_guards = [&] { return std::all_of(open.begin(), open.end(), [](bool g) { return g; }); };
  for (size_t i = 0; i < tk.size(); ++i) {
    const Token& t = tk[i];
    std::string_view name = t.kind == Kind::directive ? directive_name(t) : std::string_view();
    // Code of the headers, macro uses included, is read as the gate's own (gate_token_refusal).
    if (t.kind != Kind::directive || !directive_keyword(name)) {
      if (!all_guards() && !out.refusal && rule_on(Rule::header_conditional_code))
        out.refusal = at(Rule::header_conditional_code, "code under `ifdef in the gold's headers cannot precede a proposed gate: "
                         "a synthesis tool and a simulator may read it apart", t.line);
      continue;
    }
    if (!header_directive(name)) {
      if (!out.refusal && rule_on(Rule::directive_before_module))
        out.refusal = at(Rule::directive_before_module, "`" + std::string(name) + " before a gate's first module" + kNotAllowed +
                             "write one design for synthesis and simulation alike",
                         t.line);
      continue;
    }
    auto next_ident = [&]() -> const Token* {
      return i + 1 < tk.size() && (tk[i + 1].kind == Kind::ident || tk[i + 1].kind == Kind::keyword) ? &tk[i + 1]
                                                                                                      : nullptr;
    };
    size_t blank_end = t.pos + t.text.size();
    if (name == "define") {
      const Token* n = next_ident();
      if (!n) continue;
      ++i;
      std::string key(n->text);
      ++defined_count[key];
      size_t name_end = n->pos + n->text.size();
      // Arguments put text into the body that no check of the body saw.
      if (name_end < text.size() && text[name_end] == '(') with_arguments.insert(key);
      std::string_view body = define_body(text, name_end);
      if (all_guards()) bodies[key] = body;
      else unguarded_cond.insert(key);
      // The body's own tokens are the macro's, not code of the headers.
      size_t body_end = static_cast<size_t>(body.data() - text.data()) + body.size();
      while (i + 1 < tk.size() && tk[i + 1].pos < body_end) ++i;  // (its lines too)
      blank_end = body_end;
    } else if (name == "undef" || name == "elsif" || name == "default_nettype") {
      if (name == "default_nettype" && !plain_nettype(tk, i) && !out.refusal && rule_on(Rule::default_nettype))
        out.refusal = nettype_refusal(t.line);
      if (const Token* n = next_ident()) {
        if (name == "undef") undefined.insert(std::string(n->text));
        blank_end = n->pos + n->text.size();
        ++i;
      }
      if (name == "elsif" && !open.empty()) open.back() = false;
    } else if (name == "ifndef" || name == "ifdef") {
      const Token* n = next_ident();
      bool guard = false;
      if (n && name == "ifndef" && !tool_defined(n->text) && i + 3 < tk.size() && tk[i + 2].kind == Kind::directive &&
          directive_name(tk[i + 2]) == "define" && tk[i + 3].text == n->text)
        guard = true;
      open.push_back(guard);
      if (n) blank_end = n->pos + n->text.size(), ++i;
    } else if (name == "else") {
      if (!open.empty()) open.back() = false;
    } else if (name == "endif") {
      if (!open.empty()) open.pop_back();
    } else if (name == "include") {
      // The included file's code, read by one tool only under a conditional.
      if (!all_guards() && !out.refusal && rule_on(Rule::header_conditional_code))
        out.refusal = at(Rule::header_conditional_code, "code under `ifdef in the gold's headers cannot precede a proposed gate: "
                         "a synthesis tool and a simulator may read it apart", t.line);
      if (i + 1 < tk.size() && tk[i + 1].kind == Kind::string) blank_end = tk[i + 1].pos + tk[i + 1].text.size(), ++i;
    } else {  // `timescale: its units, to the line's end
      blank_end = text.find('\n', t.pos);
      if (blank_end == std::string_view::npos) blank_end = end_pos;
      while (i + 1 < tk.size() && tk[i + 1].pos < blank_end) ++i;
    }
    blank(t.pos, blank_end);
  }
  if (!open.empty() && !out.refusal)
    out.refusal = "an `ifdef of the gold's headers that no `endif closes cannot precede a proposed gate";
  // Usable: defined once, for every tool alike, without arguments, with a body that is itself
  // clean (nested uses of usable macros only). Decided in order of dependency, a cycle never usable.
  std::map<std::string, int, std::less<>> state;  // 0 unknown, 1 in progress, 2 usable, 3 not
  int nesting = 0;  // macros within macros deeper than this are not usable (nor a deep recursion)
  std::function<bool(const std::string&)> usable = [&](const std::string& name) -> bool {
    int& s = state[name];
    if (s == 1) return false;
    if (s >= 2) return s == 2;
    s = 1;
    bool ok = nesting < 64 && defined_count[name] == 1 && !undefined.count(name) && !unguarded_cond.count(name) &&
              !with_arguments.count(name) && bodies.count(name);
    if (ok) {
      HeaderMacros nested;
      Lexed body = lex(bodies[name]);
      ++nesting;
      for (const Token& bt : body.tokens)
        if (bt.kind == Kind::directive && !directive_keyword(directive_name(bt)) &&
            usable(std::string(directive_name(bt))))
          nested.usable.insert(std::string(directive_name(bt)));
      --nesting;
      ok = !gate_token_refusal(bodies[name], nested, /*in_macro=*/true);
    }
    state[name] = ok ? 2 : 3;
    return ok;
  };
  for (auto& [name, count] : defined_count)
    if (usable(name)) {
      out.usable.insert(name);
      out.bodies[name] = std::string(bodies[name]);
    }
  return out;
}

}  // namespace tarnis::gate_policy::gate_text
