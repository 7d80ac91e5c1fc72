// What a design may ask a tool to do with the file system. Gates are model-written text and
// bundles are user-filled folders; yosys and Icarus run their system tasks with our rights, so
// every design text is checked here before any tool reads it.
//
// Allowed system tasks and functions are the ones that touch no file and run nothing ($display,
// $signed, $clog2, $finish, ...); every other one is refused ($fopen, $fwrite, $writememh,
// $dumpfile, $system, $sdf_annotate, a task this list does not know). $readmemh/$readmemb and
// `include take only a literal relative path (no "..") that resolves inside the bundle folder,
// also from the design file's own folder (yosys looks there after its working directory); an
// included file found there is checked the same way. Token pasting, strings broken across lines
// and unterminated strings or comments are refused: the tools might read them otherwise.
//
// The tools resolve relative names against their working directory, so the caller runs them
// where that lookup stays inside the bundle (see docs/architecture.md).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarnis::gate_policy {

// nullopt when `design_text` may reach a tool; otherwise a message that names the construct and
// its line, e.g. "$fopen is not allowed in a design (line 3)". `bundle_dir` is the folder the
// design's relative $readmem paths resolve from and must stay inside.
std::optional<std::string> check_text(std::string_view design_text, const std::string& bundle_dir);

// The same for a design file: read as bytes (regular files only); an unreadable file is refused.
std::optional<std::string> check_file(const std::string& path, const std::string& bundle_dir);

// check_file with the folder that holds the file as its bundle.
std::optional<std::string> check_file_in_place(const std::string& path);

}  // namespace tarnis::gate_policy
