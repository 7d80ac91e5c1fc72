// Source rewrites that let Icarus Verilog compile designs written for synthesis tools.
#pragma once
#include <optional>
#include <string>

namespace flumet {

// Remove every "// synopsys translate_off" ... "// synopsys translate_on" region, markers included.
std::string strip_synopsys_blocks(const std::string& text);

// The text to compile in place of a design source, or nullopt when the source can be compiled
// as it is. A source counts as changed as soon as a trigger fires, even if no rewrite applied.
std::optional<std::string> clean_design_text(const std::string& text);

}  // namespace flumet
