// tarnis.sec.closed_loop.tiskel: sequential equivalence without a register correspondence. Gold
// and gate are renamed with yosys, put side by side in an observational miter (shared inputs,
// outputs asserted equal on every clock edge after a reset-normalised start, or at every model
// step with the clock an input when a flip-flop has an asynchronous control) and handed to
// SymbiYosys with the ABC PDR engine, which proves the assertions without a depth bound or finds
// a counterexample (its trace then from a bounded yosys SAT run). Whatever cannot be set up
// honestly ends inconclusive with its reason.
#include <nanobind/nanobind.h>

#include "miter.hpp"
#include "run.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;
using namespace nb::literals;

// A path argument: text or a path-like object naming text.
#define PATH "str | os.PathLike[str]"

namespace {

nb::tuple classify_tiskel_output(nb::handle output, nb::handle returncode) {
  std::string text = py::require_str(output, "output");
  long long rc = py::require_number_as_int(returncode, "returncode");
  tiskel::Verdict v = tiskel::classify(text, rc);
  return nb::make_tuple(nb::bool_(v.proved), nb::bool_(v.refuted), py::to_str(v.detail));
}

nb::object extract_ports(nb::handle sv_path, nb::handle module, nb::handle timeout_sec) {
  // yosys reads it from an empty private folder: a relative path is fixed against ours now.
  std::string path = py::require_abs_path(sv_path, "sv_path");
  std::string mod = py::require_str(module, "module");
  long long timeout = py::require_timeout_or_expired(timeout_sec, "timeout_sec");
  return tiskel::extract_ports(path, mod, timeout);
}

nb::str generate_observational_miter(nb::handle ports, nb::handle clk, nb::handle rst, nb::handle rst_active_low) {
  nb::list list = py::require_list(ports, "ports");
  std::string c = py::require_str(clk, "clk");
  std::string r = py::require_str(rst, "rst");
  bool low = py::truthy(rst_active_low);
  std::string text = tiskel::observational_miter(tiskel::miter_ports(list), c, r, low);
  return py::to_str(text);
}

nb::dict run_tiskel(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                    nb::handle timeout_sec) {
  for (auto [arg, v] : {std::pair{"gold_path", gold_path}, std::pair{"gate_path", gate_path}})
    if (!PyUnicode_Check(v.ptr()) && !PyObject_HasAttrString(v.ptr(), "__fspath__"))
      py::raise_type_error(arg, "str or os.PathLike", v);
  py::require_str(gold_module, "gold_module");
  py::require_str(gate_module, "gate_module");
  long long timeout = py::require_timeout_or_expired(timeout_sec, "timeout_sec");
  return tiskel::run_tiskel(gold_path, gate_path, gold_module, gate_module, timeout);
}

}  // namespace

TARNIS_MODULE(tiskel, m) {
  m.doc() = "PDR sequential equivalence: observational miter of gold and gate, proved or refuted by SymbiYosys "
            "with ABC pdr; set-up failures are inconclusive with their reason.";
  // Every argument is taken as given (None included) to the checks above, whose errors name the
  // argument; the signatures show the types those checks accept.
  m.def("classify_tiskel_output", &classify_tiskel_output, "output"_a.none(), "returncode"_a.none(),
        nb::sig("def classify_tiskel_output(output: str, returncode: int | float) -> tuple[bool, bool, str]"),
        "(proved, refuted, detail) from a SymbiYosys transcript and its exit status.");
  m.def("_extract_ports", &extract_ports, "sv_path"_a.none(), "module"_a.none(), "timeout_sec"_a.none() = 30,
        nb::sig("def _extract_ports(sv_path: " PATH ", module: str, timeout_sec: int | float = 30) "
                "-> list[dict[str, object]] | None"),
        "Port records of `module` in one source file, read by yosys; None when yosys is missing or fails.");
  m.def("_generate_observational_miter", &generate_observational_miter, "ports"_a.none(), nb::kw_only(),
        "clk"_a.none(), "rst"_a.none(), "rst_active_low"_a.none(),
        nb::sig("def _generate_observational_miter(ports: list[dict[str, object]], *, clk: str, rst: str, "
                "rst_active_low: bool) -> str"),
        "Text of the observational miter `_tarnis_seq_miter` over the gold port list.");
  m.def("run_tiskel", &run_tiskel, nb::kw_only(), "gold_path"_a.none(), "gate_path"_a.none(), "gold_module"_a.none(),
        "gate_module"_a.none(), "timeout_sec"_a.none() = 300,
        nb::sig("def run_tiskel(*, gold_path: " PATH ", gate_path: " PATH ", gold_module: str, gate_module: str, "
                "timeout_sec: int | float = 300) -> tarnis.sec.closed_loop.sorvane.PdrResult"),
        "Prove or refute gate against gold with SymbiYosys ABC PDR; returns {proved, refuted, elapsed, detail}.");
}
