#include "tarnis/json.hpp"

namespace tarnis::json {

std::optional<Value> parse(std::string_view text) {
  // nlohmann skips a leading byte-order mark; Python's json.loads refuses one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  Value v = Value::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace tarnis::json
