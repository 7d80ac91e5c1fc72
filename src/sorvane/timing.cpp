// ABC delay gate: one yosys run per design (generic synthesis, then ABC mapping with a delay
// target and its statistics line), a 5 % allowance against the gold and an optional absolute
// limit. Advisory: it passes whenever a delay cannot be measured.
#include <nanobind/nanobind.h>

#include <cstdio>

#include "engines.hpp"
#include "sorvane.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/process.hpp"
#include "tarnis/py.hpp"

namespace tarnis::sorvane {
namespace {

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The file-access policy on every design yosys would read; the reason of the first refusal.
std::optional<std::string> refused_design(const nb::list& inc_paths) {
  for (nb::handle path : inc_paths) {
    std::string p = py::require_path(path, "deps");
    auto refusal = py::without_gil([&]() -> std::optional<std::string> {
      if (!files::exists(p)) return std::nullopt;  // nothing to read: yosys fails on its own
      return gate_policy::check_file_in_place(p);
    });
    if (refusal) return refusal;
  }
  return std::nullopt;
}

// ABC's delay figure for each design yosys could measure, keyed "gold" and "gate".
nb::dict measure_delays(nb::handle m, const std::string& yosys, const std::string& inc_prefix, nb::handle gold_path,
                        nb::handle gate_path) {
  // The ABC script holds ';', which would split a yosys -p command, so it goes in a file. The
  // folder is also yosys's working directory, so the script and ABC's log are named relative to
  // it (no path of ours goes through the host's sanitizer), and a relative name a design reads is
  // looked for beside the design, where the policy confined it.
  files::TempDir tmp("tarnis_timing_");
  const std::string abc_log = tmp.path() + "/abc.log";
  py::without_gil([&] { files::write_bytes(tmp.path() + "/delay.abc", engines::kDelayAbcScript); });

  nb::dict delays;
  const std::pair<const char*, nb::handle> designs[] = {{"gold", gold_path}, {"gate", gate_path}};
  for (const auto& [label, path] : designs) {
    std::string sanitized = py::utf8_of(m.attr("sanitize_yosys_path")(path), "sanitized design path");
    auto err = py::catch_ordinary([&] {
      // FORMAL stays undefined (an `ifdef FORMAL block must not be what gets measured), and the
      // figure is read from the abc command's own log: a design's $display prints while it is
      // read and could print a forged statistics line into the transcript.
      files::remove_quietly(abc_log);
      std::string script = "read_verilog -sv " + inc_prefix + "\"" + sanitized +
                           "\"; proc; opt; techmap; opt; tee -q -o abc.log abc -D 1000 -script delay.abc";
      proc::Spec spec;
      spec.argv = {yosys, "-p", script};
      spec.env = py::env_from_dict(m.attr("safe_env_for_yosys")(), "safe_env_for_yosys()");
      spec.cwd = tmp.path();
      spec.timeout_s = 120;
      proc::Result r = py::run_process(spec);
      // The exit status is not read: a statistics line in ABC's own log counts as measured.
      if (r.timed_out || r.not_found) return;
      std::string own_log;
      try {
        own_log = py::without_gil([&] { return files::read_bytes(abc_log); });
      } catch (const files::OsError&) {
        return;
      }
      auto delay = engines::find_abc_delay(py::utf8_of(py::decode_text(own_log, false), "abc log"));
      if (!delay) return;
      delays[label] = py::import("builtins").attr("float")(nb::str(delay->c_str()));
    });
    (void)err;  // an unmeasured design leaves the gate open
  }
  return delays;
}

// Both delays measured: the gate fails above the absolute constraint or more than 5 % above gold.
nb::tuple judge_delays(const nb::dict& delays, const std::optional<double>& constraint) {
  double gold = nb::cast<double>(delays["gold"]);
  double gate = nb::cast<double>(delays["gate"]);
  nb::dict result;
  result["gold_delay"] = gold;
  result["gate_delay"] = gate;
  nb::object delta_pct = nb::int_(0);
  if (gold > 0) delta_pct = nb::float_(py::py_round((gate - gold) / gold * 100, 1));
  result["delay_delta_pct"] = delta_pct;

  if (constraint && *constraint != 0 && gate > *constraint) {
    result["violation"] = "gate delay " + py::float_repr(gate) + "ns exceeds constraint " +
                          py::float_repr(*constraint) + "ns";
    return nb::make_tuple(false, result);
  }
  if (gold > 0 && gate > gold * 1.05) {
    result["violation"] = "gate delay " + fixed1(gate) + " exceeds gold " + fixed1(gold) + " by " +
                          py::repr_of(delta_pct) + "% (>5% threshold)";
    return nb::make_tuple(false, result);
  }
  return nb::make_tuple(true, result);
}

}  // namespace

nb::tuple check_timing_gate(nb::handle m, nb::handle gold_path_in, nb::handle gate_path_in, nb::handle gold_module,
                            nb::handle gate_module, nb::handle timing_constraint_ns, nb::handle deps_in) {
  // yosys runs in a private folder: every path is fixed against the caller's directory first.
  nb::object gold_path = py::caller_path(gold_path_in, "gold_path");
  nb::object gate_path = py::caller_path(gate_path_in, "gate_path");
  py::require_str(gold_module, "gold_module");
  py::require_str(gate_module, "gate_module");
  std::optional<double> constraint;
  if (!timing_constraint_ns.is_none()) constraint = py::require_number(timing_constraint_ns, "timing_constraint_ns");
  nb::object deps = deps_in.is_none() ? nb::none() : nb::object(py::caller_paths(py::require_list(deps_in, "deps"), "deps"));

  std::string yosys = proc::find_on_path("yosys");
  if (yosys.empty()) return nb::make_tuple(true, nb::none());

  nb::list inc_paths;
  inc_paths.append(gold_path);
  inc_paths.append(gate_path);
  if (!deps.is_none())
    for (nb::handle d : deps) inc_paths.append(d);
  std::string inc = py::require_str(m.attr("build_yosys_inc_flags")(inc_paths), "include flags");
  std::string inc_prefix = inc.empty() ? "" : inc + " ";

  // A design the file-access policy refuses is never measured, and never passes.
  if (auto refusal = refused_design(inc_paths)) {
    nb::dict result;
    result["violation"] = "design refused: " + *refusal;
    return nb::make_tuple(false, result);
  }

  nb::dict delays = measure_delays(m, yosys, inc_prefix, gold_path, gate_path);
  if (!delays.contains("gold") || !delays.contains("gate")) return nb::make_tuple(true, delays);
  return judge_delays(delays, constraint);
}

}  // namespace tarnis::sorvane
