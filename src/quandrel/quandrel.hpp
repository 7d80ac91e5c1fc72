// The entry points of tarnis.sec.closed_loop._quandrel, called by module.cpp once the arguments
// are checked. `m` is the module: the result records are looked up on it at each call.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace tarnis::quandrel {

namespace nb = nanobind;

// Whether an executable acl2 (else saved_acl2) is on PATH; starts nothing.
bool acl2_present();

struct RunRequest {
  std::string bundle;         // file-system bytes of the bundle path
  nb::handle target_module;   // a str, reported as given
  nb::tuple obligations;      // the labels, reported as given
  std::string script;         // file-system bytes of the script path
  long long timeout_sec = 0;  // checked, positive
};

// Run the ACL2 script through the host's runner (tarnis.acl2.run_acl2, looked up at each call)
// and report one attempt per obligation label.
nb::object run_quandrel(nb::handle m, const RunRequest& req);

struct SetupError {
  std::string bundle;  // file-system bytes of the bundle path
  nb::handle target_module;
  nb::tuple obligations;
  double elapsed = 0;
  nb::handle started_at;
  nb::handle detail;       // every obligation's fail detail
  nb::handle script_path;  // a str or None
};

// The SETUP_ERROR result: every obligation carries the detail; nothing is run.
nb::object setup_error_result(nb::handle m, const SetupError& e);

// A QuandrelResult as a JSON-ready map (a deep copy).
nb::object result_to_dict(nb::handle self);

}  // namespace tarnis::quandrel
