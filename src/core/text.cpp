/*
 * Byte-string helpers that follow Python's str methods for whitespace and line ends, plus a
 * scanner for triple-backtick fences. Functions that must recognise a Unicode space or line break
 * step through the text with decode, one character at a time, while searching, replacing and
 * joining work on raw bytes. No state is kept between calls. The string results are copies, but
 * split_views returns views into its argument, so that buffer must outlive them.
 */
#include "tarnis/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>

namespace tarnis::text {
namespace {

// Decode one code point at s[i]; returns its length in bytes (1 on malformed input).
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A stray
  // continuation byte such as 0x80 matches no pattern and falls through to 1, so callers always
  // move forward.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (len == 1 || i + len > s.size()) {
    cp = c;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte, and each later byte adds six. E2 80 A8 gives
  // 0x2, then 0x80, then 0x2028. Whether the later bytes really are continuation bytes is not
  // checked here; valid_utf8 does that.
  cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

// Python's str.isspace() code points.
bool is_space_cp(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends at 0x200A, so the zero-width space 0x200B is not whitespace.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Python's str.splitlines() boundaries (besides "\r\n").
bool is_line_break_cp(uint32_t cp) {
  // 0x1F is whitespace above but does not end a line, so the two lists must stay separate.
  switch (cp) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x85:
    case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Gives the byte offset of the first character that is not whitespace. An all-space string gives
// s.size(), which isspace relies on.
size_t lead_space_end(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    if (!is_space_cp(cp)) break;
    i += n;
  }
  return i;
}

// Works backwards: from the last byte it steps left over continuation bytes (10xxxxxx) to a lead
// byte, then decodes forward from there. For "a" followed by E3 80 80, start goes from 3 to 1,
// decode gives 0x3000 and end becomes 1.
size_t trail_space_begin(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    decode(s, start, cp);
    if (!is_space_cp(cp)) break;
    end = start;
  }
  return end;
}

}  // namespace

size_t leading_space_bytes(std::string_view s) { return lead_space_end(s); }

std::string lstrip(std::string_view s) { return std::string(s.substr(lead_space_end(s))); }
std::string rstrip(std::string_view s) { return std::string(s.substr(0, trail_space_begin(s))); }
std::string strip(std::string_view s) { return lstrip(rstrip(s)); }

// `chars` is a set of bytes, not a prefix: stripping "ab" from "baxa" leaves "xa". When every byte
// is in the set the result is empty.
std::string lstrip_chars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b));
}
std::string rstrip_chars(std::string_view s, std::string_view chars) {
  size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}
std::string strip_chars(std::string_view s, std::string_view chars) {
  return lstrip_chars(rstrip_chars(s, chars), chars);
}

// A break ends a line rather than separating two, so "a\n" gives one line and an empty string
// gives none. Text after the last break is added after the loop.
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  size_t line_start = 0, i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    if (is_line_break_cp(cp)) {
      size_t brk = n;
      // "\r\n" is one break. Without this the line feed would be met on the next turn and add an
      // empty line.
      if (cp == 0x0D && i + 1 < s.size() && s[i + 1] == '\n') brk = 2;
      size_t end = keepends ? i + brk : i;
      out.emplace_back(s.substr(line_start, end - line_start));
      i += brk;
      line_start = i;
    } else {
      i += n;
    }
  }
  if (line_start < s.size()) out.emplace_back(s.substr(line_start));
  return out;
}

// Neighbouring separators give empty pieces, and an empty `s` gives one empty piece. `sep` must
// not be empty, because start moves past a match only by its length.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  // npos in `tok` means no token is open. Runs of whitespace therefore yield no empty pieces,
  // unlike split.
  size_t i = 0, tok = std::string_view::npos;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decode(s, i, cp);
    if (is_space_cp(cp)) {
      if (tok != std::string_view::npos) out.emplace_back(s.substr(tok, i - tok));
      tok = std::string_view::npos;
    } else if (tok == std::string_view::npos) {
      tok = i;
    }
    i += n;
  }
  if (tok != std::string_view::npos) out.emplace_back(s.substr(tok));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// substr shortens the count when `s` is the shorter one, so the comparison simply fails. endswith
// has to test the sizes first, since its subtraction would wrap around.
bool startswith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endswith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}
bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at the same place for ever, so the text comes back unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search resumes after the match in the input, so inserted text is not scanned again:
    // replacing "aa" by "b" in "aaa" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Changes ASCII letters only. Bytes from 0x80 up pass through, so multi-byte characters stay whole
// and the length is the same.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; });
  return out;
}

bool isspace(std::string_view s) { return !s.empty() && lead_space_end(s) == s.size(); }

std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      // The line feed of a "\r\n" pair is skipped because its carriage return has already been
      // written as one.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

size_t codepoint_count(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that start a character, which equals the number of code points in valid
  // UTF-8.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Counts in code points but cuts at a byte offset, so a valid multi-byte character is never split.
// A shorter string comes back whole.
std::string codepoint_prefix(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    uint32_t cp;
    i += decode(s, i, cp);
    ++count;
  }
  return std::string(s.substr(0, i));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c >> 5) == 0x6) { len = 2; cp = c & 0x1F; }
    else if ((c >> 4) == 0xE) { len = 3; cp = c & 0x0F; }
    else if ((c >> 3) == 0x1E) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms and values past the Unicode range. C0 80, for instance, decodes to 0,
    // which needs only one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    // Surrogates are not characters in UTF-8, even though their three-byte form passes the length
    // test.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

// Finds up to `limit` fences: three backticks, an optional tag, whitespace holding a line feed, a
// body and `close`. In "```py\nx\n```" with the tag "py", the opening is at 0, the tag ends at 5,
// the body runs from 6 to 8 and the fence ends at 11.
std::vector<Fence> find_fences(std::string_view a, const std::vector<std::string_view>& tags, std::string_view close,
                               size_t limit) {
  std::vector<Fence> out;
  if (limit == 0 || close.empty()) return out;
  std::vector<size_t> closes;  // every occurrence of `close`, overlapping ones included
  for (size_t q = a.find(close); q != std::string_view::npos; q = a.find(close, q + 1)) closes.push_back(q);
  auto close_from = [&](size_t p) -> std::optional<size_t> {
    // `closes` was filled from left to right and is sorted, so a binary search finds the nearest
    // close at or after p without rescanning the text.
    auto it = std::lower_bound(closes.begin(), closes.end(), p);
    if (it == closes.end()) return std::nullopt;
    return *it;
  };
  std::vector<std::string_view> alternatives(tags.begin(), tags.end());
  // Tried last, so listed tags come first. With it, an unlisted word right after the backticks
  // leaves no whitespace run, and that opening is passed over.
  alternatives.push_back({});  // the optional tag left out
  size_t i = a.find("```");
  while (i != std::string_view::npos) {
    const size_t j = i + 3;
    if (!close_from(j)) break;  // every later opening lies further right still
    std::optional<Fence> found;
    for (std::string_view tag : alternatives) {
      if (a.substr(j, tag.size()) != tag) continue;
      const size_t k = j + tag.size();
      // `\s*` takes the whole run first, then gives back: the body starts after the last line
      // feed of the run that still finds a close, then after the one before it, and so on.
      const size_t e = k + leading_space_bytes(a.substr(k));
      for (size_t t = e; t > k && !found; --t) {
        if (a[t - 1] != '\n') continue;
        if (auto q = close_from(t)) found = Fence{i, *q + close.size(), t, *q};
      }
      if (found) break;
    }
    if (!found) {
      // Moves on by one byte, not three, so in a run of four backticks the second one is tried as
      // an opening too.
      i = a.find("```", i + 1);
      continue;
    }
    out.push_back(*found);
    if (out.size() >= limit) break;
    // Resuming past the close keeps the fences apart and stops a closing mark from being taken as
    // the next opening.
    i = a.find("```", found->end);
  }
  return out;
}

// n separators give n + 1 views, empty ones included, so an empty `s` gives one empty view.
std::vector<std::string_view> split_views(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (size_t cut; (cut = s.find(sep, pos)) != std::string_view::npos; pos = cut + 1) out.push_back(s.substr(pos, cut - pos));
  out.push_back(s.substr(pos));
  return out;
}

std::string random_token(std::string_view prefix) {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string m(prefix);
  for (int i = 0; i < 4; ++i) {
    unsigned v = rd();
    // Each draw adds eight hex digits, lowest four bits first (0x12 becomes "21000000"), so 32
    // digits follow the prefix.
    for (int k = 0; k < 8; ++k) m += hex[(v >> (4 * k)) & 0xf];
  }
  return m;
}

}  // namespace tarnis::text
