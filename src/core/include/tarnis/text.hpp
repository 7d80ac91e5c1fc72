// Text rules that behave like Python's str methods, on UTF-8 std::string.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::text {

// str.strip()/lstrip()/rstrip() with no argument: Unicode whitespace as Python defines it.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// The byte length of the leading run of Python whitespace (what lstrip() removes), no copy.
size_t leading_space_bytes(std::string_view s);
// str.strip(chars) with an explicit set of ASCII characters.
std::string strip_chars(std::string_view s, std::string_view chars);
std::string rstrip_chars(std::string_view s, std::string_view chars);
std::string lstrip_chars(std::string_view s, std::string_view chars);

// str.splitlines(keepends=False): every line boundary Python knows.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// str.split(sep) with an explicit separator (sep must not be empty).
std::vector<std::string> split(std::string_view s, std::string_view sep);
// str.split(sep) for a one-character separator, as views into `s` (no copies).
std::vector<std::string_view> split_views(std::string_view s, char sep);
// str.split() with no argument: runs of whitespace, no empty fields.
std::vector<std::string> split_whitespace(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

bool startswith(std::string_view s, std::string_view prefix);
bool endswith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// ASCII-only case mapping (str.lower()/upper() agree with it on ASCII text).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// str.isspace() on a whole string (false for the empty string).
bool isspace(std::string_view s);
// Reading text files in universal-newline mode: "\r\n" and "\r" become "\n".
std::string universal_newlines(std::string_view s);
// Python's len() of a str: the number of code points in UTF-8 text.
size_t codepoint_count(std::string_view s);
// The first n code points of UTF-8 text (s[:n] in Python).
std::string codepoint_prefix(std::string_view s, size_t n);
// Whether the bytes are valid UTF-8 (what a strict decode accepts).
bool valid_utf8(std::string_view s);

// A fenced block of a model answer: the whole match [begin, end) and its body.
struct Fence {
  size_t begin, end, body_begin, body_end;
};
// The non-overlapping matches, left to right and at most `limit`, of the DOTALL search
//   "```" (?:tag|tag|...)? \s* "\n" (.*?) close
// (tags tried in the given order, then none; \s as Python reads it), found in linear time: a
// backtracking engine is quadratic on an answer full of unclosed fences and hits its match
// limit on one long block.
std::vector<Fence> find_fences(std::string_view text, const std::vector<std::string_view>& tags,
                               std::string_view close, size_t limit = static_cast<size_t>(-1));

// `prefix` followed by 32 random hexadecimal digits (std::random_device): a marker a tool's
// input cannot know in advance, so a line carrying it was printed by us.
std::string random_token(std::string_view prefix);

}  // namespace tarnis::text
