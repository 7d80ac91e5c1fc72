// A gold's case statements as the simulator reads them, for the tools that prove (plain C++).
//
// yosys 0.23 reads `unique case` and `priority case` as full_case (an uncovered selector value
// gives x), `unique`/`unique0` as parallel_case (items that overlap give x), and does the same
// for `(* full_case *)`, `(* parallel_case *)` and `synopsys`/`synthesis` comments naming
// them. A simulator keeps the value assigned before the case and takes the first item that
// matches. The engines take an x of the gold as a don't-care, so an x yosys invents there would
// let any gate value pass. So the engines read the gold from a copy in which those qualifiers
// mean nothing: the keywords blanked, the two attribute names renamed (same length) and the two
// words blanked in comments. Every byte offset and line break stays, so line numbers and
// columns are the file's own; an x the gold writes itself stays a don't-care.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::plain_case {

struct Reading {
  std::string text;                     // the text as the engines read it
  bool changed = false;                 // whether anything was neutralised
  std::vector<std::string> includes;    // the literal paths of its `include lines
  std::vector<std::string> data_files;  // the literal paths its $readmemh/$readmemb calls name
};

// One linear pass over a design text (comments, strings, escaped identifiers and attribute
// instances read as yosys reads them).
Reading read_plain(std::string_view text);

// The file yosys should read for the design file at `path`: `path` itself when neither it nor a
// header it includes from its own folder holds such a qualifier; else a neutralised copy in a
// new folder below `dir`. Beside the copy, every relative `include or $readmem file the original
// names from its own folder is a link to the original file (a header that needs neutralising
// itself is copied the same way), so each name resolves as it did. Throws files::OsError when
// the copy cannot be made: reading the original instead would keep yosys's reading.
std::string file_for_engines(const std::string& path, const std::string& dir);

}  // namespace tarnis::plain_case
