#include "run.hpp"

#include <chrono>
#include <filesystem>

#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/json.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/process.hpp"
#include "tarnis/provable_subset.hpp"
#include "tarnis/py.hpp"

namespace tarnis::tiskel {

namespace {

constexpr double kRenameTimeoutSec = 60;
constexpr long long kPortsTimeoutSec = 30;

// A program on the caller's PATH, as the children inherit the caller's environment.
std::string on_path(const char* program) { return proc::which(program, proc::effective_path(proc::Spec{})); }

// `from module import name`, with the ImportError Python gives for a missing name.
nb::object from_import(const char* module, const char* name) {
  nb::object mod = py::import(module);
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw nb::python_error();
  }
  return nb::steal(v);
}

nb::object getitem(nb::handle d, const char* key) {
  PyObject* r = PyObject_GetItem(d.ptr(), nb::str(key).ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

struct JsonPort {
  std::string name, direction;
  size_t width;
};

// The ports of `module` in yosys's `write_json` output, in the file's order. A module or port
// list the file lacks gives no ports; text that is no JSON, or JSON not shaped as yosys writes
// it, gives nullopt (the extraction failed).
std::optional<std::vector<JsonPort>> ports_in_json(std::string_view text, const std::string& module) {
  std::optional<json::Value> data = json::parse(text);
  if (!data || !data->is_object()) return std::nullopt;
  std::vector<JsonPort> out;
  const json::Value* level = &*data;
  for (const std::string& key : {std::string("modules"), module, std::string("ports")}) {
    auto it = level->find(key);
    if (it == level->end()) return out;
    if (!it->is_object()) return std::nullopt;
    level = &*it;
  }
  for (const auto& [name, port] : level->items()) {
    if (!port.is_object()) return std::nullopt;
    auto direction = port.find("direction"), bits = port.find("bits");
    if (direction == port.end() || !direction->is_string() || bits == port.end() || !bits->is_array())
      return std::nullopt;
    out.push_back({name, direction->get<std::string>(), bits->size()});
  }
  return out;
}

std::string parent_dir(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

nb::object extract_ports(const std::string& sv_path, const std::string& module, long long timeout_sec) {
  std::string yosys = on_path("yosys");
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
  std::optional<std::vector<JsonPort>> ports = py::without_gil([&] { return ports_in_json(raw, module); });
  if (!ports) return nb::none();
  nb::list out;
  for (const JsonPort& p : *ports) {
    nb::dict rec;
    rec["name"] = nb::str(p.name.c_str(), p.name.size());
    rec["direction"] = nb::str(p.direction.c_str(), p.direction.size());
    rec["width"] = nb::int_(p.width);
    out.append(rec);
  }
  return out;
}

std::vector<MiterPort> miter_ports(nb::handle ports) {
  std::vector<MiterPort> out;
  nb::object one = nb::int_(1);
  for (nb::handle rec : ports) {
    nb::object direction = getitem(rec, "direction");
    std::optional<std::string> dir = py::utf8_if_text(direction);
    if (!dir || (*dir != "input" && *dir != "output")) continue;
    MiterPort p;
    p.direction = *dir;
    p.name = py::utf8_of(getitem(rec, "name"), "port name");
    PyObject* top = PyNumber_Subtract(getitem(rec, "width").ptr(), one.ptr());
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

using WallClock = std::chrono::system_clock;

double seconds_since(WallClock::time_point t0) {
  return std::chrono::duration<double>(WallClock::now() - t0).count();
}

nb::dict result_map(bool proved, bool refuted, double elapsed, const std::string& detail) {
  nb::dict d;
  d["proved"] = nb::bool_(proved);
  d["refuted"] = nb::bool_(refuted);
  d["elapsed"] = nb::float_(elapsed);
  d["detail"] = nb::str(detail.c_str(), detail.size());
  return d;
}

// (name, direction, width) triples, sorted: the interface two port lists must share.
nb::list interface_of(nb::handle ports) {
  nb::list triples;
  for (nb::handle p : ports)
    triples.append(nb::make_tuple(getitem(p, "name"), getitem(p, "direction"), getitem(p, "width")));
  triples.attr("sort")();
  return triples;
}

bool direction_is(nb::handle port, const char* want) {
  std::optional<std::string> d = py::utf8_if_text(getitem(port, "direction"));
  return d && *d == want;
}

std::string write_file(const std::string& path, const std::string& text) {
  py::without_gil([&] { files::write_new_file(path, text); });
  return path;
}

}  // namespace

nb::dict run_tiskel(nb::handle gold_path, nb::handle gate_path, nb::handle gold_module, nb::handle gate_module,
                    long long timeout_sec) {
  nb::object sanitize = from_import("tarnis.security.path_sanitizer", "sanitize_yosys_path");
  nb::object validate = from_import("tarnis.security.path_sanitizer", "validate_verilog_identifier");
  validate(gold_module, "gold_module");
  validate(gate_module, "gate_module");
  std::string gold_mod = py::require_str(gold_module, "gold_module");
  std::string gate_mod = py::require_str(gate_module, "gate_module");

  std::string gold = paths::resolve_path(py::fspath(gold_path));
  std::string gate = paths::resolve_path(py::fspath(gate_path));
  // Only a check: the resolved text itself is what the scripts quote.
  sanitize(nb::str(gold.c_str(), gold.size()));
  sanitize(nb::str(gate.c_str(), gate.size()));

  const auto start = WallClock::now();
  auto inconclusive = [&](const std::string& reason) {
    return result_map(false, false, seconds_since(start), "observational miter not built: " + reason);
  };

  // Design text is untrusted: nothing a tool would run or open on its behalf may reach yosys.
  // A missing file is left to the port extraction, which reports it as a failed extraction.
  for (auto [label, path] : {std::pair{"gold", &gold}, std::pair{"gate", &gate}}) {
    std::optional<std::string> refusal = py::without_gil([&]() -> std::optional<std::string> {
      if (!files::is_regular_file(*path)) return std::nullopt;
      return gate_policy::check_file(*path, parent_dir(*path));
    });
    if (refusal) return inconclusive(std::string(label) + " design refused: " + *refusal);
  }

  nb::object gold_ports = extract_ports(gold, gold_mod, kPortsTimeoutSec);
  nb::object gate_ports = extract_ports(gate, gate_mod, kPortsTimeoutSec);
  if (gold_ports.is_none() || gate_ports.is_none()) return inconclusive("port extraction failed (yosys elaborate)");
  for (nb::handle p : gold_ports)
    if (!direction_is(p, "input") && !direction_is(p, "output")) return inconclusive("inout ports unsupported");
  if (!interface_of(gold_ports).equal(interface_of(gate_ports)))
    return inconclusive("gold/gate port interfaces differ");
  bool has_output = false;
  for (nb::handle p : gold_ports) has_output = has_output || direction_is(p, "output");
  if (!has_output) return inconclusive("no output ports: nothing observable to compare, refusing vacuous miter");

  nb::object detect = from_import("tarnis.sec.closed_loop.optimize_cli", "auto_detect_clock_reset");
  nb::object found = detect(py::read_text_locale(gold));
  nb::list values = nb::list(found);  // unpacking: anything iterable with exactly three items
  if (values.size() != 3) {
    std::string msg = values.size() > 3 ? "too many values to unpack (expected 3)"
                                        : "not enough values to unpack (expected 3, got " +
                                              std::to_string(values.size()) + ")";
    throw nb::value_error(msg.c_str());
  }
  nb::object clk_obj = values[0], rst_obj = values[1], low_obj = values[2];
  if (!py::truthy(clk_obj)) return inconclusive("no clock port detected (sequential path only)");
  if (!py::truthy(rst_obj))
    return inconclusive("no reset port detected; observational miter requires reset normalization of symbolic initial state");
  std::string clk = py::require_str(clk_obj, "clk");
  std::string rst = py::require_str(rst_obj, "rst");
  bool active_low = py::truthy(low_obj);

  std::vector<MiterPort> ports = miter_ports(gold_ports);
  std::vector<std::string> ins, outs;
  for (const MiterPort& p : ports) (p.direction == "input" ? ins : outs).push_back(p.name);
  if (auto problem = miter_name_problem(ins, outs, clk, rst)) return inconclusive(*problem);

  std::string sby = on_path("sby");
  if (sby.empty()) return inconclusive("sby not found on PATH");

  files::TempDir work("tarnis_sby_");
  std::string dir = std::filesystem::absolute(work.path()).lexically_normal().string();
  if (!job_path_safe(dir))
    return inconclusive("work directory " + dir +
                        " holds characters that cannot stand unquoted in the SymbiYosys job file (set TMPDIR)");

  std::string yosys = on_path("yosys");
  if (yosys.empty()) return inconclusive("yosys not found on PATH");

  // The out-of-range select lowering is a file yosys reads, in this run's private folder.
  std::string shiftx_map = py::without_gil([&] { return provable::write_shiftx_map(dir); });

  std::string renamed[2];
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> designs[2] = {
      {"gold", {&gold, &gold_mod}}, {"gate", {&gate, &gate_mod}}};
  for (int i = 0; i < 2; ++i) {
    const std::string label = designs[i].first;
    std::string out = dir + "/" + label + "_renamed.v";
    files::TempDir scratch("tarnis_cwd_", dir);  // empty working directory, as for the ports
    proc::Spec spec;
    spec.argv = {yosys, "-p", rename_script(*designs[i].second.first, *designs[i].second.second, label, clk, shiftx_map, out)};
    spec.cwd = scratch.path();
    spec.timeout_s = kRenameTimeoutSec;
    proc::Result r = py::run_process(spec, /*raise_errors=*/true);
    if (r.exit_code != 0 || !py::without_gil([&] { return files::is_regular_file(out); })) {
      if (drivers_refused(r.out + r.err))
        return inconclusive(label + " design fails yosys check (conflicting drivers, a driven input or a logic loop)");
      if (auto outside = provable::violation(r.err + "\n" + r.out))
        return inconclusive(label + " " + *outside + "; the miter's engine steps every flip-flop and memory "
                            "port with the one rising clock " + clk);
      return inconclusive(label + " rename/elaborate failed");
    }
    renamed[i] = out;
  }

  std::string miter = write_file(dir + "/miter.sv", observational_miter(ports, clk, rst, active_low));
  std::string job = write_file(dir + "/equiv.sby", job_file(renamed[0], renamed[1], miter));

  proc::Spec spec;
  spec.argv = {sby, "-f", job};
  spec.cwd = dir;
  spec.timeout_s = timeout_sec > 0 ? static_cast<double>(timeout_sec) : 1e-9;
  proc::Result r = py::run_process(spec);
  if (r.not_found) py::raise_os_error(r.start_errno ? r.start_errno : ENOENT, sby);
  if (r.timed_out)
    return result_map(false, false, seconds_since(start), "sby PDR timed out after " + std::to_string(timeout_sec) + "s");
  double elapsed = seconds_since(start);
  Verdict v = classify(r.out + r.err, r.exit_code);
  return result_map(v.proved, v.refuted, elapsed, v.detail);
}

}  // namespace tarnis::tiskel
