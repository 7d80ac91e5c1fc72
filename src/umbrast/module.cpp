// tarnis.sec.closed_loop._umbrast: named prompt texts with a per-process cache. Bindings only;
// the reads are in prompt_vault.cpp.
#include <nanobind/nanobind.h>

#include "tarnis/py.hpp"
#include "umbrast.hpp"

namespace nb = nanobind;
using namespace tarnis;

TARNIS_MODULE(_umbrast, m) {
  m.doc() = "Prompt store: named prompt texts from the _umbrast directory beside this module.";
  m.attr("_PROMPT_CACHE") = nb::dict();
  m.def(
      "get_prompt", [m](nb::handle name) { return umbrast::get_prompt(m, py::require_str(name, "name")); },
      nb::sig("def get_prompt(name: str) -> str"), nb::arg("name"),
      "Return the text of <name>.txt in the prompt directory, cached for the life of the process.");
}
