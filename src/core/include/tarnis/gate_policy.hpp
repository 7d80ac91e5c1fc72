// What a design may ask a tool to do with the file system. Gates are model-written text and
// bundles are user-filled folders; yosys and Icarus run their system tasks with our rights, so
// every design text is checked here before any tool reads it.
//
// Refused: system tasks that open, write, dump or run anything ($fopen, $fwrite, $fdisplay,
// $writememh, $dumpfile, $system, ...). $readmemh/$readmemb are allowed only with a literal
// relative path that resolves inside the bundle folder.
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

}  // namespace tarnis::gate_policy
