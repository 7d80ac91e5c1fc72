// tarnis.sec.closed_loop.brissom: agent flow records, artifact integrity and flow validation.
// The records are dataclasses made through the interpreter (callers rely on their equality,
// hashing and frozen semantics); hashing, file reads and the flow rules are C++.
#include <nanobind/nanobind.h>

#include "flow_rules.hpp"
#include "tarnis/files.hpp"
#include "tarnis/py.hpp"
#include "tarnis/sha256.hpp"

namespace nb = nanobind;
using namespace tarnis;
using py::Field;

namespace {

std::string file_digest(const std::string& path) {
  // Streamed: an artifact of any size hashes in constant memory; a FIFO or device is refused.
  return py::without_gil([&] { return sha256_file_hex(path); });
}

nb::object artifact_from_file(nb::handle cls, nb::handle path, nb::handle producer,
                              nb::handle artifact_type, nb::kwargs metadata) {
  py::require_str(producer, "producer");
  py::require_str(artifact_type, "artifact_type");
  // Only path objects are taken: plain text has no read_bytes and fails the same way.
  (void)nb::getattr(path, "read_bytes");
  std::string text_path = py::fspath(path);
  std::string digest = file_digest(text_path);
  nb::dict meta;
  for (auto [k, v] : metadata) meta[k] = v;
  return cls(nb::str(path), digest, producer, artifact_type, meta);
}

bool artifact_verify_integrity(nb::handle self) {
  std::string path = py::fspath(py::import("pathlib").attr("Path")(self.attr("path")));
  std::string digest = file_digest(path);
  nb::object recorded = self.attr("sha256");
  // A recorded value UTF-8 cannot carry (a lone surrogate) is no digest: it simply does not match.
  std::optional<std::string> text = PyUnicode_CheckExact(recorded.ptr()) ? py::utf8_if_text(recorded) : std::nullopt;
  return text && *text == digest;
}

void handoff_post_init(nb::handle self) {
  nb::object ts = self.attr("timestamp");
  if (ts.is_none() || ts.equal(nb::int_(0))) self.attr("timestamp") = py::import("time").attr("time")();
  nb::object artifact = self.attr("artifact");
  nb::object path = py::import("pathlib").attr("Path")(artifact.attr("path"));
  if (py::truthy(path.attr("is_file")())) self.attr("verified") = artifact.attr("verify_integrity")();
}

nb::list flow_graph_validate(nb::handle self) {
  nb::object steps = self.attr("steps");
  nb::object agents = self.attr("agents");
  nb::str verify("verify"), measure("measure");
  std::vector<brissom::StepView> views;
  for (nb::handle step : steps) {
    brissom::StepView v;
    nb::object action = step.attr("action");
    v.is_verify = action.equal(verify);
    v.is_measure = action.equal(measure);
    nb::object agent = step.attr("agent");
    int has = PySequence_Contains(agents.ptr(), agent.ptr());
    if (has < 0) throw nb::python_error();
    v.agent_defined = has == 1;
    if (!v.agent_defined) v.agent_text = py::str_of(agent);
    views.push_back(std::move(v));
  }
  nb::list out;
  for (const std::string& msg : brissom::flow_violations(views)) out.append(nb::str(msg.c_str(), msg.size()));
  return out;
}

// config.get(key, default) through the object's own get, so odd values fail as a dict would.
nb::object get_or(nb::handle map, const char* key, nb::handle fallback) {
  return map.attr("get")(key, fallback);
}

nb::object load_flow_graph(nb::handle m, nb::handle config) {
  py::require_str_dict(config, "config");
  nb::object AgentRole = m.attr("AgentRole"), FlowStep = m.attr("FlowStep"), FlowGraph = m.attr("FlowGraph");
  nb::object default_model = m.attr("DEFAULT_SEC_PROPOSER_MODEL");

  nb::dict agents;
  nb::object section = get_or(config, "agents", nb::dict());
  for (nb::handle item : section.attr("items")()) {
    nb::object name = item[0], settings = item[1];
    nb::object tools = get_or(settings, "tools", nb::list());
    if (PyList_Check(tools.ptr())) tools = nb::tuple(tools);
    nb::object role = get_or(settings, "role", name);
    nb::object model = get_or(settings, "model", default_model);
    nb::object budget = get_or(settings, "budget_usd", nb::float_(5.0));
    nb::object timeout = get_or(settings, "timeout_sec", nb::int_(600));
    agents[name] = AgentRole(name, role, model, tools, budget, timeout);
  }

  nb::list steps;
  nb::object flow = get_or(config, "flow", nb::list());
  nb::object iterator = nb::steal(PyObject_GetIter(flow.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    nb::object step = nb::steal(raw);
    steps.append(FlowStep(get_or(step, "agent", nb::str("")), get_or(step, "action", nb::str("")),
                          get_or(step, "inputs", nb::list()), get_or(step, "outputs", nb::list())));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return FlowGraph(agents, steps);
}

}  // namespace

TARNIS_MODULE(brissom, m) {
  m.doc() = "Agent flow graph: agent roles, artifacts with SHA-256 integrity, hand-offs and flow validation.";
  // Without the host preset the module must not load.
  nb::object default_model = py::from_import("tarnis.model_presets", "DEFAULT_SEC_PROPOSER_MODEL");
  m.attr("DEFAULT_SEC_PROPOSER_MODEL") = default_model;

  nb::object dict_t = py::import("builtins").attr("dict");
  nb::object list_t = py::import("builtins").attr("list");
  nb::object classmethod = py::import("builtins").attr("classmethod");

  py::make_record(m, "AgentRole",
                  {Field::required("name"), Field::required("role"), Field::with_default("model", default_model),
                   Field::with_default("tools", nb::tuple()), Field::with_default("budget_usd", nb::float_(5.0)),
                   Field::with_default("timeout_sec", nb::int_(600))},
                  /*frozen=*/true);

  nb::dict artifact_ns;
  artifact_ns["from_file"] = classmethod(nb::cpp_function(
      &artifact_from_file, nb::arg("cls"), nb::arg("path"), nb::arg("producer"), nb::arg("artifact_type"),
      nb::arg("metadata"), "Make an Artifact from a file's SHA-256 digest; extra keywords become metadata."));
  artifact_ns["verify_integrity"] =
      py::method(&artifact_verify_integrity, "Whether the file still has the recorded SHA-256 digest.");
  py::make_record(m, "Artifact",
                  {Field::required("path"), Field::required("sha256"), Field::required("producer"),
                   Field::required("artifact_type"), Field::with_factory("metadata", dict_t)},
                  false, artifact_ns);

  nb::dict handoff_ns;
  handoff_ns["__post_init__"] = py::method(&handoff_post_init);
  py::make_record(m, "AgentHandoff",
                  {Field::required("from_agent"), Field::required("to_agent"), Field::required("artifact"),
                   Field::with_default("timestamp", nb::float_(0.0)), Field::with_default("verified", nb::bool_(false))},
                  false, handoff_ns);

  py::make_record(m, "FlowStep",
                  {Field::required("agent"), Field::required("action"), Field::with_factory("inputs", list_t),
                   Field::with_factory("outputs", list_t)},
                  false);

  nb::dict graph_ns;
  graph_ns["validate"] = py::method(&flow_graph_validate, "Every broken flow rule as a 'REJECTED: ' message.");
  py::make_record(m, "FlowGraph", {Field::required("agents"), Field::required("steps")}, false, graph_ns);

  m.def(
      "load_flow_graph", [m](nb::handle config) { return load_flow_graph(m, config); }, nb::arg("config"),
      "Build a FlowGraph from a parsed flow configuration map, filling defaults; never validates.");
  m.attr("__all__") = nb::make_tuple("AgentRole", "Artifact", "AgentHandoff", "FlowStep", "FlowGraph", "load_flow_graph");
}
