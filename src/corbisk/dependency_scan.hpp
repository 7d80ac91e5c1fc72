// Sibling module files that a source instantiates: candidate module names come from a loose
// instantiation pattern over the whole text (comments included), minus a fixed keyword list;
// a sibling "*.sv" / "*.v" file is taken when its stem, or a module it declares, is a candidate.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnis::corbisk {

// A word, blanks, a second word, optional blanks and "(": "<module> <instance> (".
inline constexpr const char* instantiation_re = R"(\b(\w+)\s+\w+\s*\()";
inline constexpr const char* module_decl_re = R"(\bmodule\s+(\w+))";
// Words the instantiation pattern also catches ("else if (", "input wire (") that never name a module.
extern const std::vector<std::string> sv_keywords;

// Candidate module names of a source text.
std::set<std::string> instantiation_candidates(std::string_view text);
// Names declared with "module <name>".
std::set<std::string> declared_modules(std::string_view text);
// The file name without its last suffix, as pathlib's stem.
std::string stem_of(std::string_view name);

// Entries of `dir` named "*.sv", then those named "*.v", each group in directory-listing order;
// `own_name` (the scanned file itself) is left out. Subdirectories are not searched.
// Throws files::OsError when the directory cannot be listed (a permission error gives none).
std::vector<std::string> sibling_sources(const std::string& dir, const std::string& own_name);

// The siblings to take, in order: by stem without reading, else by a declared module.
// `read` returns a sibling's text, or nullopt when it cannot be read (an OS error).
std::vector<std::string> select_dependencies(
    const std::vector<std::string>& siblings, const std::set<std::string>& candidates,
    const std::function<std::optional<std::string>(const std::string& name)>& read);

}  // namespace tarnis::corbisk
