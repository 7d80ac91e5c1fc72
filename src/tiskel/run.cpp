#include "run.hpp"

#include <filesystem>

#include "tarnis/clock.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/plain_case.hpp"
#include "tarnis/process.hpp"
#include "tarnis/provable_subset.hpp"
#include "tarnis/py.hpp"
#include "tarnis/sim_referee.hpp"
#include "tarnis/testbench.hpp"
#include "tarnis/text.hpp"
#include "tarnis/yosys_json.hpp"

namespace tarnis::tiskel {

namespace {

constexpr double kRenameTimeoutSec = 60;
constexpr long long kPortsTimeoutSec = 30;

}  // namespace

nb::object extract_ports(const std::string& sv_path, const std::string& module, long long timeout_sec) {
  std::string yosys = proc::find_on_path("yosys");
  if (yosys.empty()) return nb::none();
  files::TempDir tmp("tarnis_ports_");
  std::string json_path = tmp.path() + "/ports.json";

  proc::Spec spec;
  spec.argv = {yosys, "-p", ports_script(sv_path, module, json_path)};
  // yosys looks for a design's relative $readmem/`include names in its working directory first:
  // an empty private one leaves only the design's own folder, which the design policy checked.
  spec.cwd = tmp.path();
  // A zero or negative time-out expires at once, as it would for subprocess.
  spec.timeout_s = timeout_sec > 0 ? static_cast<double>(timeout_sec) : 1e-9;
  proc::Result r = py::run_process(spec);
  if (r.not_found) py::raise_os_error(r.start_errno ? r.start_errno : ENOENT, yosys);
  if (r.timed_out || r.exit_code != 0) return nb::none();
  if (!py::without_gil([&] { return files::is_regular_file(json_path); })) return nb::none();

  std::string raw = py::without_gil([&] { return files::read_bytes(json_path); });
  std::string missing_key;
  std::optional<std::vector<yosys_json::Port>> ports =
      py::without_gil([&] { return yosys_json::ports(raw, module, &missing_key); });
  if (!missing_key.empty()) throw nb::key_error(missing_key.c_str());
  if (!ports) return nb::none();
  nb::list out;
  for (const yosys_json::Port& p : *ports) {
    nb::dict rec;
    rec["name"] = py::to_str(p.name);
    rec["direction"] = py::to_str(p.direction);
    rec["width"] = nb::int_(p.width);
    out.append(rec);
  }
  return out;
}

std::vector<MiterPort> miter_ports(nb::handle ports) {
  std::vector<MiterPort> out;
  nb::object one = nb::int_(1);
  for (nb::handle rec : ports) {
    nb::object direction = nb::object(rec["direction"]);
    std::optional<std::string> dir = py::utf8_if_text(direction);
    if (!dir || (*dir != "input" && *dir != "output")) continue;
    MiterPort p;
    p.direction = *dir;
    p.name = py::utf8_of(nb::object(rec["name"]), "port name");
    PyObject* top = PyNumber_Subtract(nb::object(rec["width"]).ptr(), one.ptr());
    if (!top) throw nb::python_error();
    nb::object top_obj = nb::steal(top);
    PyObject* text = PyObject_Format(top_obj.ptr(), nullptr);
    if (!text) throw nb::python_error();
    p.range_top = py::utf8_of(nb::steal(text), "width");
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

nb::dict result_map(bool proved, bool refuted, double elapsed, const std::string& detail) {
  nb::dict d;
  d["proved"] = nb::bool_(proved);
  d["refuted"] = nb::bool_(refuted);
  d["elapsed"] = nb::float_(elapsed);
  d["detail"] = py::to_str(detail);
  return d;
}

// (name, direction, width) triples, sorted: the interface two port lists must share.
nb::list interface_of(nb::handle ports) {
  nb::list triples;
  for (nb::handle p : ports)
    triples.append(nb::make_tuple(nb::object(p["name"]), nb::object(p["direction"]), nb::object(p["width"])));
  triples.attr("sort")();
  return triples;
}

// Port records as extract_ports writes them, back as plain ports; nothing for a record of
// another shape (the log line is left out, the run's result stays).
std::optional<std::vector<yosys_json::Port>> port_list(nb::handle ports) {
  std::vector<yosys_json::Port> out;
  for (nb::handle p : ports) {
    std::optional<std::string> name = py::utf8_if_text(nb::object(p["name"]));
    std::optional<std::string> direction = py::utf8_if_text(nb::object(p["direction"]));
    size_t width = 0;
    if (!name || !direction || !nb::try_cast<size_t>(nb::object(p["width"]), width)) return std::nullopt;
    out.push_back({*name, *direction, width});
  }
  return out;
}

bool direction_is(nb::handle port, const char* want) {
  std::optional<std::string> d = py::utf8_if_text(nb::object(port["direction"]));
  return d && *d == want;
}

std::string write_file(const std::string& path, const std::string& text) {
  py::without_gil([&] { files::write_new_file(path, text); });
  return path;
}

// One run's designs and what each step learns about them, for the next. A step returns the
// reason the run ends inconclusive, or nothing to go on.
struct TiskelRun {
  std::string gold, gate, gold_mod, gate_mod;
  double start = clock::wall_seconds();
  nb::object gold_ports;
  std::string clk, rst;
  bool active_low = false;
  std::vector<MiterPort> ports;
  std::string renamed[2];
  bool asynchronous = false;  // a flip-flop of either design has an asynchronous control

  nb::dict inconclusive(const std::string& reason) const {
    return result_map(false, false, clock::wall_seconds() - start, "observational miter not built: " + reason);
  }

  // Design text is untrusted: nothing a tool would run or open on its behalf may reach yosys.
  // A missing file is left to the port extraction, which reports it as a failed extraction.
  std::optional<std::string> refused_design() const {
    for (auto [label, path] : {std::pair{"gold", &gold}, std::pair{"gate", &gate}}) {
      std::optional<std::string> refusal = py::without_gil([&]() -> std::optional<std::string> {
        if (!files::is_regular_file(*path)) return std::nullopt;
        return gate_policy::check_file(*path, files::parent_dir(*path),
                                       path == &gate ? gate_policy::Role::gate_file : gate_policy::Role::design);
      });
      if (refusal) return std::string(label) + " design refused: " + *refusal;
    }
    return std::nullopt;
  }

  // Both designs must show the same inputs and outputs (no inout), with at least one output.
  std::optional<std::string> compare_interfaces() {
    gold_ports = extract_ports(gold, gold_mod, kPortsTimeoutSec);
    nb::object gate_ports = extract_ports(gate, gate_mod, kPortsTimeoutSec);
    if (gold_ports.is_none() || gate_ports.is_none()) return "port extraction failed (yosys elaborate)";
    for (nb::handle p : gold_ports)
      if (!direction_is(p, "input") && !direction_is(p, "output")) return "inout ports unsupported";
    if (!interface_of(gold_ports).equal(interface_of(gate_ports))) {
      // The reason stays as it is; the port that differs goes to the log.
      auto gold_list = port_list(gold_ports), gate_list = port_list(gate_ports);
      if (gold_list && gate_list)
        if (auto which = yosys_json::port_difference(*gold_list, *gate_list))
          py::logger("tarnis.tiskel").attr("warning")(py::to_str("gold/gate port interfaces differ: " + *which));
      return "gold/gate port interfaces differ";
    }
    bool has_output = false;
    for (nb::handle p : gold_ports) has_output = has_output || direction_is(p, "output");
    if (!has_output) return "no output ports: nothing observable to compare, refusing vacuous miter";
    return std::nullopt;
  }

  // The host's clock and reset detection on the gold text; the miter needs both.
  std::optional<std::string> detect_clock_reset() {
    nb::object detect = py::from_import("tarnis.sec.closed_loop.optimize_cli", "auto_detect_clock_reset");
    nb::object found = detect(py::read_text_locale(gold));
    nb::list values = nb::list(found);  // unpacking: anything iterable with exactly three items
    if (values.size() != 3) {
      std::string msg = values.size() > 3 ? "too many values to unpack (expected 3)"
                                          : "not enough values to unpack (expected 3, got " +
                                                std::to_string(values.size()) + ")";
      throw nb::value_error(msg.c_str());
    }
    nb::object clk_obj = values[0], rst_obj = values[1], low_obj = values[2];
    if (!py::truthy(clk_obj)) return "no clock port detected (sequential path only)";
    if (!py::truthy(rst_obj))
      return "no reset port detected; observational miter requires reset normalization of symbolic initial state";
    clk = py::require_str(clk_obj, "clk");
    rst = py::require_str(rst_obj, "rst");
    active_low = py::truthy(low_obj);
    return std::nullopt;
  }

  std::optional<std::string> collect_miter_ports() {
    ports = miter_ports(gold_ports);
    std::vector<std::string> ins, outs;
    for (const MiterPort& p : ports) (p.direction == "input" ? ins : outs).push_back(p.name);
    return miter_name_problem(ins, outs, clk, rst);
  }

  // Each design renamed and elaborated by yosys into `dir`, for the miter to instantiate.
  std::optional<std::string> rename_designs(const std::string& yosys, const std::string& dir,
                                            const std::string& shiftx_map) {
    const std::pair<const char*, std::pair<const std::string*, const std::string*>> designs[2] = {
        {"gold", {&gold, &gold_mod}}, {"gate", {&gate, &gate_mod}}};
    for (int i = 0; i < 2; ++i) {
      const std::string label = designs[i].first;
      std::string out = dir + "/" + label + "_renamed.v";
      std::string async_list = dir + "/" + label + "_async.txt";
      files::TempDir scratch("tarnis_cwd_", dir);  // empty working directory, as for the ports
      // The gold's cases as the simulator reads them (tarnis/plain_case.hpp).
      const std::string source = i == 0 ? py::without_gil([&] { return plain_case::file_for_engines(gold, dir); })
                                        : *designs[i].second.first;
      proc::Spec spec;
      spec.argv = {yosys, "-p",
                   rename_script(source, *designs[i].second.second, label, clk, shiftx_map, async_list, out)};
      spec.cwd = scratch.path();
      spec.timeout_s = kRenameTimeoutSec;
      proc::Result r = py::run_process(spec, /*raise_errors=*/true);
      // yosys 0.23 reads several asynchronous set/reset signals by its own priority, not the
      // source's: what it writes back is another design.
      if (text::contains(r.out + r.err, "Complex async reset"))
        return label + " design has several asynchronous set/reset controls whose priority yosys misreads "
                       "(\"Complex async reset\"): not provable";
      std::optional<std::string> listed = py::without_gil([&]() -> std::optional<std::string> {
        if (!files::is_regular_file(async_list)) return std::nullopt;
        return files::read_bytes(async_list);
      });
      if (r.exit_code == 0 && !listed) {
        py::logger("tarnis.tiskel").attr("warning")(py::to_str(label + " rename/elaborate: no flip-flop list written"));
        return label + " rename/elaborate failed";
      }
      if (listed && !text::strip(*listed).empty()) asynchronous = true;
      if (r.exit_code != 0 || !py::without_gil([&] { return files::is_regular_file(out); })) {
        if (drivers_refused(r.out + r.err))
          return label + " design fails yosys check (conflicting drivers, a driven input or a logic loop)";
        if (auto outside = provable::violation(r.err + "\n" + r.out))
          return label + " " + *outside + "; the miter's engine steps every flip-flop and memory "
                 "port with the one rising clock " + clk;
        return label + " rename/elaborate failed";
      }
      renamed[i] = out;
    }
    return std::nullopt;
  }

  // The miter and its job file in `dir`, then SymbiYosys's verdict on them.
  nb::dict prove(const std::string& sby, const std::string& dir, long long timeout_sec) const {
    std::string miter = write_file(dir + "/miter.sv", observational_miter(ports, clk, rst, active_low, asynchronous));
    std::string job = write_file(dir + "/equiv.sby", job_file(renamed[0], renamed[1], miter, asynchronous));

    proc::Spec spec;
    spec.argv = {sby, "-f", job};
    spec.cwd = dir;
    spec.timeout_s = timeout_sec > 0 ? static_cast<double>(timeout_sec) : 1e-9;
    proc::Result r = py::run_process(spec);
    if (r.not_found) py::raise_os_error(r.start_errno ? r.start_errno : ENOENT, sby);
    if (r.timed_out)
      return result_map(false, false, clock::wall_seconds() - start,
                        "sby PDR timed out after " + std::to_string(timeout_sec) + "s");
    Verdict v = classify(r.out + r.err, r.exit_code);
    nb::object log = py::logger("tarnis.tiskel");
    if (!v.proved && !v.refuted)
      if (std::string why = failure_reason(r.out, r.err); !why.empty())
        log.attr("warning")(py::to_str(v.detail + ": " + why));
    // Where the counterexample starts the gate's registers, for a replay the reset leaves them free.
    std::vector<std::pair<std::string, std::string>> gate_start;
    if (v.refuted) {
      // The refutation is PDR's from the reset-normalised start; its trace goes to the log.
      if (auto trace = counterexample_trace(dir, miter, r.out + r.err, &gate_start))
        log.attr("info")(py::to_str("PDR counterexample (from reset, " + rst + "=" + (active_low ? "0" : "1") +
                                    " held in cycle 0): " + *trace));
    }
    if (v.proved || v.refuted) {
      // A proof counts only where simulation of the source texts, from the same reset, agrees;
      // a refutation only where that simulation refutes too. The miter starts each design's
      // registers apart, so a register the reset leaves free can make PDR refute designs that
      // are alike from reset: a refutation simulation does not show is no refutation.
      double left = static_cast<double>(timeout_sec) - (clock::wall_seconds() - start);
      sim_referee::Result judged = py::referee({.gold_path = gold, .gate_path = gate, .gold_module = gold_mod,
                                                .gate_module = gate_mod, .clock = clk, .reset = rst,
                                                .reset_active_low = active_low, .timeout_s = std::max(left, 1.0)});
      if (!judged.trace.empty()) {
        // Its own stimulus and reset sequence: its cycles count from its own start, not the
        // counterexample's.
        const long long held = testbench::SampleSpec{}.reset_cycles;
        log.attr("info")(py::to_str("simulation referee, on its own stimulus (its reset held in cycles 0 to " +
                                    std::to_string(held - 1) + "): " + judged.reason + "\n" + judged.trace));
      }
      // Where the reset leaves some of the gate's registers free (the gold's all decided), the
      // counterexample's own start for them decides: the refutation stands when the run from
      // there shows a 0/1 difference in both designs with nothing at x.
      if (v.refuted && judged.verdict == sim_referee::Verdict::Differs && !gate_start.empty()) {
        left = static_cast<double>(timeout_sec) - (clock::wall_seconds() - start);
        sim_referee::Result started = py::referee({.gold_path = gold, .gate_path = gate, .gold_module = gold_mod,
                                                   .gate_module = gate_mod, .clock = clk, .reset = rst,
                                                   .reset_active_low = active_low, .timeout_s = std::max(left, 1.0),
                                                   .gate_start = gate_start});
        log.attr("info")(py::to_str("simulation referee, the gate started where the counterexample starts it: " +
                                    sim_referee::with_trace(started)));
        if (started.verdict == sim_referee::Verdict::Refuted) judged = started;
      }
      // A difference only withholds the proof: PDR proved what yosys reads.
      if (v.proved && judged.verdict != sim_referee::Verdict::Agree)
        v = {false, false, judged.reason};
      else if (v.refuted && judged.verdict == sim_referee::Verdict::Agree)
        v = {false, false, v.detail + ", but simulation of the source texts from reset shows no difference (a "
                                      "register the reset leaves free starts apart in each design): inconclusive"};
      else if (v.refuted && judged.verdict != sim_referee::Verdict::Refuted)
        v = {false, false, v.detail + ", but simulation of the source texts from reset does not show it (" +
                               judged.reason + "): inconclusive"};
    }
    return result_map(v.proved, v.refuted, clock::wall_seconds() - start, v.detail);
  }

  // One line of inputs and outputs that shows the refutation, from a bounded yosys SAT run of the
  // same job to just past the frame ABC reported; nothing when that run shows no such step.
  std::optional<std::string> counterexample_trace(const std::string& dir, const std::string& miter,
                                                  const std::string& transcript,
                                                  std::vector<std::pair<std::string, std::string>>* gate_start) const {
    constexpr long long kMaxTraceSteps = 64;
    std::optional<long long> frame = failing_frame(transcript);
    std::string yosys = proc::find_on_path("yosys");
    if (!frame || *frame + 3 > kMaxTraceSteps || yosys.empty()) return std::nullopt;
    std::vector<std::string> outputs;
    for (const MiterPort& p : ports)
      if (p.direction == "output") outputs.push_back(p.name);
    std::string log = dir + "/trace.log";
    files::TempDir scratch("tarnis_cwd_", dir);
    proc::Spec spec;
    spec.argv = {yosys, "-q", "-p", trace_script(renamed[0], renamed[1], miter, asynchronous, *frame + 3, outputs, log)};
    spec.cwd = scratch.path();
    spec.timeout_s = kRenameTimeoutSec;
    proc::Result r = py::run_process(spec);
    if (r.exit_code != 0) return std::nullopt;
    return py::without_gil([&]() -> std::optional<std::string> {
      if (!files::is_regular_file(log)) return std::nullopt;
      const std::string table = files::read_bytes(log);
      *gate_start = gate_start_values(table);
      // Stepped once per cycle, the clock holds one value in every step: it says nothing.
      return describe_trace(table, outputs, asynchronous ? "step" : "cycle",
                            asynchronous ? "" : clk);
    });
  }
};

}  // namespace

nb::dict run_tiskel(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                    long long timeout_sec) {
  nb::object sanitize = py::from_import("tarnis.security.path_sanitizer", "sanitize_yosys_path");
  nb::object validate = py::from_import("tarnis.security.path_sanitizer", "validate_verilog_identifier");
  validate(gold_module, "gold_module");
  validate(gate_module, "gate_module");
  TiskelRun run;
  run.gold_mod = py::require_str(gold_module, "gold_module");
  run.gate_mod = py::require_str(gate_module, "gate_module");

  run.gold = paths::resolve_path(py::fspath(gold_path));
  run.gate = paths::resolve_path(py::fspath(gate_path));
  // Only a check: the resolved text itself is what the scripts quote.
  sanitize(py::to_str(run.gold));
  sanitize(py::to_str(run.gate));

  run.start = clock::wall_seconds();
  if (auto why = run.refused_design()) return run.inconclusive(*why);
  if (auto why = run.compare_interfaces()) return run.inconclusive(*why);
  if (auto why = run.detect_clock_reset()) return run.inconclusive(*why);
  if (auto why = run.collect_miter_ports()) return run.inconclusive(*why);

  std::string sby = proc::find_on_path("sby");
  if (sby.empty()) return run.inconclusive("sby not found on PATH");

  files::TempDir work("tarnis_sby_");
  std::string dir = std::filesystem::absolute(work.path()).lexically_normal().string();
  if (!job_path_safe(dir))
    return run.inconclusive("work directory " + dir +
                            " holds characters that cannot stand unquoted in the SymbiYosys job file (set TMPDIR)");

  std::string yosys = proc::find_on_path("yosys");
  if (yosys.empty()) return run.inconclusive("yosys not found on PATH");

  // The out-of-range select lowering is a file yosys reads, in this run's private folder.
  std::string shiftx_map = py::without_gil([&] { return provable::write_shiftx_map(dir); });
  if (auto why = run.rename_designs(yosys, dir, shiftx_map)) return run.inconclusive(*why);
  return run.prove(sby, dir, timeout_sec);
}

}  // namespace tarnis::tiskel
