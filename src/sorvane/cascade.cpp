// The equivalence cascade: the only place where a proposal becomes "accepted".
//
// yosys combinational equivalence (through the host) decides first; a proof is confirmed by the
// caller's bounded EBMC check and needs the obligation gate's consent; an inconclusive check
// falls back to a Lean hint (never acceptance), EBMC k-induction on a miter built in this call,
// and ABC dsec on AIGER exports made in this call. Fail-closed throughout: an error, time-out,
// missing tool or stale file never leads to acceptance, and an engine that refuted is never
// outvoted by a later proof (that ends "errored").
#include <nanobind/nanobind.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

#include "engines.hpp"
#include "sorvane.hpp"
#include "tarnis/clock.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/plain_case.hpp"
#include "tarnis/process.hpp"
#include "tarnis/provable_subset.hpp"
#include "tarnis/py.hpp"
#include "tarnis/sim_referee.hpp"
#include "tarnis/testbench.hpp"
#include "tarnis/text.hpp"
#include "tarnis/verdicts.hpp"
#include "tarnis/yosys_json.hpp"

namespace tarnis::sorvane {
namespace {

const char* const kLeanHint =
    "yosys inconclusive; Lean auto_theorem suggests arithmetic equivalence (HINT ONLY \u2014 not acceptance "
    "evidence; the regex Verilog->Lean translation is lossy). Continuing to EBMC for a real verdict.";

bool nonempty_regular_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

void remove_stale(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) files::remove_quietly(path);
}


// Gold and gate given as one file: an engine would compare a design with itself and "prove" it.
bool same_file(nb::handle a, nb::handle b) {
  std::error_code ec;
  return std::filesystem::equivalent(py::fspath(a), py::fspath(b), ec) && !ec;
}

// How long the port reading that explains a failed fallback step may take.
constexpr double kInterfaceTimeoutSec = 30;

std::string seconds(double s) { return py::str_of(nb::int_(static_cast<long long>(s))) + " s"; }

// One design's AIGER export for ABC dsec: the files it writes in the work folder.
struct AigerDesign {
  nb::object source, module;
  const char *label, *aig, *map, *clocks;
  std::string aig_path, map_path, clocks_path;
  bool exported = false;
};

struct Cascade : EquivRequest {
  Cascade(nb::handle module, const EquivRequest& request) : EquivRequest(request), m(module) {}

  nb::handle m;  // the loaded module, for the host names bound at load

  // Working state.
  nb::list bridges_used;
  nb::object yeq, gold_copy, work_dir;
  nb::dict property_verdicts;
  std::string ebmc_confirmatory = "not_run";
  std::string outcome, outcome_reason;
  nb::list gate_obligations;
  double elapsed = 0;
  std::string refuted_by;  // the first engine of this call that refuted
  bool kinduction_proved = false;
  bool combo_claimed_both = false;  // the combinational check said PROVED and REFUTED at once
  std::string combo_withheld;  // why the combinational check's refutation does not stand
  // The environment this call last built for its own tools (empty until one was), which the
  // simulation referee then shares: the referee asks the host for nothing of its own.
  std::map<std::string, std::string> tool_env;

  // The gold as the fallback engines read it (tarnis/plain_case.hpp), in a folder of this call.
  std::optional<files::TempDir> plain_dir;
  std::string plain_gold(nb::handle sanitize, const std::string& gold) {
    std::string copy = py::without_gil([&] {
      if (!plain_dir) plain_dir.emplace("tarnis_plain_");
      return plain_case::file_for_engines(gold, plain_dir->path());
    });
    return copy == gold ? gold : py::utf8_of(sanitize(py::to_str(copy)), "sanitized gold copy");
  }

  std::map<std::string, std::string> yosys_env() {
    tool_env = py::env_from_dict(m.attr("safe_env_for_yosys")(), "safe_env_for_yosys()");
    return tool_env;
  }

  void vlog(const std::string& msg) {
    if (py::truthy(log_fn)) log_fn(py::to_str(msg));
  }

  std::string engine_name(nb::handle property_name) {
    std::string name = py::require_str(property_name, "property name");
    if (name == "ebmc_confirmatory") return "ebmc_bmc_confirmatory";
    if (name == "combo_equiv") {
      nb::object method = yeq.attr("method");
      if (py::truthy(method)) {
        if (!PyUnicode_Check(method.ptr())) py::raise_type_error("method", "str", method);
        return py::text_utf8(method, "method");
      }
    }
    return "yosys_equiv";
  }

  static bool arithmetic(const std::string& gate_text) {
    for (const char* op : {">>", "<<", "/", "*", "%"})
      if (text::contains(gate_text, op)) return true;
    return false;
  }

  // A proof next to an earlier refutation of this call is withheld: the call ends inconclusive
  // ("errored" is kept for yosys and the EBMC confirmation disagreeing).
  void disagreement(const std::string& refuter, const std::string& prover) {
    outcome = "inconclusive";
    outcome_reason = "ENGINE DISAGREEMENT: " + refuter + " REFUTED but " + prover +
                     " PROVED \u2014 investigate before shipping";
  }

  // The obligation gate: (accepted, obligation); the obligation is kept either way.
  bool consult_gate(const char* property_name, const char* engine) {
    nb::object gate_acceptance = py::from_import("tarnis.sec.closed_loop.obligation_gate", "gate_acceptance");
    nb::object res = gate_acceptance(nb::arg("property_name") = property_name,
                                                nb::arg("engine_verdict") = verdict::kProved, nb::arg("engine_name") = engine);
    auto [accepted, obligation] = py::unpack_pair(res);
    gate_obligations.append(obligation);
    return py::truthy(accepted);
  }

  // One yosys run of a fallback engine: its transcript (stderr, then stdout), and how it ended.
  struct YosysRun {
    std::string transcript;
    bool ok = false, timed_out = false;
    double timeout_s = 0;
  };

  // Runs one yosys script in an empty private working directory: yosys looks for a relative
  // $readmem or `include name there first, then beside the design, where the file-access policy
  // confined it. The scripts read the out-of-range select lowering from there too.
  YosysRun run_yosys(const std::string& script, double timeout_s, const std::string& cwd_path = "") {
    std::string yosys = proc::find_on_path("yosys");
    if (yosys.empty()) {
      PyErr_SetString(PyExc_FileNotFoundError, "yosys not found");
      throw nb::python_error();
    }
    std::optional<files::TempDir> cwd;
    if (cwd_path.empty()) cwd.emplace("tarnis_yosys_");
    const std::string dir = cwd ? cwd->path() : cwd_path;
    py::without_gil([&] { provable::write_shiftx_map(dir); });
    proc::Spec spec;
    spec.argv = {yosys, "-p", script};
    spec.env = yosys_env();
    spec.cwd = dir;
    spec.timeout_s = timeout_s;
    proc::Result r = py::run_process(spec, /*raise_errors=*/false);
    if (r.not_found) py::raise_os_error(r.start_errno ? r.start_errno : ENOENT, yosys);
    return {r.err + "\n" + r.out, r.exit_code == 0 && !r.timed_out, r.timed_out, timeout_s};
  }

  // The designs as the fallback engines name them to yosys (sanitized; the gold as the engines
  // read it), once per call.
  std::optional<std::string> engine_gold, engine_gate;
  const std::string& engine_source(bool gold, nb::handle sanitize) {
    std::optional<std::string>& slot = gold ? engine_gold : engine_gate;
    if (!slot) {
      std::string path = py::utf8_of(sanitize(gold ? gold_for_verify : gate_for_verify),
                                     gold ? "sanitized gold_for_verify" : "sanitized gate_for_verify");
      slot = gold ? plain_gold(sanitize, path) : path;
    }
    return *slot;
  }

  // Why gold and gate cannot be paired port by port, found once per call when a fallback
  // engine's yosys step fails (its own error may come from the other design, or from the
  // miter that pairing fails): a port one design lacks or holds otherwise, a gate that defines
  // another module than the one named, or a read that timed out. Nothing when the ports agree
  // or yosys cannot say.
  std::optional<std::optional<std::string>> interface_found;
  std::optional<std::string> interface_cause(nb::handle sanitize) {
    if (interface_found) return *interface_found;
    interface_found.emplace();
    const std::string gold = engine_source(true, sanitize), gate = engine_source(false, sanitize);
    const std::string gold_mod = py::require_str(gold_module, "gold_module");
    const std::string gate_mod = py::require_str(gate_module, "gate_module");
    files::TempDir dir("tarnis_ports_");
    YosysRun run = run_yosys(engines::interface_script(gold, gold_mod, gate, gate_mod, dir.path()),
                             std::min(kInterfaceTimeoutSec, static_cast<double>(timeout > 0 ? timeout : 1)), dir.path());
    auto written = [&](const char* name) {
      const std::string path = dir.path() + "/" + name;
      return py::without_gil([&] { return files::is_regular_file(path) ? files::read_bytes(path) : std::string(); });
    };
    const std::string gate_json = written("gate.json"), gold_json = written("gold.json");
    if (run.timed_out) {
      interface_found->emplace("yosys timed out reading the " + std::string(gate_json.empty() ? "gate" : "gold") +
                               " for its ports (" + seconds(run.timeout_s) + ")");
    } else if (gate_json.empty()) {
      std::vector<std::string> defined = engines::listed_modules(run.transcript);
      if (!defined.empty() && text::contains(run.transcript, "Module `" + gate_mod + "' not found!") &&
          std::find(defined.begin(), defined.end(), gate_mod) == defined.end()) {
        std::string names;
        for (const std::string& n : defined) names += (names.empty() ? "`" : ", `") + n + "`";
        interface_found->emplace("the gate defines no module `" + gate_mod + "` (it defines " + names + ")");
      }
    } else if (!gold_json.empty()) {
      auto gold_ports = yosys_json::ports(gold_json, gold_mod), gate_ports = yosys_json::ports(gate_json, gate_mod);
      if (gold_ports && gate_ports) *interface_found = yosys_json::port_difference(*gold_ports, *gate_ports);
    }
    return *interface_found;
  }

  // A fallback engine that did not run, because a design lies outside what it can model (the
  // provable subset, an x, a register without an initial value), its yosys step failed or timed
  // out, or gold and gate differ in their ports: the log line names the construct, the error or
  // the port. The outcome reason stays as the step found it.
  void note_not_run(const char* engine, const YosysRun& run, const std::string& subject, nb::handle sanitize) {
    std::string why;
    if (run.timed_out) {
      why = "yosys timed out (" + seconds(run.timeout_s) + ")";
    } else if (auto cause = interface_cause(sanitize)) {
      // A time-out of the port reading explains nothing by itself: the step's own error stays.
      why = text::startswith(*cause, "yosys timed out") ? engines::failure(run.transcript, subject) + "; " + *cause
                                                        : *cause;
    } else {
      why = engines::failure(run.transcript, subject);
    }
    vlog(std::string("  [engine] ") + engine + " not run: " + why);
  }

  // The reset a signature map names (a `reset_port` text, active low as its `reset_active_low`
  // says, else as the name reads) drives the referee's stimulus; without one, the referee
  // looks for an input named like a reset itself.
  void named_reset(sim_referee::Request& sim) const {
    if (!sig.contains("reset_port")) return;
    // Anything but text a testbench could hold names no reset.
    std::optional<std::string> port = py::utf8_if_text(sig["reset_port"]);
    if (!port) return;
    std::string name = *port;
    std::optional<bool> low = sim_referee::reset_name_active_low(name);
    if (sig.contains("reset_active_low") && PyBool_Check(nb::object(sig["reset_active_low"]).ptr()))
      low = py::truthy(sig["reset_active_low"]);
    if (name.empty() || !low) return;
    sim.reset = name;
    sim.reset_active_low = *low;
  }

  // The files the bundle's copies of gold and gate read: the bundle's copies of the signature's
  // `dep_files` (a plain relative name inside the bundle, as bundle preparation wrote them) when
  // it names any, else the caller's dependencies.
  void bundle_sources(sim_referee::Request& sim) const {
    if (sig.contains("dep_files") && PyList_Check(nb::object(sig["dep_files"]).ptr())) {
      const std::string bundle = py::require_abs_path(iter_bundle, "iter_bundle");
      for (nb::handle entry : nb::object(sig["dep_files"])) {
        std::optional<std::string> name = py::utf8_if_text(entry);
        if (!name || name->empty() || (*name)[0] == '/' || text::contains(*name, "..")) continue;
        std::string path = bundle + "/" + *name;
        if (py::without_gil([&] { return files::is_regular_file(path); })) sim.dep_files.push_back(path);
      }
      if (!sim.dep_files.empty()) return;
    }
    for (nb::handle d : deps) sim.dep_files.push_back(py::require_abs_path(d, "dep file"));
  }

  // The parameter values the bundle is verified at (the signature's `concrete_for_sec`, as the
  // host's check and the elaboration set them), where a testbench can carry them as they are.
  void signature_overrides(sim_referee::Request& sim) const {
    if (!sig.contains("parameters")) return;
    nb::object params = sig["parameters"];
    if (!PyList_Check(params.ptr())) return;
    for (nb::handle rec : params) {
      if (!PyDict_Check(rec.ptr())) continue;
      nb::dict d = nb::borrow<nb::dict>(rec);
      if (!d.contains("name") || !d.contains("concrete_for_sec")) continue;
      std::optional<std::string> name = py::utf8_if_text(d["name"]);
      nb::object value = d["concrete_for_sec"];
      if (!name || value.is_none() || PyBool_Check(value.ptr())) continue;
      std::string text = PyLong_Check(value.ptr()) ? py::str_of(value) : py::utf8_if_text(value).value_or("");
      text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
      if (testbench::is_plain_identifier(*name) && testbench::is_verilog_literal(text))
        sim.param_overrides.emplace_back(*name, text);
    }
  }

  // An acceptance counts only where simulation of the source texts agrees: otherwise the call
  // ends inconclusive, with the simulated counterexample when there is one.
  void referee_acceptance(const nb::object& gate_file) {
    if (outcome != "accepted" && outcome != "accepted_single_engine") return;
    sim_referee::Request sim{.gold_path = py::require_abs_path(gold_copy, "gold copy"),
                             .gate_path = py::require_abs_path(gate_file, "gate file"),
                             .gold_module = py::require_str(gold_module, "gold_module"),
                             .gate_module = py::require_str(gate_module, "gate_module"),
                             .timeout_s = static_cast<double>(timeout),
                             .env = tool_env};
    bundle_sources(sim);
    named_reset(sim);
    signature_overrides(sim);
    sim_referee::Result judged = py::referee(std::move(sim));
    if (judged.verdict == sim_referee::Verdict::Agree) return;
    vlog("  [engine] simulation referee: " + judged.reason);
    outcome = "inconclusive";
    outcome_reason = std::string(judged.verdict == sim_referee::Verdict::Refuted ? "refuted: " : "not accepted: ") +
                     sim_referee::with_trace(judged);
  }

  // Why an engine's refutation does not stand, or nothing when simulation of the source texts
  // shows it (on the counterexample's vector for a pair without state, from reset with state).
  std::optional<std::string> refutation_withheld() {
    sim_referee::Request sim{.gold_path = py::require_abs_path(gold_copy, "gold copy"),
                             .gate_path = py::require_abs_path(py::path_join(iter_bundle, "gate.v"), "gate file"),
                             .gold_module = py::require_str(gold_module, "gold_module"),
                             .gate_module = py::require_str(gate_module, "gate_module"),
                             .timeout_s = static_cast<double>(timeout),
                             .env = yosys_env()};
    bundle_sources(sim);
    named_reset(sim);
    signature_overrides(sim);
    sim_referee::Result judged = py::confirm_refutation(std::move(sim));
    if (judged.verdict == sim_referee::Verdict::Refuted) return std::nullopt;
    if (!judged.trace.empty()) vlog("  [engine] simulation referee: " + sim_referee::with_trace(judged));
    return judged.reason;
  }

  void run();
  bool design_refused(const nb::object& gate_file);
  const char* combo_check();
  void withhold_unfounded_acceptance(const nb::object& gate_file);
  void decide_after_proof();
  void confirm_with_ebmc(double start);
  void fallback_chain();
  void lean_step();
  void kinduction_step();
  void dsec_step();
  bool export_aiger(AigerDesign (&designs)[2], nb::handle validate, nb::handle sanitize);
  bool aiger_ports_match(const AigerDesign (&designs)[2]);
  void run_dsec(const std::string& abc, const AigerDesign (&designs)[2], nb::handle sanitize);
  nb::dict finish();
};

void Cascade::run() {
  nb::object verify_combo_equiv = py::from_import("tarnis.sec.closed_loop.yosys_equiv", "verify_combo_equiv");
  // Obtained by name at each call, unlike the services the module binds when it loads.
  nb::object sandbox = py::from_import("tarnis.security.path_sanitizer", "sandbox_path");
  nb::list roots;
  roots.append(iter_bundle);
  gold_copy = py::sandboxed(sandbox, py::path_join(iter_bundle, sig["gold_sv"]), roots);
  work_dir = py::path_join(iter_bundle, "_sec_work");
  nb::object gate_file = py::path_join(iter_bundle, "gate.v");
  if (design_refused(gate_file)) return;

  double start = clock::wall_seconds();
  yeq = verify_combo_equiv(nb::arg("gold_path") = gold_copy, nb::arg("gate_path") = gate_file,
                           nb::arg("gold_module") = gold_module, nb::arg("gate_module") = gate_module,
                           nb::arg("timeout_sec") = timeout);
  elapsed = clock::wall_seconds() - start;
  std::string rs = combo_check();
  if (rs == verdict::kPass) {
    confirm_with_ebmc(start);
    decide_after_proof();
  } else if (rs == verdict::kFail) {
    outcome = "inconclusive";
    outcome_reason = "yosys combo equiv refuted: " + py::str_of(yeq.attr("detail"));
  } else {
    outcome = "inconclusive";
    outcome_reason = "yosys combo equiv inconclusive: " + (combo_withheld.empty() ? py::str_of(yeq.attr("detail"))
                                                                                 : combo_withheld);
    // The check refuted what yosys reads: no later proof of that reading may count.
    if (!combo_withheld.empty()) refuted_by = "yosys combo equiv";
    fallback_chain();
  }
  withhold_unfounded_acceptance(gate_file);
  referee_acceptance(gate_file);
}

// No engine runs on a design the file-access policy refuses: such a gate is never proved.
bool Cascade::design_refused(const nb::object& gate_file) {
  // (design, is a gate): the gates are held to the gate rules as well.
  std::vector<std::pair<nb::object, bool>> designs{{gold_copy, false}, {gate_file, true}};
  for (auto [d, gate] : {std::pair{gold_for_verify, false}, std::pair{gate_for_verify, true}})
    if (!d.is_none()) designs.emplace_back(nb::borrow(d), gate);
  for (nb::handle d : deps) designs.emplace_back(nb::borrow(d), false);
  for (const auto& [d, gate] : designs) {
    std::string path = py::require_path(d, "design path");
    auto role = gate ? gate_policy::Role::gate_file : gate_policy::Role::design;
    auto refusal = py::without_gil([&]() -> std::optional<std::string> {
      if (!files::exists(path)) return std::nullopt;  // a missing file is the engines' own failure
      return gate_policy::check_file_in_place(path, role);
    });
    if (refusal) {
      outcome = "inconclusive";
      outcome_reason = "design refused by the design-text policy: " + *refusal;
      vlog("  [engine] " + outcome_reason);
      return true;
    }
  }
  return false;
}

// An acceptance that rests on a check that contradicts itself, or on a gold and gate that are one
// file (every engine would compare a design with itself), is withheld.
void Cascade::withhold_unfounded_acceptance(const nb::object& gate_file) {
  if (outcome != "accepted" && outcome != "accepted_single_engine") return;
  std::string why;
  if (combo_claimed_both) why = "yosys combinational check reported both PROVED and REFUTED";
  else if (same_file(gold_copy, gate_file)) why = "gold copy and gate.v are the same file";
  else return;
  vlog("  [engine] not accepting: " + why);
  outcome = "inconclusive";
  outcome_reason = "not accepted: " + why;
}

// The yosys combinational check's result word (PASS, FAIL or INCONCLUSIVE), recorded as the
// combo_equiv verdict and reported as a verify attempt.
const char* Cascade::combo_check() {
  nb::dict payload;
  payload["iteration_index"] = iteration_index;
  payload["parent_run_id"] = parent_run_id;
  payload["engine"] = yeq.attr("method");
  payload["bound"] = 0;
  payload["elapsed_sec"] = elapsed;
  // Each flag is read once so the verdict, the result word and the decision agree.
  bool proved = py::truthy(yeq.attr("proved"));
  bool refuted = py::truthy(yeq.attr("refuted"));
  const char *word, *result_str, *diag;
  // A check that claims both is reported as proved; its acceptance is withheld at the end.
  combo_claimed_both = proved && refuted;
  // A refutation stands only where simulation of the source texts shows it.
  if (refuted && !proved) {
    if (auto why = refutation_withheld()) {
      combo_withheld = *why;
      refuted = false;
    }
  }
  if (proved) {
    word = verdict::kProved, result_str = verdict::kPass, diag = "yosys_combo_equiv";
  } else if (refuted) {
    word = verdict::kRefuted, result_str = verdict::kFail, diag = "yosys_combo_refuted";
  } else {
    word = verdict::kInconclusive, result_str = verdict::kInconclusive, diag = "yosys_combo_inconclusive";
  }
  property_verdicts["combo_equiv"] = word;
  payload["result"] = result_str;
  payload["detail"] = yeq.attr("detail");
  payload["diagnostic_class"] = diag;
  obs.attr("emit")("verify_attempt", nb::arg("run_subtype") = "theorem_proving", nb::arg("payload") = payload);
  return result_str;
}

// yosys proved: the EBMC confirmation and the obligation gate decide how far the proof goes.
void Cascade::decide_after_proof() {
  if (ebmc_confirmatory == verdict::kRefuted) {
    outcome = "errored";
    outcome_reason = "ENGINE DISAGREEMENT: yosys PROVED but EBMC REFUTED \u2014 investigate before shipping";
  } else if (ebmc_confirmatory == verdict::kProved) {
    if (consult_gate("yosys_ebmc_combo_equivalence", "yosys_ebmc_combo")) {
      outcome = "accepted";
      outcome_reason = "yosys combo equiv proved (" + py::str_of(yeq.attr("proven_cells")) + " cells, " +
                       py::str_of(yeq.attr("method")) + ") + EBMC PROVED";
    } else {
      outcome = "inconclusive";
      outcome_reason = "yosys+EBMC combo proved but obligation not discharged";
    }
  } else if (nb::str(yeq.attr("method")).equal(nb::str("yosys_dual_engine")) &&
             PyUnicode_Check(yeq.attr("method").ptr())) {
    if (consult_gate("yosys_dual_engine_equivalence", "yosys_dual_engine")) {
      std::string note = ebmc_confirmatory != "not_run" ? " + EBMC " + ebmc_confirmatory : "";
      outcome = "accepted_single_engine";
      outcome_reason = "yosys dual-engine proved (equiv + SAT miter)" + note +
                       ". Single-engine only: EBMC did not independently confirm.";
    } else {
      outcome = "inconclusive";
      outcome_reason = "yosys dual-engine proved but obligation not discharged";
    }
  } else {
    if (consult_gate("yosys_single_engine_equivalence", "yosys_equiv_induct")) {
      outcome = "accepted_single_engine";
      outcome_reason = "yosys equiv_induct proved (" + py::str_of(yeq.attr("proven_cells")) + " cells, " +
                       py::str_of(yeq.attr("method")) + "). EBMC confirmatory: " + ebmc_confirmatory +
                       ". Single-engine only: dual-engine confirmation required for full acceptance.";
    } else {
      outcome = "inconclusive";
      outcome_reason = "yosys single-engine proved but obligation not discharged";
    }
  }
}

void Cascade::confirm_with_ebmc(double start) {
  long long b = bound > 5 ? 5 : bound;
  auto err = py::catch_ordinary([&] {
    nb::object r = verify_sec_fn(
        nb::arg("gold_sv") = gold_for_verify, nb::arg("gate_v") = gate_for_verify, nb::arg("gold_module") = gold_module,
        nb::arg("gate_module") = gate_module, nb::arg("ports") = ports, nb::arg("mode") = "bmc", nb::arg("bound") = b,
        nb::arg("clock_port") = "", nb::arg("reset_port") = "", nb::arg("reset_active_low") = true,
        nb::arg("timeout_sec") = 60, nb::arg("work_dir") = work_dir, nb::arg("dep_files") = deps);
    bool p = py::truthy(r.attr("proved"));
    bool f = py::truthy(r.attr("refuted"));
    // A run that claims a refutation is never read as a proof.
    ebmc_confirmatory = f ? verdict::kRefuted : (p ? verdict::kProved : verdict::kInconclusive);
  });
  if (err) ebmc_confirmatory = "timeout_or_error";
  property_verdicts["ebmc_confirmatory"] = ebmc_confirmatory;

  nb::dict payload;
  payload["iteration_index"] = iteration_index;
  payload["parent_run_id"] = parent_run_id;
  payload["engine"] = "ebmc_bmc_confirmatory";
  payload["bound"] = b;
  payload["result"] = ebmc_confirmatory == verdict::kProved
                        ? verdict::kPass
                        : (ebmc_confirmatory == verdict::kRefuted ? verdict::kFail : verdict::kInconclusive);
  payload["elapsed_sec"] = py::py_round(clock::wall_seconds() - start, 2);
  payload["diagnostic_class"] = "combo_ebmc_confirmatory";
  payload["detail"] = "EBMC 60s confirmatory on combo block: " + ebmc_confirmatory;
  obs.attr("emit")("verify_attempt", nb::arg("run_subtype") = "theorem_proving", nb::arg("payload") = payload);
}

void Cascade::fallback_chain() {
  auto step = [&](const char* error_line, auto&& body) {
    auto err = py::catch_ordinary(body);
    if (err) vlog(error_line + err->text);
  };
  step("  [engine] Lean tiebreaker error: ", [&] { lean_step(); });
  if (outcome == "inconclusive") step("  [engine] EBMC fallback error: ", [&] { kinduction_step(); });
  if (outcome == "inconclusive" && !kinduction_proved) step("  [engine] ABC dsec error: ", [&] { dsec_step(); });
}

void Cascade::lean_step() {
  nb::object auto_theorem = py::from_import("tarnis.lean_tiebreak", "auto_theorem");
  nb::str gate_text = py::read_text_file(py::fspath(py::path_join(iter_bundle, "gate.v")), true);
  nb::str gold_text = py::read_text_file(py::fspath(gold_copy), true);
  if (!arithmetic(py::text_utf8(gate_text, "gate text"))) return;
  vlog("  [engine] arithmetic detected, trying Lean tiebreaker");
  nb::object r = auto_theorem(gold_text, gate_text, 16);
  if (py::truthy(r.attr("proved"))) {
    outcome = "inconclusive";
    outcome_reason = kLeanHint;
    nb::object theorem = r.attr("theorem_source");
    if (py::truthy(theorem)) {
      work_dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
      std::string path = py::fspath(py::path_join(work_dir, "lean_proof.lean"));
      std::string body = py::utf8_of(theorem, "theorem_source");
      py::without_gil([&] { files::replace_file(path, body); });  // never through a link
    }
    vlog("  [engine] Lean tiebreaker: PROVED (hint only, not accepting)");
  } else if (py::truthy(r.attr("refuted"))) {
    outcome = "inconclusive";
    outcome_reason = "Lean auto_theorem refuted: " + py::str_of(r.attr("counterexample")) +
                     ". Optimization may be unsound.";
    if (refuted_by.empty()) refuted_by = "Lean auto_theorem";
    vlog("  [engine] Lean tiebreaker: REFUTED");
  } else {
    vlog("  [engine] Lean tiebreaker: inconclusive, falling through");
  }
}

void Cascade::kinduction_step() {
  nb::object run_ebmc = py::from_import("tarnis.sv.ebmc", "run_ebmc");
  nb::object miter = py::path_join(work_dir, "miter.sv");
  std::string miter_path = py::fspath(miter);
  // Only a miter built here, for this gold and gate, may decide: one left by an earlier call
  // (or by anyone else) is removed first, and a failed build leaves no file behind.
  remove_stale(miter_path);
  if (!py::truthy(gold_for_verify) || !py::truthy(gate_for_verify)) return;
  if (proc::find_on_path("yosys").empty()) return;  // no tool, no miter
  if (same_file(gold_for_verify, gate_for_verify)) return;
  nb::object validate = py::from_import("tarnis.security.path_sanitizer", "validate_verilog_identifier");
  validate(gold_module, "gold_module");
  validate(gate_module, "gate_module");
  nb::object sanitize = m.attr("sanitize_yosys_path");
  const std::string gold = engine_source(true, sanitize), gate = engine_source(false, sanitize);
  std::string out = py::utf8_of(sanitize(miter), "sanitized miter path");
  work_dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  YosysRun run = run_yosys(engines::miter_script(gold, py::require_str(gold_module, "gold_module"), gate,
                                                 py::require_str(gate_module, "gate_module"), out),
                           60);
  if (!run.ok || !nonempty_regular_file(miter_path)) {
    remove_stale(miter_path);
    if (run.ok) run.transcript = "ERROR: no miter written";
    note_not_run("EBMC k-induction", run, engines::failing_side(run.transcript, gate), sanitize);
    return;
  }

  vlog("  [engine] yosys inconclusive, trying EBMC k-induction on miter");
  nb::object r = run_ebmc(miter, nb::arg("top_module") = "miter", nb::arg("bound") = 20,
                          nb::arg("mode") = "k_induction", nb::arg("timeout_sec") = timeout > 300 ? 300 : timeout);
  nb::tuple mapped = iteration_outcome_from_bmc_result(r);
  std::string word = py::utf8_of(mapped[0], "mapped verdict");
  std::optional<std::string> withheld;
  nb::object diag = mapped[1];
  if (word == verdict::kPass) {
    kinduction_proved = true;  // the ABC step does not run after a k-induction proof
    outcome = "accepted_single_engine";
    outcome_reason = "yosys inconclusive but EBMC k-induction proved (" + py::str_of(r.attr("proved")) +
                     " properties, k=20). Single-engine (EBMC only).";
    vlog("  [engine] EBMC k-induction closed the gap");
    if (!refuted_by.empty()) {
      disagreement(refuted_by, "EBMC k-induction");
      vlog("  [engine] EBMC k-induction proved, but " + refuted_by + " refuted: not accepting");
    }
  } else if (word == verdict::kFail && (withheld = refutation_withheld())) {
    // What yosys reads is refuted, but no simulation shows it: no later proof of that reading
    // counts, and nothing is refuted.
    if (refuted_by.empty()) refuted_by = "EBMC k-induction";
    vlog("  [engine] EBMC k-induction refuted, but " + *withheld + ": inconclusive");
  } else if (word == verdict::kFail) {
    // The EBMC wrapper refutes only from reset (or the designs' own initial values, or without
    // registers), and says so with the trace in its detail: that goes to the log, on a line of
    // its own after the verdict line.
    nb::object detail = py::getattr_or(r, "detail", nb::none());
    outcome = "inconclusive";
    outcome_reason = "yosys inconclusive, EBMC refuted (" + py::str_of(r.attr("refuted")) +
                     " properties). Optimization may be unsound.";
    if (refuted_by.empty()) refuted_by = "EBMC k-induction";
    vlog("  [engine] EBMC k-induction refuted");
    if (py::truthy(detail)) vlog("  [engine] EBMC k-induction trace: " + py::str_of(detail));
  } else {
    std::string line = "  [engine] EBMC k-induction also inconclusive";
    if (py::truthy(diag)) line += " (" + py::str_of(diag) + ")";
    vlog(line);
  }
}

void Cascade::dsec_step() {
  std::string abc = proc::find_on_path("yosys-abc");
  if (abc.empty()) abc = proc::find_on_path("abc");
  if (abc.empty() || !py::truthy(gold_for_verify) || !py::truthy(gate_for_verify)) return;
  vlog("  [engine] trying ABC dsec (unbounded sequential equiv)");
  if (same_file(gold_for_verify, gate_for_verify)) {
    vlog("  [engine] ABC dsec inconclusive (gold and gate are the same file)");
    return;
  }

  nb::object validate = py::from_import("tarnis.security.path_sanitizer", "validate_verilog_identifier");
  nb::object sanitize = m.attr("sanitize_yosys_path");
  AigerDesign designs[2] = {
      {gold_for_verify, gold_module, "gold_module", "gold.aig", "gold.aig.map", "gold.clocks"},
      {gate_for_verify, gate_module, "gate_module", "gate.aig", "gate.aig.map", "gate.clocks"}};
  if (!export_aiger(designs, validate, sanitize)) return;
  if (!aiger_ports_match(designs)) return;
  run_dsec(abc, designs, sanitize);
}

// Each design exported to AIGER in this call (with its port map and clock list); whether both
// exports succeeded. Files of an earlier call must never decide: they are removed first.
bool Cascade::export_aiger(AigerDesign (&designs)[2], nb::handle validate, nb::handle sanitize) {
  for (AigerDesign& d : designs) {
    d.aig_path = py::fspath(py::path_join(work_dir, d.aig));
    d.map_path = py::fspath(py::path_join(work_dir, d.map));
    d.clocks_path = py::fspath(py::path_join(work_dir, d.clocks));
    remove_stale(d.aig_path);
    remove_stale(d.map_path);
    remove_stale(d.clocks_path);
  }
  for (AigerDesign& d : designs) {
    validate(d.module, d.label);
    const bool gold = &d == &designs[0];
    std::string src = engine_source(gold, sanitize);
    std::string target = py::utf8_of(sanitize(nb::str(d.aig_path.c_str())), "sanitized AIGER path");
    std::string map = py::utf8_of(sanitize(nb::str(d.map_path.c_str())), "sanitized map path");
    std::string clocks = py::utf8_of(sanitize(nb::str(d.clocks_path.c_str())), "sanitized clocks path");
    YosysRun run =
        run_yosys(engines::aiger_export_script(src, py::require_str(d.module, d.label), map, clocks, target), 60);
    d.exported = run.ok && nonempty_regular_file(d.aig_path);
    if (!d.exported) {
      // One design that cannot be exported ends the step: the other's export would decide nothing.
      remove_stale(d.aig_path);
      if (run.ok) run.transcript = "ERROR: no AIGER file written for " + std::string(d.label);
      note_not_run("ABC dsec", run, gold ? "gold" : "gate", sanitize);
      return false;
    }
  }
  return designs[0].exported && designs[1].exported;
}

// dsec pairs inputs and outputs by position: the two exports must name the same ports in the
// same order, and no register may have become an extra (uninitialised-start) input.
// Their flip-flops must also run on the same clock port (AIGER has one implicit clock).
bool Cascade::aiger_ports_match(const AigerDesign (&designs)[2]) {
  std::optional<engines::AigerPorts> ports_of[2];
  std::vector<std::string> clocks_of[2];
  for (int i = 0; i < 2; ++i) {
    std::string text = py::without_gil([&] { return files::read_bytes(designs[i].map_path); });
    ports_of[i] = engines::read_aiger_map(text);
    clocks_of[i] = engines::clock_names(py::without_gil([&] { return files::read_bytes(designs[i].clocks_path); }));
  }
  if (clocks_of[0] != clocks_of[1]) {
    vlog("  [engine] ABC dsec inconclusive (gold and gate flip-flops use different clocks)");
    return false;
  }
  if (!ports_of[0] || !ports_of[1] || !(*ports_of[0] == *ports_of[1]) || ports_of[0]->outputs.empty()) {
    vlog("  [engine] ABC dsec inconclusive (gold and gate AIGER ports differ in name or order)");
    return false;
  }
  return true;
}

// ABC dsec on the two exports; only an "equivalent" answer no engine contradicted, with the
// obligation gate's consent, accepts.
void Cascade::run_dsec(const std::string& abc, const AigerDesign (&designs)[2], nb::handle sanitize) {
  std::string gold_aig = py::utf8_of(sanitize(nb::str(designs[0].aig_path.c_str())), "sanitized AIGER path");
  std::string gate_aig = py::utf8_of(sanitize(nb::str(designs[1].aig_path.c_str())), "sanitized AIGER path");
  proc::Spec spec;
  spec.argv = {abc, "-c", "read_aiger " + gold_aig + "; dsec " + gate_aig};
  spec.env = yosys_env();
  spec.timeout_s = static_cast<double>(timeout > 300 ? 300 : timeout);
  proc::Result r = py::run_process(spec, /*raise_errors=*/true);
  std::string out = py::utf8_of(py::decode_text(r.out, false), "abc output");

  switch (engines::classify_dsec(out)) {
    case engines::DsecVerdict::Equivalent:
      if (consult_gate("abc_dsec_equivalence", "abc_dsec")) {
        outcome = "accepted";
        outcome_reason =
            "yosys+EBMC inconclusive but ABC dsec proved sequential equivalence (unbounded). Dual-engine: ABC dsec.";
      } else {
        nb::object detail = nb::handle(gate_obligations[gate_obligations.size() - 1]).attr("assumption_detail");
        outcome = "inconclusive";
        outcome_reason = "ABC dsec proved but obligation gate rejected: " +
                         (py::truthy(detail) ? py::str_of(detail) : std::string("undischarged"));
      }
      vlog("  [engine] ABC dsec proved equivalence");
      if (outcome == "accepted" && !refuted_by.empty()) {
        disagreement(refuted_by, "ABC dsec");
        vlog("  [engine] ABC dsec proved, but " + refuted_by + " refuted: not accepting");
      }
      break;
    case engines::DsecVerdict::NotEquivalent:
      // dsec starts both designs from their initial values, not from a reset, and shows no
      // trace: its difference is no refutation, and the outcome stays as it was.
      vlog("  [engine] ABC dsec: NOT equivalent");
      vlog("  [engine] ABC dsec compared from the initial values (no reset applied, no trace): no refutation");
      break;
    case engines::DsecVerdict::Undecided:
      vlog("  [engine] ABC dsec inconclusive");
      break;
  }
}

nb::dict Cascade::finish() {
  // Block-memory write-back: best effort, never fails the call.
  auto err = py::catch_ordinary([&] {
    nb::object record_success = py::from_import("tarnis.sec.closed_loop.block_memory", "record_success");
    nb::object record_refutation = py::from_import("tarnis.sec.closed_loop.block_memory", "record_refutation");
    nb::object gold_sv = sig.attr("get")("gold_sv");
    std::string key = py::truthy(gold_sv) ? py::str_of(py::path_join(inputs_dir, gold_sv)) : "";
    if (key.empty()) return;
    nb::object cls = proposal.attr("transformation_class").attr("value");
    if (outcome == "accepted" && py::truthy(gold_cells_pre) && py::truthy(gate_cells_pre)) {
      double delta = py::py_round(nb::cast<double>(py::import("builtins").attr("float")(
                                      (gate_cells_pre - gold_cells_pre) / gold_cells_pre)) * 100.0, 2);
      record_success(nb::arg("block_path") = key, nb::arg("transformation_class") = cls,
                     nb::arg("measured_delta_pct") = delta, nb::arg("gold_cells") = gold_cells_pre,
                     nb::arg("gate_cells") = gate_cells_pre, nb::arg("engine") = "yosys_equiv",
                     nb::arg("elapsed_seconds") = elapsed);
    } else if (outcome == "inconclusive" || outcome == "errored") {
      record_refutation(nb::arg("block_path") = key, nb::arg("transformation_class") = cls,
                        nb::arg("claimed_delta_pct") = proposal.attr("claimed_area_delta_pct"),
                        nb::arg("refutation_reason") = text::codepoint_prefix(outcome_reason, 500),
                        nb::arg("elapsed_seconds") = elapsed);
    }
  });
  if (err) {
    std::string line = "[tarnis] block_memory write-back failed: " + err->type_name + ": " + err->text + "\n";
    py::import("sys").attr("stderr").attr("write")(line);
  }

  nb::object classify = py::from_import("tarnis.proof_obligation", "classify_obligation");
  nb::list obligations;
  for (nb::handle o : gate_obligations) obligations.append(o);
  for (auto [name, verdict] : property_verdicts) {
    std::string engine = engine_name(name);
    obligations.append(classify(nb::arg("property_name") = name, nb::arg("engine_verdict") = verdict,
                                nb::arg("engine_name") = engine));
  }
  nb::list ledger;
  for (nb::handle o : obligations) ledger.append(o.attr("to_ledger_entry")());

  nb::object measured = nb::none();
  if (py::truthy(gold_cells_pre) && py::truthy(gate_cells_pre))
    measured = nb::float_(py::py_round(
        nb::cast<double>(py::import("builtins").attr("float")((gate_cells_pre - gold_cells_pre) / gold_cells_pre)) *
            100.0,
        2));

  nb::dict result;
  result["iteration_index"] = iteration_index;
  result["outcome"] = outcome;
  result["outcome_reason"] = outcome_reason;
  result["transformation_class"] = proposal.attr("transformation_class").attr("value");
  result["claimed_area_delta_pct"] = proposal.attr("claimed_area_delta_pct");
  result["bridges_used"] = bridges_used;
  result["property_verdicts"] = property_verdicts;
  result["proof_obligations"] = ledger;
  result["obligations"] = obligations;
  result["gold_cells"] = gold_cells_pre;
  result["gate_cells"] = gate_cells_pre;
  result["measured_delta_pct"] = measured;
  return result;
}

}  // namespace

nb::dict run_yosys_equiv_verification(nb::handle m, const EquivRequest& request) {
  Cascade c(m, request);
  c.run();
  return c.finish();
}

}  // namespace tarnis::sorvane
