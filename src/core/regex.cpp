/*
 * Gives Python-style regular expressions over PCRE2, working on UTF-8 bytes: positions and spans
 * are byte offsets, not characters. The search, match and fullmatch calls differ in the options
 * they hand to exec, which turns PCRE2's result into a Match; finditer repeats exec, and sub and
 * split copy the text between its matches. The compiled pattern is shared by the Regex and its
 * Matches, which look up group names in it.
 */
#include "tarnis/regex.hpp"

#include <pcre2.h>

namespace tarnis::re {
namespace {

pcre2_code* as_code(const void* p) { return static_cast<pcre2_code*>(const_cast<void*>(p)); }

}  // namespace

Regex::Regex(std::string_view pattern, uint32_t flags) {
  // UCP makes \w, \d and \b follow Unicode, as Python's str patterns do.
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & DOTALL) options |= PCRE2_DOTALL;
  if (flags & VERBOSE) options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof(buf));
    throw RegexError("bad pattern at offset " + std::to_string(offset) + ": " +
                     reinterpret_cast<const char*>(buf));
  }
  // The result may be ignored: without JIT code pcre2_match falls back to its interpreter.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = std::shared_ptr<void>(code, [](void* c) { pcre2_code_free(static_cast<pcre2_code*>(c)); });
}

std::optional<Match> Regex::exec(std::string_view subject, size_t pos, uint32_t options) const {
  if (pos > subject.size()) return std::nullopt;
  pcre2_code* code = as_code(code_.get());
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  // Python's re treats malformed UTF-8 as impossible (str is always valid); don't re-check.
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                       options | PCRE2_NO_UTF_CHECK, md, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(md);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof(buf));
    throw RegexError(std::string("match failed: ") + reinterpret_cast<const char*>(buf));
  }
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.subject_ = subject;
  m.code_ = code_;
  m.raw_code_ = code;
  for (uint32_t i = 0; i <= groups; ++i) {
    // rc is one more than the highest group that took part. (a)|(b) on "a" gives rc 2, so group 2
    // lies past it; on "b" rc is 3 and group 1 is unset. Both get -1, which keeps one span per
    // group.
    if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
      m.spans_.emplace_back(static_cast<long>(ov[2 * i]), static_cast<long>(ov[2 * i + 1]));
    else
      m.spans_.emplace_back(-1, -1);
  }
  pcre2_match_data_free(md);
  return m;
}

std::optional<Match> Regex::search(std::string_view s, size_t pos) const { return exec(s, pos, 0); }
std::optional<Match> Regex::match(std::string_view s, size_t pos) const {
  return exec(s, pos, PCRE2_ANCHORED);
}
std::optional<Match> Regex::fullmatch(std::string_view s) const {
  // Anchoring the end makes PCRE2 backtrack to reach it: a|ab on "ab" matches whole, while a plain
  // match would stop after "a".
  return exec(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Match> Regex::finditer(std::string_view s) const {
  // Python 3.7+ rules: matches never overlap; after an empty match the next one may start at the
  // same place only if it is non-empty (PCRE2's NOTEMPTY_ATSTART says exactly that).
  std::vector<Match> out;
  size_t pos = 0;
  bool prev_empty = false;
  // The end itself is a valid start, for an empty match there. x* on "axb" gives 0-0, 1-2, 2-2 and
  // 3-3; the next try at 3 must not be empty, finds nothing and ends the loop.
  while (pos <= s.size()) {
    auto m = exec(s, pos, prev_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!m) break;
    prev_empty = m->start() == m->end();
    pos = static_cast<size_t>(m->end());
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::sub(std::string_view s, const std::function<std::string(const Match&)>& repl,
                       size_t count) const {
  std::string out;
  size_t last = 0, n = 0;
  for (const Match& m : finditer(s)) {
    // A count of 0 sets no limit.
    if (count && n >= count) break;
    out.append(s.substr(last, m.start() - last));
    out += repl(m);
    last = m.end();
    ++n;
  }
  out.append(s.substr(last));
  return out;
}

std::string Regex::sub(std::string_view s, std::string_view tmpl, size_t count) const {
  return sub(
      s,
      [&](const Match& m) {
        std::string r;
        for (size_t i = 0; i < tmpl.size(); ++i) {
          char c = tmpl[i];
          if (c != '\\' || i + 1 >= tmpl.size()) {
            r.push_back(c);
            continue;
          }
          char d = tmpl[i + 1];
          if (d >= '0' && d <= '9') {
            size_t g = d - '0';
            ++i;
            // A second digit counts only if that group exists: with 3 groups, \12 is group 1
            // followed by a literal 2.
            if (i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9' &&
                g * 10 + (tmpl[i + 1] - '0') <= m.group_count()) {
              g = g * 10 + (tmpl[i + 1] - '0');
              ++i;
            }
            r += m.str(g);
          } else if (d == 'g' && i + 2 < tmpl.size() && tmpl[i + 2] == '<') {
            size_t close = tmpl.find('>', i + 3);
            std::string name(tmpl.substr(i + 3, close - (i + 3)));
            bool numeric = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
            r += numeric ? m.str(std::stoul(name)) : m.group(name).value_or("");
            i = close;
          } else if (d == 'n') {
            r.push_back('\n');
            ++i;
          } else if (d == 't') {
            r.push_back('\t');
            ++i;
          } else if (d == '\\') {
            r.push_back('\\');
            ++i;
          } else {
            // An unknown escape stays as written: the backslash goes out here, the next character
            // on the next turn.
            r.push_back(c);
          }
        }
        return r;
      },
      count);
}

std::vector<std::string> Regex::split(std::string_view s) const {
  std::vector<std::string> out;
  size_t last = 0;
  // n matches give n + 1 pieces, empty ones kept: "a,,b" at commas gives "a", "" and "b". Captured
  // groups are not added, unlike in Python's re.split.
  for (const Match& m : finditer(s)) {
    out.emplace_back(s.substr(last, m.start() - last));
    last = m.end();
  }
  out.emplace_back(s.substr(last));
  return out;
}

std::optional<std::string> Match::group(size_t i) const {
  if (i >= spans_.size() || spans_[i].first < 0) return std::nullopt;
  return std::string(subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first));
}

std::optional<std::string> Match::group(std::string_view name) const {
  std::string n(name);
  int idx = pcre2_substring_number_from_name(as_code(raw_code_), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  // An unknown name throws, while a known group that took no part gives nullopt.
  if (idx < 0) throw RegexError("no such group: " + n);
  return group(static_cast<size_t>(idx));
}

bool Match::matched(size_t i) const { return i < spans_.size() && spans_[i].first >= 0; }
long Match::start(size_t i) const { return i < spans_.size() ? spans_[i].first : -1; }
long Match::end(size_t i) const { return i < spans_.size() ? spans_[i].second : -1; }

std::string escape(std::string_view literal) {
  std::string out;
  for (unsigned char c : literal) {
    // Bytes from 0x80 up stay bare, since a backslash between them would break a UTF-8 character.
    // Blanks and # are escaped, so the result holds under VERBOSE too.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c >= 0x80;
    if (!plain) out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace tarnis::re
