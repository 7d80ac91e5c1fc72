// Plain-text views of Verilog source that keep every byte offset.
#pragma once
#include <string>
#include <string_view>

namespace tarnis::verilog {

// The text with the characters of every comment (`// ...` to the line end, `/* ... */`) replaced
// by blanks, as the simulator reads them (a line comment also ends at a lone carriage return,
// which yosys reads as part of it); line breaks inside block comments stay, and so does
// everything in string literals (a "//" inside a string opens no comment). Offsets into the
// result are offsets into `text`, so a search in the result locates code in the original.
std::string blank_comments(std::string_view text);

// A character of a simple identifier, a system name or a macro name after its first one.
bool is_ident_char(char c);

// Whether `name` (after its backtick) is a compiler directive rather than a macro use.
bool is_compiler_directive(std::string_view name);

}  // namespace tarnis::verilog
