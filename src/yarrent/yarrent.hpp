// Proposal request routing: one request to the zero budget, the local model, the agent fleet
// (under a heartbeat thread), the host's parallel proposer or the default LLM proposer.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace tarnis::yarrent {

namespace nb = nanobind;

// One request, its arguments already type-checked (integers converted).
struct Request {
  std::string proposer_backend;
  long long max_proposals = 0;
  nb::object bundle_path;
  nb::object sig;  // exactly a dict
  std::string target_module;
  std::string model;
  long long proposer_timeout_sec = 0;
  std::string proposer_mode;
  long long parallel_proposer_count = 0;
  nb::object parallel_proposer_models;  // tuple or None
  nb::object toggle_activity;           // list or None
  std::string run_id;
  nb::object emit_fn;
  nb::object log_fn;
  nb::object prior_failures;            // list or None
};

nb::object dispatch_proposer(const Request& req);

// The progress heartbeat of the fleet path: a daemon Python thread that writes the elapsed
// whole seconds to the progress callback every 30 s until stopped. The stop event, the clock
// and the thread class are taken from `threading` and `time` when it starts.
class Heartbeat {
 public:
  explicit Heartbeat(nb::handle log_fn);
  // Set the stop event, then join the thread for at most 0.2 s; safe to call twice.
  void stop();

 private:
  nb::object stop_event_;
  nb::object thread_;
  bool stopped_ = false;
};

}  // namespace tarnis::yarrent
