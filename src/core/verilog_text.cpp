#include "tarnis/verilog_text.hpp"

namespace tarnis::verilog {

std::string blank_comments(std::string_view t) {
  std::string out(t);
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      for (++i; i < t.size() && t[i] != '"' && t[i] != '\n'; ++i)
        if (t[i] == '\\' && i + 1 < t.size()) ++i;
      ++i;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      for (; i < t.size() && t[i] != '\n'; ++i) out[i] = ' ';
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      size_t stop = end == std::string_view::npos ? t.size() : end + 2;
      for (; i < stop; ++i)
        if (t[i] != '\n' && t[i] != '\r') out[i] = ' ';
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace tarnis::verilog
