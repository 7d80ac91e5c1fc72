// The rules a customer-defined agent flow must keep, independent of Python.
#pragma once
#include <string>
#include <vector>

namespace tarnis::brissom {

struct StepView {
  bool is_verify = false;
  bool is_measure = false;
  bool agent_defined = true;
  std::string agent_text;  // the step's agent as text, for the message
};

// Every broken rule as a "REJECTED: " message, in rule order, one rule-4 message per step.
std::vector<std::string> flow_violations(const std::vector<StepView>& steps);

}  // namespace tarnis::brissom
