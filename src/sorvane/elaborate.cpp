// Elaboration for verification: designs with dependency files, parameter overrides or a
// pre-elaborated gold are flattened by the host's elaborator into the bundle's _elab directory;
// every other design is returned unchanged. A failed gate elaboration is an expected outcome
// (an errored map); a failed gold elaboration raises.
#include <nanobind/nanobind.h>

#include "sorvane.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"

namespace tarnis::sorvane {

nb::dict elaborate_for_verification(nb::handle sig_in, nb::handle iter_bundle_in, nb::handle dep_files_iter,
                                    nb::handle gold_in, nb::handle gate_in, nb::handle gold_module,
                                    nb::handle gate_module, nb::handle timeout_sec) {
  nb::dict sig = py::require_str_dict(sig_in, "sig");
  // The elaborator runs yosys elsewhere: the caller's paths are fixed against its directory now.
  nb::object iter_bundle = py::caller_path(iter_bundle_in, "iter_bundle");
  nb::list deps = py::caller_paths(py::require_list(dep_files_iter, "dep_files_iter"), "dep_files_iter");
  nb::object gold_for_verify = py::caller_path(gold_in, "gold_for_verify");
  nb::object gate_for_verify = py::caller_path(gate_in, "gate_for_verify");
  py::require_str(gold_module, "gold_module");
  py::require_str(gate_module, "gate_module");
  nb::int_ timeout(py::require_timeout(timeout_sec, "timeout_sec"));

  nb::dict overrides;
  nb::object params = sig.attr("get")("parameters", nb::list());
  for (nb::handle rec : params) {
    nb::object name = rec.attr("get")("name");
    if (name.is_none() || !py::truthy(name)) continue;
    nb::object value = rec.attr("get")("concrete_for_sec");
    if (!value.is_none()) overrides[name] = value;
  }
  bool pre_elaborated = py::truthy(sig.attr("get")("_gold_pre_elaborated", false));

  auto normal = [&](nb::handle gold, nb::handle gate) {
    nb::dict out;
    out["gold_path"] = gold;
    out["gate_path"] = gate;
    out["deps"] = nb::list();
    out["param_overrides"] = overrides;
    return out;
  };
  if (deps.size() == 0 && overrides.size() == 0 && !pre_elaborated) return normal(gold_for_verify, gate_for_verify);

  nb::object elaborate = py::from_import("tarnis.sec.preprocess", "yosys_elaborate_to_verilog");
  nb::object elab_dir = py::path_join(iter_bundle, "_elab");
  elab_dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  nb::object param_arg = overrides.size() ? nb::object(overrides) : nb::none();
  // Outputs of an earlier call on this bundle must never stand in for this call's: an elaborator
  // that reports a path without writing it would otherwise hand back the previous gate.
  for (const char* name : {"gold_elab.v", "gate_elab.v"}) {
    if (pre_elaborated && std::string(name) == "gold_elab.v") continue;
    nb::object stale = py::path_join(elab_dir, name);
    if (py::truthy(stale.attr("is_file")()) || py::truthy(stale.attr("is_symlink")())) stale.attr("unlink")();
  }

  nb::object gold_path = nb::borrow(gold_for_verify);
  if (!pre_elaborated) {
    nb::object r = elaborate(nb::arg("rtl_path") = gold_for_verify, nb::arg("top_module") = gold_module,
                             nb::arg("dep_files") = deps, nb::arg("output_path") = py::path_join(elab_dir, "gold_elab.v"),
                             nb::arg("log_dir") = elab_dir, nb::arg("timeout_sec") = timeout,
                             nb::arg("parameter_overrides") = param_arg);
    nb::object p = py::make_path(r.attr("elaborated_path"));
    if (py::truthy(p.attr("is_file")())) gold_path = p;
  }

  nb::object gate_path;
  auto err = py::catch_ordinary([&] {
    nb::object r = elaborate(nb::arg("rtl_path") = gate_for_verify, nb::arg("top_module") = gate_module,
                             nb::arg("dep_files") = deps, nb::arg("output_path") = py::path_join(elab_dir, "gate_elab.v"),
                             nb::arg("log_dir") = elab_dir, nb::arg("timeout_sec") = timeout,
                             nb::arg("parameter_overrides") = param_arg, nb::arg("flatten") = false);
    gate_path = py::make_path(r.attr("elaborated_path"));
  });
  if (err) {
    nb::object sanitize = py::from_import("tarnis.sec.closed_loop._orchestrator", "_sanitize_error_for_customer");
    nb::dict out;
    out["errored"] = true;
    out["error_detail"] = "Gate elaboration failed: " + text::codepoint_prefix(err->text, 2000);
    out["error_reason"] = sanitize(err->exc, "gate_elaborate_failed");
    return out;
  }
  return normal(gold_path, gate_path);
}

}  // namespace tarnis::sorvane
