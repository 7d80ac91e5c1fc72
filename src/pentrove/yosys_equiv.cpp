// The yosys equivalence engine: one `equiv_make`/`equiv_simple`/`equiv_status -assert` run of
// gold against gate, classified into one "yosys_equiv" verdict. Module names and paths are
// checked by the host before anything runs (their errors reach the caller); every design text
// then passes the core gate policy, and every later failure is a verdict, never a proof.
#include <optional>

#include "equiv_script.hpp"
#include "pentrove.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/plain_case.hpp"
#include "tarnis/provable_subset.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/py.hpp"
#include "tarnis/sim_referee.hpp"
#include "tarnis/verdicts.hpp"
#include "tarnis/text.hpp"

namespace tarnis::pentrove {
namespace {

constexpr double kTimeoutSec = 120.0;

// The reset (port, active low) the calling entry point was given, while it calls the engine.
thread_local std::optional<std::pair<std::string, bool>> given_reset;

nb::object yosys_verdict(nb::handle m, const char* word, nb::handle detail, double t0) {
  return engine_verdict(m, "yosys_equiv", word, detail, clock::monotonic_seconds() - t0);
}

// The last 200 characters of a text (Python's s[-200:]).
nb::object tail200(nb::handle s) {
  Py_ssize_t n = PyObject_Length(s.ptr());
  if (n < 0) throw nb::python_error();
  PyObject* out = PySequence_GetSlice(s.ptr(), n > 200 ? n - 200 : 0, n);
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

// The core gate policy on every file yosys may read (the designs, and the dependency files
// their `include lines may pull in); `files[gate]` is the gate, held to the gate rules too.
// yosys looks for a relative $readmem file in its working directory first and then beside the
// source, so both folders must hold it.
std::optional<std::string> policy_refusal(const std::vector<std::string>& files, size_t gate, const std::string& run_dir) {
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& f = files[i];
    auto role = i == gate ? gate_policy::Role::gate_file : gate_policy::Role::design;
    if (auto why = gate_policy::check_file(f, run_dir, role)) return why;
    if (auto why = gate_policy::check_file(f, files::parent_dir(f))) return why;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refutation_withheld(const std::string& engine, const std::string& gold,
                                               const std::string& gate, nb::handle gold_module, nb::handle gate_module,
                                               const std::vector<std::string>& read_files,
                                               const std::optional<std::pair<std::string, bool>>& reset,
                                               const std::map<std::string, std::string>& env) {
  std::optional<std::string> gold_name = py::utf8_if_text(gold_module), gate_name = py::utf8_if_text(gate_module);
  if (!gold_name || !gate_name) return std::string("the module names are no text the simulator can be given");
  sim_referee::Request sim{.gold_path = gold, .gate_path = gate, .gold_module = *gold_name, .gate_module = *gate_name,
                           .env = env};
  for (const std::string& f : read_files) sim.include_dirs.push_back(files::parent_dir(f));
  if (reset) {
    sim.reset = reset->first;
    sim.reset_active_low = reset->second;
  }
  sim_referee::Result judged = py::confirm_refutation(std::move(sim));
  if (judged.verdict == sim_referee::Verdict::Refuted) {
    py::logger("tarnis.pentrove").attr("info")("%s refutation of %s against %s shown: %s", py::to_str(engine),
                                               py::to_str(gate), py::to_str(gold),
                                               py::to_str(sim_referee::with_trace(judged)));
    return std::nullopt;
  }
  py::logger("tarnis.pentrove").attr("info")("%s refutation of %s against %s withheld: %s", py::to_str(engine),
                                             py::to_str(gate), py::to_str(gold),
                                             py::to_str(sim_referee::with_trace(judged)));
  return judged.reason;
}

RefereeReset::RefereeReset(const std::string& port, bool active_low) : saved_(given_reset) {
  given_reset = std::make_pair(port, active_low);
}
RefereeReset::~RefereeReset() { given_reset = saved_; }

nb::object run_yosys_equiv(nb::handle m, nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                           nb::handle deps) {
  double t0 = clock::monotonic_seconds();

  // Checks whose errors reach the caller before yosys can start.
  m.attr("validate_verilog_identifier")(gold_module, "gold_module");
  m.attr("validate_verilog_identifier")(gate_module, "gate_module");
  std::string gold_name = py::require_str(gold_module, "gold_module");
  std::string gate_name = py::require_str(gate_module, "gate_module");
  nb::object sanitize = m.attr("sanitize_yosys_path");
  // Absolute paths: yosys runs in the gate's folder, so that a design's relative file names
  // resolve inside the folder the gate policy confines them to, not in the caller's directory.
  nb::object safe_gold_obj = sanitize(nb::str(py::caller_path(gold_path, "gold_path")));
  nb::object safe_gate_obj = sanitize(nb::str(py::caller_path(gate_path, "gate_path")));
  std::string safe_gold = py::require_str(safe_gold_obj, "sanitized gold_path");
  std::string safe_gate = py::require_str(safe_gate_obj, "sanitized gate_path");
  nb::list inc_paths;
  inc_paths.append(py::make_path(safe_gold_obj));
  inc_paths.append(py::make_path(safe_gate_obj));
  std::vector<std::string> read_files = {safe_gold, safe_gate};
  if (!deps.is_none()) {
    for (nb::handle d : py::caller_paths(py::require_list(deps, "deps"), "deps item")) {
      inc_paths.append(d);
      read_files.push_back(py::require_path(d, "deps item"));
    }
  }
  std::string inc_flags = py::require_str(m.attr("build_yosys_inc_flags")(inc_paths), "include flags");
  // The flags stand in the script: a line break or ";" would start another yosys command.
  if (inc_flags.find_first_of(";\n\r") != std::string::npos)
    throw nb::value_error("include flags hold a yosys command separator");
  std::string inc_prefix = inc_flags.empty() ? "" : inc_flags + " ";

  std::string run_dir = files::parent_dir(safe_gate);
  if (auto refusal = py::without_gil([&] { return policy_refusal(read_files, 1, run_dir); })) {
    std::string why = error_detail(*refusal);
    return yosys_verdict(m, verdict::kError, py::to_str(why), t0);
  }

  std::string marker = equiv::fresh_marker();
  // The explicit-x lowering and the gold's select map are files yosys reads: they live in a
  // private folder of this run, removed on every path.
  // So does the gold as the engines read it: its unique/priority case read as a plain case.
  std::optional<files::TempDir> scratch;
  std::string shiftx_map, select_map, plain_gold;
  auto scratch_failure = py::catch_ordinary([&] {
    py::without_gil([&] {
      scratch.emplace("tarnis_equiv_");
      shiftx_map = provable::write_shiftx_map(scratch->path());
      select_map = provable::write_select_map(scratch->path());
      plain_gold = plain_case::file_for_engines(safe_gold, scratch->path());
    });
  });
  if (scratch_failure) {
    std::string why = error_detail(scratch_failure->text);
    return yosys_verdict(m, verdict::kError, py::to_str(why), t0);
  }
  if (shiftx_map.find_first_of("\"\n\r;") != std::string::npos)
    return yosys_verdict(m, verdict::kError, nb::str("temporary folder name unusable in a yosys script"), t0);
  std::string script =
      equiv::script(inc_prefix, plain_gold, safe_gate, gold_name, gate_name, marker, shiftx_map, select_map);

  nb::object result;
  auto failure = py::catch_ordinary([&] {
    proc::Spec spec;
    spec.argv = {"yosys", "-p", script};
    spec.env = py::env_from_dict(m.attr("safe_env_for_yosys")(), "safe_env_for_yosys()");
    const std::map<std::string, std::string> tool_env = *spec.env;
    spec.timeout_s = kTimeoutSec;
    spec.cwd = run_dir;
    proc::Result r = py::run_process(spec, /*raise_errors=*/true);
    double elapsed = clock::monotonic_seconds() - t0;
    // Read as text mode would (strict UTF-8, universal newlines): undecodable output is an error.
    auto as_text = [](const std::string& raw) {
      if (!text::valid_utf8(raw)) py::decode_text(raw, false);  // raises UnicodeDecodeError
      return text::universal_newlines(raw);
    };
    std::string out_u = as_text(r.out);
    std::string err_u = as_text(r.err);
    equiv::Outcome o = equiv::classify(r.exit_code, out_u, err_u, marker);
    auto tail = [](const std::string& s) { return tail200(py::to_str(s)); };
    nb::object detail;
    if (o.detail == equiv::Outcome::Detail::Passed) {
      detail = nb::str("equiv_simple + equiv_status PASSED");
    } else if (o.detail == equiv::Outcome::Detail::StdoutTail) {
      detail = out_u.empty() ? nb::object(nb::str("no output")) : tail(out_u);
    } else {
      detail = tail(err_u.empty() ? out_u : err_u);
      // The detail keeps yosys's own words; which construct a refusal of the script names (what
      // a gate would have to change) goes to the log.
      if (auto outside = equiv::refusal(err_u + "\n" + out_u))
        py::logger("tarnis.pentrove")
            .attr("warning")("yosys_equiv refused %s against %s: %s", py::to_str(safe_gate), py::to_str(safe_gold),
                             py::to_str(*outside));
    }
    const char* word = o.verdict == equiv::Verdict::Proved       ? verdict::kProved
                       : o.verdict == equiv::Verdict::Refuted    ? verdict::kRefuted
                       : o.verdict == equiv::Verdict::Inconclusive ? verdict::kInconclusive
                                                                   : verdict::kError;
    if (word == verdict::kRefuted) {
      // A refutation counts only where simulation of the source texts shows it.
      if (auto why = refutation_withheld("yosys_equiv", safe_gold, safe_gate, gold_module, gate_module, read_files,
                                         given_reset, tool_env)) {
        word = verdict::kInconclusive;
        detail = py::to_str(*why);
      }
    }
    if (word == verdict::kProved) {
      // A proof counts only where simulation of the source texts agrees. The simulator runs in
      // the environment yosys ran in.
      sim_referee::Request sim{.gold_path = safe_gold, .gate_path = safe_gate, .gold_module = gold_name,
                               .gate_module = gate_name, .env = tool_env};
      for (const std::string& f : read_files) sim.include_dirs.push_back(files::parent_dir(f));
      if (given_reset) {
        sim.reset = given_reset->first;
        sim.reset_active_low = given_reset->second;
      }
      sim_referee::Result judged = py::referee(std::move(sim));
      // A difference only withholds the proof: this engine refutes only on yosys's own word.
      // The reason is the detail; its trace goes to the log.
      if (judged.verdict != sim_referee::Verdict::Agree) {
        word = verdict::kInconclusive;
        detail = py::to_str(judged.reason);
        if (!judged.trace.empty())
          py::logger("tarnis.pentrove")
              .attr("info")("yosys_equiv proof of %s against %s withheld: %s", py::to_str(safe_gate),
                            py::to_str(safe_gold), py::to_str(sim_referee::with_trace(judged)));
      }
    }
    result = engine_verdict(m, "yosys_equiv", word, detail, elapsed);
  });
  if (!failure) return result;
  if (nb::isinstance(failure->exc, py::import("subprocess").attr("TimeoutExpired")))
    return yosys_verdict(m, verdict::kInconclusive, nb::str("timeout after 120s"), t0);
  std::string why = error_detail(failure->text);
  return yosys_verdict(m, verdict::kError, py::to_str(why), t0);
}

}  // namespace tarnis::pentrove
