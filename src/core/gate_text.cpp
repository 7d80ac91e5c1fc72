// Gate rules: a proposed gate must read the same to a synthesis tool (yosys, what the engines
// prove) and to a simulator (Icarus, the referee, and every user's simulation). The rules admit
// the subset both read alike and refuse the rest, and whatever they cannot read or decide, here,
// before any engine runs, with one reason line the model can act on. The scan is linear: one
// lexer pass, passes over its tokens, and one walk over each module's items and statements.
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
#include <tuple>
#include <unordered_map>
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

// ---- the characters a gate may hold -----------------------------------------------------------

// Printable ASCII, tab, line feed, and a carriage return only as the first half of CR-LF; any
// other byte (UTF-8 included) only inside a comment or a string. Icarus ends a // comment at a
// lone carriage return where yosys reads on to the line feed, and other control characters are
// no white space to one tool or the other, so those are refused anywhere, comments included.
std::optional<std::string> character_refusal(std::string_view t) {
  enum class In { code, line_comment, block_comment, string };
  In in = In::code;
  size_t line = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    char next = i + 1 < t.size() ? t[i + 1] : '\0';
    if (c == '\n') {
      ++line;
      if (in != In::block_comment) in = In::code;
      continue;
    }
    if (c == '\r') {
      if (next == '\n') continue;
      return at("a carriage return without a line feed" + kNotAllowed + "end every line with LF or CR-LF", line);
    }
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) {
      static const char digits[] = "0123456789abcdef";
      std::string hex = {digits[c >> 4], digits[c & 15]};
      return at("a control character (byte 0x" + hex + ")" + kNotAllowed +
                    "write the text with spaces, tabs and line ends only",
                line);
    }
    if (c >= 0x80) {
      if (in == In::code)
        return at("a non-ASCII character outside comments and strings" + kNotAllowed +
                      "write the code in ASCII; other text only in comments",
                  line);
      continue;
    }
    switch (in) {
      case In::code:
        if (c == '/' && next == '/') in = In::line_comment, ++i;
        else if (c == '/' && next == '*') in = In::block_comment, ++i;
        else if (c == '"') in = In::string;
        else if (c == '\\')  // an escaped identifier is code, up to white space
          while (i + 1 < t.size() && !std::isspace(static_cast<unsigned char>(t[i + 1])) &&
                 static_cast<unsigned char>(t[i + 1]) > 0x20 && static_cast<unsigned char>(t[i + 1]) < 0x7f)
            ++i;
        break;
      case In::block_comment:
        if (c == '*' && next == '/') in = In::code, ++i;
        break;
      case In::string:
        // An escape takes the printable character after it ("\\", "\""); anything else is checked.
        if (c == '\\' && next >= 0x20 && next < 0x7f) ++i;
        else if (c == '"') in = In::code;
        break;
      case In::line_comment:
        break;
    }
  }
  return std::nullopt;
}

bool is_op(const Token& t, std::string_view op) { return t.kind == Kind::op && t.text == op; }
bool is_kw(const Token& t, std::string_view w) { return t.kind == Kind::keyword && t.text == w; }

// ---- constant values: what a constant expression is worth at the language's widths ----------
//
// yosys evaluates a constant at the widths the language gives each operand; Icarus evaluates a
// parameter's value, and any expression holding a generate loop's variable, without losing bits.
// Both read a constant alike when no step loses a bit: every intermediate value, worked out
// exactly, fits the width and sign the language gives that step. Values are intervals, so an
// expression over a loop variable is checked for all the values the loop gives it.

using Int = __int128;
constexpr Int kValueCap = Int(1) << 100;  // exact values past this are not worked out
constexpr long long kWidthCap = 1LL << 31;
constexpr size_t kNoModule = static_cast<size_t>(-1);

struct CVal {
  enum State { constant, runtime, unknown };
  State state = unknown;
  Int lo = 0, hi = 0;
  long long width = 32;  // the width the language gives it on its own
  bool is_signed = false;
  bool genvar = false;  // depends on a generate loop's variable
  bool wide = false;    // its value depends on the width it is evaluated at (~ of an unsigned value, '1)
  bool opaque = false;  // a constant whose value is not followed (x or z digits, a string): whole only
  bool lost = false;    // a step lost bits (a negative value made unsigned, ...)
  bool unsized = false;  // an unsized literal: no concatenation item
  bool single() const { return lo == hi; }
};

CVal runtime_value() {
  CVal v;
  v.state = CVal::runtime;
  return v;
}

CVal unknown_value(bool genvar = false, bool lost = false) {
  CVal v;
  v.genvar = genvar;
  v.lost = lost;
  return v;
}

CVal constant_value(Int lo, Int hi, long long width, bool is_signed) {
  CVal v;
  v.state = CVal::constant;
  v.lo = lo;
  v.hi = hi;
  v.width = std::clamp<long long>(width, 1, kWidthCap);
  v.is_signed = is_signed;
  if (lo < -kValueCap || hi > kValueCap) {
    // Past the cap: a single value that no width up to it holds has lost bits for sure.
    v.state = CVal::unknown;
    v.lost = v.width < 100 && lo == hi;
  }
  return v;
}

Int pow2(long long n) { return n >= 101 ? kValueCap * 2 : Int(1) << n; }

// Whether every value of `v` is one the language's width and sign for it can hold.
bool fits_width(const CVal& v) {
  if (v.state != CVal::constant || v.opaque) return true;
  if (v.is_signed) return v.lo >= -pow2(v.width - 1) && v.hi < pow2(v.width - 1);
  return v.lo >= 0 && v.hi < pow2(v.width);
}

// The value's bits at its own width (two's complement), for a single value.
Int bits_of(const CVal& v) {
  if (v.lo >= 0 || v.width >= 101) return v.lo;
  return v.lo + pow2(v.width);
}

int bit_length(Int v) {
  int n = 0;
  while (v > 0) v >>= 1, ++n;
  return n;
}

// What the expression parser asks of the text around it.
class Names {
 public:
  virtual ~Names() = default;
  virtual std::optional<CVal> parameter(std::string_view name) = 0;
  // A generate loop's variable as the loop around token `pos` gives it values.
  virtual std::optional<CVal> genvar(std::string_view name, size_t pos) = 0;
  // A usable header macro's body, or null.
  virtual const std::string* macro_body(std::string_view name) const = 0;
  // The declared range [msb:lsb] of a parameter, when it has one (for a select of it).
  virtual std::optional<std::pair<long long, long long>> parameter_range(std::string_view name) = 0;
  // Whether `tokens` more of macro bodies may still be read: a large body used again and again
  // would otherwise make the walk quadratic.
  bool spend(size_t tokens) {
    spent_ += tokens;
    return spent_ <= kMacroTokenBudget;
  }

 private:
  static constexpr size_t kMacroTokenBudget = 1 << 21;
  size_t spent_ = 0;
};

// An identifier as the tools name it: an escaped identifier `\name ` names `name`.
std::string_view name_of(const Token& t) {
  if (t.kind == Kind::escaped && t.text.size() > 1) return t.text.substr(1);
  return t.text;
}

bool names_something(const Token& t) { return t.kind == Kind::ident || t.kind == Kind::escaped; }

struct ConstFailure {
  bool lost;  // a value lost bits (else: it could not be worked out)
  size_t line;
  std::string text;  // the expression, on one line and short
};

std::string excerpt(const std::vector<Token>& tk, size_t b, size_t e) {
  if (b >= e || e > tk.size()) return "";
  const char* first = tk[b].text.data();
  const char* last = tk[e - 1].text.data() + tk[e - 1].text.size();
  std::string out;
  bool blank = false;
  for (const char* p = first; p < last && out.size() < 32; ++p) {
    bool space = std::isspace(static_cast<unsigned char>(*p));
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += *p;
  }
  if (last - first > 32) out += " ...";
  return out;
}

// One expression over tokens: its value as a constant, where it is one, and the names it reads.
// A constant step is checked where the language asks for a constant (`strict`: parameters,
// ranges, selects, case items, replication counts, generate headers) and wherever it depends on a
// generate loop's variable; the first step that loses bits or cannot be worked out is kept.
class ExprParser {
 public:
  struct Read {
    std::string_view name;
    size_t tok;
  };

  // `line`: the line to report (for text written out from macros), 0 for each token's own.
  // `read_tok`: the token every read is reported at (a macro use), npos for each name's own.
  ExprParser(const std::vector<Token>& tk, Names& names, std::vector<Read>* reads, size_t line = 0,
             size_t read_tok = static_cast<size_t>(-1))
      : tk_(tk), names_(names), reads_(reads), line_(line), read_tok_(read_tok) {}

  // An expression from `i`, not past `end`; `i` is left just after it. `bad` is set when the
  // text there is no expression.
  CVal expression(size_t& i, size_t end, bool strict) {
    size_t saved = end_;
    end_ = end;
    i_ = i;
    CVal v = ternary(strict);
    i = i_;
    end_ = saved;
    return v;
  }

  // The tokens [b, e) as one whole expression.
  CVal whole(size_t b, size_t e, bool strict) {
    size_t i = b;
    CVal v = expression(i, e, strict);
    if (i != e && !bad) mark_bad(i);
    return v;
  }

  std::optional<ConstFailure> failure;
  bool bad = false;  // text that is no expression the rules read
  size_t bad_tok = 0;
  // A hierarchical name (u.f): yosys 0.23 reads an undriven wire of that name, Icarus the
  // signal it names.
  std::optional<size_t> hierarchical;

 private:
  bool at_op(std::string_view op) const { return i_ < end_ && tk_[i_].kind == Kind::op && tk_[i_].text == op; }
  bool adjacent(size_t k) const { return k + 1 < end_ && tk_[k + 1].pos == tk_[k].pos + tk_[k].text.size(); }
  size_t line_at(size_t k) const { return line_ || tk_.empty() ? line_ : tk_[std::min(k, tk_.size() - 1)].line; }

  void mark_bad(size_t k) {
    if (!bad) bad = true, bad_tok = std::min(k, tk_.empty() ? 0 : tk_.size() - 1);
  }

  void read(const Token& t, size_t k) {
    if (reads_ && !quiet_) reads_->push_back({name_of(t), read_tok_ == static_cast<size_t>(-1) ? k : read_tok_});
  }

  // A step of a constant, checked where a constant is due.
  CVal check(CVal v, size_t b, bool strict) {
    if (failure || v.state == CVal::runtime || !(strict || v.genvar)) return v;
    if (v.state == CVal::unknown || !fits_width(v))
      failure = ConstFailure{v.lost || (v.state == CVal::constant && v.single()), line_at(b),
                             excerpt(tk_, b, std::max(i_, b + 1))};
    return v;
  }

  CVal ternary(bool strict) {
    if (nest_ > 256) {
      mark_bad(i_);
      return unknown_value();
    }
    ++nest_;
    size_t b = i_;
    CVal c = binary(0, strict);
    if (at_op("?")) {
      ++i_;
      CVal a = ternary(strict);
      if (!at_op(":")) mark_bad(i_);
      else ++i_;
      CVal d = ternary(strict);
      c = check(choose(c, a, d), b, strict);
    }
    --nest_;
    return c;
  }

  static CVal choose(const CVal& c, const CVal& a, const CVal& d) {
    if (c.state == CVal::runtime || a.state == CVal::runtime || d.state == CVal::runtime) return runtime_value();
    bool g = c.genvar || a.genvar || d.genvar;
    if (c.state != CVal::constant || a.state != CVal::constant || d.state != CVal::constant || c.opaque ||
        a.opaque || d.opaque || a.wide != d.wide || (a.wide && a.width != d.width))
      return unknown_value(g, c.lost || a.lost || d.lost);
    bool may_true = c.lo != 0 || c.hi != 0, may_false = c.lo <= 0 && c.hi >= 0;
    CVal v = constant_value(may_true ? a.lo : d.lo, may_true ? a.hi : d.hi, std::max(a.width, d.width),
                            a.is_signed && d.is_signed);
    if (may_true && may_false) v.lo = std::min(a.lo, d.lo), v.hi = std::max(a.hi, d.hi);
    if (a.is_signed != d.is_signed && (a.lo < 0 || d.lo < 0)) v = unknown_value(g, true);
    v.genvar = g;
    v.wide = a.wide;
    return v;
  }

  static int precedence(std::string_view op) {
    static const std::pair<std::string_view, int> table[] = {
        {"||", 1}, {"&&", 2}, {"|", 3}, {"^", 4}, {"~^", 4}, {"^~", 4}, {"&", 5}, {"==", 6}, {"!=", 6},
        {"===", 6}, {"!==", 6}, {"<", 7}, {"<=", 7}, {">", 7}, {">=", 7}, {"<<", 8}, {">>", 8}, {"<<<", 8},
        {">>>", 8}, {"+", 9}, {"-", 9}, {"*", 10}, {"/", 10}, {"%", 10}, {"**", 11}};
    for (auto& [o, p] : table)
      if (o == op) return p;
    return -1;
  }

  // The binary operator at i_ ("~^" and "^~" are two tokens to the lexer), and its length.
  std::string_view binary_op(size_t& len) const {
    len = 0;
    if (i_ >= end_ || tk_[i_].kind != Kind::op) return {};
    std::string_view op = tk_[i_].text;
    len = 1;
    if ((op == "~" || op == "^") && adjacent(i_) && tk_[i_ + 1].kind == Kind::op &&
        tk_[i_ + 1].text == (op == "~" ? "^" : "~")) {
      len = 2;
      return op == "~" ? "~^" : "^~";
    }
    // "a += 1" is an assignment, never an expression's operator.
    if (adjacent(i_) && tk_[i_ + 1].kind == Kind::op && tk_[i_ + 1].text == "=") return {};
    return op;
  }

  CVal binary(int min_prec, bool strict) {
    size_t b = i_;
    CVal lhs = unary(strict);
    for (;;) {
      size_t len;
      std::string_view op = binary_op(len);
      int p = op.empty() ? -1 : precedence(op);
      if (p < 0 || p < min_prec) break;
      i_ += len;
      CVal rhs = binary(p + 1, strict);
      lhs = check(combine(op, lhs, rhs), b, strict);
    }
    return lhs;
  }

  static Int clog2(Int v) {
    Int r = 0;
    while ((Int(1) << r) < v && r < 127) ++r;
    return r;
  }

  static Int shifted(Int v, Int by) {
    if (by < 101) return v * pow2(static_cast<long long>(by));
    return v ? (v > 0 ? kValueCap * 2 : -kValueCap * 2) : 0;
  }

  static CVal combine(std::string_view op, const CVal& l, const CVal& r) {
    if (l.state == CVal::runtime || r.state == CVal::runtime) return runtime_value();
    bool g = l.genvar || r.genvar;
    if (l.state != CVal::constant || r.state != CVal::constant || l.opaque || r.opaque)
      return unknown_value(g, l.lost || r.lost);
    bool shift = op == "<<" || op == ">>" || op == "<<<" || op == ">>>";
    bool power = op == "**";
    bool compare = op == "==" || op == "!=" || op == "===" || op == "!==" || op == "<" || op == "<=" || op == ">" ||
                   op == ">=";
    bool logical = op == "&&" || op == "||";
    bool growth = op == "+" || op == "-" || op == "*" || op == "/" || op == "%" || power || op == "<<" || op == "<<<";
    // A width-sensitive operand is evaluated at its context's width: Icarus widens the context
    // of an arithmetic step, and a wider partner widens it for both tools.
    if (!logical && !shift && !power) {
      if ((l.wide && (growth || l.width < r.width)) || (r.wide && (growth || r.width < l.width)))
        return unknown_value(g);
    }
    if ((shift || power) && l.wide && growth) return unknown_value(g);
    long long width = shift || power ? l.width : std::max(l.width, r.width);
    bool is_signed = shift ? l.is_signed : l.is_signed && r.is_signed;
    // Mixed signs make the signed operand unsigned: a negative one changes its value.
    if (!shift && !power && !logical && !is_signed && (l.lo < 0 || r.lo < 0)) return unknown_value(g, true);
    auto corners = [&](auto f) {
      Int c[4] = {f(l.lo, r.lo), f(l.lo, r.hi), f(l.hi, r.lo), f(l.hi, r.hi)};
      return std::pair(*std::min_element(c, c + 4), *std::max_element(c, c + 4));
    };
    auto make = [&](Int lo, Int hi, long long w, bool s) {
      CVal v = constant_value(lo, hi, w, s);
      v.genvar = g;
      return v;
    };
    auto truth = [&](bool can_be_true, bool can_be_false) {
      return make(can_be_false ? 0 : 1, can_be_true ? 1 : 0, 1, false);
    };
    if (op == "+") return make(l.lo + r.lo, l.hi + r.hi, width, is_signed);
    if (op == "-") return make(l.lo - r.hi, l.hi - r.lo, width, is_signed);
    if (op == "*") {
      if (std::max({-l.lo, l.hi, -r.lo, r.hi}) > kValueCap) return unknown_value(g);
      auto [lo, hi] = corners([](Int a, Int b) { return a * b; });
      return make(lo, hi, width, is_signed);
    }
    if (op == "/" || op == "%") {
      if (r.lo <= 0 && r.hi >= 0) return unknown_value(g);  // a division by zero is x
      if (op == "/") {
        auto [lo, hi] = corners([](Int a, Int b) { return a / b; });
        return make(lo, hi, width, is_signed);
      }
      if (l.single() && r.single()) return make(l.lo % r.lo, l.lo % r.lo, width, is_signed);
      if (l.lo >= 0 && r.lo > 0) return make(0, std::min(l.hi, r.hi - 1), width, is_signed);
      return unknown_value(g);
    }
    if (power) {
      if (r.lo < 0 || l.lo < 0) {
        if (!(l.single() && r.single()) || r.lo < 0) return unknown_value(g);
      }
      auto pw = [](Int base, Int exp) {
        Int out = 1;
        for (Int k = 0; k < exp; ++k) {
          out *= base;
          if (out > kValueCap || out < -kValueCap) return out > 0 ? kValueCap * 2 : -kValueCap * 2;
          if (out == 0 || out == 1) break;
        }
        return out;
      };
      CVal v = make(pw(l.lo, r.lo), pw(l.hi, r.hi), width, l.is_signed && r.is_signed);
      if (l.lo < 0) v = make(pw(l.lo, r.lo), pw(l.lo, r.lo), width, l.is_signed && r.is_signed);
      // The result's sign is read apart by some tools: hold it below the sign bit.
      if (v.state == CVal::constant && (l.is_signed || r.is_signed) && !v.is_signed && v.hi >= pow2(width - 1))
        v.lost = true, v.state = CVal::unknown;
      return v;
    }
    if (shift) {
      if (r.lo < 0) return unknown_value(g, true);
      if (op == "<<" || op == "<<<") {
        auto [lo, hi] = corners([](Int a, Int b) { return shifted(a, b); });
        return make(lo, hi, width, is_signed);
      }
      if (l.lo < 0 && !(op == ">>>" && l.is_signed)) {
        if (r.single() && r.lo == 0) return make(l.lo, l.hi, width, is_signed);
        return unknown_value(g);  // the bits shifted in depend on the width
      }
      auto down = [](Int a, Int b) { return b >= 127 ? (a < 0 ? Int(-1) : Int(0)) : a >> static_cast<int>(b); };
      auto [lo, hi] = corners(down);
      CVal v = make(lo, hi, width, is_signed);
      v.wide = l.wide;
      return v;
    }
    if (compare) {
      bool eq = op == "==" || op == "===", ne = op == "!=" || op == "!==";
      if (eq || ne) {
        bool same = l.single() && r.single() && l.lo == r.lo;
        bool apart = l.hi < r.lo || r.hi < l.lo;
        return eq ? truth(!apart, !same) : truth(!same, !apart);
      }
      if (op == "<") return truth(l.lo < r.hi, l.hi >= r.lo);
      if (op == "<=") return truth(l.lo <= r.hi, l.hi > r.lo);
      if (op == ">") return truth(l.hi > r.lo, l.lo <= r.hi);
      return truth(l.hi >= r.lo, l.lo < r.hi);
    }
    if (logical) {
      bool lt = l.lo != 0 || l.hi != 0, lf = l.lo <= 0 && l.hi >= 0;
      bool rt = r.lo != 0 || r.hi != 0, rf = r.lo <= 0 && r.hi >= 0;
      if (op == "&&") return truth(lt && rt, lf || rf);
      return truth(lt || rt, lf && rf);
    }
    // & | ^ ~^: exact on single values; bounded on non-negative intervals.
    if (l.single() && r.single()) {
      Int a = l.lo, b = r.lo, v = op == "&" ? (a & b) : op == "|" ? (a | b) : (a ^ b);
      if (op == "~^" || op == "^~") {
        if (is_signed) v = -v - 1;
        else if (width >= 101) return unknown_value(g);
        else v = pow2(width) - 1 - v;
        CVal out = make(v, v, width, is_signed);
        out.wide = !is_signed;
        return out;
      }
      CVal out = make(v, v, width, is_signed);
      out.wide = l.wide || r.wide;
      return out;
    }
    if (l.lo < 0 || r.lo < 0 || op == "~^" || op == "^~") return unknown_value(g);
    Int top = pow2(std::max(bit_length(l.hi), bit_length(r.hi))) - 1;
    if (op == "&") return make(0, std::min(l.hi, r.hi), width, is_signed);
    if (op == "|") return make(std::max(l.lo, r.lo), top, width, is_signed);
    return make(0, top, width, is_signed);
  }

  CVal unary(bool strict) {
    if (nest_ > 256) {
      mark_bad(i_);
      return unknown_value();
    }
    ++nest_;
    CVal v = unary_at(strict);
    --nest_;
    return v;
  }

  CVal unary_at(bool strict) {
    if (i_ >= end_) {
      mark_bad(i_);
      return unknown_value();
    }
    size_t b = i_;
    const Token& t = tk_[i_];
    if (t.kind != Kind::op) return primary(strict);
    std::string_view op = t.text;
    if (op == "+" || op == "-" || op == "!" || op == "~" || op == "&" || op == "|" || op == "^") {
      bool reduce = op == "&" || op == "|" || op == "^";
      bool invert = false;
      ++i_;
      if (op == "~" && i_ < end_ && tk_[i_].kind == Kind::op && adjacent(i_ - 1) &&
          (tk_[i_].text == "&" || tk_[i_].text == "|" || tk_[i_].text == "^")) {
        op = tk_[i_].text, reduce = true, invert = true, ++i_;
      } else if (op == "^" && i_ < end_ && is_op(tk_[i_], "~") && adjacent(i_ - 1)) {
        reduce = true, invert = true, ++i_;
      }
      CVal x = unary(strict);
      return check(apply_unary(op, reduce, invert, x), b, strict);
    }
    if (op == "(") {
      ++i_;
      CVal v = ternary(strict);
      if (!at_op(")")) mark_bad(i_);
      else ++i_;
      return v;
    }
    if (op == "{") return concatenation(strict);
    mark_bad(i_);
    return unknown_value();
  }

  static CVal apply_unary(std::string_view op, bool reduce, bool invert, const CVal& x) {
    if (x.state == CVal::runtime) return runtime_value();
    if (x.state != CVal::constant || x.opaque) return unknown_value(x.genvar, x.lost);
    auto keep = [&](CVal v) {
      v.genvar = x.genvar;
      return v;
    };
    if (reduce || op == "!") {
      if (!x.single()) return keep(constant_value(0, 1, 1, false));
      Int bits = bits_of(x), r;
      if (op == "!") r = x.lo == 0;
      else if (op == "&") r = x.width < 101 && bits == pow2(x.width) - 1;
      else if (op == "|") r = bits != 0;
      else {
        int ones = 0;
        for (Int v = bits; v; v &= v - 1) ++ones;
        r = ones & 1;
      }
      if (invert) r = !r;
      return keep(constant_value(r, r, 1, false));
    }
    if (op == "+") return x;
    if (op == "-") {
      CVal v = keep(constant_value(-x.hi, -x.lo, x.width, x.is_signed));
      if (!x.is_signed && !(x.lo == 0 && x.hi == 0)) v.lost = true, v.state = CVal::unknown;
      v.wide = x.wide;
      return v;
    }
    // ~: exact for a signed value; for an unsigned one it depends on the width it is taken at.
    if (x.is_signed) return keep(constant_value(-x.hi - 1, -x.lo - 1, x.width, true));
    if (x.width >= 101) return unknown_value(x.genvar);
    CVal v = keep(constant_value(pow2(x.width) - 1 - x.hi, pow2(x.width) - 1 - x.lo, x.width, false));
    v.wide = true;
    return v;
  }

  // {a, b} and {n{a}}: items are self-determined, the result unsigned.
  CVal concatenation(bool strict) {
    size_t open = i_;
    size_t close = tk_[open].group_end;
    if (close == 0 || close > end_) {
      mark_bad(open);
      return unknown_value();
    }
    ++i_;
    std::vector<CVal> items;
    bool replication = false;
    CVal count;
    size_t count_b = i_;
    for (;;) {
      CVal item = ternary(strict);
      if (items.empty() && !replication && at_op("{")) {
        // A replication count: a constant above zero.
        count = item;
        replication = true;
        if ((count.state != CVal::constant || count.lo < 1 || count.opaque) && !failure)
          failure = ConstFailure{count.lost, line_at(count_b), excerpt(tk_, count_b, std::max(i_, count_b + 1))};
        else
          check(count, count_b, true);
        CVal inner = concatenation(strict);
        items.push_back(inner);
        if (!at_op("}")) mark_bad(i_);
        else ++i_;
        break;
      }
      items.push_back(item);
      if (at_op(",")) {
        ++i_;
        continue;
      }
      if (!at_op("}")) mark_bad(i_);
      else ++i_;
      break;
    }
    if (i_ != close) mark_bad(i_);
    i_ = close;
    bool runtime = false, known = true, g = false;
    Int value = 0;
    long long width = 0;
    for (const CVal& it : items) {
      g = g || it.genvar;
      if (it.state == CVal::runtime) runtime = true;
      if (it.state != CVal::constant || it.opaque || it.unsized || !it.single() || width + it.width > 100)
        known = false;
      if (known) value = value * pow2(it.width) + bits_of(it);
      width = std::min(width + it.width, kWidthCap);
    }
    if (runtime) return runtime_value();
    if (replication) {
      if (count.state != CVal::constant || !count.single() || count.lo < 1) return unknown_value(g);
      long long n = static_cast<long long>(std::min<Int>(count.lo, kWidthCap));
      width = std::min(width * n, kWidthCap);
      Int rep = 0;
      if (known && width <= 100)
        for (long long k = 0; k < n; ++k) rep = rep * pow2(items[0].width) + value;
      value = rep;
      known = known && width <= 100;
      g = g || count.genvar;
    }
    CVal v = constant_value(value, value, width, false);
    v.genvar = g;
    if (!known) {
      // Constant throughout, yet not followed bit by bit (too wide, or x digits): whole only.
      bool all_constant = std::all_of(items.begin(), items.end(), [](const CVal& it) {
        return it.state == CVal::constant && !it.unsized;
      });
      if (!all_constant) return unknown_value(g);
      v.lo = v.hi = 0;
      v.opaque = true;
    }
    return v;
  }

  // x/z digits, a string, a real number: a constant only used whole.
  static CVal opaque_value(long long width) {
    CVal v = constant_value(0, 0, width, false);
    v.opaque = true;
    return v;
  }

  // A literal: `size` is the size token's text (empty when unsized), `lit` the based part or the
  // decimal digits.
  static CVal literal(std::string_view size, std::string_view lit) {
    long long width = 32;
    if (!size.empty()) {
      Int w = 0;
      for (char c : size) {
        if (c == '_') continue;
        if (!std::isdigit(static_cast<unsigned char>(c))) return unknown_value();
        w = w * 10 + (c - '0');
        if (w >= kWidthCap) return unknown_value();
      }
      if (w == 0) return unknown_value();
      width = static_cast<long long>(w);
    }
    bool is_signed = false;
    int base = 10;
    std::string_view digits = lit;
    bool based = !lit.empty() && lit[0] == '\'';
    if (based) {
      size_t k = 1;
      if (k < lit.size() && (lit[k] == 's' || lit[k] == 'S')) is_signed = true, ++k;
      if (k >= lit.size()) return unknown_value();
      char b = static_cast<char>(std::tolower(static_cast<unsigned char>(lit[k])));
      if (!std::strchr("bodh", b)) {
        // '0 '1 'x 'z: a fill of the context's width.
        if (b == '0') return constant_value(0, 0, 1, false);
        if (b == '1') {
          CVal v = constant_value(1, 1, 1, false);
          v.wide = true;
          return v;
        }
        return opaque_value(1);
      }
      base = b == 'b' ? 2 : b == 'o' ? 8 : b == 'd' ? 10 : 16;
      digits = lit.substr(k + 1);
      while (!digits.empty() && (digits[0] == ' ' || digits[0] == '\t')) digits.remove_prefix(1);
    } else {
      is_signed = size.empty();  // an unsized decimal is an integer
      for (char c : digits)
        if (c == '.' || c == 'e' || c == 'E') return unknown_value();  // a real
    }
    // The digits: x, z and ? make the literal a constant used whole; its bits must still fit.
    std::string clean;
    for (char c : digits)
      if (c != '_') clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (clean.empty()) return unknown_value();
    bool xz = clean.find_first_of("xz?") != std::string::npos;
    // x or z digits, or more bits than the values here follow: used whole, if its digits fit.
    bool wide_digits = !size.empty() && base != 10 && clean.size() * (base == 2 ? 1 : base == 8 ? 3 : 4) > 96;
    if (xz || wide_digits) {
      if (base == 10) return clean.size() == 1 ? opaque_value(width) : unknown_value();
      int per_digit = base == 2 ? 1 : base == 8 ? 3 : 4;
      size_t lead = clean.find_first_not_of('0');
      if (lead == std::string::npos) return opaque_value(width);
      char top = clean[lead];
      long long bits = static_cast<long long>(clean.size() - lead - 1) * per_digit +
                       (std::isdigit(static_cast<unsigned char>(top)) || (top >= 'a' && top <= 'f')
                            ? bit_length(std::isdigit(static_cast<unsigned char>(top)) ? top - '0' : top - 'a' + 10)
                            : per_digit);
      if (bits > (size.empty() ? 32 : width)) return unknown_value(false, true);
      return opaque_value(width);
    }
    Int v = 0;
    for (char c : clean) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 99;
      if (d >= base) return unknown_value();
      v = v * base + d;
      if (v > kValueCap) return unknown_value(false, !size.empty() && width < 100);
    }
    if (!size.empty() && bit_length(v) > width) return unknown_value(false, true);  // cut to its width
    if (size.empty() && (based ? v >= pow2(32) : v >= pow2(31))) return unknown_value(false, true);
    // A signed literal whose top bit is set is negative.
    if (is_signed && width < 101 && v >= pow2(width - 1)) v -= pow2(width);
    CVal out = constant_value(v, v, width, is_signed);
    out.unsized = size.empty();
    return out;
  }

  CVal string_literal(std::string_view s) {
    if (s.find('\\') != std::string_view::npos || s.size() < 2) return unknown_value();
    long long n = static_cast<long long>(s.size()) - 2;
    return opaque_value(std::max(8 * n, 8LL));
  }

  // The selects after a name: each part is a constant where the language asks for one.
  // Returns false when one is no select the rules read.
  void selects(bool& any, bool strict_parts, std::vector<std::pair<CVal, std::string_view>>* parts) {
    while (at_op("[")) {
      any = true;
      size_t open = i_, close = tk_[open].group_end;
      if (close == 0 || close > end_) {
        mark_bad(open);
        i_ = end_;
        return;
      }
      ++i_;
      CVal first = ternary(strict_parts);
      std::string_view how = ":";
      CVal second;
      bool two = false;
      if (at_op(":") || (i_ + 1 < close && (at_op("+") || at_op("-")) && is_op(tk_[i_ + 1], ":"))) {
        if (!at_op(":")) how = tk_[i_].text == "+" ? "+:" : "-:", ++i_;
        ++i_;
        second = ternary(strict_parts);
        two = true;
      }
      if (i_ != close - 1) mark_bad(i_);
      i_ = close;
      if (parts) {
        parts->push_back({first, ""});
        if (two) parts->push_back({second, how});
      }
    }
  }

  CVal primary(bool strict) {
    size_t b = i_;
    const Token& t = tk_[i_];
    if (t.kind == Kind::number) {
      ++i_;
      if (i_ < end_ && tk_[i_].kind == Kind::based) return check(literal(t.text, tk_[i_++].text), b, strict);
      return check(literal("", t.text), b, strict);
    }
    if (t.kind == Kind::based) return check(literal("", tk_[i_++].text), b, strict);
    if (t.kind == Kind::string) {
      ++i_;
      return string_literal(t.text);
    }
    if (t.kind == Kind::system) return system_call(strict);
    if (t.kind == Kind::directive) {
      ++i_;
      return macro_value(t, b, strict);
    }
    if (!names_something(t)) {
      mark_bad(i_);
      return unknown_value();
    }
    ++i_;
    std::string_view name = name_of(t);
    if (at_op("(")) {  // a function call: constant arguments give a constant nobody here works out
      size_t close = tk_[i_].group_end;
      ++i_;
      bool runtime = false;
      while (i_ < close - 1 && !bad) {
        CVal a = ternary(strict);
        runtime = runtime || a.state == CVal::runtime;
        if (at_op(",")) ++i_;
        else break;
      }
      if (i_ != close - 1) mark_bad(i_);
      i_ = close;
      return runtime ? runtime_value() : unknown_value();
    }
    std::optional<CVal> g = names_.genvar(name, read_tok_ == static_cast<size_t>(-1) ? b : read_tok_);
    std::optional<CVal> p = g ? g : names_.parameter(name);
    if (!p) read(t, b);
    bool any = false;
    std::vector<std::pair<CVal, std::string_view>> parts;
    selects(any, true, p ? &parts : nullptr);
    bool member = false;
    while (at_op(".") && i_ + 1 < end_ && names_something(tk_[i_ + 1])) {
      if (!hierarchical) hierarchical = b;
      member = true;
      i_ += 2;
      selects(any, true, nullptr);
    }
    if (!p) return runtime_value();
    if (member) return unknown_value(p->genvar);
    if (!any) return *p;
    return check(select_of(name, *p, parts), b, strict);
  }

  // A select of a parameter's value: its bits, when both are single values.
  CVal select_of(std::string_view name, const CVal& v, const std::vector<std::pair<CVal, std::string_view>>& parts) {
    bool g = v.genvar;
    for (auto& [p, how] : parts) g = g || p.genvar;
    if (parts.size() > 2 || v.state != CVal::constant || v.opaque || !v.single()) return unknown_value(g);
    for (auto& [p, how] : parts)
      if (p.state != CVal::constant || p.opaque || !p.single()) return unknown_value(g);
    long long lsb = 0, msb = v.width - 1;
    if (auto range = names_.parameter_range(name)) {
      if (range->first < range->second) return unknown_value(g);  // ascending: not followed
      msb = range->first, lsb = range->second;
    }
    Int hi, lo;
    Int a = parts[0].first.lo;
    if (parts.size() == 1) hi = lo = a;
    else if (parts[1].second == ":") hi = a, lo = parts[1].first.lo;
    else if (parts[1].second == "+:") lo = a, hi = a + parts[1].first.lo - 1;
    else hi = a, lo = a - parts[1].first.lo + 1;
    if (lo > hi || lo < lsb || hi > msb || hi - lo >= 100) return unknown_value(g);
    Int bits = bits_of(v);
    long long from = static_cast<long long>(lo - lsb), n = static_cast<long long>(hi - lo + 1);
    Int out = (from >= 101 ? 0 : bits / pow2(from)) % pow2(n);
    CVal r = constant_value(out, out, n, false);
    r.genvar = g;
    return r;
  }

  CVal system_call(bool strict) {
    size_t b = i_;
    std::string_view name = tk_[i_].text;
    ++i_;
    if (!at_op("(")) return unknown_value();  // "$" of "[$]", or a task without arguments
    size_t close = tk_[i_].group_end;
    if (close == 0 || close > end_) {
      mark_bad(i_);
      return unknown_value();
    }
    ++i_;
    // $bits reads no value: its argument is no read of a signal.
    bool was_quiet = quiet_;
    quiet_ = quiet_ || name == "$bits";
    std::vector<CVal> args;
    while (i_ < close - 1 && !bad) {
      args.push_back(ternary(strict));
      if (at_op(",")) ++i_;
      else break;
    }
    quiet_ = was_quiet;
    if (i_ != close - 1) mark_bad(i_);
    i_ = close;
    if (name == "$bits") {
      CVal v = constant_value(1, kWidthCap - 1, 32, true);  // a width; which one is not followed
      return v;
    }
    if (args.size() != 1) return unknown_value();
    const CVal& x = args[0];
    if (x.state == CVal::runtime) return runtime_value();
    if (x.state != CVal::constant || x.opaque) return unknown_value(x.genvar, x.lost);
    CVal v;
    if (name == "$clog2") {
      if (x.lo < 0) return unknown_value(x.genvar);
      v = constant_value(clog2(x.lo), clog2(x.hi), 32, true);
    } else if (name == "$signed" || name == "$unsigned") {
      bool to_signed = name == "$signed";
      Int half = pow2(x.width - 1), full = pow2(x.width);
      Int lo = x.lo, hi = x.hi;
      if (x.width >= 101) return unknown_value(x.genvar);
      if (to_signed && !x.is_signed && hi >= half) {
        if (lo < half) return unknown_value(x.genvar);
        lo -= full, hi -= full;
      } else if (!to_signed && x.is_signed && lo < 0) {
        if (hi >= 0) return unknown_value(x.genvar);
        lo += full, hi += full;
      }
      v = constant_value(lo, hi, x.width, to_signed);
    } else {
      return unknown_value(x.genvar);
    }
    v.genvar = x.genvar;
    return check(v, b, strict);
  }

  // A header macro used in an expression: worth its body when the body is one primary (a
  // literal, a name, a bracketed group); a longer body is read as written out elsewhere.
  CVal macro_value(const Token& t, size_t b, bool strict) {
    const std::string* body = names_.macro_body(t.text.substr(1));
    if (!body || macro_depth_ >= 16 || !names_.spend(body->size() + 1)) {
      mark_bad(b);
      return unknown_value();
    }
    ++macro_depth_;
    Lexed lx = lex(*body);
    ExprParser inner(lx.tokens, names_, quiet_ ? nullptr : reads_, line_at(b),
                     read_tok_ == static_cast<size_t>(-1) ? b : read_tok_);
    inner.macro_depth_ = macro_depth_;
    size_t k = 0;
    CVal v = lx.tokens.empty() ? unknown_value() : inner.expression(k, lx.tokens.size(), strict);
    --macro_depth_;
    if (inner.failure && !failure) failure = inner.failure;
    if (inner.hierarchical && !hierarchical) hierarchical = b;
    if (inner.bad) mark_bad(b);
    const auto& bt = lx.tokens;
    bool one_primary = bt.size() == 1 || (bt.size() == 2 && bt[0].kind == Kind::number && bt[1].kind == Kind::based) ||
                       (opens_group(bt[0]) && bt[0].group_end == bt.size());
    if (k != bt.size() || !one_primary) {
      // Operators in the body bind with the text around its use: its value alone is no
      // operand's; only its names count.
      if (v.state == CVal::runtime) return v;
      return check(unknown_value(v.genvar), b, strict);
    }
    return v;
  }

  const std::vector<Token>& tk_;
  Names& names_;
  std::vector<Read>* reads_;
  size_t line_;
  size_t read_tok_;
  size_t i_ = 0, end_ = 0;
  int nest_ = 0;
  int macro_depth_ = 0;
  bool quiet_ = false;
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

// A comment a tool acts on, with a margin: one whose first word is a tool's word followed by a
// directive word, and one naming a region or case pragma anywhere. Prose passes ("Synthesis
// tools will optimize this").
bool directive_word(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "keep", "preserve", "noprune", "off", "on", "attribute", "black_box", "blackbox", "template", "enum",
      "state_vector", "resource", "label", "protect", "translate", "coverage", "ramstyle", "romstyle",
      "implementation", "map", "infer", "inline", "flatten", "encrypt", "begin", "end", "one_hot", "one_cold",
      "dont_touch", "ignore", "lint_off", "lint_on", "parallel", "full", "async", "sync", "clock"};
  return w.find('_') != std::string_view::npos || words.count(w) > 0;
}

std::optional<std::string> tool_comment(std::string_view c) {
  std::string lower;
  for (char ch : c) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto word_at = [&](size_t& k) {
    while (k < lower.size() && (lower[k] == ' ' || lower[k] == '\t' || lower[k] == '*')) ++k;
    size_t start = k;
    while (k < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[k])) || lower[k] == '_')) ++k;
    return std::string_view(lower).substr(start, k - start);
  };
  size_t k = 0;
  std::string_view first = word_at(k);
  if (first == "synthesis" || first == "synopsys" || first == "pragma" || first == "rtl_synthesis") {
    size_t after = k;
    std::string_view next = word_at(k);
    while (after < lower.size() && (lower[after] == ' ' || lower[after] == '\t')) ++after;
    bool setting = after < lower.size() && lower[after] == '=';
    if (setting || (!next.empty() && directive_word(next))) return std::string(first);
  }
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

// ---- what each block reads and writes --------------------------------------------------------
//
// One walk over a module's items and its blocks' statements, each token read once (bounded
// recursion): which names every always block, initial block, function and task reads and writes,
// and whether a name is written whole on every path before each read. Text it does not read is
// refused, as are constants that lose bits where it meets them (selects, ranges, case items,
// generate headers, replication counts).

struct BlockFacts {
  enum class Kind { comb, clocked, initial, function, task };
  Kind kind = Kind::comb;
  size_t kw = 0, end = 0;  // its keyword and the index just after it
  std::vector<ExprParser::Read> reads;
  std::vector<bool> unwritten;  // per read: the name is not written whole on every path before it
  struct Write {
    std::string_view name;
    size_t tok;
    bool blocking;
    bool loop_header;  // in a for loop's header
  };
  std::vector<Write> writes;
  std::set<std::string_view> locals;  // declared inside the block
  struct Loop {
    std::string_view var;
    size_t from, to;
  };
  std::vector<Loop> loops;
  // A function or task: its name and arguments.
  std::string_view name;
  std::set<std::string_view> inputs, outputs;
  bool returns = false;
};

struct ModuleFacts {
  size_t kw = 0, end = 0;
  std::vector<BlockFacts> blocks;
  std::vector<std::pair<std::string_view, size_t>> assigned;  // continuous assignments' targets
  std::set<std::string_view> outputs;                         // output and inout ports
  std::unordered_set<size_t> not_reads;  // tokens that name without reading: declarations, labels, instances
};

// A task's arguments in order: true for one it writes (output, inout).
using TaskSignatures = std::map<std::string_view, std::vector<bool>, std::less<>>;

bool declaration_word(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "input", "output", "inout", "wire", "reg", "logic", "integer", "bit", "byte", "int", "shortint", "longint",
      "genvar", "tri", "supply0", "supply1", "var", "signed", "unsigned", "scalared", "vectored", "automatic", "const"};
  return words.count(w) > 0;
}

bool primitive_word(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {"and", "or", "nand", "nor", "xor", "xnor", "not",
                                                             "buf", "bufif0", "bufif1", "notif0", "notif1"};
  return words.count(w) > 0;
}

const std::string kUnreadable =
    " is not allowed in a proposed gate: write declarations, assigns, always blocks with if, case and for, functions "
    "and instances";

std::string unreadable_refusal(const std::vector<Token>& tk, size_t k) {
  k = std::min(k, tk.size() - 1);
  return at("text the rules do not read (" + excerpt(tk, k, std::min(k + 6, tk.size())) + ")" + kUnreadable,
            tk[k].line);
}

std::string constant_refusal(const ConstFailure& f) {
  if (f.lost)
    return at("a constant that loses bits at its width (" + f.text + ")" + kNotAllowed +
                  "give each step the width its value needs, or write the value",
              f.line);
  return at("a constant that may lose bits or that the rules cannot work out (" + f.text + ")" + kNotAllowed +
                "write the value, or steps that fit their widths",
            f.line);
}

class Walker {
 public:
  Walker(const std::vector<Token>& tk, Names& names, const TaskSignatures& tasks)
      : tk_(tk), names_(names), tasks_(tasks) {}

  // The items of a module (from its keyword) or of the text before the first module.
  void module(size_t kw, size_t end, ModuleFacts& out);
  void items(size_t b, size_t end, ModuleFacts& out);

  std::optional<std::string> refusal;

 private:
  // ---- shared ----
  void unreadable(size_t k) {
    if (!refusal) refusal = unreadable_refusal(tk_, k);
  }
  // Past the token at k when `found`; otherwise the text there is unreadable.
  bool take(size_t& k, bool found) {
    if (!found) {
      unreadable(k);
      return false;
    }
    ++k;
    return true;
  }
  bool expect(size_t& k, size_t end, std::string_view op) { return take(k, k < end && is_op(tk_[k], op)); }
  void hierarchical_name(size_t k) {
    if (refusal) return;
    refusal = at("a hierarchical name (" + excerpt(tk_, k, std::min(k + 3, tk_.size())) + ")" + kNotAllowed +
                     "bring the value in through a port (yosys reads such a name as a new wire)",
                 tk_[k].line);
  }
  // After an item of a list ending in ";": true past a ",", false past the ";" (or unreadable).
  bool list_goes_on(size_t& k, size_t end) {
    if (k < end && is_op(tk_[k], ",")) {
      ++k;
      return true;
    }
    expect(k, end, ";");
    return false;
  }
  bool expect_keyword(size_t& k, size_t end, std::string_view word) {
    return take(k, k < end && is_kw(tk_[k], word));
  }
  // An expression at k; strict where the language asks for a constant.
  CVal expr(size_t& k, size_t end, bool strict);
  // A "[...]" group at k: a range or a select, each part strict.
  void bracket(size_t& k, size_t end);
  // A "(...)" group at k holding one expression.
  void paren_expr(size_t& k, size_t end, bool strict);

  // ---- module items ----
  void item(size_t& k, size_t end);
  void declaration(size_t& k, size_t end, bool local);
  // Declaration words and ranges at k ([direction] [type words] [ranges]); `direction` keeps the
  // last direction named. False when a keyword there declares nothing.
  bool type_words(size_t& k, size_t end, std::string_view& direction);
  // A parenthesised list of ports or arguments: `on_name(token, direction)` for each name.
  template <class F>
  void port_names(size_t open, std::string_view direction, F&& on_name);
  void port_list(size_t open);
  void continuous_assign(size_t& k, size_t end);
  void instance(size_t& k, size_t end, bool primitive);
  void generate_for(size_t& k, size_t end);
  void block_item(size_t& k, size_t end);
  void procedural(size_t& k, size_t end);
  void subroutine(size_t& k, size_t end);
  void subroutine_at(size_t& k, size_t end, BlockFacts& facts);
  void skip_to_semicolon(size_t& k, size_t end);

  // ---- statements ----
  size_t statement(size_t i, size_t end);
  size_t statement_at(size_t i, size_t end);
  size_t begin_block(size_t i, size_t end);
  size_t if_statement(size_t i, size_t end);
  size_t case_statement(size_t i, size_t end);
  // A case item's labels up to its ":" (constants where they are constant); true for default.
  bool case_label(size_t& k, size_t end);
  size_t for_statement(size_t i, size_t end);
  size_t assignment_or_call(size_t i, size_t end);
  // An assignment's target at k: the names it writes, and whether each is written whole.
  void target(size_t& k, size_t end, std::vector<std::pair<size_t, bool>>& names);
  // "v = e", "v += e", "v++", "++v" in a for loop's header.
  void header_step(size_t& k, size_t end, bool init);
  void write(size_t tok, bool blocking, bool whole, bool loop_header);

  // Definite assignment: the names written whole on every path so far.
  struct Branch {
    std::vector<std::string_view> added;
    bool dead;
  };
  template <class F>
  Branch branch(F&& walk) {
    size_t mark = log_.size();
    bool dead_in = dead_;
    walk();
    Branch b{{log_.begin() + static_cast<long>(mark), log_.end()}, dead_};
    for (std::string_view n : b.added) assigned_.erase(n);
    log_.resize(mark);
    dead_ = dead_in;
    return b;
  }
  // After branches of which exactly one runs (`exhaustive`: one always does).
  void merge(const std::vector<Branch>& branches, bool exhaustive) {
    size_t live = exhaustive ? 0 : 1;
    std::unordered_map<std::string_view, size_t> count;
    for (const Branch& b : branches) {
      if (b.dead) continue;
      ++live;
      for (std::string_view n : b.added) ++count[n];
    }
    if (live == 0) {
      dead_ = true;
      return;
    }
    if (!exhaustive) return;
    for (auto& [n, c] : count)
      if (c == live && assigned_.insert(n).second) log_.push_back(n);
  }

  const std::vector<Token>& tk_;
  Names& names_;
  const TaskSignatures& tasks_;
  ModuleFacts* mod_ = nullptr;
  BlockFacts* cur_ = nullptr;
  std::unordered_set<std::string_view> assigned_;
  std::vector<std::string_view> log_;
  bool dead_ = false;
  int depth_ = 0;
};

CVal Walker::expr(size_t& k, size_t end, bool strict) {
  if (refusal) {
    k = end;
    return unknown_value();
  }
  std::vector<ExprParser::Read>* reads = cur_ ? &cur_->reads : nullptr;
  size_t before = reads ? reads->size() : 0;
  ExprParser p(tk_, names_, reads);
  CVal v = p.expression(k, end, strict);
  if (reads)
    for (size_t r = before; r < reads->size(); ++r)
      cur_->unwritten.push_back(!dead_ && !assigned_.count((*reads)[r].name));
  if (p.bad) unreadable(p.bad_tok);
  if (p.hierarchical) hierarchical_name(*p.hierarchical);
  if (p.failure && !refusal) refusal = constant_refusal(*p.failure);
  return v;
}

void Walker::bracket(size_t& k, size_t end) {
  size_t close = tk_[k].group_end;
  if (close == 0 || close > end) return unreadable(k);
  size_t i = k + 1;
  // Assertion repetitions ([*2], [->1], [=3]) and "[$]" are no constants.
  if (i < close - 1 && (is_op(tk_[i], "*") || is_op(tk_[i], "->") || is_op(tk_[i], "=") || tk_[i].text == "$")) {
    k = close;
    return;
  }
  expr(i, close - 1, true);
  if (i < close - 1 && (is_op(tk_[i], "+") || is_op(tk_[i], "-")) && i + 1 < close - 1 && is_op(tk_[i + 1], ":")) ++i;
  if (i < close - 1 && is_op(tk_[i], ":")) {
    ++i;
    if (i < close - 1 && tk_[i].text == "$") ++i;  // [1:$]
    else expr(i, close - 1, true);
  }
  if (i != close - 1) unreadable(i);
  k = close;
}

void Walker::paren_expr(size_t& k, size_t end, bool strict) {
  if (k >= end || !is_op(tk_[k], "(")) return unreadable(k);
  size_t close = tk_[k].group_end;
  if (close == 0 || close > end) return unreadable(k);
  size_t i = k + 1;
  expr(i, close - 1, strict);
  if (i != close - 1) unreadable(i);
  k = close;
}

void Walker::skip_to_semicolon(size_t& k, size_t end) {
  while (k < end && !is_op(tk_[k], ";")) k = opens_group(tk_[k]) && tk_[k].group_end > k ? tk_[k].group_end : k + 1;
  if (k < end) ++k;
}

// ---- module items ----------------------------------------------------------------------------

void Walker::module(size_t kw, size_t end, ModuleFacts& out) {
  mod_ = &out;
  out.kw = kw;
  out.end = end;
  size_t k = kw + 1;
  if (k < end && names_something(tk_[k])) out.not_reads.insert(k++);
  else return unreadable(k);
  if (k < end && is_op(tk_[k], "#")) {
    ++k;
    if (k < end && is_op(tk_[k], "(")) k = tk_[k].group_end;  // parameters: read with the constants
  }
  if (k < end && is_op(tk_[k], "(")) {
    port_list(k);
    k = tk_[k].group_end;
  }
  if (!expect(k, end, ";")) return;
  size_t stop = end;
  if (stop > kw && stop <= tk_.size() && stop - 1 < tk_.size() && is_kw(tk_[stop - 1], "endmodule")) --stop;
  items(k, stop, out);
}

void Walker::items(size_t k, size_t end, ModuleFacts& out) {
  mod_ = &out;
  while (k < end && !refusal) item(k, end);
}

bool Walker::type_words(size_t& k, size_t end, std::string_view& direction) {
  while (k < end && !refusal && (tk_[k].kind == Kind::keyword || is_op(tk_[k], "["))) {
    if (is_op(tk_[k], "[")) {
      bracket(k, end);
      continue;
    }
    if (!declaration_word(tk_[k].text)) {
      unreadable(k);
      return false;
    }
    if (tk_[k].text == "input" || tk_[k].text == "output" || tk_[k].text == "inout") direction = tk_[k].text;
    ++k;
  }
  return !refusal;
}

template <class F>
void Walker::port_names(size_t open, std::string_view direction, F&& on_name) {
  size_t close = tk_[open].group_end;
  if (close == 0) return unreadable(open);
  size_t k = open + 1;
  while (k < close - 1 && !refusal) {
    if (!type_words(k, close, direction)) return;
    if (k >= close - 1 || !names_something(tk_[k])) return unreadable(k);
    on_name(k, direction);
    ++k;
    while (k < close - 1 && is_op(tk_[k], "[")) bracket(k, close);
    if (k < close - 1 && is_op(tk_[k], "=")) {  // a default value
      ++k;
      expr(k, close - 1, true);
    }
    if (k < close - 1 && !expect(k, close - 1, ",")) return;
  }
}

void Walker::port_list(size_t open) {
  port_names(open, "", [&](size_t k, std::string_view direction) {
    mod_->not_reads.insert(k);
    if (direction == "output" || direction == "inout") mod_->outputs.insert(name_of(tk_[k]));
  });
}

void Walker::item(size_t& k, size_t end) {
  const Token& t = tk_[k];
  if (is_op(t, ";")) {
    ++k;
    return;
  }
  if (t.kind == Kind::directive && (t.text == "`timescale" || t.text == "`default_nettype")) {
    // `timescale 1ns/1ps and `default_nettype none: the words after them on their line.
    size_t line = t.line;
    if (t.text == "`default_nettype") {
      k += 2;
      return;
    }
    for (++k; k < end && tk_[k].line == line && tk_[k].kind != Kind::keyword; ++k) {
    }
    return;
  }
  if (t.kind == Kind::keyword) {
    std::string_view w = t.text;
    if (w == "input" || w == "output" || w == "inout" || declaration_word(w)) return declaration(k, end, false);
    if (w == "parameter" || w == "localparam") return skip_to_semicolon(k, end);  // read with the constants
    if (w == "assign") return continuous_assign(k, end);
    if (w == "always" || w == "always_comb" || w == "always_ff" || w == "always_latch" || w == "initial")
      return procedural(k, end);
    if (w == "function" || w == "task") return subroutine(k, end);
    if (w == "generate" || w == "endgenerate") {
      ++k;
      return;
    }
    if (w == "for") return generate_for(k, end);
    if (w == "if") {
      ++k;
      paren_expr(k, end, true);
      block_item(k, end);
      if (k < end && is_kw(tk_[k], "else")) {
        ++k;
        block_item(k, end);
      }
      return;
    }
    if (w == "case" || w == "casez" || w == "casex") {
      ++k;
      paren_expr(k, end, true);
      while (k < end && !refusal && !is_kw(tk_[k], "endcase")) {
        case_label(k, end);
        block_item(k, end);
      }
      expect_keyword(k, end, "endcase");
      return;
    }
    if (w == "begin") return block_item(k, end);
    if (primitive_word(w)) return instance(k, end, true);
    if (w == "assert" || w == "assume" || w == "cover") return skip_to_semicolon(k, end);
    if (w == "property") {
      while (k < end && !is_kw(tk_[k], "endproperty")) ++k;
      if (k < end) ++k;
      return;
    }
    return unreadable(k);
  }
  if (names_something(t) && k + 1 < end && is_op(tk_[k + 1], ":")) {  // a labelled assertion
    mod_->not_reads.insert(k);
    k += 2;
    if (k < end && (is_kw(tk_[k], "assert") || is_kw(tk_[k], "assume") || is_kw(tk_[k], "cover")))
      return skip_to_semicolon(k, end);
    return unreadable(k);
  }
  if (names_something(t)) return instance(k, end, false);
  unreadable(k);
}

void Walker::declaration(size_t& k, size_t end, bool local) {
  std::string_view direction;
  if (!type_words(k, end, direction)) return;
  for (;;) {
    if (k >= end || !names_something(tk_[k])) return unreadable(k);
    std::string_view name = name_of(tk_[k]);
    mod_->not_reads.insert(k);
    if (cur_) {
      if (direction == "input" || direction == "inout") cur_->inputs.insert(name);
      if (direction == "output") cur_->outputs.insert(name);
      if (direction == "inout") cur_->outputs.insert(name);
      if (direction.empty()) cur_->locals.insert(name);
    } else if (direction == "output" || direction == "inout") {
      mod_->outputs.insert(name);
    }
    ++k;
    while (k < end && is_op(tk_[k], "[")) bracket(k, end);
    if (k < end && is_op(tk_[k], "=")) {
      // A variable declared with a value inside a block or function is set once, at time
      // zero, by a simulator; synthesis reads it afresh.
      if (local)
        return void(refusal = at("a variable declared with a value inside a block or function" + kNotAllowed +
                                     "declare it without a value and assign it first in the block",
                                 tk_[k].line));
      ++k;
      expr(k, end, false);
    }
    if (!list_goes_on(k, end)) return;
  }
}

void Walker::continuous_assign(size_t& k, size_t end) {
  ++k;
  for (;;) {
    std::vector<std::pair<size_t, bool>> names;
    target(k, end, names);
    for (auto& [tok, whole] : names) mod_->assigned.push_back({name_of(tk_[tok]), tok});
    if (!expect(k, end, "=")) return;
    expr(k, end, false);
    if (!list_goes_on(k, end)) return;
  }
}

void Walker::instance(size_t& k, size_t end, bool primitive) {
  if (!primitive) mod_->not_reads.insert(k);
  ++k;
  if (k < end && is_op(tk_[k], "#")) {
    ++k;
    if (k >= end || !is_op(tk_[k], "(")) return unreadable(k);
    k = tk_[k].group_end;  // parameter values: read with the constants
  }
  for (;;) {
    if (k < end && names_something(tk_[k])) {
      mod_->not_reads.insert(k);
      ++k;
      while (k < end && is_op(tk_[k], "[")) bracket(k, end);
    } else if (!primitive) {
      return unreadable(k);
    }
    if (k >= end || !is_op(tk_[k], "(")) return unreadable(k);
    size_t close = tk_[k].group_end;
    size_t i = k + 1;
    while (i < close - 1 && !refusal) {
      if (is_op(tk_[i], ".")) {
        // .port(expression), .port(), or .port naming the signal of that name
        if (i + 1 >= close - 1 || !names_something(tk_[i + 1])) return unreadable(i);
        i += 2;
        if (i < close - 1 && is_op(tk_[i], "(")) {
          mod_->not_reads.insert(i - 1);
          size_t c = tk_[i].group_end;
          size_t j = i + 1;
          if (j < c - 1) expr(j, c - 1, false);
          if (j != c - 1) return unreadable(j);
          i = c;
        }
      } else {
        expr(i, close - 1, false);
      }
      if (i < close - 1 && !expect(i, close - 1, ",")) return;
    }
    k = close;
    if (!list_goes_on(k, end)) return;
  }
}

void Walker::generate_for(size_t& k, size_t end) {
  ++k;
  if (k >= end || !is_op(tk_[k], "(")) return unreadable(k);
  size_t close = tk_[k].group_end;
  size_t i = k + 1;
  // genvar k = init; condition; step (the values each loop gives its variable are read with the
  // constants; here each part is checked as one).
  if (i < close && is_kw(tk_[i], "genvar")) ++i;
  if (i >= close - 1 || !names_something(tk_[i])) return unreadable(i);
  i += 1;
  if (!expect(i, close - 1, "=")) return;
  expr(i, close - 1, true);
  if (!expect(i, close - 1, ";")) return;
  expr(i, close - 1, true);
  if (!expect(i, close - 1, ";")) return;
  if (i < close - 1 && names_something(tk_[i])) ++i;
  bool step = i + 1 < close - 1 && (is_op(tk_[i], "+") || is_op(tk_[i], "-")) && is_op(tk_[i + 1], tk_[i].text);
  if (step) {  // k++ or k--
    i += 2;
  } else {
    if (i < close - 1 && !is_op(tk_[i], "=") && tk_[i].kind == Kind::op) ++i;  // += -=
    if (!expect(i, close - 1, "=")) return;
    expr(i, close - 1, true);
  }
  if (i != close - 1) return unreadable(i);
  k = close;
  block_item(k, end);
}

// A generate block or a single item.
void Walker::block_item(size_t& k, size_t end) {
  if (++depth_ > 256) {
    --depth_;
    return unreadable(k);
  }
  if (k < end && is_kw(tk_[k], "begin")) {
    ++k;
    if (k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1])) mod_->not_reads.insert(k + 1), k += 2;
    while (k < end && !refusal && !is_kw(tk_[k], "end")) item(k, end);
    if (!refusal && expect_keyword(k, end, "end") && k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1]))
      mod_->not_reads.insert(k + 1), k += 2;
  } else if (k < end) {
    item(k, end);
  } else {
    unreadable(k);
  }
  --depth_;
}

void Walker::procedural(size_t& k, size_t end) {
  BlockFacts facts;
  facts.kw = k;
  std::string_view w = tk_[k].text;
  ++k;
  if (w == "initial") {
    facts.kind = BlockFacts::Kind::initial;
  } else if (w == "always_comb" || w == "always_latch") {
    facts.kind = BlockFacts::Kind::comb;
  } else if (k < end && is_op(tk_[k], "@")) {
    ++k;
    facts.kind = BlockFacts::Kind::comb;
    if (k < end && is_op(tk_[k], "(")) {
      size_t close = tk_[k].group_end;
      if (close == 0 || close > end) return unreadable(k);
      // @(*), or items each an expression or an edge of one, split at "or" and ",".
      if (!(close == k + 3 && is_op(tk_[k + 1], "*"))) {
        size_t i = k + 1;
        bool edge = false;
        for (;;) {
          if (i < close - 1 && (is_kw(tk_[i], "posedge") || is_kw(tk_[i], "negedge") || is_kw(tk_[i], "edge")))
            edge = true, ++i;
          if (i >= close - 1) return unreadable(i);
          expr(i, close - 1, false);  // no block yet: its names are not the block's reads
          if (refusal || i == close - 1) break;
          if (!is_kw(tk_[i], "or") && !is_op(tk_[i], ",")) return unreadable(i);
          ++i;
        }
        if (refusal) return;
        if (edge) facts.kind = BlockFacts::Kind::clocked;
      }
      k = close;
    } else if (k < end && (is_op(tk_[k], "*") || names_something(tk_[k]))) {
      ++k;
    } else {
      return unreadable(k);
    }
  } else {
    // Icarus runs such a block in a loop without end; yosys reads it as logic.
    refusal = at("an always block without an event list" + kNotAllowed +
                     "write always @* or always @(posedge clk) before the block",
                 tk_[facts.kw].line);
    return;
  }
  assigned_.clear();
  log_.clear();
  dead_ = false;
  cur_ = &facts;
  k = statement(k, end);
  cur_ = nullptr;
  facts.end = k;
  mod_->blocks.push_back(std::move(facts));
}

void Walker::subroutine(size_t& k, size_t end) {
  BlockFacts facts;
  facts.kw = k;
  cur_ = &facts;
  subroutine_at(k, end, facts);
  cur_ = nullptr;
  facts.end = k;
  if (!refusal) mod_->blocks.push_back(std::move(facts));
}

void Walker::subroutine_at(size_t& k, size_t end, BlockFacts& facts) {
  bool function = tk_[k].text == "function";
  facts.kind = function ? BlockFacts::Kind::function : BlockFacts::Kind::task;
  std::string_view close_word = function ? "endfunction" : "endtask";
  ++k;
  assigned_.clear();
  log_.clear();
  dead_ = false;
  // [automatic] [void | return type] name
  bool is_void = false;
  while (k < end && (is_kw(tk_[k], "automatic") || is_kw(tk_[k], "void"))) is_void = is_void || is_kw(tk_[k++], "void");
  std::string_view no_direction;
  if (!type_words(k, end, no_direction)) return;
  if (k >= end || !names_something(tk_[k])) return unreadable(k);
  facts.name = name_of(tk_[k]);
  facts.returns = function && !is_void;
  ++k;
  if (k < end && is_op(tk_[k], "(")) {
    port_names(k, "input", [&](size_t i, std::string_view direction) {
      std::string_view name = name_of(tk_[i]);
      if (direction != "output") facts.inputs.insert(name);
      if (direction != "input") facts.outputs.insert(name);
    });
    k = tk_[k].group_end;
  }
  if (!expect(k, end, ";")) return;
  size_t stop = k;
  while (stop < end && !is_kw(tk_[stop], close_word)) ++stop;
  if (stop >= end) return unreadable(k);
  while (k < stop && !refusal) {
    if (tk_[k].kind == Kind::keyword && declaration_word(tk_[k].text) && tk_[k].text != "automatic") {
      declaration(k, stop, true);
    } else if (is_kw(tk_[k], "parameter") || is_kw(tk_[k], "localparam")) {
      skip_to_semicolon(k, stop);
    } else {
      k = statement(k, stop);
    }
  }
  k = stop + 1;
  if (k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1])) k += 2;
}

// ---- statements ------------------------------------------------------------------------------

size_t Walker::statement(size_t i, size_t end) {
  if (refusal) return end;
  if (i >= end) {
    unreadable(i);
    return end;
  }
  if (++depth_ > 256) {
    --depth_;
    unreadable(i);
    return end;
  }
  size_t next = statement_at(i, end);
  --depth_;
  return refusal ? end : next;
}

size_t Walker::statement_at(size_t i, size_t end) {
  const Token& t = tk_[i];
  if (is_op(t, ";")) return i + 1;
  if (t.kind == Kind::keyword) {
    std::string_view w = t.text;
    if (w == "begin") return begin_block(i, end);
    if (w == "if") return if_statement(i, end);
    if (w == "case" || w == "casez" || w == "casex") return case_statement(i, end);
    if ((w == "unique" || w == "priority") && i + 1 < end &&
        (is_kw(tk_[i + 1], "if") || is_kw(tk_[i + 1], "case") || is_kw(tk_[i + 1], "casez") ||
         is_kw(tk_[i + 1], "casex")))
      return statement(i + 1, end);
    if (w == "for") return for_statement(i, end);
    if (w == "while" || w == "repeat") {
      size_t k = i + 1;
      paren_expr(k, end, false);
      size_t next = end;
      branch([&] { next = statement(k, end); });
      return next;
    }
    if (w == "do") {
      size_t k = i + 1;
      branch([&] { k = statement(k, end); });
      if (k >= end || !is_kw(tk_[k], "while")) {
        unreadable(k);
        return end;
      }
      ++k;
      paren_expr(k, end, false);
      expect(k, end, ";");
      return k;
    }
    if (w == "return" || w == "break" || w == "continue") {
      size_t k = i + 1;
      if (w == "return" && k < end && !is_op(tk_[k], ";")) expr(k, end, false);
      expect(k, end, ";");
      dead_ = true;
      return k;
    }
    if (w == "assert" || w == "assume" || w == "cover") {
      // Not walked as an expression (sequences, clocks); the names in it are read. An action
      // block (`else ...`) is a statement only a simulator runs.
      size_t k = i;
      skip_to_semicolon(k, end);
      for (size_t n = i; n < k; ++n)
        if (is_kw(tk_[n], "else")) {
          unreadable(n);
          return end;
        }
      for (size_t n = i; n < k; ++n)
        if (names_something(tk_[n]) && !(n + 1 < k && is_op(tk_[n + 1], "("))) {
          cur_->reads.push_back({name_of(tk_[n]), n});
          cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[n])));
        }
      return k;
    }
    if (declaration_word(w) && w != "input" && w != "output" && w != "inout") {
      size_t k = i;
      declaration(k, end, true);
      return k;
    }
    unreadable(i);
    return end;
  }
  if (t.kind == Kind::system) {  // a system task: its arguments are read
    size_t k = i + 1;
    if (k < end && is_op(tk_[k], "(")) {
      size_t close = tk_[k].group_end;
      size_t j = k + 1;
      while (j < close - 1 && !refusal) {
        expr(j, close - 1, false);
        if (j < close - 1 && !expect(j, close - 1, ",")) break;
      }
      k = close;
    }
    expect(k, end, ";");
    return k;
  }
  if (names_something(t) && i + 1 < end && is_op(tk_[i + 1], ":")) {  // a labelled statement
    mod_->not_reads.insert(i);
    return statement(i + 2, end);
  }
  return assignment_or_call(i, end);
}

size_t Walker::begin_block(size_t i, size_t end) {
  size_t k = i + 1;
  if (k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1])) mod_->not_reads.insert(k + 1), k += 2;
  while (k < end && !refusal && !is_kw(tk_[k], "end")) k = statement(k, end);
  if (k >= end) {
    unreadable(i);
    return end;
  }
  ++k;
  if (k + 1 < end && is_op(tk_[k], ":") && names_something(tk_[k + 1])) mod_->not_reads.insert(k + 1), k += 2;
  return k;
}

size_t Walker::if_statement(size_t i, size_t end) {
  size_t k = i + 1;
  paren_expr(k, end, false);
  std::vector<Branch> branches;
  branches.push_back(branch([&] { k = statement(k, end); }));
  bool has_else = k < end && is_kw(tk_[k], "else");
  if (has_else) {
    ++k;
    branches.push_back(branch([&] { k = statement(k, end); }));
  }
  merge(branches, has_else);
  return k;
}

bool Walker::case_label(size_t& k, size_t end) {
  if (k < end && is_kw(tk_[k], "default")) {
    ++k;
    if (k < end && is_op(tk_[k], ":")) ++k;
    return true;
  }
  for (;;) {
    expr(k, end, true);
    if (k < end && is_op(tk_[k], ",")) {
      ++k;
      continue;
    }
    expect(k, end, ":");
    return false;
  }
}

size_t Walker::case_statement(size_t i, size_t end) {
  size_t k = i + 1;
  paren_expr(k, end, false);
  std::vector<Branch> branches;
  bool has_default = false;
  while (k < end && !refusal && !is_kw(tk_[k], "endcase")) {
    has_default = case_label(k, end) || has_default;
    if (refusal) return end;
    branches.push_back(branch([&] { k = statement(k, end); }));
  }
  if (k >= end) {
    unreadable(i);
    return end;
  }
  merge(branches, has_default);
  return k + 1;
}

void Walker::write(size_t tok, bool blocking, bool whole, bool loop_header) {
  std::string_view name = name_of(tk_[tok]);
  cur_->writes.push_back({name, tok, blocking, loop_header});
  if (blocking && whole && !dead_ && assigned_.insert(name).second) log_.push_back(name);
}

void Walker::header_step(size_t& k, size_t end, bool init) {
  // ++v / --v
  if (k + 1 < end && tk_[k].kind == Kind::op && (tk_[k].text == "+" || tk_[k].text == "-") &&
      is_op(tk_[k + 1], tk_[k].text)) {
    k += 2;
    if (k >= end || !names_something(tk_[k])) return unreadable(k);
    cur_->reads.push_back({name_of(tk_[k]), k});
    cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[k])));
    write(k, true, true, true);
    ++k;
    return;
  }
  if (init) {
    // `int i = 0`: a variable of the loop alone.
    bool typed = false;
    while (k < end && tk_[k].kind == Kind::keyword && declaration_word(tk_[k].text)) ++k, typed = true;
    if (typed && k < end && names_something(tk_[k])) cur_->locals.insert(name_of(tk_[k])), mod_->not_reads.insert(k);
  }
  if (k >= end || !names_something(tk_[k])) return unreadable(k);
  size_t var = k++;
  if (k + 1 < end && tk_[k].kind == Kind::op && (tk_[k].text == "+" || tk_[k].text == "-") &&
      is_op(tk_[k + 1], tk_[k].text) && !init) {
    cur_->reads.push_back({name_of(tk_[var]), var});
    cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[var])));
    write(var, true, true, true);
    k += 2;
    return;
  }
  if (k < end && tk_[k].kind == Kind::op && !is_op(tk_[k], "=") && k + 1 < end && is_op(tk_[k + 1], "=") && !init) {
    cur_->reads.push_back({name_of(tk_[var]), var});  // v += e reads v
    cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[var])));
    ++k;
  }
  if (!expect(k, end, "=")) return;
  expr(k, end, false);
  write(var, true, true, true);
}

size_t Walker::for_statement(size_t i, size_t end) {
  size_t k = i + 1;
  if (k >= end || !is_op(tk_[k], "(")) {
    unreadable(k);
    return end;
  }
  size_t close = tk_[k].group_end;
  if (close == 0 || close > end) {
    unreadable(k);
    return end;
  }
  size_t h = k + 1;
  std::vector<std::string_view> vars;
  while (h < close - 1 && !is_op(tk_[h], ";") && !refusal) {
    size_t before = cur_->writes.size();
    header_step(h, close - 1, true);
    if (cur_->writes.size() > before) vars.push_back(cur_->writes.back().name);
    if (h < close - 1 && is_op(tk_[h], ",")) ++h;
    else break;
  }
  if (!expect(h, close - 1, ";")) return end;
  if (h < close - 1 && !is_op(tk_[h], ";")) expr(h, close - 1, false);
  if (!expect(h, close - 1, ";")) return end;
  size_t next = end;
  branch([&] {
    while (h < close - 1 && !refusal) {
      header_step(h, close - 1, false);
      if (h < close - 1 && !expect(h, close - 1, ",")) break;
    }
    next = statement(close, end);
  });
  for (std::string_view v : vars) cur_->loops.push_back({v, i, next});
  return next;
}

void Walker::target(size_t& k, size_t end, std::vector<std::pair<size_t, bool>>& names) {
  if (k < end && is_op(tk_[k], "{")) {
    size_t close = tk_[k].group_end;
    if (close == 0 || close > end) return unreadable(k);
    size_t i = k + 1;
    while (i < close - 1 && !refusal) {
      target(i, close - 1, names);
      if (i < close - 1 && !expect(i, close - 1, ",")) return;
    }
    k = close;
    return;
  }
  if (k >= end || !names_something(tk_[k])) return unreadable(k);
  size_t tok = k++;
  bool whole = true;
  while (k < end && is_op(tk_[k], "[")) {
    whole = false;
    bracket(k, end);
  }
  if (k < end && is_op(tk_[k], ".")) return hierarchical_name(tok);  // a write into another scope
  names.push_back({tok, whole});
}

size_t Walker::assignment_or_call(size_t i, size_t end) {
  size_t k = i;
  // ++v; --v;
  if (k + 1 < end && tk_[k].kind == Kind::op && (tk_[k].text == "+" || tk_[k].text == "-") &&
      is_op(tk_[k + 1], tk_[k].text)) {
    header_step(k, end, false);
    expect(k, end, ";");
    return k;
  }
  // A task call: its outputs are written as by "=" when it returns.
  if (names_something(tk_[k]) && k + 1 < end && (is_op(tk_[k + 1], "(") || is_op(tk_[k + 1], ";"))) {
    auto task = tasks_.find(name_of(tk_[k]));
    if (task == tasks_.end()) {
      unreadable(k);
      return end;
    }
    ++k;
    if (is_op(tk_[k], "(")) {
      size_t close = tk_[k].group_end;
      size_t j = k + 1;
      size_t position = 0;
      std::vector<size_t> written;
      while (j < close - 1 && !refusal) {
        if (position < task->second.size() && task->second[position]) {
          std::vector<std::pair<size_t, bool>> names;
          target(j, close - 1, names);
          for (auto& [tok, whole] : names) written.push_back(tok);
        } else {
          expr(j, close - 1, false);
        }
        ++position;
        if (j < close - 1 && !expect(j, close - 1, ",")) break;
      }
      for (size_t tok : written) write(tok, true, false, false);
      k = close;
    }
    expect(k, end, ";");
    return k;
  }
  std::vector<std::pair<size_t, bool>> names;
  target(k, end, names);
  if (refusal) return end;
  bool blocking = true;
  if (k < end && is_op(tk_[k], "<=")) {
    blocking = false;
    ++k;
  } else if (k < end && is_op(tk_[k], "=")) {
    ++k;
  } else if (k + 1 < end && tk_[k].kind == Kind::op && is_op(tk_[k + 1], "=") &&
             tk_[k + 1].pos == tk_[k].pos + tk_[k].text.size()) {
    // v += e: reads v first
    for (auto& [tok, whole] : names) {
      cur_->reads.push_back({name_of(tk_[tok]), tok});
      cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[tok])));
    }
    k += 2;
  } else if (k + 1 < end && tk_[k].kind == Kind::op && (tk_[k].text == "+" || tk_[k].text == "-") &&
             is_op(tk_[k + 1], tk_[k].text)) {
    for (auto& [tok, whole] : names) {
      cur_->reads.push_back({name_of(tk_[tok]), tok});
      cur_->unwritten.push_back(!dead_ && !assigned_.count(name_of(tk_[tok])));
      write(tok, true, whole, false);
    }
    k += 2;
    expect(k, end, ";");
    return k;
  } else {
    unreadable(k);
    return end;
  }
  expr(k, end, false);
  for (auto& [tok, whole] : names) write(tok, blocking, whole, false);
  expect(k, end, ";");
  return k;
}

class GateRules : public Names {
 public:
  GateRules(const std::vector<Token>& tk, const HeaderMacros& macros) : tk_(tk), macros_(macros) {}

  std::optional<std::string> run(bool in_macro);

  std::optional<CVal> parameter(std::string_view name) override;
  std::optional<CVal> genvar(std::string_view name, size_t pos) override;
  const std::string* macro_body(std::string_view name) const override {
    auto body = macros_.bodies.find(name);
    return body == macros_.bodies.end() ? nullptr : &body->second;
  }
  std::optional<std::pair<long long, long long>> parameter_range(std::string_view name) override;

 private:
  struct ParamDecl {
    size_t module;  // its module's keyword, or kNoModule before the first module
    size_t name_tok;
    size_t b, e;            // the value's tokens
    size_t type_b, type_e;  // the declared type's tokens
    bool overridable;       // a module's `parameter`, which an instance may set
    size_t order;           // its place among the module's overridable parameters
  };
  struct Module {
    size_t kw, end;
    std::string_view name;
  };
  // A value an instance gives a parameter: by name, or by place when `name` is empty.
  struct Override {
    size_t parent;  // the instantiating module's keyword
    size_t open;    // the "(" of its "#(" list
    std::string_view module, name;
    size_t position;
    size_t b, e;
  };

  std::optional<std::string> token(size_t i, bool in_macro);
  std::optional<std::string> event_list(size_t always);
  std::optional<std::string> shift_amount(size_t op);
  bool narrow_select(size_t b, size_t e);
  bool expand_macros(size_t b, size_t e, std::string& out) const;
  void read_parameters(size_t keyword, size_t module);
  void read_constants();
  void read_loops();
  size_t generate_item_end(size_t k, int depth) const;
  void read_overrides();
  size_t module_at(size_t i) const;
  bool is_param(std::string_view name) const;
  const std::vector<size_t>* decls_of(std::string_view name) const;
  // The tokens [b, e) as one constant in `module`'s scope (macros written out first).
  CVal evaluate(size_t b, size_t e, size_t module, std::optional<ConstFailure>& failure);
  CVal evaluate_decl(size_t id);
  CVal evaluate_override(size_t o, size_t id);
  CVal declared_type(const ParamDecl& d, CVal v, bool& lost);
  std::optional<std::string> structure();
  std::optional<std::string> module_rules(const ModuleFacts& m);
  std::optional<std::string> subroutine_rules(const BlockFacts& f);
  // The names a usable macro's body holds, nested macros' included.
  const std::vector<std::string>& macro_names(std::string_view macro, int depth);

  const std::vector<Token>& tk_;
  const HeaderMacros& macros_;
  size_t cur_module_ = kNoModule;
  std::vector<Module> modules_;
  std::vector<ParamDecl> decls_;
  std::map<std::pair<size_t, std::string_view>, std::vector<size_t>> param_index_;
  std::vector<Override> overrides_;
  std::vector<std::pair<size_t, size_t>> instance_lists_;  // each instance's "#(" and its module
  bool with_overrides_ = false;  // whether a parameter's value counts what instances give it
  std::map<size_t, CVal> memo_[2];
  std::map<size_t, std::optional<ConstFailure>> decl_failures_;
  std::set<size_t> in_progress_;
  std::map<size_t, CVal> override_memo_;
  std::map<size_t, size_t> overridable_count_;  // per module
  std::map<std::string, std::vector<std::string>, std::less<>> macro_names_;
  // Overrides by the module they set and the parameter's name, or its place ("" and the place).
  std::map<std::tuple<std::string_view, std::string_view, size_t>, std::vector<size_t>> override_index_;
  std::set<std::pair<size_t, std::string_view>> genvar_names_;
  // Each generate loop's variable: the values it takes in the loop's body [from, to).
  struct GenerateLoop {
    size_t from, to;
    CVal range;
  };
  std::map<std::pair<size_t, std::string_view>, std::vector<GenerateLoop>> genvars_;  // in text order
  std::optional<ConstFailure> header_failure_;  // a generate loop's header
  std::vector<size_t> begin_end_;  // per "begin": the index just after its "end" (0 elsewhere)
  std::vector<bool> procedural_code_;           // per token: inside an always, initial, task or function
  std::set<std::string, std::less<>> shift_params_;  // parameters shifts use
  std::set<std::string, std::less<>> arithmetic_shift_params_;  // ... and those `>>>` uses
  // Loop variables (of for loops and generate loops): whether every loop over each keeps it in
  // 0 .. 2**31 - 1, so that a shift by it, unrolled and folded, means the same to every tool.
  std::map<std::string, bool, std::less<>> loop_in_range_;
};

size_t GateRules::module_at(size_t i) const {
  // Modules are few and in text order.
  auto it = std::upper_bound(modules_.begin(), modules_.end(), i, [](size_t k, const Module& m) { return k < m.kw; });
  if (it == modules_.begin()) return kNoModule;
  --it;
  return i < it->end ? it->kw : kNoModule;
}

const std::vector<size_t>* GateRules::decls_of(std::string_view name) const {
  auto own = param_index_.find({cur_module_, name});
  if (own != param_index_.end()) return &own->second;
  auto unit = param_index_.find({kNoModule, name});
  return unit == param_index_.end() ? nullptr : &unit->second;
}

bool GateRules::is_param(std::string_view name) const { return decls_of(name) != nullptr; }

void GateRules::read_parameters(size_t k, size_t module) {
  // parameter [type] NAME = value {, NAME = value} up to ";" or a closing ")".
  bool overridable = is_kw(tk_[k], "parameter") && module != kNoModule;
  size_t type_b = k + 1, type_e = k + 1;
  bool typed = false;
  int depth = 0;
  for (size_t i = k + 1; i < tk_.size(); ++i) {
    const Token& t = tk_[i];
    if (t.kind == Kind::op && (t.text == "(" || t.text == "[" || t.text == "{")) ++depth;
    else if (t.kind == Kind::op && (t.text == ")" || t.text == "]" || t.text == "}")) {
      if (--depth < 0) return;
    } else if (depth == 0 && (is_op(t, ";") || is_kw(t, "parameter") || is_kw(t, "localparam"))) {
      return;
    } else if (depth == 0 && names_something(t) && i + 1 < tk_.size() && is_op(tk_[i + 1], "=")) {
      if (!typed) type_e = i, typed = true;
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
      size_t order = overridable ? overridable_count_[module]++ : 0;
      param_index_[{module, name_of(t)}].push_back(decls_.size());
      decls_.push_back({module, i, b, e, type_b, type_e, overridable, order});
      i = e - 1;
    }
  }
}

// Each module, its parameters (a use may come before the declaration), each generate loop's
// values, and each loop's range: `for (v = init; v < limit; v = v + step)` with all three in range.
void GateRules::read_constants() {
  // Each begin's end, once: a generate loop's body is found without scanning it again.
  begin_end_.assign(tk_.size(), 0);
  std::vector<size_t> open;
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (is_kw(tk_[i], "begin")) open.push_back(i);
    else if (is_kw(tk_[i], "end") && !open.empty()) begin_end_[open.back()] = i + 1, open.pop_back();
  }
  for (size_t i : open) begin_end_[i] = tk_.size();
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (!is_kw(tk_[i], "module") && !is_kw(tk_[i], "macromodule")) continue;
    size_t e = i + 1;
    while (e < tk_.size() && !is_kw(tk_[e], "endmodule")) ++e;
    if (e < tk_.size()) ++e;
    if (e + 1 < tk_.size() && is_op(tk_[e], ":") && names_something(tk_[e + 1])) e += 2;  // endmodule : name
    modules_.push_back({i, e, i + 1 < tk_.size() ? name_of(tk_[i + 1]) : std::string_view()});
    i = e - 1;
  }
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (is_kw(tk_[i], "parameter") || is_kw(tk_[i], "localparam")) read_parameters(i, module_at(i));
    if (is_kw(tk_[i], "genvar"))
      for (size_t k = i + 1; k < tk_.size() && !is_op(tk_[k], ";") && !is_op(tk_[k], "="); ++k)
        if (names_something(tk_[k])) genvar_names_.insert({module_at(i), name_of(tk_[k])});
  }
  read_loops();
}

// The index just after the generate item at k: a block, a loop or if over one, or an item to
// its ";".
size_t GateRules::generate_item_end(size_t k, int depth) const {
  if (k >= tk_.size() || depth > 64) return tk_.size();
  if (is_kw(tk_[k], "begin")) return begin_end_[k];
  if (is_kw(tk_[k], "for")) return generate_item_end(skip_group(tk_, k + 1), depth + 1);
  if (is_kw(tk_[k], "if")) {
    size_t e = generate_item_end(skip_group(tk_, k + 1), depth + 1);
    return e < tk_.size() && is_kw(tk_[e], "else") ? generate_item_end(e + 1, depth + 1) : e;
  }
  while (k < tk_.size() && !is_op(tk_[k], ";")) k = opens_group(tk_[k]) ? skip_group(tk_, k) : k + 1;
  return std::min(k + 1, tk_.size());
}

// Each loop's values: a generate loop's variable as an interval, and whether a loop keeps its
// variable in 0 .. 2**31 - 1. Read again once instances' parameter values count.
void GateRules::read_loops() {
  genvars_.clear();
  header_failure_.reset();
  for (size_t i = 0; i + 3 < tk_.size(); ++i) {
    if (!is_kw(tk_[i], "for") || !is_op(tk_[i + 1], "(")) continue;
    cur_module_ = module_at(i);
    size_t v_at = i + 2;
    bool declared = false;
    while (v_at < tk_.size() && (is_kw(tk_[v_at], "genvar") || is_kw(tk_[v_at], "int") || is_kw(tk_[v_at], "integer")))
      declared = true, ++v_at;
    if (v_at + 1 >= tk_.size() || !names_something(tk_[v_at]) || !is_op(tk_[v_at + 1], "=")) continue;
    std::string_view v = name_of(tk_[v_at]);
    bool generate = !procedural_code_[i];
    if (generate && declared) genvar_names_.insert({cur_module_, v});
    size_t close = skip_group(tk_, i + 1) - 1;
    // The three parts, split at the ";" of the parenthesis (a header this long is none a loop
    // in range has, and loops nested in headers would otherwise be rescanned).
    constexpr size_t kLongestHeader = 1024;
    std::vector<size_t> semis;
    for (size_t k = v_at; k < close && close - i < kLongestHeader; ++k)
      if (is_op(tk_[k], ";")) semis.push_back(k);
    bool ok = semis.size() == 2;
    std::optional<ConstFailure> failure;
    CVal init, limit, step;
    std::string_view compare;
    bool up = true;
    if (ok) {
      init = evaluate(v_at + 2, semis[0], cur_module_, failure);
      size_t c = semis[0] + 1;
      ok = c + 2 < semis[1] && name_of(tk_[c]) == v && tk_[c + 1].kind == Kind::op;
      if (ok) {
        compare = tk_[c + 1].text;
        limit = evaluate(c + 2, semis[1], cur_module_, failure);
      }
    }
    if (ok) {
      // v = v + s, v = v - s, v += s, v -= s, v++, v--
      size_t u = semis[1] + 1;
      ok = u + 1 < close && name_of(tk_[u]) == v;
      bool plus_minus = ok && (is_op(tk_[u + 1], "+") || is_op(tk_[u + 1], "-"));
      if (plus_minus && u + 3 == close && is_op(tk_[u + 2], tk_[u + 1].text)) {
        up = tk_[u + 1].text == "+";
        step = constant_value(1, 1, 32, true);
      } else if (plus_minus && u + 3 < close && is_op(tk_[u + 2], "=")) {
        up = tk_[u + 1].text == "+";
        step = evaluate(u + 3, close, cur_module_, failure);
      } else if (ok && u + 4 < close && is_op(tk_[u + 1], "=") && name_of(tk_[u + 2]) == v &&
                 (is_op(tk_[u + 3], "+") || is_op(tk_[u + 3], "-"))) {
        up = tk_[u + 3].text == "+";
        step = evaluate(u + 4, close, cur_module_, failure);
      } else {
        ok = false;
      }
    }
    ok = ok && init.state == CVal::constant && limit.state == CVal::constant && step.state == CVal::constant &&
         !init.opaque && !limit.opaque && !step.opaque && step.lo >= 1 &&
         (up ? compare == "<" || compare == "<=" : compare == ">" || compare == ">=");
    if (generate) {
      if (failure && !header_failure_) header_failure_ = failure;
      CVal range = unknown_value(true);
      if (ok) {
        Int lo = up ? init.lo : std::min(init.lo, compare == ">" ? limit.lo + 1 : limit.lo);
        Int hi = up ? std::max(init.hi, compare == "<" ? limit.hi - 1 : limit.hi) : init.hi;
        range = constant_value(lo, hi, 32, true);
        range.genvar = true;
      }
      genvars_[{cur_module_, v}].push_back({i, generate_item_end(close + 1, 0), range});
    }
    // A loop that keeps its variable in 0 .. 2**31 - 1: a shift by it means the same to every tool.
    bool in_range = ok && up && init.lo >= 0 && limit.hi < (Int(1) << 31) && !failure;
    auto [it, fresh] = loop_in_range_.emplace(std::string(v), in_range);
    if (!fresh) it->second = it->second && in_range;
  }
  cur_module_ = kNoModule;
}

CVal GateRules::evaluate(size_t b, size_t e, size_t module, std::optional<ConstFailure>& failure) {
  size_t saved = cur_module_;
  cur_module_ = module;
  CVal v;
  bool macros = false;
  for (size_t k = b; k < e && !macros; ++k) macros = tk_[k].kind == Kind::directive;
  if (b >= e) {
    v = unknown_value();
    if (!failure) failure = ConstFailure{false, tk_[std::min(b, tk_.size() - 1)].line, ""};
  } else if (macros) {
    // Written out first: a macro's operators bind with the text around its use.
    std::string text;
    if (!expand_macros(b, e, text)) {
      v = unknown_value();
      if (!failure) failure = ConstFailure{false, tk_[b].line, excerpt(tk_, b, e)};
    } else {
      Lexed lx = lex(text);
      ExprParser p(lx.tokens, *this, nullptr, tk_[b].line, b);
      v = p.whole(0, lx.tokens.size(), true);
      if (p.failure && !failure) failure = p.failure, failure->text = excerpt(tk_, b, e);
      if (p.bad && !failure) failure = ConstFailure{false, tk_[b].line, excerpt(tk_, b, e)};
    }
  } else {
    ExprParser p(tk_, *this, nullptr);
    v = p.whole(b, e, true);
    if (p.hierarchical) v = unknown_value();
    if (p.failure && !failure) failure = p.failure;
    if (p.bad && !failure) failure = ConstFailure{false, tk_[b].line, excerpt(tk_, b, e)};
  }
  cur_module_ = saved;
  return v;
}

// A parameter's declared type: a range or integer fixes its width and sign, and its value must fit.
CVal GateRules::declared_type(const ParamDecl& d, CVal v, bool& lost) {
  bool is_signed = false, integer = false, bits = false;
  std::optional<std::pair<Int, Int>> range;
  for (size_t k = d.type_b; k < d.type_e; ++k) {
    const Token& t = tk_[k];
    if (is_kw(t, "signed")) is_signed = true;
    else if (is_kw(t, "unsigned")) is_signed = false;
    else if (is_kw(t, "integer") || is_kw(t, "int")) integer = true;
    else if (is_kw(t, "logic") || is_kw(t, "reg") || is_kw(t, "bit")) bits = true;
    else if (is_op(t, "[") && !range) {
      size_t close = skip_group(tk_, k);
      size_t colon = k + 1;
      int depth = 0;
      for (; colon + 1 < close; ++colon) {
        if (opens_group(tk_[colon])) ++depth;
        else if (closes_group(tk_[colon])) --depth;
        else if (depth == 0 && is_op(tk_[colon], ":")) break;
      }
      std::optional<ConstFailure> f;
      CVal msb = evaluate(k + 1, colon, d.module, f);
      CVal lsb = colon + 1 < close ? evaluate(colon + 1, close - 1, d.module, f) : unknown_value();
      if (msb.state != CVal::constant || lsb.state != CVal::constant || !msb.single() || !lsb.single() || msb.opaque ||
          lsb.opaque)
        return unknown_value(v.genvar);
      range = std::pair(msb.lo, lsb.lo);
      k = close - 1;
    } else {
      return unknown_value(v.genvar);  // a type the rules do not follow
    }
  }
  if (v.state != CVal::constant) return v;
  if (!range && !integer && !bits) {
    if (is_signed && !v.is_signed && !v.opaque) {
      if (v.hi >= pow2(v.width - 1)) return unknown_value(v.genvar);
      v.is_signed = true;
    }
    return v;
  }
  long long width = integer ? 32 : 1;
  if (range) {
    Int span = range->first > range->second ? range->first - range->second : range->second - range->first;
    width = static_cast<long long>(std::min<Int>(span + 1, kWidthCap));
  }
  bool s = is_signed || (integer && !range);
  if (v.opaque) return v.width <= width ? (v.width = width, v) : unknown_value(v.genvar, true);
  if (d.e == d.b + 1 && tk_[d.b].text == "'1" && width < 101) v.lo = v.hi = pow2(width) - 1;  // fills the width
  else if (v.wide && width > v.width) return unknown_value(v.genvar);
  CVal r = constant_value(v.lo, v.hi, width, s);
  r.genvar = v.genvar;
  if ((!s && v.lo < 0) || !fits_width(r)) lost = true;
  if (s && !v.is_signed && v.hi >= pow2(width - 1) && width <= v.width) lost = true;
  return r;
}

CVal GateRules::evaluate_decl(size_t id) {
  auto& memo = memo_[with_overrides_];
  if (auto m = memo.find(id); m != memo.end()) return m->second;
  // Defined through itself, or through more parameters in a row than any design chains.
  if (in_progress_.size() >= 64 || !in_progress_.insert(id).second) return unknown_value();
  const ParamDecl& d = decls_[id];
  std::optional<ConstFailure> failure;
  CVal v = evaluate(d.b, d.e, d.module, failure);
  bool lost = false;
  v = declared_type(d, v, lost);
  if (lost && !failure)
    failure = ConstFailure{true, tk_[d.name_tok].line, excerpt(tk_, d.name_tok, std::min(d.e, d.name_tok + 12))};
  if (v.state != CVal::constant && !failure)
    failure = ConstFailure{v.lost, tk_[d.name_tok].line, excerpt(tk_, d.name_tok, std::min(d.e, d.name_tok + 12))};
  if (lost) v = unknown_value(v.genvar, true);
  if (with_overrides_ && d.overridable && d.module != kNoModule) {
    // What instances give it, read at each instance.
    auto m = std::lower_bound(modules_.begin(), modules_.end(), d.module,
                              [](const Module& mod, size_t kw) { return mod.kw < kw; });
    std::vector<size_t> given_by;
    if (m != modules_.end() && m->kw == d.module) {
      for (auto key : {std::tuple(m->name, name_of(tk_[d.name_tok]), size_t(0)),
                       std::tuple(m->name, std::string_view(), d.order)})
        if (auto o = override_index_.find(key); o != override_index_.end())
          given_by.insert(given_by.end(), o->second.begin(), o->second.end());
    }
    for (size_t o : given_by) {
      CVal given = evaluate_override(o, id);
      if (given.state != CVal::constant || v.state != CVal::constant) {
        v = unknown_value(v.genvar || given.genvar, given.lost);
        continue;
      }
      v.lo = std::min(v.lo, given.lo), v.hi = std::max(v.hi, given.hi);
      v.width = std::max(v.width, given.width);
      v.is_signed = v.is_signed && given.is_signed;
      v.genvar = v.genvar || given.genvar;
      v.wide = v.wide || given.wide;
      v.opaque = v.opaque || given.opaque;
    }
  }
  in_progress_.erase(id);
  memo[id] = v;
  if (with_overrides_) decl_failures_[id] = failure;
  return v;
}

CVal GateRules::evaluate_override(size_t o, size_t id) {
  if (auto m = override_memo_.find(o); m != override_memo_.end()) return m->second;
  const Override& ov = overrides_[o];
  std::optional<ConstFailure> failure;
  CVal v = evaluate(ov.b, ov.e, ov.parent, failure);
  bool lost = false;
  v = declared_type(decls_[id], v, lost);
  if (lost || failure) v = unknown_value(v.genvar, lost);
  override_memo_[o] = v;
  return v;
}

std::optional<CVal> GateRules::parameter(std::string_view name) {
  const std::vector<size_t>* ids = decls_of(name);
  if (!ids) return std::nullopt;
  std::optional<CVal> out;
  for (size_t id : *ids) {
    CVal v = evaluate_decl(id);
    if (!out) {
      out = v;
      continue;
    }
    if (out->state != CVal::constant || v.state != CVal::constant) {
      out = unknown_value(out->genvar || v.genvar);
      continue;
    }
    out->lo = std::min(out->lo, v.lo), out->hi = std::max(out->hi, v.hi);
    out->width = std::max(out->width, v.width);
    out->is_signed = out->is_signed && v.is_signed;
    out->genvar = out->genvar || v.genvar;
    out->opaque = out->opaque || v.opaque;
    out->wide = out->wide || v.wide;
  }
  return out;
}

std::optional<std::pair<long long, long long>> GateRules::parameter_range(std::string_view name) {
  const std::vector<size_t>* ids = decls_of(name);
  if (!ids) return std::nullopt;
  std::optional<std::pair<long long, long long>> out;
  bool first = true;
  for (size_t id : *ids) {
    const ParamDecl& d = decls_[id];
    std::optional<std::pair<long long, long long>> r;
    for (size_t k = d.type_b; k < d.type_e; ++k) {
      if (!is_op(tk_[k], "[")) continue;
      size_t close = skip_group(tk_, k), colon = k + 1;
      while (colon + 1 < close && !is_op(tk_[colon], ":")) ++colon;
      std::optional<ConstFailure> f;
      CVal msb = evaluate(k + 1, colon, d.module, f), lsb = evaluate(colon + 1, close - 1, d.module, f);
      if (msb.state != CVal::constant || lsb.state != CVal::constant || !msb.single() || !lsb.single() ||
          msb.lo > kWidthCap || lsb.lo > kWidthCap || msb.lo < 0 || lsb.lo < 0)
        return std::pair(0LL, 1LL);  // not followed: read as ascending, so no select of it is worked out
      r = std::pair(static_cast<long long>(msb.lo), static_cast<long long>(lsb.lo));
      break;
    }
    if (!first && r != out) return std::pair(0LL, 1LL);
    out = r;
    first = false;
  }
  return out;
}

std::optional<CVal> GateRules::genvar(std::string_view name, size_t pos) {
  auto it = genvars_.find({cur_module_, name});
  if (it != genvars_.end()) {
    // Loops over one variable do not nest: the last one starting before `pos`, if it holds it.
    const auto& loops = it->second;
    auto after = std::upper_bound(loops.begin(), loops.end(), pos,
                                  [](size_t p, const GenerateLoop& l) { return p < l.from; });
    if (after != loops.begin() && pos < std::prev(after)->to) return std::prev(after)->range;
    return unknown_value(true);
  }
  if (genvar_names_.count({cur_module_, name})) return unknown_value(true);
  return std::nullopt;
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
  // yosys 0.23 folds an arithmetic right shift wrongly once amount plus operand width pass 2**31
  // (`$signed({1'b1, a}) >>> 32'h7fff_ffff` gives 1, Icarus all ones), also for an amount it
  // only finds constant through a wire: `>>>` takes constants below 2**30 and narrow selects.
  const bool arithmetic_right = tk_[op].text == ">>>";
  const std::string refusal =
      arithmetic_right
          ? at("a constant shift amount that is negative, 2**30 or more for >>>, or unknown" + kNotAllowed +
                   "shift by a constant from 0 to 2**30 - 1 with >>>, as the tools read other amounts apart",
               tk_[op].line)
          : at("a constant shift amount that is negative, 2**31 or more, or unknown" + kNotAllowed +
                   "shift by a constant from 0 to 2**31 - 1, as the tools read other amounts apart",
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
    if (t.kind == Kind::ident && !is_param(t.text)) {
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
    if (t.kind == Kind::ident && is_param(t.text)) {
      shift_params_.insert(std::string(t.text));
      if (arithmetic_right) arithmetic_shift_params_.insert(std::string(t.text));
    }
  }
  if (e == op + 1) return std::nullopt;
  if (signal) {
    if (!arithmetic_right || narrow_select(op + 1, e)) return std::nullopt;
    return at("an arithmetic shift by a signal that is no select of at most 30 bits" + kNotAllowed +
                  "shift by a select such as s[4:0]",
              tk_[op].line);
  }
  // A loop's variable alone, in a loop that stays in range; no arithmetic on it.
  if (loop_vars) return loop_vars == 1 && e == op + 2 && loops_in_range ? std::nullopt : std::optional(refusal);
  std::optional<ConstFailure> failure;
  CVal v = evaluate(op + 1, e, cur_module_, failure);
  const Int limit = Int(1) << (arithmetic_right ? 30 : 31);
  if (failure || v.state != CVal::constant || v.opaque || v.lo < 0 || v.hi >= limit) return refusal;
  return std::nullopt;
}

// Whether tokens [b, e) are one select of a signal no wider than 30 bits: `s[i]`, or `s[h:l]`
// with constant bounds. Its value then stays below 2**30, whatever yosys finds it to be.
bool GateRules::narrow_select(size_t b, size_t e) {
  if (e < b + 4 || tk_[b].kind != Kind::ident || is_param(tk_[b].text) || !is_op(tk_[b + 1], "[") ||
      skip_group(tk_, b + 1) != e)
    return false;
  size_t colon = e;
  for (size_t i = b + 2; i + 1 < e; ++i) {
    if (opens_group(tk_[i])) {
      i = skip_group(tk_, i) - 1;
      continue;
    }
    if (is_op(tk_[i], ":")) {
      colon = i;
      break;
    }
    if (is_op(tk_[i], "+:") || is_op(tk_[i], "-:") || (is_op(tk_[i], "+") || is_op(tk_[i], "-")) && is_op(tk_[i + 1], ":"))
      return false;
  }
  if (colon == e) return true;  // one bit
  std::optional<ConstFailure> failure;
  CVal hi = evaluate(b + 2, colon, cur_module_, failure);
  CVal lo = evaluate(colon + 1, e - 1, cur_module_, failure);
  if (failure || hi.state != CVal::constant || lo.state != CVal::constant || !hi.single() || !lo.single()) return false;
  const Int span = hi.lo > lo.lo ? hi.lo - lo.lo : lo.lo - hi.lo;
  return span < 30;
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
      // No item holds another event control or block: stopping here keeps nested ones from
      // rescanning each other's groups.
      if (is_op(tk_[i], "@") || (tk_[i].kind == Kind::keyword && !is_kw(tk_[i], "or") &&
                                 !is_kw(tk_[i], "posedge") && !is_kw(tk_[i], "negedge") && !is_kw(tk_[i], "edge")))
        return unreadable_refusal(tk_, i);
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
    if (t.kind != Kind::ident || written.count(i) || is_param(t.text)) continue;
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
      if (t.text == "module" || t.text == "macromodule") cur_module_ = i;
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
        if (instance) instance_lists_.push_back({i + 1, cur_module_});
        return std::nullopt;
      }
      if (t.text == "<<" || t.text == ">>" || t.text == "<<<" || t.text == ">>>") return shift_amount(i);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Each instance's parameter values, by name or by place.
void GateRules::read_overrides() {
  for (const auto& [open, parent] : instance_lists_) {
    size_t close = skip_group(tk_, open) - 1;
    std::string_view module = open >= 2 ? name_of(tk_[open - 2]) : std::string_view();
    size_t position = 0;
    for (size_t i = open + 1; i < close; ++i, ++position) {
      bool named = is_op(tk_[i], ".") && i + 2 < close && is_op(tk_[i + 2], "(");
      size_t b = named ? i + 3 : i;
      size_t e = named ? skip_group(tk_, i + 2) - 1 : b;
      if (!named) {
        int d = 0;
        for (; e < close; ++e) {
          if (opens_group(tk_[e]) && !is_op(tk_[e], "(*")) ++d;
          else if (closes_group(tk_[e]) && !is_op(tk_[e], "*)")) --d;
          else if (d == 0 && is_op(tk_[e], ",")) break;
        }
      }
      std::string_view name = named ? name_of(tk_[i + 1]) : std::string_view();
      override_index_[{module, name, named ? 0 : position}].push_back(overrides_.size());
      overrides_.push_back({parent, open, module, name, position, b, e});
      i = named ? e + 1 : e;  // past the ")" of .N(...) or at the ","
      if (named && i < close && !is_op(tk_[i], ",")) --i;
    }
  }
}

std::optional<std::string> GateRules::run(bool in_macro) {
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
  read_constants();
  for (size_t i = 0; i < tk_.size(); ++i) {
    if (auto why = token(i, in_macro)) return why;
    if (is_kw(tk_[i], "always"))
      if (auto why = event_list(i)) return why;
    if (tk_[i].kind == Kind::op && tk_[i].text == "@") {
      // Event controls other than an always block's own: only edges (an assertion's clock).
      bool own = i > 0 && (is_kw(tk_[i - 1], "always") || is_kw(tk_[i - 1], "always_ff"));
      if (!own && i + 1 < tk_.size() && is_op(tk_[i + 1], "(")) {
        size_t close = skip_group(tk_, i + 1);
        bool edges = i + 2 < close && (is_kw(tk_[i + 2], "posedge") || is_kw(tk_[i + 2], "negedge"));
        // An event control nested in this one is refused here, so no "@" rescans a group an
        // enclosing one has scanned.
        for (size_t k = i + 2; k + 1 < close && edges; ++k)
          if (is_op(tk_[k], "@") || ((is_kw(tk_[k], "or") || is_op(tk_[k], ",")) &&
                                     !(is_kw(tk_[k + 1], "posedge") || is_kw(tk_[k + 1], "negedge"))))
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
  cur_module_ = kNoModule;
  read_overrides();
  // Parameter values instances pass to a parameter that a shift uses as its amount.
  if (!shift_params_.empty()) {
    for (const auto& [open, parent] : instance_lists_) {
      size_t close = skip_group(tk_, open) - 1;
      // No parameter list is this long; lists nested in each other would be walked again.
      if (close - open > 4096)
        return at("a parameter value a shift takes as its amount that is negative, 2**31 or more, or unknown" +
                      kNotAllowed + "pass a constant from 0 to 2**31 - 1",
                  tk_[open].line);
    }
    for (const Override& ov : overrides_) {
      if (!ov.name.empty() && !shift_params_.count(ov.name)) continue;
      std::optional<ConstFailure> failure;
      CVal v = evaluate(ov.b, ov.e, ov.parent, failure);
      // A positional value may reach a `>>>` amount: held to its bound as soon as one is.
      const bool arithmetic = ov.name.empty() ? !arithmetic_shift_params_.empty() : arithmetic_shift_params_.count(ov.name) > 0;
      if (failure || v.state != CVal::constant || v.opaque || v.lo < 0 || v.hi >= (Int(1) << (arithmetic ? 30 : 31)))
        return arithmetic ? at("a parameter value a shift takes as its amount that is negative, 2**30 or more for >>>, or "
                               "unknown" + kNotAllowed + "pass a constant from 0 to 2**30 - 1",
                               tk_[ov.open].line)
                          : at("a parameter value a shift takes as its amount that is negative, 2**31 or more, or "
                               "unknown" + kNotAllowed + "pass a constant from 0 to 2**31 - 1",
                               tk_[ov.open].line);
    }
  }
  if (in_macro) return std::nullopt;
  return structure();
}

// The line a refusal names: each ends in " (line N)".
size_t line_of(const std::string& why) {
  size_t open = why.rfind("(line ");
  return open == std::string::npos ? 0 : static_cast<size_t>(std::strtoull(why.c_str() + open + 6, nullptr, 10));
}

// Each task's and function's arguments in order, marked where it writes them (output, inout).
TaskSignatures subroutine_signatures(const std::vector<Token>& tk) {
  TaskSignatures out;
  for (size_t i = 0; i < tk.size(); ++i) {
    if (!is_kw(tk[i], "task") && !is_kw(tk[i], "function")) continue;
    size_t k = i + 1;
    while (k < tk.size() && (tk[k].kind == Kind::keyword || is_op(tk[k], "[")))
      k = is_op(tk[k], "[") ? skip_group(tk, k) : k + 1;
    if (k >= tk.size() || !names_something(tk[k])) continue;
    std::vector<bool>& args = out[name_of(tk[k])];
    args.clear();
    ++k;
    bool writes = false;
    auto direction = [&](const Token& t) {
      if (is_kw(t, "input")) writes = false;
      if (is_kw(t, "output") || is_kw(t, "inout")) writes = true;
    };
    if (k < tk.size() && is_op(tk[k], "(")) {
      size_t close = skip_group(tk, k) - 1;
      for (size_t a = k + 1; a < close; ++a) {
        if (opens_group(tk[a])) {
          a = skip_group(tk, a) - 1;
          continue;
        }
        direction(tk[a]);
        bool name_ends = a + 1 == close || is_op(tk[a + 1], ",") || is_op(tk[a + 1], "[");
        if (names_something(tk[a]) && name_ends) args.push_back(writes);
      }
      continue;
    }
    // Arguments declared in the body, before its first statement.
    for (++k; k < tk.size() && tk[k].kind == Kind::keyword && declaration_word(tk[k].text);) {
      bool port = is_kw(tk[k], "input") || is_kw(tk[k], "output") || is_kw(tk[k], "inout");
      direction(tk[k]);
      for (; k < tk.size() && !is_op(tk[k], ";"); ++k) {
        if (opens_group(tk[k])) {
          k = skip_group(tk, k) - 1;
          continue;
        }
        if (port && names_something(tk[k]) && k + 1 < tk.size() &&
            (is_op(tk[k + 1], ",") || is_op(tk[k + 1], ";") || is_op(tk[k + 1], "[")))
          args.push_back(writes);
      }
      ++k;
    }
  }
  return out;
}

const std::vector<std::string>& GateRules::macro_names(std::string_view macro, int depth) {
  if (auto known = macro_names_.find(macro); known != macro_names_.end()) return known->second;
  std::set<std::string, std::less<>> names;  // once each: bodies that use a macro twice stay small
  const std::string* body = macro_body(macro);
  if (body && depth < 64) {
    Lexed lx = lex(*body);
    for (const Token& t : lx.tokens) {
      if (names_something(t)) names.emplace(name_of(t));
      else if (t.kind == Kind::directive)
        for (const std::string& n : macro_names(directive_name(t), depth + 1)) names.insert(n);
    }
  }
  return macro_names_[std::string(macro)] = std::vector<std::string>(names.begin(), names.end());
}

std::optional<std::string> GateRules::subroutine_rules(const BlockFacts& f) {
  std::string what = std::string(f.kind == BlockFacts::Kind::function ? "function " : "task ") + std::string(f.name);
  const size_t line = tk_[f.kw].line;
  if (f.kind == BlockFacts::Kind::function && !f.outputs.empty())
    return at("a function with an output argument (" + std::string(f.name) + ")" + kNotAllowed +
                  "return the value instead",
              line);
  auto own = [&](std::string_view n) { return f.locals.count(n) || f.outputs.count(n) || (f.returns && n == f.name); };
  for (const auto& w : f.writes)
    if (!own(w.name) && !f.inputs.count(w.name))
      return at(what + " writing " + std::string(w.name) + ", which is not its own variable" + kNotAllowed +
                    "declare " + std::string(w.name) +
                    " inside it, or return the value and assign it where it is called",
                tk_[w.tok].line);
  for (size_t r = 0; r < f.reads.size(); ++r) {
    std::string_view n = f.reads[r].name;
    size_t at_line = tk_[std::min(f.reads[r].tok, tk_.size() - 1)].line;
    if (f.inputs.count(n)) continue;
    if (own(n)) {
      if (f.unwritten[r])
        return at(what + " reading " + std::string(n) + " before writing it" + kNotAllowed + "write " +
                      std::string(n) + " first on every path (a simulator keeps its value from the last call)",
                  at_line);
      continue;
    }
    if (is_param(n) || genvar(n, f.reads[r].tok)) continue;
    return at(what + " reading " + std::string(n) + ", which is none of its arguments" + kNotAllowed + "pass " +
                  std::string(n) + " as an argument (a simulator runs the caller again only when one changes)",
              at_line);
  }
  return std::nullopt;
}

std::optional<std::string> GateRules::module_rules(const ModuleFacts& m) {
  using BK = BlockFacts::Kind;
  for (const BlockFacts& b : m.blocks)
    if (b.kind == BK::function || b.kind == BK::task)
      if (auto why = subroutine_rules(b)) return why;
  // Where each name is used outside functions and tasks, other than to declare or label it.
  std::vector<std::pair<size_t, size_t>> subroutines;
  for (const BlockFacts& b : m.blocks)
    if (b.kind == BK::function || b.kind == BK::task) subroutines.push_back({b.kw, b.end});
  std::unordered_map<std::string_view, std::vector<size_t>> uses;
  size_t next_sub = 0;
  for (size_t k = m.kw; k < m.end && k < tk_.size(); ++k) {
    if (next_sub < subroutines.size() && k == subroutines[next_sub].first) {
      k = std::max(k, subroutines[next_sub++].second) - 1;
      continue;
    }
    if (tk_[k].kind == Kind::directive) {  // a header macro: the names its body holds
      for (const std::string& n : macro_names(directive_name(tk_[k]), 0)) uses[n].push_back(k);
      continue;
    }
    if (!names_something(tk_[k]) || m.not_reads.count(k)) continue;
    if (k + 1 < tk_.size() && is_op(tk_[k + 1], "(")) continue;  // a call, or a port or parameter by name
    uses[name_of(tk_[k])].push_back(k);
  }
  std::unordered_set<size_t> initial_writes;
  std::unordered_map<std::string_view, bool> header_only;
  std::unordered_map<std::string_view, std::vector<std::pair<size_t, size_t>>> loop_spans;
  std::unordered_set<std::string_view> nonblocking;
  for (const BlockFacts& b : m.blocks) {
    if (b.kind == BK::function || b.kind == BK::task) continue;
    for (const auto& w : b.writes) {
      if (b.kind == BK::initial) initial_writes.insert(w.tok);
      auto [it, fresh] = header_only.emplace(w.name, w.loop_header);
      if (!fresh) it->second = it->second && w.loop_header;
      if (!w.blocking) nonblocking.insert(w.name);
    }
    for (const auto& l : b.loops) loop_spans[l.var].push_back({l.from, l.to});
  }
  for (const auto& [name, tok] : m.assigned) header_only[name] = false;
  // A loop's variable, written only in loop headers and used only inside those loops, belongs
  // to each loop alone: blocks may share it.
  std::unordered_map<std::string_view, bool> loop_only_memo;
  auto loop_only = [&](std::string_view n) {
    auto memo = loop_only_memo.find(n);
    if (memo != loop_only_memo.end()) return memo->second;
    bool only = false;
    auto h = header_only.find(n);
    auto spans = loop_spans.find(n);
    if (h != header_only.end() && h->second && spans != loop_spans.end()) {
      std::vector<std::pair<size_t, size_t>> s = spans->second;
      std::sort(s.begin(), s.end());
      only = true;
      size_t p = 0, reach = 0;
      for (size_t k : uses[n]) {  // in text order
        while (p < s.size() && s[p].first <= k) reach = std::max(reach, s[p++].second);
        if (reach <= k) {
          only = false;
          break;
        }
      }
    }
    loop_only_memo[n] = only;
    return only;
  };
  // Which always blocks and continuous assignments write each name (loop variables aside).
  std::unordered_map<std::string_view, std::vector<size_t>> writers;  // name -> blocks, in order
  for (size_t bi = 0; bi < m.blocks.size(); ++bi) {
    const BlockFacts& b = m.blocks[bi];
    if (b.kind != BK::comb && b.kind != BK::clocked) continue;
    for (const auto& w : b.writes) {
      if (b.locals.count(w.name)) continue;
      std::vector<size_t>& list = writers[w.name];
      if (list.empty() || list.back() != bi) list.push_back(bi);
    }
  }
  std::unordered_set<std::string_view> continuous;
  for (const auto& [name, tok] : m.assigned) continuous.insert(name);
  for (const BlockFacts& b : m.blocks) {
    if (b.kind == BK::comb) {
      // A simulator runs such a block only when a signal it reads changes: one that reads none
      // never runs, while synthesis drives its values.
      std::unordered_set<std::string_view> written;
      for (const auto& w : b.writes) written.insert(w.name);
      bool reads_signal = false;
      for (const auto& r : b.reads)
        if (!written.count(r.name) && !b.locals.count(r.name) && !is_param(r.name) && !genvar(r.name, r.tok)) {
          reads_signal = true;
          break;
        }
      if (!reads_signal)
        return at("a combinational block that reads no signal" + kNotAllowed +
                      "write a continuous assignment or a parameter (a simulator never runs such a block)",
                  tk_[b.kw].line);
    }
    if (b.kind != BK::clocked) continue;
    // In a clocked block a variable assigned with = is a temporary of the block: a simulator
    // shows its new value to any block that runs later at the same edge, synthesis a register.
    std::unordered_map<std::string_view, size_t> temps;  // name -> its first blocking write
    for (const auto& w : b.writes)
      if (w.blocking && !b.locals.count(w.name) && !loop_only(w.name)) temps.emplace(w.name, w.tok);
    for (size_t r = 0; r < b.reads.size(); ++r) {
      std::string_view n = b.reads[r].name;
      if ((temps.count(n) || b.locals.count(n)) && b.unwritten[r])
        return at("a variable assigned with = in a clocked block and read before written (" + std::string(n) + ")" +
                      kNotAllowed + "write it first on every path, or use <=",
                  tk_[std::min(b.reads[r].tok, tk_.size() - 1)].line);
    }
    for (const auto& [n, tok] : temps) {
      if (writers[n].size() > 1 || continuous.count(n))
        return at("a variable assigned with = in a clocked block and in another block (" + std::string(n) + ")" +
                      kNotAllowed + "assign each variable in one always block",
                  tk_[tok].line);
      if (nonblocking.count(n))
        return at("a variable assigned with both = and <= (" + std::string(n) + ")" + kNotAllowed +
                      "assign registers with <= and keep = for temporaries of one block",
                  tk_[tok].line);
      bool outside = m.outputs.count(n) > 0;
      if (auto u = uses.find(n); u != uses.end() && !outside)
        for (size_t k : u->second)
          if ((k < b.kw || k >= b.end) && !initial_writes.count(k)) {
            outside = true;
            break;
          }
      if (outside)
        return at("a variable assigned with = in a clocked block and read outside it (" + std::string(n) + ")" +
                      kNotAllowed + "assign it with <=, or read it only in its own block",
                  tk_[tok].line);
    }
  }
  return std::nullopt;
}

// What blocks and functions read and write, and the constants only a walk through the items
// meets; the first refusal in the text.
std::optional<std::string> GateRules::structure() {
  std::optional<std::pair<size_t, std::string>> first;
  auto consider = [&](size_t line, const std::string& why) {
    if (!first || line < first->first) first = std::pair(line, why);
  };
  with_overrides_ = true;
  read_loops();  // with what instances give the parameters the loops' bounds use
  if (header_failure_) consider(header_failure_->line, constant_refusal(*header_failure_));
  for (size_t id = 0; id < decls_.size(); ++id) {
    cur_module_ = decls_[id].module;
    evaluate_decl(id);
    if (auto f = decl_failures_[id]) consider(f->line, constant_refusal(*f));
  }
  for (const Override& ov : overrides_) {
    std::optional<ConstFailure> failure;
    CVal v = evaluate(ov.b, ov.e, ov.parent, failure);
    if (!failure && v.state != CVal::constant)
      failure = ConstFailure{v.lost, tk_[std::min(ov.b, tk_.size() - 1)].line, excerpt(tk_, ov.b, ov.e)};
    if (failure) consider(failure->line, constant_refusal(*failure));
  }
  TaskSignatures tasks = subroutine_signatures(tk_);
  auto walk = [&](size_t kw, size_t b, size_t e, bool is_module) {
    cur_module_ = is_module ? kw : kNoModule;
    ModuleFacts facts;
    facts.kw = b;
    facts.end = e;
    Walker w(tk_, *this, tasks);
    if (is_module) w.module(kw, e, facts);
    else w.items(b, e, facts);
    if (w.refusal) consider(line_of(*w.refusal), *w.refusal);
    else if (auto why = module_rules(facts)) consider(line_of(*why), *why);
  };
  size_t from = 0;
  for (const Module& m : modules_) {
    if (m.kw > from) walk(kNoModule, from, m.kw, false);
    walk(m.kw, m.kw, m.end, true);
    from = m.end;
  }
  if (from < tk_.size()) walk(kNoModule, from, tk_.size(), false);
  cur_module_ = kNoModule;
  if (first) return first->second;
  return std::nullopt;
}

std::optional<std::string> gate_token_refusal(std::string_view text, const HeaderMacros& macros, bool in_macro) {
  if (auto why = character_refusal(text)) return why;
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
  if (auto why = character_refusal(text)) return why;
  size_t start = first_module(text);
  HeaderMacros macros = header_macros(text, start);
  if (macros.refusal) return macros.refusal;
  return gate_token_refusal(macros.code + std::string(text.substr(start)), macros, false);
}

}  // namespace tarnis::gate_policy

