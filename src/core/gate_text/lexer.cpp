// The gate rules' lexer: one pass over a text into tokens and comments, and the characters a
// gate may hold at all.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tarnis/verilog_text.hpp"
#include "catalogue.hpp"
#include "tokens.hpp"

namespace tarnis::gate_policy::gate_text {

namespace {

// The cast matters: std::isalpha is undefined for negative values, which a plain char can hold for
// bytes of 0x80 and up.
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
      "sequence", "endsequence", "iff", "return", "break", "continue", "do", "void", "const", "var",
      "typedef", "enum"};
  return words.count(w) > 0;
}

// Operators of more than one character the rules look at; longest first.
constexpr std::string_view kOps[] = {"<<<", ">>>", "===", "!==", "|->", "|=>", "<<", ">>", "<=", ">=", "==", "!=",
                                     "&&", "||", "->", "##", "**", "(*", "*)"};

}  // namespace

// Token and comment texts are slices of `t`, so `t` must outlive the result. Nothing is refused
// here: unclosed comments run to the end of the text and any unknown character becomes a
// one-character op.
Lexed lex(std::string_view t) {
  Lexed out;
  size_t line = 1;
  size_t i = 0;
  // The token runs from `start` to the current `i`, so a branch must move `i` past its text before
  // it pushes.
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
      // Pushed before the newlines inside are counted, so the comment carries the line it starts
      // on.
      out.comments.push_back({t.substr(i + 2, end - i - 2), line});
      for (size_t k = i; k < end; ++k) line += t[k] == '\n';
      i = std::min(end + 2, t.size());
    } else if (c == '"') {
      size_t start = i;
      for (++i; i < t.size() && t[i] != '"' && t[i] != '\n'; ++i)
        if (t[i] == '\\') ++i;
      ++i;
      // A missing quote or a final backslash leaves `i` beyond the text: for the three characters
      // `"a\` it reaches 5 and comes back to 3.
      i = std::min(i, t.size());
      push(Kind::string, start);
    } else if (c == '\\') {
      size_t start = i;
      while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      // The backslash stays in the token and the white space that ends it does not, so `\a+b `
      // gives the single token `\a+b`.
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
      // The size of a literal is a token of its own: `8'h1f` becomes the number `8` and then the
      // based literal `'h1f`.
      push(Kind::number, start);
    } else if (c == '\'') {
      // A based literal ('h1f, 'sd3, '0): the base, then its digits after optional blanks. A
      // lone apostrophe is a cast or an assignment pattern.
      size_t start = i++;
      // `k` looks ahead while `i` stays just after the apostrophe; if no base letter follows, an
      // `s` is left to be read as the start of the next word.
      size_t k = i;
      if (k < t.size() && (t[k] == 's' || t[k] == 'S')) ++k;
      // std::strchr also finds the terminating NUL of its list, so a zero byte in the text has to
      // be ruled out separately.
      if (k < t.size() && std::strchr("bBoOdDhH", t[k]) && t[k] != '\0') {
        i = k + 1;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '?')) ++i;
        push(Kind::based, start);
      } else if (i < t.size() && std::strchr("01xXzZ", t[i]) && t[i] != '\0') {
        // An unsized fill literal takes exactly one digit, so `'01` is read as `'0` followed by
        // the number `1`.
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
          // The first match wins, which is why the order of kOps counts: with `<<` ahead of `<<<`,
          // an arithmetic shift would split in two.
          len = op.size();
          break;
        }
      // "@(*)": the star of an event list, not an attribute.
      if (len == 2 && t.compare(i, 2, "(*") == 0) {
        size_t k = i + 2;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (k < t.size() && t[k] == ')') len = 1;
      }
      // Works with the check above: `(*)` first gives `(` alone, and here `*)` gives `*` alone, so
      // the closing bracket is left as a token for the pairing below.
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
      // Until a partner turns up the group runs to the last token, which is what an unclosed
      // bracket keeps.
      tok.group_end = out.tokens.size();
      open.push_back(k);
    } else if (closes_group(tok) && !open.empty()) {
      // One past the closer: in `( a )`, tokens 0 to 2, the opener gets 3. A closer ends the
      // innermost open group, and one with nothing open is passed over.
      out.tokens[open.back()].group_end = k + 1;
      open.pop_back();
    }
  }
  return out;
}

std::string at(const std::string& what, size_t line) { return what + " (line " + std::to_string(line) + ")"; }

// ---- the characters a gate may hold -----------------------------------------------------------
std::optional<std::string> character_refusal(std::string_view t) {
  // The state decides where non-ASCII bytes are refused (code only); control characters and lone
  // carriage returns are refused in every state.
  enum class In { code, line_comment, block_comment, string };
  In in = In::code;
  size_t line = 1;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    char next = i + 1 < t.size() ? t[i + 1] : '\0';
    if (c == '\n') {
      ++line;
      // Line comments and strings end with their line, so an unclosed quote cannot hide the code
      // of later lines from the checks.
      if (in != In::block_comment) in = In::code;
      continue;
    }
    if (c == '\r') {
      if (next == '\n' || !rule_on(Rule::lone_carriage_return)) continue;
      return at(Rule::lone_carriage_return, "a carriage return without a line feed" + kNotAllowed + "end every line with LF or CR-LF", line);
    }
    if (c == '\t') continue;
    // Tab, LF and CR have been dealt with above, so they never count as control characters here.
    if ((c < 0x20 || c == 0x7f) && rule_on(Rule::control_character)) {
      static const char digits[] = "0123456789abcdef";
      // High half, then low half: byte 0x1b gives digits[1] and digits[11], written `1b`.
      std::string hex = {digits[c >> 4], digits[c & 15]};
      return at(Rule::control_character, "a control character (byte 0x" + hex + ")" + kNotAllowed +
                    "write the text with spaces, tabs and line ends only",
                line);
    }
    if (c >= 0x80) {
      if (in == In::code && rule_on(Rule::non_ascii))
        return at(Rule::non_ascii, "a non-ASCII character outside comments and strings" + kNotAllowed +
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

// Copies the source between the first and last token, comments included, so the tokens must all
// come from one text. An empty or out-of-range span gives an empty string.
std::string excerpt(const std::vector<Token>& tk, size_t b, size_t e) {
  if (b >= e || e > tk.size()) return "";
  const char* first = tk[b].text.data();
  const char* last = tk[e - 1].text.data() + tk[e - 1].text.size();
  std::string out;
  bool blank = false;
  for (const char* p = first; p < last && out.size() < 32; ++p) {
    bool space = std::isspace(static_cast<unsigned char>(*p));
    if (space) {
      // Blanks are held back until the next visible character, so a run of white space, line ends
      // included, becomes one space.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += *p;
  }
  // Measured on the source stretch with its blanks, not on the shortened copy.
  if (last - first > 32) out += " ...";
  return out;
}

}  // namespace tarnis::gate_policy::gate_text
