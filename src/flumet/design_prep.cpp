/*
 * Rewrites Verilog text by pattern. Synopsys regions go first, so a parameter inside one cannot
 * trigger the brace-default step.
 */
#include "design_prep.hpp"

#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace flumet {

std::string strip_synopsys_blocks(const std::string& text) {
  // The lazy match ends a region at the nearest translate_on, and DOTALL lets it span lines; an
  // unclosed region stays.
  static const tarnis::re::Regex region(R"(//\s*synopsys\s+translate_off.*?//\s*synopsys\s+translate_on)",
                                        tarnis::re::DOTALL);
  return region.sub(text, [](const tarnis::re::Match&) { return std::string(); });
}

std::optional<std::string> clean_design_text(const std::string& text) {
  // Icarus rejects a parameter default written as a replication of an unresolved width.
  static const tarnis::re::Regex brace_default(R"(parameter\s+\w+\s*=\s*\{)");
  // `parameter INIT_VAL = {DATA_WIDTH{1'b0}}` becomes `parameter INIT_VAL = 0`, with group 1
  // keeping the spacing.
  static const tarnis::re::Regex init_val(R"((parameter\s+INIT_VAL\s*=\s*)\{DATA_WIDTH\{1'b0\}\})");
  bool changed = false;
  std::string out = text;
  if (tarnis::text::contains(out, "synopsys translate_off")) {
    out = strip_synopsys_blocks(out);
    changed = true;
  }
  if (brace_default.search(out)) {
    out = init_val.sub(out, [](const tarnis::re::Match& m) { return m.str(1) + "0"; });
    changed = true;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace flumet
