/*
 * Checks a flow, reduced to plain step views, against four rules and gathers a message for each
 * breach without stopping at the first.
 */
#include "flow_rules.hpp"

namespace tarnis::brissom {

std::vector<std::string> flow_violations(const std::vector<StepView>& steps) {
  std::vector<std::string> out;
  long first_verify = -1, first_measure = -1;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].is_verify && first_verify < 0) first_verify = static_cast<long>(i);
    if (steps[i].is_measure && first_measure < 0) first_measure = static_cast<long>(i);
  }
  // An empty flow breaks this rule and the next one, so it gives two messages.
  if (first_verify < 0)
    out.emplace_back(
        "REJECTED: flow has no 'verify' step. Every optimization MUST be formally verified. Add a "
        "verify step.");
  if (first_measure < 0)
    out.emplace_back(
        "REJECTED: flow has no 'measure' step. Every result MUST be measured post-synthesis. Add a "
        "measure step.");
  // Only first positions count: measure, verify, measure is rejected since 0 < 1, while verify,
  // measure, verify passes. With either step absent its own message above is enough.
  if (first_verify >= 0 && first_measure >= 0 && first_measure < first_verify)
    out.emplace_back(
        "REJECTED: 'measure' before 'verify'. Measurement must happen AFTER verification to ensure "
        "the measured artifact is the verified artifact.");
  for (const StepView& s : steps)
    if (!s.agent_defined)
      out.push_back("REJECTED: step references agent '" + s.agent_text +
                    "' which is not defined in the agents section.");
  return out;
}

}  // namespace tarnis::brissom
