// Flow graphs: built from a parsed configuration map, validated by the rules in flow_rules.cpp.
#include <string>
#include <vector>

#include "brissom.hpp"
#include "flow_rules.hpp"
#include "tarnis/py.hpp"

namespace tarnis::brissom {

namespace {

// config.get(key, default) through the object's own get, so odd values fail as a dict would.
nb::object get_or(nb::handle map, const char* key, nb::handle fallback) {
  // The fallback stands in only for an absent key; a key present with None passes None on to the
  // record.
  return map.attr("get")(key, fallback);
}

// The AgentRole of each entry of the "agents" section, keyed by name.
nb::dict load_agents(nb::handle m, nb::handle config) {
  nb::object AgentRole = m.attr("AgentRole");
  nb::object default_model = m.attr("DEFAULT_SEC_PROPOSER_MODEL");
  nb::dict agents;
  nb::object section = get_or(config, "agents", nb::dict());
  for (nb::handle item : section.attr("items")()) {
    nb::object name = item[0], settings = item[1];
    nb::object tools = get_or(settings, "tools", nb::list());
    // AgentRole is a frozen record that declares its tools as a tuple, so a list from the
    // configuration is converted. A value of another type goes through unchanged.
    if (PyList_Check(tools.ptr())) tools = nb::tuple(tools);
    // The entry's key doubles as its role: {"prover": {}} gives the name "prover", the role
    // "prover", the default model, no tools, 5.0 and 600.
    nb::object role = get_or(settings, "role", name);
    nb::object model = get_or(settings, "model", default_model);
    // This default and the time-out below repeat those of the AgentRole record in module.cpp;
    // change them together.
    nb::object budget = get_or(settings, "budget_usd", nb::float_(5.0));
    nb::object timeout = get_or(settings, "timeout_sec", nb::int_(600));
    agents[name] = AgentRole(name, role, model, tools, budget, timeout);
  }
  return agents;
}

// The FlowStep of each entry of the "flow" section, in order.
nb::list load_steps(nb::handle m, nb::handle config) {
  nb::object FlowStep = m.attr("FlowStep");
  nb::list steps;
  nb::object flow = get_or(config, "flow", nb::list());
  nb::object iterator = nb::steal(PyObject_GetIter(flow.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  // PyIter_Next hands over a new reference, which steal takes, and returns null both at the end
  // and on an error. The check after the loop tells the two apart.
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    nb::object step = nb::steal(raw);
    steps.append(FlowStep(get_or(step, "agent", nb::str("")), get_or(step, "action", nb::str("")),
                          get_or(step, "inputs", nb::list()), get_or(step, "outputs", nb::list())));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return steps;
}

}  // namespace

nb::list flow_graph_validate(nb::handle self) {
  nb::object steps = self.attr("steps");
  nb::object agents = self.attr("agents");
  nb::str verify("verify"), measure("measure");
  std::vector<StepView> views;
  for (nb::handle step : steps) {
    StepView v;
    nb::object action = step.attr("action");
    v.is_verify = action.equal(verify);
    v.is_measure = action.equal(measure);
    nb::object agent = step.attr("agent");
    // For a dict this tests the keys. A negative result means Python raised, for example on an
    // unhashable agent, and that error is passed on.
    int has = PySequence_Contains(agents.ptr(), agent.ptr());
    if (has < 0) throw nb::python_error();
    v.agent_defined = has == 1;
    // The text is taken only here because only the undefined-agent message uses it.
    if (!v.agent_defined) v.agent_text = py::str_of(agent);
    views.push_back(std::move(v));
  }
  nb::list out;
  for (const std::string& msg : flow_violations(views)) out.append(py::to_str(msg));
  return out;
}

nb::object load_flow_graph(nb::handle m, nb::dict config) {
  nb::object FlowGraph = m.attr("FlowGraph");
  nb::dict agents = load_agents(m, config);
  nb::list steps = load_steps(m, config);
  return FlowGraph(agents, steps);
}

}  // namespace tarnis::brissom
