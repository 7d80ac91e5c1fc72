// JSON that only C++ reads: the files yosys writes for us (`write_json`, `stat -json`). JSON that
// becomes Python values goes through Python's own `json` instead (py::json_loads).
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tarnis::json {

// Objects keep their keys in the order of the text, as Python's dicts do; a repeated key keeps
// its first place and its last value, as json.loads gives it.
using Value = nlohmann::ordered_json;

// Parse one JSON value in UTF-8. Malformed text (a syntax error, ill-formed UTF-8, a byte-order
// mark, anything after the value, NaN/Infinity, comments) gives nullopt, never an exception:
// a tool's output that cannot be read is a failed measurement, not an error of the caller.
std::optional<Value> parse(std::string_view text);

}  // namespace tarnis::json
