// The yosys script that flattens the gold design with fixed parameters, and the checks on
// every piece that goes into it. Only sanitized paths, validated identifiers and numeric
// literals reach the script: a stray ';', quote or newline there would change what yosys runs.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::corbisk {

// Optional sign, then decimal digits or a sized based literal (8'hFF, 4'sb10x?).
inline constexpr const char* _VERILOG_NUMERIC_LITERAL_RE =
    R"([+-]?(?:\d+|\d+'[sS]?[bBoOdDhH][0-9a-fA-F_xXzZ?]+))";
inline constexpr const char* chparam_value_error = "concrete_for_sec must be an integer or Verilog numeric literal";

// The trimmed text when it is a whole numeric literal, else nullopt.
std::optional<std::string> chparam_literal(std::string_view text);

// ".inc", ".vh", ".svh" (case-sensitive): the file is an include header, not a source.
bool is_header_suffix(std::string_view suffix);

// Whether the absolute, normalized `path` is `root` or lies below it (whole components).
bool path_within(std::string_view path, std::string_view root);

// Whether a path can stand unquoted in a yosys command: yosys 0.23 keeps the quotes of
// -I"dir" as part of the directory, so include directories must be written bare.
bool fits_unquoted(std::string_view path);

struct ElabScript {
  std::set<std::string> include_dirs;  // sanitized; written in ascending order
  std::vector<std::string> sources;    // sanitized dependency sources, in list order
  std::string gold;                    // sanitized gold path
  std::string chparams;                // "chparam -set N V top; " commands
  std::string top;                     // validated module name
  std::string output;                  // sanitized output path
};

std::string chparam_command(std::string_view name, std::string_view value, std::string_view top);
std::string build_elab_script(const ElabScript& s);

}  // namespace tarnis::corbisk
