// The entry point of tarnis.sec.closed_loop._umbrast. `m` is the module: its __file__ (where the
// prompt directory lies) and its cache are looked up at each call, so a test can point them
// elsewhere.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace tarnis::umbrast {

namespace nb = nanobind;

// The text of <name>.txt in the prompt directory, cached for the life of the process.
nb::object get_prompt(nb::handle m, const std::string& name);

}  // namespace tarnis::umbrast
