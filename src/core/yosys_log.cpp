/*
 * Returns the first transcript line that contains "ERROR:" at any position, stripped, or nullopt
 * when none does.
 */
#include "tarnis/yosys_log.hpp"

#include "tarnis/text.hpp"

namespace tarnis::yosys_log {

std::optional<std::string> error_line(std::string_view transcript) {
  for (const std::string& line : text::splitlines(std::string(transcript)))
    if (text::contains(line, "ERROR:")) return text::strip(line);
  return std::nullopt;
}

}  // namespace tarnis::yosys_log
