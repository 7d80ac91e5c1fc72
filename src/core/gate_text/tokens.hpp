// The gate rules' tokens: what the lexer makes of a text, and the small questions every pass
// asks of a token. Internal to src/core/gate_text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::gate_policy::gate_text {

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

inline bool opens_group(const Token& t) {
  return t.kind == Kind::op && (t.text == "(" || t.text == "[" || t.text == "{" || t.text == "(*");
}
inline bool closes_group(const Token& t) {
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

Lexed lex(std::string_view t);

// A refusal's text: `what` and the line it names.
std::string at(const std::string& what, size_t line);

inline const std::string kNotAllowed = " is not allowed in a proposed gate: ";

// Printable ASCII, tab, line feed, and a carriage return only as the first half of CR-LF; any
// other byte (UTF-8 included) only inside a comment or a string. Icarus ends a // comment at a
// lone carriage return where yosys reads on to the line feed, and other control characters are
// no white space to one tool or the other, so those are refused anywhere, comments included.
std::optional<std::string> character_refusal(std::string_view t);

inline bool is_op(const Token& t, std::string_view op) { return t.kind == Kind::op && t.text == op; }
inline bool is_kw(const Token& t, std::string_view w) { return t.kind == Kind::keyword && t.text == w; }

// An identifier as the tools name it: an escaped identifier `\name ` names `name`.
inline std::string_view name_of(const Token& t) {
  if (t.kind == Kind::escaped && t.text.size() > 1) return t.text.substr(1);
  return t.text;
}

inline bool names_something(const Token& t) { return t.kind == Kind::ident || t.kind == Kind::escaped; }

// The tokens [b, e) as a short one-line excerpt for a refusal.
std::string excerpt(const std::vector<Token>& tk, size_t b, size_t e);

// The index just after the bracketed group opening at `i` ("(", "[" or "{"), or the end (also
// when no group opens there).
inline size_t skip_group(const std::vector<Token>& tk, size_t i) {
  return i < tk.size() && opens_group(tk[i]) ? tk[i].group_end : tk.size();
}

inline std::string_view directive_name(const Token& t) { return t.text.substr(1); }

}  // namespace tarnis::gate_policy::gate_text
