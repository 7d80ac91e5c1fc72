// The entry points and record methods of tarnis.sec.closed_loop.brissom. The records are made in
// module.cpp; `m` is the module, where the record classes and the host's default model are
// looked up at each call.
#pragma once
#include <nanobind/nanobind.h>

namespace tarnis::brissom {

namespace nb = nanobind;

// Artifact.from_file: an Artifact (of class `cls`) from a path object's SHA-256 digest.
nb::object artifact_from_file(nb::handle cls, nb::handle path, nb::handle producer, nb::handle artifact_type,
                              nb::kwargs metadata);
// Artifact.verify_integrity: whether the file still has the recorded digest.
bool artifact_verify_integrity(nb::handle self);
// AgentHandoff.__post_init__: the time of the hand-off when none was given, and whether the
// artifact is intact when its file is there.
void handoff_post_init(nb::handle self);

// FlowGraph.validate: every broken flow rule as a "REJECTED: " message.
nb::list flow_graph_validate(nb::handle self);
// A FlowGraph from a parsed flow configuration map, defaults filled in; never validates.
nb::object load_flow_graph(nb::handle m, nb::dict config);

}  // namespace tarnis::brissom
