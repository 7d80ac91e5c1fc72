// Gate rules: a proposed gate must read the same to a synthesis tool (yosys, what the engines
// prove) and to a simulator (Icarus, the referee, and every user's simulation). Each construct
// that one of them reads otherwise is refused here, before any engine runs, with one reason line
// the model can act on. The scan is linear: one lexer pass, then passes over its tokens.
//
// The gold's headers stand before the gate in a bundle's gate.v and may define macros the gate
// uses. A header macro may appear in a gate only when every tool defines it alike: defined once,
// never undefined, outside any conditional but an include guard, its body itself clean.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tarnis/gate_policy.hpp"
#include "tarnis/verilog_text.hpp"

namespace tarnis::gate_policy {
namespace gate_text {
namespace {

enum class Kind { ident, escaped, keyword, number, based, directive, system, op, string };

struct Token {
  Kind kind;
  std::string_view text;
  size_t line;
  size_t pos;  // byte offset in the scanned text
  // For "(", "[", "{" and "(*": the index just after the bracket that closes it (any closing
  // bracket, as the count of open ones goes), or the token count when none does.
  size_t group_end = 0;
};

bool opens_group(const Token& t) {
  return t.kind == Kind::op && (t.text == "(" || t.text == "[" || t.text == "{" || t.text == "(*");
}
bool closes_group(const Token& t) {
  return t.kind == Kind::op && (t.text == ")" || t.text == "]" || t.text == "}" || t.text == "*)");
}

struct Comment {
  std::string_view text;
  size_t line;
};

struct Lexed {
  std::vector<Token> tokens;
  std::vector<Comment> comments;
};

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }

bool is_keyword(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "always", "always_comb", "always_ff", "always_latch", "and", "assign", "automatic", "begin", "buf",
      "bufif0", "bufif1", "case", "casex", "casez", "cmos", "deassign", "default", "defparam", "disable",
      "edge", "else", "end", "endcase", "endfunction", "endgenerate", "endmodule", "endprimitive",
      "endspecify", "endtable", "endtask", "event", "final", "for", "force", "forever", "fork", "function",
      "generate", "genvar", "highz0", "highz1", "if", "ifnone", "initial", "inout", "input", "integer",
      "join", "join_any", "join_none", "large", "localparam", "logic", "macromodule", "medium", "module",
      "nand", "negedge", "nmos", "nor", "not", "notif0", "notif1", "or", "output", "parameter", "pmos",
      "posedge", "primitive", "pull0", "pull1", "pulldown", "pullup", "rcmos", "real", "realtime", "reg",
      "release", "repeat", "rnmos", "rpmos", "rtran", "rtranif0", "rtranif1", "scalared", "signed", "small",
      "specify", "specparam", "strong0", "strong1", "supply0", "supply1", "table", "task", "time", "tran",
      "tranif0", "tranif1", "tri", "tri0", "tri1", "triand", "trior", "trireg", "unsigned", "vectored",
      "wait", "wand", "weak0", "weak1", "while", "wire", "wor", "xnor", "xor", "bit", "byte", "int",
      "longint", "shortint", "unique", "priority", "property", "endproperty", "assert", "assume", "cover",
      "sequence", "endsequence", "iff", "return", "break", "continue", "do", "void", "const", "var"};
  return words.count(w) > 0;
}

// Operators of more than one character the rules look at; longest first.
constexpr std::string_view kOps[] = {"<<<", ">>>", "===", "!==", "|->", "|=>", "<<", ">>", "<=", ">=", "==", "!=",
                                     "&&", "||", "->", "##", "**", "(*", "*)"};

Lexed lex(std::string_view t) {
  Lexed out;
  size_t line = 1;
  size_t i = 0;
  auto push = [&](Kind k, size_t start) { out.tokens.push_back({k, t.substr(start, i - start), line, start}); };
  while (i < t.size()) {
    char c = t[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      size_t start = i + 2;
      while (i < t.size() && t[i] != '\n' && t[i] != '\r') ++i;
      out.comments.push_back({t.substr(start, i - start), line});
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      if (end == std::string_view::npos) end = t.size();
      out.comments.push_back({t.substr(i + 2, end - i - 2), line});
      for (size_t k = i; k < end; ++k) line += t[k] == '\n';
      i = std::min(end + 2, t.size());
    } else if (c == '"') {
      size_t start = i;
      for (++i; i < t.size() && t[i] != '"' && t[i] != '\n'; ++i)
        if (t[i] == '\\') ++i;
      ++i;
      i = std::min(i, t.size());
      push(Kind::string, start);
    } else if (c == '\\') {
      size_t start = i;
      while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      push(Kind::escaped, start);
    } else if (c == '`' || c == '$') {
      size_t start = i++;
      while (i < t.size() && verilog::is_ident_char(t[i])) ++i;
      push(c == '`' ? Kind::directive : Kind::system, start);
    } else if (word_start(c)) {
      size_t start = i;
      while (i < t.size() && verilog::is_ident_char(t[i])) ++i;
      push(is_keyword(t.substr(start, i - start)) ? Kind::keyword : Kind::ident, start);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t start = i;
      while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '.')) ++i;
      push(Kind::number, start);
    } else if (c == '\'') {
      // A based literal ('h1f, 'sd3, '0): the base, then its digits after optional blanks. A
      // lone apostrophe is a cast or an assignment pattern.
      size_t start = i++;
      size_t k = i;
      if (k < t.size() && (t[k] == 's' || t[k] == 'S')) ++k;
      if (k < t.size() && std::strchr("bBoOdDhH", t[k]) && t[k] != '\0') {
        i = k + 1;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '?')) ++i;
        push(Kind::based, start);
      } else if (i < t.size() && std::strchr("01xXzZ", t[i]) && t[i] != '\0') {
        ++i;
        push(Kind::based, start);
      } else {
        push(Kind::op, start);
      }
    } else {
      size_t start = i;
      size_t len = 1;
      for (std::string_view op : kOps)
        if (t.compare(i, op.size(), op) == 0) {
          len = op.size();
          break;
        }
      // "@(*)": the star of an event list, not an attribute.
      if (len == 2 && t.compare(i, 2, "(*") == 0) {
        size_t k = i + 2;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (k < t.size() && t[k] == ')') len = 1;
      }
      if (len == 2 && t.compare(i, 2, "*)") == 0 && !out.tokens.empty() && out.tokens.back().text == "(") len = 1;
      i += len;
      push(Kind::op, start);
    }
  }
  // Each bracket's partner, once: the passes skip a group in one step, so nested or unclosed
  // brackets never make them rescan the text.
  std::vector<size_t> open;
  for (size_t k = 0; k < out.tokens.size(); ++k) {
    Token& tok = out.tokens[k];
    if (opens_group(tok)) {
      tok.group_end = out.tokens.size();
      open.push_back(k);
    } else if (closes_group(tok) && !open.empty()) {
      out.tokens[open.back()].group_end = k + 1;
      open.pop_back();
    }
  }
  return out;
}

std::string at(const std::string& what, size_t line) { return what + " (line " + std::to_string(line) + ")"; }

const std::string kNotAllowed = " is not allowed in a proposed gate: ";

// ---- constant values (shift amounts, the parameters they name) ----------------------------

// A value the tools agree on: every step stays within 0 .. 2**31 - 1, where no width can wrap
// it; anything else (negative, too large, x or z digits, an unknown name) has none.
using Value = std::optional<long long>;
using ParamMap = std::map<std::string, std::pair<size_t, size_t>, std::less<>>;
constexpr long long kLimit = 1LL << 31;

Value literal_value(std::string_view digits, int base) {
  long long v = 0;
  bool any = false;
  for (char c : digits) {
    if (c == '_') continue;
    int d;
    if (std::isdigit(static_cast<unsigned char>(c))) d = c - '0';
    else if (std::isxdigit(static_cast<unsigned char>(c))) d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v >= kLimit) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return v;
}

class Evaluator {
 public:
  // `known`: parameter values already worked out, kept between evaluations of one scope.
  Evaluator(const std::vector<Token>& toks, const ParamMap& params, std::map<std::string, Value, std::less<>>& known)
      : toks_(toks), params_(params), known_(known) {}

  Value span(size_t b, size_t e) {
    if (++depth_ > 64) return std::nullopt;  // parameters defined through each other in a cycle
    size_t saved_i = i_, saved_e = end_;
    i_ = b;
    end_ = e;
    Value v = ternary();
    if (i_ != end_) v = std::nullopt;
    i_ = saved_i;
    end_ = saved_e;
    --depth_;
    return v;
  }

 private:
  bool at_op(std::string_view op) const { return i_ < end_ && toks_[i_].kind == Kind::op && toks_[i_].text == op; }
  static Value checked(long long v) { return v >= 0 && v < kLimit ? Value(v) : std::nullopt; }

  Value ternary() {
    // Brackets nested deeper than any constant needs: no value (and no deep recursion).
    if (nest_ > 256) return std::nullopt;
    ++nest_;
    Value v = ternary_at();
    --nest_;
    return v;
  }

  Value ternary_at() {
    Value c = binary(0);
    if (!at_op("?")) return c;
    ++i_;
    Value a = ternary();
    if (!at_op(":")) return std::nullopt;
    ++i_;
    Value b = ternary();
    if (!c || !a || !b) return std::nullopt;
    return *c ? a : b;
  }

  static int precedence(std::string_view op) {
    static const std::pair<std::string_view, int> table[] = {
        {"||", 1}, {"&&", 2}, {"|", 3}, {"^", 4}, {"&", 5}, {"==", 6}, {"!=", 6}, {"<", 7}, {"<=", 7},
        {">", 7}, {">=", 7}, {"<<", 8}, {">>", 8}, {"+", 9}, {"-", 9}, {"*", 10}, {"/", 10}, {"%", 10}};
    for (auto& [o, p] : table)
      if (o == op) return p;
    return -1;
  }

  Value binary(int min_prec) {
    Value lhs = unary();
    while (i_ < end_ && toks_[i_].kind == Kind::op) {
      std::string_view op = toks_[i_].text;
      int p = precedence(op);
      if (p < 0 || p < min_prec) break;
      ++i_;
      Value rhs = binary(p + 1);
      if (!lhs || !rhs) return std::nullopt;
      long long a = *lhs, b = *rhs;
      if (op == "+") lhs = checked(a + b);
      else if (op == "-") lhs = checked(a - b);
      else if (op == "*") lhs = checked(a * b);
      else if (op == "/") lhs = b ? checked(a / b) : std::nullopt;
      else if (op == "%") lhs = b ? checked(a % b) : std::nullopt;
      else if (op == "<<") lhs = b < 31 ? checked(a << b) : (a ? std::nullopt : Value(0));
      else if (op == ">>") lhs = b < 63 ? checked(a >> b) : Value(0);
      else if (op == "&") lhs = a & b;
      else if (op == "|") lhs = a | b;
      else if (op == "^") lhs = a ^ b;
      else if (op == "&&") lhs = (a && b) ? 1 : 0;
      else if (op == "||") lhs = (a || b) ? 1 : 0;
      else if (op == "==") lhs = a == b;
      else if (op == "!=") lhs = a != b;
      else if (op == "<") lhs = a < b;
      else if (op == "<=") lhs = a <= b;
      else if (op == ">") lhs = a > b;
      else lhs = a >= b;
    }
    return lhs;
  }

  Value unary() {
    if (nest_ > 256) return std::nullopt;
    ++nest_;
    Value v = unary_at();
    --nest_;
    return v;
  }

  Value unary_at() {
    if (i_ >= end_) return std::nullopt;
    const Token& t = toks_[i_];
    if (t.kind == Kind::op && t.text == "+") {
      ++i_;
      return unary();
    }
    if (t.kind == Kind::op && (t.text == "-" || t.text == "~")) {  // negative: no value the tools agree on
      ++i_;
      Value v = unary();
      if (v && *v == 0 && t.text == "-") return 0;
      return std::nullopt;
    }
    if (t.kind == Kind::op && t.text == "!") {
      ++i_;
      Value v = unary();
      return v ? Value(!*v) : std::nullopt;
    }
    if (t.kind == Kind::op && t.text == "(") {
      ++i_;
      Value v = ternary();
      if (!at_op(")")) return std::nullopt;
      ++i_;
      return v;
    }
    if (t.kind == Kind::number) {
      ++i_;
      if (i_ < end_ && toks_[i_].kind == Kind::based) return based(toks_[i_++].text, t.text);
      return literal_value(t.text, 10);
    }
    if (t.kind == Kind::based) return based(toks_[i_++].text, "");
    if (t.kind == Kind::system && t.text == "$clog2" && i_ + 1 < end_ && toks_[i_ + 1].text == "(") {
      i_ += 2;
      Value v = ternary();
      if (!at_op(")") || !v) return std::nullopt;
      ++i_;
      long long r = 0;
      while ((1LL << r) < *v) ++r;
      return r;
    }
    if (t.kind == Kind::ident) {
      ++i_;
      auto p = params_.find(t.text);
      if (p == params_.end()) return std::nullopt;
      if (auto k = known_.find(t.text); k != known_.end()) return k->second;
      Value v = span(p->second.first, p->second.second);
      known_.emplace(std::string(t.text), v);
      return v;
    }
    return std::nullopt;
  }

  // 'h1f, 8'sd3, 'sb1: a signed literal whose top bit is set is negative.
  static Value based(std::string_view lit, std::string_view size) {
    size_t k = 1;
    bool is_signed = lit[k] == 's' || lit[k] == 'S';
    if (is_signed) ++k;
    char b = static_cast<char>(std::tolower(static_cast<unsigned char>(lit[k])));
    int base = b == 'b' ? 2 : b == 'o' ? 8 : b == 'd' ? 10 : b == 'h' ? 16 : 0;
    if (!base) return lit.size() == 2 && lit[1] == '0' ? Value(0) : std::nullopt;  // '0; '1 is all ones
    std::string_view digits = lit.substr(k + 1);
    while (!digits.empty() && (digits[0] == ' ' || digits[0] == '\t')) digits.remove_prefix(1);
    Value v = literal_value(digits, base);
    if (!v) return std::nullopt;
    Value width = size.empty() ? Value(32) : literal_value(size, 10);
    if (!width || *width == 0) return std::nullopt;
    if (*width < 62 && *v >= (1LL << *width)) return std::nullopt;  // cut to its width
    if (is_signed && (*width > 62 || *v >= (1LL << (*width - 1)))) return std::nullopt;
    return v;
  }

  const std::vector<Token>& toks_;
  const ParamMap& params_;
  std::map<std::string, Value, std::less<>>& known_;
  size_t i_ = 0, end_ = 0;
  int depth_ = 0;
  int nest_ = 0;
};

// ---- the gold's headers: which macros a gate may use ----------------------------------------

struct HeaderMacros {
  std::set<std::string, std::less<>> usable;
  // The bodies of the usable macros, for the constant values a gate takes from them.
  std::map<std::string, std::string, std::less<>> bodies;
  std::optional<std::string> refusal;  // what the headers hold that no gate can be read after
  // The headers with their directives blanked (newlines kept): the code the gate rules read.
  std::string code;
};

std::string_view directive_name(const Token& t) { return t.text.substr(1); }

bool directive_keyword(std::string_view name) { return verilog::is_compiler_directive(name); }

// `default_nettype gives implicit nets the kind named after it; only these two read alike
// (tri0, tri1, supply0, ... pull an undriven net to a value a synthesis tool does not see).
bool plain_nettype(const std::vector<Token>& tk, size_t directive) {
  return directive + 1 < tk.size() && (tk[directive + 1].text == "none" || tk[directive + 1].text == "wire");
}

std::string nettype_refusal(size_t line) {
  return at("`default_nettype other than none or wire" + kNotAllowed + "declare each net as a wire", line);
}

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

std::optional<std::string> gate_token_refusal(std::string_view text, const HeaderMacros& macros, bool in_macro);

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
      if (!all_guards() && !out.refusal)
        out.refusal = at("code under `ifdef in the gold's headers cannot precede a proposed gate: "
                         "a synthesis tool and a simulator may read it apart", t.line);
      continue;
    }
    if (!header_directive(name)) {
      if (!out.refusal)
        out.refusal = at("`" + std::string(name) + " before a gate's first module" + kNotAllowed +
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
      if (name == "default_nettype" && !plain_nettype(tk, i) && !out.refusal) out.refusal = nettype_refusal(t.line);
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
      if (!all_guards() && !out.refusal)
        out.refusal = at("code under `ifdef in the gold's headers cannot precede a proposed gate: "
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

// ---- the rules on a gate's tokens ----------------------------------------------------------

// A comment a tool reads as an instruction: one that starts with a tool's word, or that names a
// region or case pragma anywhere.
std::optional<std::string> tool_comment(std::string_view c) {
  std::string lower;
  for (char ch : c) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t k = 0;
  while (k < lower.size() && (std::isspace(static_cast<unsigned char>(lower[k])) || lower[k] == '*')) ++k;
  for (std::string_view word : {"synthesis", "synopsys", "pragma", "rtl_synthesis"})
    if (lower.compare(k, word.size(), word) == 0) return std::string(word);
  for (std::string_view word : {"translate_off", "translate_on", "full_case", "parallel_case"})
    if (lower.find(word) != std::string::npos) return std::string(word);
  return std::nullopt;
}

bool allowed_gate_system_name(std::string_view name) {
  return name == "$signed" || name == "$unsigned" || name == "$clog2" || name == "$bits" || name == "$readmemh" ||
         name == "$readmemb";
}

// The keywords a gate may hold: modules, their ports, nets, variables and parameters, gate
// primitives, continuous assignments, always and initial blocks with their statements,
// functions, tasks, generate blocks and assertions. Every other keyword is refused (switches,
// strengths, tri0/tri1/trireg/wand/wor nets, real and time, UDP tables, final, forever,
// disable, ...), so a construct no rule names cannot pass for one the rules know.
bool gate_keyword(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "always", "always_comb", "always_ff", "always_latch", "and", "assign", "automatic", "begin", "buf",
      "bufif0", "bufif1", "case", "casex", "casez", "default", "edge", "else", "end", "endcase", "endfunction",
      "endgenerate", "endmodule", "endtask", "for", "function", "generate", "genvar", "if", "initial", "inout",
      "input", "integer", "localparam", "logic", "macromodule", "module", "nand", "negedge", "nor", "not",
      "notif0", "notif1", "or", "output", "parameter", "posedge", "reg", "repeat", "scalared", "signed",
      "supply0", "supply1", "task", "tri", "unsigned", "vectored", "while", "wire", "xnor", "xor", "bit", "byte",
      "int", "longint", "shortint", "unique", "priority", "property", "endproperty", "assert", "assume", "cover",
      "return", "break", "continue", "do", "void", "const", "var"};
  return words.count(w) > 0;
}

bool is_op(const Token& t, std::string_view op) { return t.kind == Kind::op && t.text == op; }
bool is_kw(const Token& t, std::string_view w) { return t.kind == Kind::keyword && t.text == w; }

// The index just after the bracketed group opening at `i` ("(", "[" or "{"), or the end (also
// when no group opens there).
size_t skip_group(const std::vector<Token>& tk, size_t i) {
  return i < tk.size() && opens_group(tk[i]) ? tk[i].group_end : tk.size();
}

// The index just after the statement starting at `i`.
size_t statement_end(const std::vector<Token>& tk, size_t i, int depth = 0) {
  if (i >= tk.size() || depth > 200) return tk.size();
  const Token& t = tk[i];
  auto block = [&](std::initializer_list<std::string_view> open, std::initializer_list<std::string_view> close) {
    int d = 0;
    for (size_t k = i; k < tk.size(); ++k) {
      if (tk[k].kind != Kind::keyword) continue;
      if (std::find(open.begin(), open.end(), tk[k].text) != open.end()) ++d;
      else if (std::find(close.begin(), close.end(), tk[k].text) != close.end() && --d == 0) return k + 1;
    }
    return tk.size();
  };
  if (is_kw(t, "begin")) return block({"begin"}, {"end"});
  if (is_kw(t, "fork")) return block({"fork"}, {"join", "join_any", "join_none"});
  if (is_kw(t, "case") || is_kw(t, "casez") || is_kw(t, "casex")) return block({"case", "casez", "casex"}, {"endcase"});
  if (is_kw(t, "if")) {
    size_t k = statement_end(tk, skip_group(tk, i + 1), depth + 1);
    if (k < tk.size() && is_kw(tk[k], "else")) k = statement_end(tk, k + 1, depth + 1);
    return k;
  }
  if (is_kw(t, "for") || is_kw(t, "while") || is_kw(t, "repeat")) return statement_end(tk, skip_group(tk, i + 1), depth + 1);
  if (is_kw(t, "forever")) return statement_end(tk, i + 1, depth + 1);
  if (is_kw(t, "unique") || is_kw(t, "priority")) return statement_end(tk, i + 1, depth + 1);
  if (is_op(t, "@")) {
    size_t k = i + 1;
    if (k < tk.size() && is_op(tk[k], "(")) k = skip_group(tk, k);
    else ++k;
    return statement_end(tk, k, depth + 1);
  }
  for (size_t k = i; k < tk.size(); ++k) {
    if (is_op(tk[k], "(") || is_op(tk[k], "[") || is_op(tk[k], "{")) k = skip_group(tk, k) - 1;
    else if (is_op(tk[k], ";")) return k + 1;
  }
  return tk.size();
}

// The names an assignment at `op` (a "=" or "<=") writes: the identifiers of its target, not
// those of the target's selects. Empty when `op` is no assignment (a comparison).
std::vector<size_t> assignment_targets(const std::vector<Token>& tk, size_t op, size_t first) {
  std::vector<size_t> targets;
  size_t k = op;
  // No target is this long; past it the names count as read, which only asks for more of the
  // event list, and the walks back stay short.
  constexpr size_t kLongestTarget = 256;
  const size_t block_first = first;
  if (op > first + kLongestTarget) first = op - kLongestTarget;
  while (k > first) {
    const Token& p = tk[k - 1];
    if (is_op(p, "]")) {  // back to its "["
      int d = 0;
      for (--k; k > first; --k) {
        if (is_op(tk[k], "]")) ++d;
        else if (is_op(tk[k], "[") && --d == 0) break;
      }
      continue;
    }
    if (is_op(p, "}")) {
      int d = 0, sel = 0;
      for (--k; k > first; --k) {
        if (is_op(tk[k], "}")) ++d;
        else if (is_op(tk[k], "{") && --d == 0) break;
        else if (is_op(tk[k], "]")) ++sel;
        else if (is_op(tk[k], "[")) --sel;
        else if (tk[k].kind == Kind::ident && sel == 0 && d == 1) targets.push_back(k);
      }
      continue;
    }
    if (p.kind == Kind::ident) {
      targets.push_back(k - 1);
      --k;
      continue;
    }
    break;
  }
  if (targets.empty() || (k == first && first != block_first)) return {};
  // A target stands at a statement's start: after ";", "begin", "end", "else", ":", ")" or the
  // block's first token. Otherwise "<=" compares.
  if (k > first) {
    const Token& b = tk[k - 1];
    bool start = is_op(b, ";") || is_op(b, ")") || is_op(b, ":") || is_kw(b, "begin") || is_kw(b, "end") ||
                 is_kw(b, "else") || is_kw(b, "default");
    if (!start) targets.clear();
  }
  return targets;
}

class GateRules {
 public:
  GateRules(const std::vector<Token>& tk, const HeaderMacros& macros) : tk_(tk), macros_(macros) {}

  std::optional<std::string> run(bool in_macro);

 private:
  std::optional<std::string> token(size_t i, bool in_macro);
  std::optional<std::string> event_list(size_t always);
  std::optional<std::string> shift_amount(size_t op);
  bool expand_macros(size_t b, size_t e, std::string& out) const;
  void read_parameter(size_t keyword, ParamMap& into);
  void read_constants();

  const std::vector<Token>& tk_;
  const HeaderMacros& macros_;
  ParamMap params_;  // this module's constants: name -> their value's tokens
  std::map<std::string, Value, std::less<>> known_;  // their values, as far as worked out
  std::vector<bool> procedural_code_;                 // per token: inside an always, initial, task or function
  std::set<std::string, std::less<>> shift_params_;                       // parameters shifts use
  std::vector<std::pair<size_t, ParamMap>> overrides_;  // instances' "#(" with the constants in scope
  std::map<size_t, ParamMap> module_params_;           // each module keyword's constants, all of them
  // Loop variables (of for loops and generate loops): whether every loop over each keeps it in
  // 0 .. 2**31 - 1, so that a shift by it, unrolled and folded, means the same to every tool.
  std::map<std::string, bool, std::less<>> loop_in_range_;
};

void GateRules::read_parameter(size_t k, ParamMap& into) {
  // parameter [range] NAME = value {, NAME = value} up to ";" or a closing ")".
  int depth = 0;
  for (size_t i = k + 1; i < tk_.size(); ++i) {
    const Token& t = tk_[i];
    if (t.kind == Kind::op && (t.text == "(" || t.text == "[" || t.text == "{")) ++depth;
    else if (t.kind == Kind::op && (t.text == ")" || t.text == "]" || t.text == "}")) {
      if (--depth < 0) return;
    } else if (depth == 0 && (is_op(t, ";") || is_kw(t, "parameter") || is_kw(t, "localparam"))) {
      return;
    } else if (depth == 0 && t.kind == Kind::ident && i + 1 < tk_.size() && is_op(tk_[i + 1], "=")) {
      size_t b = i + 2, e = b;
      int d = 0;
      for (; e < tk_.size(); ++e) {
        const Token& v = tk_[e];
        if (v.kind == Kind::op && (v.text == "(" || v.text == "[" || v.text == "{")) ++d;
        else if (v.kind == Kind::op && (v.text == ")" || v.text == "]" || v.text == "}")) {
          if (--d < 0) break;
        } else if (d == 0 && (is_op(v, ",") || is_op(v, ";"))) {
          break;
        }
      }
      into[std::string(t.text)] = {b, e};
      i = e - 1;
    }
  }
}

// Each module's parameters (a shift may name one declared further down), then each loop's range:
// `for (v = init; v < limit; v = v + step)` with all three worked out in range.
void GateRules::read_constants() {
  ParamMap* scope = nullptr;
  ParamMap outside;
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (is_kw(tk_[i], "module") || is_kw(tk_[i], "macromodule")) scope = &module_params_[i];
    if (is_kw(tk_[i], "parameter") || is_kw(tk_[i], "localparam")) read_parameter(i, scope ? *scope : outside);
  }
  scope = &outside;
  for (size_t i = 0; i + 3 < tk_.size(); ++i) {
    if (is_kw(tk_[i], "module") || is_kw(tk_[i], "macromodule")) scope = &module_params_[i];
    if (!is_kw(tk_[i], "for") || !is_op(tk_[i + 1], "(") || tk_[i + 2].kind != Kind::ident || !is_op(tk_[i + 3], "="))
      continue;
    std::string_view v = tk_[i + 2].text;
    size_t close = skip_group(tk_, i + 1) - 1;
    // The three parts, split at the ";" of the parenthesis (a header this long is none a loop
    // in range has, and loops nested in headers would otherwise be rescanned).
    constexpr size_t kLongestHeader = 1024;
    std::vector<size_t> semis;
    for (size_t k = i + 2; k < close && close - i < kLongestHeader; ++k)
      if (is_op(tk_[k], ";")) semis.push_back(k);
    bool ok = semis.size() == 2;
    std::map<std::string, Value, std::less<>> known;
    Evaluator ev(tk_, *scope, known);
    if (ok) ok = ev.span(i + 4, semis[0]).has_value();
    if (ok) {
      size_t c = semis[0] + 1;
      ok = c + 2 < semis[1] && tk_[c].text == v && (is_op(tk_[c + 1], "<") || is_op(tk_[c + 1], "<=")) &&
           ev.span(c + 2, semis[1]).has_value();
    }
    if (ok) {
      size_t u = semis[1] + 1;
      ok = u + 4 < close + 1 && tk_[u].text == v && is_op(tk_[u + 1], "=") && tk_[u + 2].text == v &&
           is_op(tk_[u + 3], "+") && ev.span(u + 4, close).value_or(0) > 0;
    }
    auto [it, fresh] = loop_in_range_.emplace(std::string(v), ok);
    if (!fresh) it->second = it->second && ok;
  }
}

// Characters an amount with its macros written out may reach; macros nested in each other
// twice over would otherwise grow it exponentially.
constexpr size_t kLongestExpansion = 4096;

// The text of tokens [b, e) with each macro use replaced by its body, nested ones too; false
// when one is no usable macro or the text grows too long.
bool GateRules::expand_macros(size_t b, size_t e, std::string& out) const {
  std::function<bool(const Token&, int)> put = [&](const Token& t, int depth) {
    if (out.size() > kLongestExpansion) return false;
    if (t.kind != Kind::directive) {
      out.append(t.text).push_back(' ');
      return true;
    }
    auto body = macros_.bodies.find(directive_name(t));
    if (body == macros_.bodies.end() || depth > 16) return false;
    Lexed lx = lex(body->second);
    return std::all_of(lx.tokens.begin(), lx.tokens.end(), [&](const Token& bt) { return put(bt, depth + 1); });
  };
  for (size_t i = b; i < e; ++i)
    if (!put(tk_[i], 0)) return false;
  return true;
}

// Tokens a shift amount may span.
constexpr size_t kLongestAmount = 256;

std::optional<std::string> GateRules::shift_amount(size_t op) {
  const std::string refusal = at("a constant shift amount that is negative, 2**31 or more, or unknown" +
                                     kNotAllowed + "shift by a constant from 0 to 2**31 - 1, as the tools read other "
                                     "amounts apart",
                                 tk_[op].line);
  // The amount runs to the first operator that binds less tightly than a shift, or a closing
  // bracket, at its own depth.
  static const std::unordered_set<std::string_view> stops = {
      "<", ">", "<=", ">=", "==", "!=", "===", "!==", "&", "^", "|", "~^", "^~", "&&", "||", "?", ":",
      ")", "]", "}", ",", ";", "<<", ">>", "<<<", ">>>", "*)"};
  size_t e = op + 1;
  int depth = 0;
  bool signal = false;
  size_t loop_vars = 0;
  bool loops_in_range = true;
  bool macro_uses = false;
  for (; e < tk_.size(); ++e) {
    const Token& t = tk_[e];
    if (e - op > kLongestAmount) return refusal;  // no amount is this long; the bound keeps the scan linear
    if (t.kind == Kind::op && (t.text == "(" || t.text == "[" || t.text == "{")) {
      ++depth;
    } else if (t.kind == Kind::op && depth > 0 && (t.text == ")" || t.text == "]" || t.text == "}")) {
      --depth;
    } else if (depth == 0 && (t.kind == Kind::op && stops.count(t.text))) {
      break;
    } else if (t.kind == Kind::keyword) {
      if (depth == 0) break;
    }
    macro_uses = macro_uses || t.kind == Kind::directive;
    if (t.kind == Kind::ident && !params_.count(t.text)) {
      // A signal makes the amount a run-time value; a function call might still be folded, and
      // a loop's variable is a constant in each unrolled step.
      if (e + 1 < tk_.size() && is_op(tk_[e + 1], "(")) return at("a shift by a function's value" + kNotAllowed +
                                                                         "shift by a signal or a constant", tk_[op].line);
      if (auto loop = loop_in_range_.find(t.text); loop != loop_in_range_.end()) {
        ++loop_vars;
        loops_in_range = loops_in_range && loop->second;
      } else {
        signal = true;
      }
    }
    if (t.kind == Kind::ident && params_.count(t.text)) shift_params_.insert(std::string(t.text));
  }
  if (signal || e == op + 1) return std::nullopt;
  // A loop's variable alone, in a loop that stays in range; no arithmetic on it.
  if (loop_vars) return loop_vars == 1 && e == op + 2 && loops_in_range ? std::nullopt : std::optional(refusal);
  if (macro_uses) {
    // The amount with its macros written out, worked out on its own: a value the macros hold
    // must be in range as much as one written in place.
    std::string expanded;
    if (!expand_macros(op + 1, e, expanded)) return refusal;
    Lexed lx = lex(expanded);
    ParamMap none;
    std::map<std::string, Value, std::less<>> known;
    if (!Evaluator(lx.tokens, none, known).span(0, lx.tokens.size())) return refusal;
    return std::nullopt;
  }
  Evaluator ev(tk_, params_, known_);
  if (!ev.span(op + 1, e)) return refusal;
  return std::nullopt;
}

std::optional<std::string> GateRules::event_list(size_t always) {
  size_t k = always + 1;
  if (k >= tk_.size() || !is_op(tk_[k], "@")) return std::nullopt;
  ++k;
  if (k < tk_.size() && is_op(tk_[k], "*")) return std::nullopt;
  std::set<std::string_view> named;
  size_t body;
  bool edge = false, level = false;
  if (k < tk_.size() && is_op(tk_[k], "(")) {
    size_t close = skip_group(tk_, k);
    if (close == k + 3 && is_op(tk_[k + 1], "*")) return std::nullopt;  // @(*)
    // Items split at "or" and ",": an item is a level when it has no edge.
    size_t item_start = k + 1;
    for (size_t i = k + 1; i < close; ++i) {
      bool end = i + 1 == close || is_kw(tk_[i], "or") || is_op(tk_[i], ",");
      if (!end) continue;
      size_t item_end = i + 1 == close ? close - 1 : i;
      if (item_end > item_start) {
        bool has_edge = is_kw(tk_[item_start], "posedge") || is_kw(tk_[item_start], "negedge") ||
                        is_kw(tk_[item_start], "edge");
        (has_edge ? edge : level) = true;
        if (!has_edge && item_end == item_start + 1 && tk_[item_start].kind == Kind::ident)
          named.insert(tk_[item_start].text);
      }
      item_start = i + 1;
    }
    body = close;
  } else if (k < tk_.size() && tk_[k].kind == Kind::ident) {
    level = true;
    named.insert(tk_[k].text);
    body = k + 1;
  } else {
    return std::nullopt;
  }
  if (!level) return std::nullopt;
  const std::string refusal = at("an event list that does not name every signal its block reads" + kNotAllowed +
                                     "write always @* (a simulator runs the block only on the listed signals)",
                                 tk_[always].line);
  if (edge) return refusal;
  size_t end = statement_end(tk_, body);
  std::set<size_t> written;
  for (size_t i = body; i < end; ++i)
    if (is_op(tk_[i], "=") || is_op(tk_[i], "<="))
      for (size_t t : assignment_targets(tk_, i, body)) written.insert(t);
  for (size_t i = body; i < end; ++i) {
    const Token& t = tk_[i];
    if (t.kind == Kind::escaped || t.kind == Kind::directive || t.kind == Kind::system) return refusal;
    // Statement words only: any other keyword could be a name to one tool and a word to another.
    static const std::unordered_set<std::string_view> statement_words = {
        "begin", "end", "if", "else", "case", "casez", "casex", "endcase", "default"};
    if (t.kind == Kind::keyword && !statement_words.count(t.text)) return refusal;
    if (t.kind != Kind::ident || written.count(i) || params_.count(t.text)) continue;
    if (i > body && is_op(tk_[i - 1], ":") && i >= 2 && is_kw(tk_[i - 2], "begin")) continue;  // a block's name
    if (!named.count(t.text)) return refusal;
  }
  return std::nullopt;
}

std::optional<std::string> GateRules::token(size_t i, bool in_macro) {
  const Token& t = tk_[i];
  switch (t.kind) {
    case Kind::directive: {
      std::string_view name = directive_name(t);
      if (name == "timescale") return std::nullopt;
      if (name == "default_nettype") return plain_nettype(tk_, i) ? std::nullopt : std::optional(nettype_refusal(t.line));
      if (directive_keyword(name))
        return at("`" + std::string(name) + kNotAllowed + "write one design for synthesis and simulation alike", t.line);
      if (macros_.usable.count(name)) return std::nullopt;
      return at("macro `" + std::string(name) + kNotAllowed +
                    "write its value out (only macros the gold's headers define for every tool alike may be used)",
                t.line);
    }
    case Kind::system:
      if (allowed_gate_system_name(t.text)) return std::nullopt;
      return at(std::string(t.text) + kNotAllowed + "only $signed, $unsigned, $clog2 and $bits may be used", t.line);
    case Kind::keyword: {
      static const std::unordered_set<std::string_view> simulator_only = {
          "force", "release", "deassign", "wait", "fork", "join", "join_any", "join_none", "specify",
          "endspecify", "specparam", "event", "defparam"};
      if (simulator_only.count(t.text))
        return at(std::string(t.text) + kNotAllowed + "only a simulator runs it; write the logic as hardware", t.line);
      if (!gate_keyword(t.text))
        return at(std::string(t.text) + kNotAllowed + "write the logic with wires, regs, assign and always blocks",
                  t.line);
      if (t.text == "assign" && procedural_code_[i])
        return at("a procedural assign" + kNotAllowed + "only a simulator runs it; write the logic as hardware", t.line);
      if (t.text == "module" || t.text == "macromodule") {
        params_ = module_params_[i];
        known_.clear();
      }
      return std::nullopt;
    }
    case Kind::op: {
      if (t.text == "(*")
        return at("an attribute (* ... *)" + kNotAllowed + "tools read attributes apart; write plain code", t.line);
      if (t.text == "->")
        return at("an event trigger (->)" + kNotAllowed + "only a simulator runs it; write the logic as hardware",
                  t.line);
      if (t.text == "'" && i + 1 < tk_.size() && is_op(tk_[i + 1], "("))
        return at("a cast N'(...)" + kNotAllowed +
                      "give the width with a sized literal, a part select or a concatenation",
                  t.line);
      if (t.text == "#") {
        // "#(" after a module's name, or after an instance's module name and before its instance
        // name and ports, is a parameter list; any other "#" is a delay.
        bool named = !in_macro && i + 1 < tk_.size() && is_op(tk_[i + 1], "(") && i > 0 &&
                     (tk_[i - 1].kind == Kind::ident || tk_[i - 1].kind == Kind::escaped);
        bool declaration = named && i >= 2 && (is_kw(tk_[i - 2], "module") || is_kw(tk_[i - 2], "macromodule"));
        bool instance = false;
        if (named && !declaration) {
          size_t k = skip_group(tk_, i + 1);
          if (k < tk_.size() && (tk_[k].kind == Kind::ident || tk_[k].kind == Kind::escaped)) {
            for (++k; k < tk_.size() && is_op(tk_[k], "[");) k = skip_group(tk_, k);
            instance = k < tk_.size() && is_op(tk_[k], "(");
          }
        }
        if (!declaration && !instance)
          return at("a delay (#)" + kNotAllowed + "a design holds no timing; leave the delay out", t.line);
        if (instance) overrides_.push_back({i + 1, params_});
        return std::nullopt;
      }
      if (t.text == "<<" || t.text == ">>" || t.text == "<<<" || t.text == ">>>") return shift_amount(i);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> GateRules::run(bool in_macro) {
  read_constants();
  // Procedural code: where an `assign` is the simulator's procedural one.
  procedural_code_.assign(tk_.size(), false);
  for (size_t i = 0; i < tk_.size(); ++i) {
    const Token& t = tk_[i];
    if (t.kind != Kind::keyword) continue;
    size_t e = i;
    if (t.text == "always" || t.text == "always_comb" || t.text == "always_ff" || t.text == "always_latch" ||
        t.text == "initial" || t.text == "final") {
      e = statement_end(tk_, i + 1);
    } else if (t.text == "task" || t.text == "function") {
      std::string_view close = t.text == "task" ? "endtask" : "endfunction";
      for (e = i + 1; e < tk_.size() && !is_kw(tk_[e], close);) ++e;
    }
    for (size_t k = i + 1; k < e; ++k) procedural_code_[k] = true;
    if (e > i) i = e - 1;
  }
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (auto why = token(i, in_macro)) return why;
    if (is_kw(tk_[i], "always"))
      if (auto why = event_list(i)) return why;
    if (tk_[i].kind == Kind::op && tk_[i].text == "@") {
      // Event controls other than an always block's own: only edges (an assertion's clock).
      bool own = i > 0 && is_kw(tk_[i - 1], "always");
      if (!own && i + 1 < tk_.size() && is_op(tk_[i + 1], "(")) {
        size_t close = skip_group(tk_, i + 1);
        bool edges = i + 2 < close && (is_kw(tk_[i + 2], "posedge") || is_kw(tk_[i + 2], "negedge"));
        for (size_t k = i + 2; k + 1 < close && edges; ++k)
          if ((is_kw(tk_[k], "or") || is_op(tk_[k], ",")) &&
              !(is_kw(tk_[k + 1], "posedge") || is_kw(tk_[k + 1], "negedge")))
            edges = false;
        if (!edges)
          return at("an event control (@) inside a statement" + kNotAllowed +
                        "write always @* or always @(posedge ...) as the block's header only",
                    tk_[i].line);
      } else if (!own) {
        return at("an event control (@) inside a statement" + kNotAllowed +
                      "write always @* or always @(posedge ...) as the block's header only",
                  tk_[i].line);
      }
    }
  }
  // Parameter values instances pass to a parameter that a shift uses as its amount.
  if (!shift_params_.empty()) {
    for (const auto& [open, scope] : overrides_) {
      size_t close = skip_group(tk_, open) - 1;
      // No parameter list is this long; lists nested in each other would be walked again.
      if (close - open > 4096)
        return at("a parameter value a shift takes as its amount that is negative, 2**31 or more, or unknown" +
                      kNotAllowed + "pass a constant from 0 to 2**31 - 1",
                  tk_[open].line);
      for (size_t i = open + 1; i < close; ++i) {
        bool named = is_op(tk_[i], ".") && i + 2 < close && is_op(tk_[i + 2], "(");
        if (named && !shift_params_.count(tk_[i + 1].text)) {
          i = skip_group(tk_, i + 2) - 1;
          continue;
        }
        size_t b = named ? i + 3 : i;
        size_t e = named ? skip_group(tk_, i + 2) - 1 : b;
        if (!named) {
          int d = 0;
          for (; e < close; ++e) {
            if (is_op(tk_[e], "(") || is_op(tk_[e], "[") || is_op(tk_[e], "{")) ++d;
            else if (is_op(tk_[e], ")") || is_op(tk_[e], "]") || is_op(tk_[e], "}")) --d;
            else if (d == 0 && is_op(tk_[e], ",")) break;
          }
        }
        std::map<std::string, Value, std::less<>> known;
        if (!Evaluator(tk_, scope, known).span(b, e))
          return at("a parameter value a shift takes as its amount that is negative, 2**31 or more, or unknown" +
                        kNotAllowed + "pass a constant from 0 to 2**31 - 1",
                    tk_[open].line);
        i = e;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> gate_token_refusal(std::string_view text, const HeaderMacros& macros, bool in_macro) {
  Lexed lx = lex(text);
  for (const Comment& c : lx.comments)
    if (auto word = tool_comment(c.text))
      return at("a tool directive in a comment (" + *word + ")" + kNotAllowed +
                    "write one design for synthesis and simulation alike, without tool comments",
                c.line);
  return GateRules(lx.tokens, macros).run(in_macro);
}

// Where a gate file's own text starts: its first module (or primitive) keyword.
size_t first_module(std::string_view text) {
  Lexed lx = lex(text);
  for (const Token& t : lx.tokens)
    if (t.kind == Kind::keyword && (t.text == "module" || t.text == "macromodule" || t.text == "primitive"))
      return t.pos;
  return text.size();
}

}  // namespace
}  // namespace gate_text

std::optional<std::string> gate_text_refusal(std::string_view text, Role role, std::string_view headers) {
  using namespace gate_text;
  if (role == Role::design) return std::nullopt;
  if (role == Role::gate) {
    HeaderMacros macros = header_macros(headers, headers.size());
    if (macros.refusal) return macros.refusal;
    return gate_token_refusal(text, macros, false);
  }
  // A gate file: the text before its first module is the gold's headers. Their code (a function,
  // a parameter before the module) reaches the tools with the gate's and meets the same rules;
  // the blanked directives keep every line where it was.
  size_t start = first_module(text);
  HeaderMacros macros = header_macros(text, start);
  if (macros.refusal) return macros.refusal;
  return gate_token_refusal(macros.code + std::string(text.substr(start)), macros, false);
}

}  // namespace tarnis::gate_policy
