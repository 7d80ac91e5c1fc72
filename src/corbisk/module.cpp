// tarnis.sec.closed_loop.corbisk: design bundle intake. Reads a bundle's signature.json, finds
// the sibling module files a source instantiates, flattens the gold design with yosys (parameters
// fixed by chparam) and adds a structural-pattern hint for the proposer. Bindings and argument
// checks only; the work lives in the files named after it.
//
// The host's path and environment guards are bound when the module loads and looked up on the
// module at each call, so the host (or a test) can replace them.
#include <nanobind/nanobind.h>

#include "corbisk.hpp"
#include "elab_script.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;
using namespace nb::literals;

TARNIS_MODULE(corbisk, m) {
  m.doc() = "Design bundle intake: signature loading, dependency discovery, gold pre-elaboration, pattern hints.";
  // Without the host guards the module must not load: nothing may reach yosys unchecked.
  py::import("tarnis.security.path_sanitizer");
  py::import("tarnis.security.env_allowlist");
  py::bind_from(m, "tarnis.security.env_allowlist", {"safe_env_for_yosys"});
  // sandbox_path is the pattern hint's alone, imported at each of its calls: a host without it
  // still loads the module.
  py::bind_from(m, "tarnis.security.path_sanitizer", {"sanitize_yosys_path", "validate_verilog_identifier"});
  m.attr("_YOSYS_TIMEOUT_SEC") = 60;
  // Fail at load, not at the first call, should the pattern not compile.
  (void)corbisk::chparam_literal("0");

  // The signature map and its records as type checkers see them; the calls read and return plain
  // dicts, and keys no subsystem names stay in the map.
  py::make_typed_dict(m, "PortRecord", "One port of the target module.",
                      {{"name", "str"}, {"direction", "str"}, {"width", "int"}});
  py::make_typed_dict(m, "ParameterRecord", "One gold parameter with the value equivalence checking uses.",
                      {{"name", "str"}, {"concrete_for_sec", "int | str"}});
  py::make_typed_dict(m, "ProposerHint", "Extra context for the proposer.", {{"label", "str"}, {"hint", "str"}});
  py::make_typed_dict(m, "Signature", "The signature map: a bundle's parsed signature.json, as intake leaves it.",
                      {{"gold_sv", "str"},
                       {"dep_files", "list[str] | None"},
                       {"parameters", "list[ParameterRecord]"},
                       {"target_module", "str"},
                       {"gate_module", "str"},
                       {"ports", "list[PortRecord]"},
                       {"clock_port", "str | None"},
                       {"proposer_hints", "list[ProposerHint]"},
                       {"_gold_elab_sv", "str"},
                       {"_original_dep_files", "list[str]"},
                       {"_gold_pre_elaborated", "bool"},
                       {"gate_v", "str"}});

  m.def("load_signature", &corbisk::load_signature,
        nb::sig("def load_signature(bundle_path: str | os.PathLike[str]) -> Signature"),
        "bundle_path"_a.none(), "Read the bundle's signature.json; it must exist and hold a JSON object.");
  m.def("discover_dependencies", &corbisk::discover_dependencies,
        nb::sig("def discover_dependencies(rtl_path: str | os.PathLike[str]) -> list[pathlib.Path]"),
        "rtl_path"_a.none(), "Sibling *.sv / *.v files that define modules the source instantiates.");
  m.def(
      "detect_and_inject_pattern_invariants",
      [m](nb::handle sig, nb::handle bundle_path) {
        nb::dict checked = py::require_str_dict(sig, "sig");
        py::require_path(bundle_path, "bundle_path");
        return corbisk::detect_and_inject_pattern_invariants(m, checked, bundle_path);
      },
      nb::sig("def detect_and_inject_pattern_invariants(sig: Signature | dict[str, typing.Any], "
              "bundle_path: str | os.PathLike[str]) -> list[object]"),
      "sig"_a.none(), "bundle_path"_a.none(),
      "Append a structural-pattern hint to sig['proposer_hints']; returns the detected patterns or [].");
  m.def(
      "elaborate_gold_to_verilog",
      [m](nb::handle sig, nb::handle bundle_path, nb::handle target_module, nb::handle work_dir) {
        corbisk::ElabRequest req;
        req.sig = py::require_str_dict(sig, "sig");
        req.top = py::require_str(target_module, "target_module");
        req.bundle_path = bundle_path;
        req.target_module = target_module;
        req.work_dir = work_dir;
        corbisk::elaborate_gold_to_verilog(m, req);
      },
      nb::sig("def elaborate_gold_to_verilog(sig: Signature | dict[str, typing.Any], bundle_path: str | os.PathLike[str], "
              "target_module: str, work_dir: str | os.PathLike[str]) -> None"),
      "sig"_a.none(), "bundle_path"_a.none(), "target_module"_a.none(), "work_dir"_a.none(),
      "Flatten the gold design with yosys into <work_dir>/_gold_elab/gold_elab.v and point sig at it.\n"
      "The map changes only on success; it stays as it was when yosys is missing or fails.");
  m.def("_format_chparam_value", &corbisk::format_chparam_value,
        nb::sig("def _format_chparam_value(value: int | str) -> str"), "value"_a.none(),
        "The text of one parameter value for a chparam command.");
  m.attr("__all__") = nb::make_tuple("load_signature", "detect_and_inject_pattern_invariants",
                                     "elaborate_gold_to_verilog", "discover_dependencies");
}
