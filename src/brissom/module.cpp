// tarnis.sec.closed_loop.brissom: agent flow records, artifact integrity and flow validation.
// The records are dataclasses made through the interpreter (callers rely on their equality,
// hashing and frozen semantics); their methods live in artifacts.cpp and flow_graph.cpp, the
// flow rules in flow_rules.cpp. This file makes the records and binds the entry point.
#include <nanobind/nanobind.h>

#include "brissom.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;
using py::Field;

TARNIS_MODULE(brissom, m) {
  m.doc() = "Agent flow graph: agent roles, artifacts with SHA-256 integrity, hand-offs and flow validation.";
  // Without the host preset the module must not load.
  nb::object default_model = py::from_import("tarnis.model_presets", "DEFAULT_SEC_PROPOSER_MODEL");
  // load_agents reads this attribute at each call, so replacing it changes later loads. The
  // default of the AgentRole record below stays the object fetched here.
  m.attr("DEFAULT_SEC_PROPOSER_MODEL") = default_model;

  // The dict and list types serve as field factories: each record gets a new, empty container,
  // where one shared default would carry changes from record to record.
  nb::object dict_t = py::import("builtins").attr("dict");
  nb::object list_t = py::import("builtins").attr("list");
  nb::object classmethod = py::import("builtins").attr("classmethod");

  // Field order is part of the contract, since load_agents passes all six values by position:
  // name, role, model, tools, budget, time-out.
  py::make_record(m, "AgentRole",
                  {Field::required("name", "str"), Field::required("role", "str"),
                   Field::with_default("model", "str", default_model),
                   Field::with_default("tools", "tuple[str, ...]", nb::tuple()),
                   Field::with_default("budget_usd", "float", nb::float_(5.0)),
                   Field::with_default("timeout_sec", "int", nb::int_(600))},
                  /*frozen=*/true);

  nb::dict artifact_ns;
  // The classmethod wrapper makes Python pass the class as the first argument. artifact_from_file
  // calls that class to build its result, so a subclass gets an instance of itself.
  artifact_ns["from_file"] = classmethod(nb::cpp_function(
      &brissom::artifact_from_file,
      nb::sig("def from_file(cls, path: os.PathLike[str], producer: str, artifact_type: str, **metadata: object) "
              "-> Artifact"),
      nb::arg("cls"), nb::arg("path"), nb::arg("producer"), nb::arg("artifact_type"),
      nb::arg("metadata"), "Make an Artifact from a file's SHA-256 digest; extra keywords become metadata."));
  artifact_ns["verify_integrity"] =
      py::method(&brissom::artifact_verify_integrity, nb::sig("def verify_integrity(self) -> bool"), "Whether the file still has the recorded SHA-256 digest.");
  // artifact_from_file fills these five fields by position, so their order must match its call.
  py::make_record(m, "Artifact",
                  {Field::required("path", "str"), Field::required("sha256", "str"), Field::required("producer", "str"),
                   Field::required("artifact_type", "str"),
                   Field::with_factory("metadata", "dict[str, object]", dict_t)},
                  false, artifact_ns);

  nb::dict handoff_ns;
  // A dataclass calls this at the end of its generated constructor, when the fields are already
  // set. It assigns to timestamp and verified, which is why the record below cannot be frozen.
  handoff_ns["__post_init__"] = py::method(&brissom::handoff_post_init, nb::sig("def __post_init__(self) -> None"));
  // The 0.0 default marks a time not given: the post-init step compares it with 0 and puts the
  // wall-clock time in its place. A caller who passes 0 gets the same.
  py::make_record(m, "AgentHandoff",
                  {Field::required("from_agent", "str"), Field::required("to_agent", "str"),
                   Field::required("artifact", "Artifact"), Field::with_default("timestamp", "float", nb::float_(0.0)),
                   Field::with_default("verified", "bool", nb::bool_(false))},
                  false, handoff_ns);

  py::make_record(m, "FlowStep",
                  {Field::required("agent", "str"), Field::required("action", "str"),
                   Field::with_factory("inputs", "list[str]", list_t), Field::with_factory("outputs", "list[str]", list_t)},
                  false);

  nb::dict graph_ns;
  graph_ns["validate"] = py::method(&brissom::flow_graph_validate, nb::sig("def validate(self) -> list[str]"), "Every broken flow rule as a 'REJECTED: ' message.");
  // Building a graph runs no rule check; callers call validate and read the returned list, which
  // is empty when no rule is broken.
  py::make_record(m, "FlowGraph", {Field::required("agents", "dict[str, AgentRole]"), Field::required("steps", "list[FlowStep]")}, false, graph_ns);

  // The argument check comes first, so a config it refuses raises before any record is built.
  m.def(
      "load_flow_graph",
      [m](nb::handle config) { return brissom::load_flow_graph(m, py::require_str_dict(config, "config")); },
      nb::sig("def load_flow_graph(config: dict[str, object]) -> FlowGraph"), nb::arg("config"),
      "Build a FlowGraph from a parsed flow configuration map, filling defaults; never validates.");
  m.attr("__all__") = nb::make_tuple("AgentRole", "Artifact", "AgentHandoff", "FlowStep", "FlowGraph", "load_flow_graph");
}
