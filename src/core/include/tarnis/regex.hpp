// PCRE2 with Python `re` semantics for the features the system uses: UTF + UCP (so \w, \s,
// \b and case folding treat Unicode like Python), lazy quantifiers, back-references and the
// IGNORECASE / MULTILINE / DOTALL / VERBOSE flags. Write patterns in PCRE syntax; the one
// difference that matters is Python's \Z, which is \z here.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::re {

enum Flags : uint32_t {
  NONE = 0,
  IGNORECASE = 1u << 0,
  MULTILINE = 1u << 1,
  DOTALL = 1u << 2,
  VERBOSE = 1u << 3,
};

struct RegexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Match {
 public:
  // Group text; an unset group gives nullopt (Python's None).
  std::optional<std::string> group(size_t i = 0) const;
  std::optional<std::string> group(std::string_view name) const;
  // Group text or "" when the group did not take part.
  std::string str(size_t i = 0) const { return group(i).value_or(std::string()); }
  bool matched(size_t i) const;
  // Byte offsets into the subject; -1 for an unset group.
  long start(size_t i = 0) const;
  long end(size_t i = 0) const;
  size_t group_count() const { return spans_.size() - 1; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<long, long>> spans_;
  std::shared_ptr<const void> code_;  // keeps the compiled pattern alive for named lookups
  const void* raw_code_ = nullptr;
};

class Regex {
 public:
  Regex(std::string_view pattern, uint32_t flags = NONE);

  // re.search / re.match / re.fullmatch from byte offset `pos`.
  std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
  std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
  std::optional<Match> fullmatch(std::string_view subject) const;
  // re.finditer: non-overlapping matches; an empty match advances by one code point.
  std::vector<Match> finditer(std::string_view subject) const;
  // re.sub with a callback, and with a template where \1..\9 and \g<name> refer to groups.
  std::string sub(std::string_view subject, const std::function<std::string(const Match&)>& repl,
                  size_t count = 0) const;
  std::string sub(std::string_view subject, std::string_view replacement, size_t count = 0) const;
  // re.split without groups in the pattern.
  std::vector<std::string> split(std::string_view subject) const;

 private:
  std::optional<Match> exec(std::string_view subject, size_t pos, uint32_t options) const;
  std::shared_ptr<void> code_;
};

// Python's re.escape for literal text inside a pattern.
std::string escape(std::string_view literal);

}  // namespace tarnis::re
