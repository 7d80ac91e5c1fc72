// Child processes run with the GIL released, and the paths handed to them.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <map>
#include <string>

#include "tarnis/process.hpp"

namespace tarnis::py {

namespace nb = nanobind;

// Environment maps as Python gives them (a dict of str to str).
std::map<std::string, std::string> env_from_dict(nb::handle env, const char* arg);
// The process environment as it is now, copied with the GIL held (the caller must hold it): a
// child handed this copy never reads the live array another thread may be changing.
std::map<std::string, std::string> environment_snapshot();
// Run with the GIL released; without spec.env the child gets a copy of the environment taken
// with the GIL held. With `raise_errors` a missing program raises FileNotFoundError
// and a time-out raises subprocess.TimeoutExpired, as subprocess.run would.
proc::Result run_process(const proc::Spec& spec, bool raise_errors = false);

// Refuse (OSError) a path a tool is about to read that is not a regular file: a FIFO or a
// device would hold the tool, and this call, until its time-out. Runs without the GIL.
void refuse_special_file(nb::handle p);

// pathlib.Path(p).resolve() by paths::resolve_path (without the GIL): absolute against the
// working directory now, links followed, and a path needing more than 40 links raises
// OSError(ELOOP) as the kernel would.
nb::object resolve(nb::handle p);
// The host's `sandbox_fn(path, allowed_roots=roots)`, once the core resolved `path` (so a chain
// of more than 40 links is OSError(ELOOP) here, whatever the host's resolver follows).
nb::object sandboxed(nb::handle sandbox_fn, nb::handle path, nb::handle roots);

}  // namespace tarnis::py

#include "tarnis/sim_referee.hpp"

namespace tarnis::py {

// The core's own environment for tool children (yosys, Icarus), from the process environment:
// the search path (with the usual tool folders appended), the home and user, locale, time zone
// and temporary folder; nothing else. For engines that build no environment of their own: the
// referee asks the host for nothing.
std::map<std::string, std::string> core_tool_env();

// The simulation referee through the `_gate_policy` binding, whose in-process cache every
// module then shares (each module links its own copy of the core). The request's environment
// (the one the calling engine built for its own tools) goes with it; an empty one means
// core_tool_env().
sim_referee::Result referee(const sim_referee::Request& request);
// An engine's refutation judged the same way (sim_referee::confirm_refutation): it stands only
// when the result is Refuted.
sim_referee::Result confirm_refutation(sim_referee::Request request);
// The referee in this module, with the GIL released; a request without an environment gets
// core_tool_env().
sim_referee::Result referee_here(sim_referee::Request request);

}  // namespace tarnis::py
