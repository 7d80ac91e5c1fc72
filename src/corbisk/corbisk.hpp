// The entry points of tarnis.sec.closed_loop.corbisk, called by module.cpp once the arguments are
// checked. `m` is the module: the host guards bound at load are looked up on it at each call, so
// the host (or a test) can replace them.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace tarnis::corbisk {

namespace nb = nanobind;

// The bundle's signature.json as a map: FileNotFoundError when it is missing (or a folder),
// TypeError when it holds anything but a JSON object.
nb::object load_signature(nb::handle bundle_path);

// Sibling *.sv / *.v files (as paths beside `rtl_path`) that define modules the source instantiates.
nb::list discover_dependencies(nb::handle rtl_path);

// Append a structural-pattern hint to sig["proposer_hints"]; the detected patterns, or [] when
// there is no hint (any ordinary failure gives none; interrupts pass).
nb::object detect_and_inject_pattern_invariants(nb::handle m, nb::dict sig, nb::handle bundle_path);

struct ElabRequest {
  nb::dict sig;
  nb::handle bundle_path;
  nb::handle target_module;  // the caller's object, for the host's identifier check
  std::string top;           // its text
  nb::handle work_dir;
};

// Flatten the gold design with yosys into <work_dir>/_gold_elab/gold_elab.v and point the map
// at it; the map changes only on success.
void elaborate_gold_to_verilog(nb::handle m, const ElabRequest& req);

// The text of one parameter value for a chparam command (ValueError for anything else).
nb::str format_chparam_value(nb::handle value);

}  // namespace tarnis::corbisk
