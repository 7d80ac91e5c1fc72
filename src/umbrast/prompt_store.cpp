/*
 * Refuses names holding a slash, backslash, NUL or "..", and builds the file path by plain
 * joining, without checking the name itself.
 */
#include "prompt_store.hpp"

namespace tarnis::umbrast {

bool is_safe_prompt_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string prompt_file_path(const std::string& prompt_dir, const std::string& name) {
  return prompt_dir + "/" + name + ".txt";
}

}  // namespace tarnis::umbrast
