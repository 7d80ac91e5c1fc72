// Reading a yosys transcript for the user (plain C++).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarnis::yosys_log {

// yosys's first error line as it wrote it, blanks trimmed: "ERROR: ..." or, where yosys names
// the place, "file:line: ERROR: ...". nullopt when the transcript holds none.
std::optional<std::string> error_line(std::string_view transcript);

}  // namespace tarnis::yosys_log
