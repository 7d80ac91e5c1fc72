// Child processes and paths handed to tools, run with the GIL released.
#include "tarnis/py.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <nanobind/stl/string.h>

#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/text.hpp"

namespace tarnis::py {

std::map<std::string, std::string> env_from_dict(nb::handle env, const char* arg) {
  if (!PyDict_Check(env.ptr())) raise_type_error(arg, "dict", env);
  std::map<std::string, std::string> out;
  for (auto [k, v] : nb::borrow<nb::dict>(env)) out[require_str(k, arg)] = require_str(v, arg);
  return out;
}

// Taken with the GIL held: Python changes the environment (os.environ, os.putenv) only while
// holding it, and setenv may reallocate the array and free the old one, so a child reading
// `environ` after the GIL is released could be handed a freed array (execve then fails with
// EFAULT). The child gets this private copy instead.
std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> env;
  for (char** e = ::environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || eq == *e) continue;
    env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));  // the first of duplicates, as getenv
  }
  return env;
}

std::map<std::string, std::string> core_tool_env() {
  static const char* const kKept[] = {"HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "TZ"};
  static const char* const kToolDirs[] = {"/usr/local/bin", "/usr/bin", "/bin"};
  std::map<std::string, std::string> now = environment_snapshot(), env;
  for (const char* k : kKept)
    if (auto it = now.find(k); it != now.end()) env.emplace(k, it->second);
  // The caller's search path first (where it put its tools), then where a Debian machine keeps them.
  std::vector<std::string> dirs;
  if (auto it = now.find("PATH"); it != now.end())
    for (const std::string& d : text::split(it->second, ":"))
      if (!d.empty()) dirs.push_back(d);
  for (const char* d : kToolDirs)
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  env["PATH"] = text::join(dirs, ":");
  return env;
}

proc::Result run_process(const proc::Spec& spec, bool raise_errors) {
  proc::Result r;
  // Only the main thread runs Python's signal handlers: there a Ctrl-C stops the child at once
  // (its KeyboardInterrupt is raised below) instead of after the child's whole time-out.
  bool main_thread = PyThread_get_thread_ident() == nb::cast<unsigned long>(
                                                        import("threading").attr("main_thread")().attr("ident"));
  std::optional<proc::Spec> own;
  if (main_thread && !spec.interrupted) {
    own = spec;
    own->interrupted = [] {
      nb::gil_scoped_acquire gil;
      return PyErr_CheckSignals() != 0;  // the handler's exception stays set for the raise below
    };
  }
  if (!spec.env) {
    if (!own) own = spec;
    own->env = environment_snapshot();
  }
  {
    nb::gil_scoped_release release;
    r = proc::run(own ? *own : spec);
  }
  if (r.interrupted && PyErr_Occurred()) throw nb::python_error();
  if (!raise_errors) return r;
  if (r.not_found) {
    std::string what = spec.argv.empty() ? std::string() : spec.argv[0];
    raise_os_error(r.start_errno ? r.start_errno : ENOENT, what);
  }
  if (r.timed_out) {
    nb::list cmd;
    for (const auto& a : spec.argv) cmd.append(nb::str(a.c_str(), a.size()));
    nb::object exc_type = import("subprocess").attr("TimeoutExpired");
    nb::object exc = exc_type(cmd, spec.timeout_s, nb::bytes(r.out.data(), r.out.size()),
                              nb::bytes(r.err.data(), r.err.size()));
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw nb::python_error();
  }
  return r;
}

void refuse_special_file(nb::handle p) {
  std::string path = fspath(p);
  without_gil([&] { files::refuse_special_file(path); });
}

nb::object resolve(nb::handle p) {
  std::string text = fspath(p);
  std::string out = without_gil([&] { return paths::resolve_path(text); });
  return make_path(nb::str(out.c_str(), out.size()));
}

nb::object sandboxed(nb::handle sandbox_fn, nb::handle path, nb::handle roots) {
  std::string text = fspath(path);
  without_gil([&] { (void)paths::resolve_path(text); });
  return sandbox_fn(path, nb::arg("allowed_roots") = roots);
}

}  // namespace tarnis::py

namespace tarnis::py {

sim_referee::Result referee_here(sim_referee::Request request) {
  if (request.env.empty()) request.env = core_tool_env();
  return without_gil([&] { return sim_referee::referee(request); });
}

sim_referee::Result confirm_refutation(sim_referee::Request request) {
  request.confirm = true;
  return tarnis::py::referee(request);
}

sim_referee::Result referee(const sim_referee::Request& r) {
  // Every module links its own copy of the core: going through the one binding keeps one
  // cache per process, so the cascade and the stand-ins it calls share a pair's run.
  nb::object fn = from_import("tarnis.sec.closed_loop._gate_policy", "simulation_referee");
  nb::list deps, dirs;
  for (const std::string& f : r.dep_files) deps.append(to_str(f));
  for (const std::string& d : r.include_dirs) dirs.append(to_str(d));
  nb::dict params;
  for (const auto& [name, value] : r.param_overrides) params[to_str(name)] = to_str(value);
  nb::list replay, outputs;
  for (const auto& vector : r.replay) {
    nb::dict values;
    for (const auto& [name, bits] : vector) values[to_str(name)] = to_str(bits);
    replay.append(values);
  }
  for (const std::string& o : r.replay_outputs) outputs.append(to_str(o));
  nb::dict start;
  for (const auto& [name, bits] : r.gate_start) start[to_str(name)] = to_str(bits);
  nb::object env = nb::none();
  if (!r.env.empty()) {
    nb::dict e;
    for (const auto& [k, v] : r.env) e[to_str(k)] = to_str(v);
    env = e;
  }
  nb::object res = fn(to_str(r.gold_path), to_str(r.gate_path), to_str(r.gold_module), to_str(r.gate_module),
                      nb::arg("dep_files") = deps, nb::arg("include_dirs") = dirs, nb::arg("param_overrides") = params,
                      nb::arg("clock") = to_str(r.clock), nb::arg("reset") = to_str(r.reset),
                      nb::arg("reset_active_low") = nb::bool_(r.reset_active_low),
                      nb::arg("seed") = r.seed ? nb::object(nb::int_(*r.seed)) : nb::none(),
                      nb::arg("timeout_sec") = nb::float_(r.timeout_s), nb::arg("env") = env,
                      nb::arg("confirm") = nb::bool_(r.confirm), nb::arg("replay") = replay,
                      nb::arg("replay_outputs") = outputs, nb::arg("gate_start") = start);
  sim_referee::Result out;
  const std::string verdict = require_str(nb::object(res["verdict"]), "referee verdict");
  for (auto v : {sim_referee::Verdict::Agree, sim_referee::Verdict::Refuted, sim_referee::Verdict::Differs})
    if (verdict == sim_referee::verdict_name(v)) out.verdict = v;
  out.reason = require_str(nb::object(res["reason"]), "referee reason");
  out.trace = require_str(nb::object(res["trace"]), "referee trace");
  out.cached = truthy(nb::object(res["cached"]));
  return out;
}

}  // namespace tarnis::py
