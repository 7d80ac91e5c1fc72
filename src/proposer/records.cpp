// The methods of the proposal run record (ProposalRunResult), a dataclass made where the module
// is built.
#include "proposer.hpp"
#include "tarnis/py.hpp"

namespace tarnis::proposer {

bool result_is_auth_error(nb::handle self) {
  nb::object cls = self.attr("halt_reason_class");
  return PyUnicode_Check(cls.ptr()) && py::utf8_if_text(cls) == std::optional<std::string>("auth");
}

nb::object result_best(nb::handle self) {
  nb::object proposals = self.attr("proposals");
  if (!py::truthy(proposals)) return nb::none();
  return proposals[0];
}

}  // namespace tarnis::proposer
