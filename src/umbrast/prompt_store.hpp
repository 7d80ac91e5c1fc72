// Named prompt texts read from the prompt directory beside the module.
#pragma once
#include <string>
#include <string_view>

namespace tarnis::umbrast {

// Names are plain file stems: anything that could reach outside the prompt directory is refused.
bool is_safe_prompt_name(std::string_view name);
std::string prompt_file_path(const std::string& prompt_dir, const std::string& name);

}  // namespace tarnis::umbrast
