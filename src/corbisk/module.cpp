// tarnis.sec.closed_loop.corbisk: design bundle intake. Reads a bundle's signature.json, finds
// the sibling module files a source instantiates, flattens the gold design with yosys (parameters
// fixed by chparam) and adds a structural-pattern hint for the proposer.
//
// The host's path and environment guards are bound when the module loads and looked up on the
// module at each call, so the host (or a test) can replace them.
#include <nanobind/nanobind.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

#include "dependency_scan.hpp"
#include "elab_script.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/py.hpp"

namespace nb = nanobind;
using namespace tarnis;
using namespace nb::literals;

namespace {


// d[key] with KeyError when absent.
nb::object getitem(nb::handle d, const char* key) {
  PyObject* r = PyObject_GetItem(d.ptr(), nb::str(key).ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// d.get(key): none when absent.
nb::object get(nb::dict d, const char* key) {
  PyObject* r = PyDict_GetItemWithError(d.ptr(), nb::str(key).ptr());
  if (!r) {
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
  }
  return nb::borrow(r);
}

[[noreturn]] void raise_value_error(const std::string& msg) { throw nb::value_error(msg.c_str()); }

// ---- load_signature ------------------------------------------------------------------------

nb::object load_signature(nb::handle bundle_path) {
  std::string file = py::fspath(py::path_join(py::make_path(bundle_path), "signature.json"));
  // Nothing there, or a folder, is a missing signature; anything else that is no regular file (a
  // FIFO, a device, a chain of too many links) is refused by the read with its own OSError.
  bool missing = py::without_gil([&] {
    struct stat st {};
    if (stat(file.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    return errno == ENOENT || errno == ENOTDIR;
  });
  if (missing) {
    std::string msg = "signature.json missing in bundle: " + py::str_of(bundle_path);
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw nb::python_error();
  }
  nb::object data = py::import("json").attr("loads")(py::read_text_locale(file));
  if (!PyDict_Check(data.ptr())) {
    std::string kind = nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(data.ptr()))).attr("__name__"));
    throw nb::type_error(("signature.json must hold a JSON object (a dict), not " + kind).c_str());
  }
  return data;
}

// ---- discover_dependencies -----------------------------------------------------------------

nb::list discover_dependencies(nb::handle rtl_path) {
  nb::object rtl = py::make_path(rtl_path);
  std::string path = py::fspath(rtl);
  nb::list out;
  if (!py::without_gil([&] { return files::is_regular_file(path); })) return out;

  std::set<std::string> candidates = corbisk::instantiation_candidates(py::utf8_of(py::read_text_locale(path), "text"));
  if (candidates.empty()) return out;

  nb::object parent = rtl.attr("parent");
  std::string dir = py::fspath(parent);
  std::string own_name = py::utf8_of(rtl.attr("name"), "name");
  std::vector<std::string> siblings = py::without_gil([&] { return corbisk::sibling_sources(dir, own_name); });

  auto read_sibling = [&](const std::string& name) -> std::optional<std::string> {
    try {
      return py::utf8_of(py::read_text_locale(dir + "/" + name), "text");
    } catch (nb::python_error& e) {
      // Unreadable, a directory or vanished: skipped. A decoding error is not an OS error.
      if (e.matches(PyExc_OSError)) return std::nullopt;
      throw;
    }
  };
  for (const std::string& name : corbisk::select_dependencies(siblings, candidates, read_sibling))
    out.append(py::path_join(parent, name.c_str()));
  return out;
}

// ---- detect_and_inject_pattern_invariants --------------------------------------------------

nb::object inject_pattern_hint(nb::dict sig, nb::handle bundle_path) {
  nb::object patterns_mod = py::import("tarnis.sec.closed_loop.pattern_invariants");
  nb::object detect_patterns = patterns_mod.attr("detect_patterns");
  nb::object format_for_proposer = patterns_mod.attr("format_for_proposer");
  nb::object sandbox_path = py::import("tarnis.security.path_sanitizer").attr("sandbox_path");

  nb::object bundle = py::make_path(bundle_path);
  nb::list roots;
  roots.append(py::resolve(bundle));
  nb::object gold;
  try {
    gold = py::sandboxed(sandbox_path, py::path_join(bundle, getitem(sig, "gold_sv")), roots);
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_ValueError)) return nb::list();  // the gold path leaves the bundle
    throw;
  }

  nb::object patterns = detect_patterns(py::read_text_locale(py::fspath(gold)));
  bool is_list = PyList_Check(patterns.ptr());
  if (!py::truthy(patterns)) return is_list ? patterns : nb::list();

  nb::object hint = format_for_proposer(patterns);
  nb::object hints = get(sig, "proposer_hints");
  if (hints.is_none() && !sig.contains("proposer_hints")) hints = nb::list();
  if (!PyList_Check(hints.ptr())) return nb::list();  // nothing appended, map unchanged
  nb::dict record;
  record["label"] = "structural_invariants";
  record["hint"] = hint;
  nb::borrow<nb::list>(hints).append(record);
  sig["proposer_hints"] = hints;
  return is_list ? patterns : nb::list();
}

nb::object detect_and_inject_pattern_invariants(nb::handle sig_obj, nb::handle bundle_path) {
  nb::dict sig = py::require_str_dict(sig_obj, "sig");
  // A hint is optional: any ordinary failure gives no hint; interrupts and exit requests pass.
  try {
    return inject_pattern_hint(sig, bundle_path);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const std::exception&) {
  }
  return nb::list();
}

// ---- elaborate_gold_to_verilog -------------------------------------------------------------

nb::str format_chparam_value(nb::handle value) {
  if (PyBool_Check(value.ptr())) throw nb::value_error(corbisk::chparam_value_error);
  if (PyLong_Check(value.ptr())) {
    // Decimal digits even for int subclasses whose str() is something else.
    PyObject* r = PyNumber_ToBase(value.ptr(), 10);
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
  }
  if (PyUnicode_Check(value.ptr())) {
    if (auto lit = corbisk::chparam_literal(py::utf8_of(value, "value"))) return nb::str(lit->c_str(), lit->size());
  }
  throw nb::value_error(corbisk::chparam_value_error);
}

// The path as the host's sanitizer gives it for a yosys script; its exceptions pass unchanged.
std::string sanitized(nb::handle m, nb::handle path) {
  return py::utf8_of(m.attr("sanitize_yosys_path")(path), "sanitize_yosys_path() result");
}

// Resolve `bundle / rel` and confine it to the resolved bundle.
nb::object confined(nb::handle bundle, nb::handle rel, const char* what) {
  nb::object resolved = py::resolve(py::path_join(bundle, rel));
  std::string root = py::fspath(py::resolve(bundle));
  if (!corbisk::path_within(py::fspath(resolved), root))
    raise_value_error(std::string(what) + " escapes bundle directory: " + py::str_of(rel));
  return resolved;
}

void make_dirs(const std::string& dir) {
  py::without_gil([&] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw files::OsError(ec.value(), dir);
    if (!files::is_dir(dir)) throw files::OsError(EEXIST, dir);
  });
}

bool is_link(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A work directory named below the bundle must really lie there: a link planted in the bundle
// (a linked work folder or _gold_elab) would carry the output somewhere else.
void require_really_below(nb::handle bundle, nb::handle work_dir, nb::handle elab_dir) {
  nb::object rel;
  try {
    rel = py::make_path(work_dir).attr("relative_to")(bundle);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return;  // not named below the bundle: the caller's choice, reported after the run
  }
  for (nb::handle part : rel.attr("parts"))
    if (py::utf8_of(part, "part") == "..") return;
  std::string root = py::fspath(py::resolve(bundle));
  std::string elab = py::fspath(elab_dir);
  bool inside = py::without_gil([&] {
    return corbisk::path_within(paths::resolve_path(elab), root) && !is_link(elab);
  });
  if (!inside) raise_value_error("work directory is not below the bundle path: " + py::str_of(work_dir));
}

void elaborate_gold_to_verilog(nb::handle m, nb::handle sig_obj, nb::handle bundle_path, nb::handle target_obj,
                               nb::handle work_dir) {
  nb::dict sig = py::require_str_dict(sig_obj, "sig");
  std::string top = py::require_str(target_obj, "target_module");

  nb::object yosys = py::import("shutil").attr("which")("yosys");
  if (yosys.is_none()) return;  // no yosys: the run goes on from the unflattened gold
  std::string yosys_path = py::utf8_of(yosys, "yosys path");

  nb::object bundle = py::make_path(bundle_path);
  std::string bundle_root = py::fspath(py::resolve(bundle));
  corbisk::ElabScript script;
  nb::object gold_file = confined(bundle, getitem(sig, "gold_sv"), "gold_sv");
  py::refuse_special_file(gold_file);
  script.gold = sanitized(m, gold_file);
  std::vector<std::string> design_files{py::fspath(gold_file)};

  nb::object deps = get(sig, "dep_files");
  if (py::truthy(deps)) {
    for (nb::handle entry : deps) {
      nb::object dep = confined(bundle, entry, "dep_file");
      py::refuse_special_file(dep);
      std::string safe = sanitized(m, dep);
      design_files.push_back(py::fspath(dep));
      if (corbisk::is_header_suffix(py::utf8_of(dep.attr("suffix"), "suffix"))) {
        std::string dir = sanitized(m, dep.attr("parent"));
        if (!corbisk::fits_unquoted(dir))
          raise_value_error("include directory cannot stand unquoted in a yosys script: " + dir);
        script.include_dirs.insert(dir);
      } else {
        script.sources.push_back(safe);
      }
    }
  }

  // Nothing in the bundle may make yosys touch files outside it.
  for (const std::string& f : design_files) {
    auto refusal = py::without_gil([&]() -> std::optional<std::string> {
      if (!files::exists(f)) return std::nullopt;  // yosys reports a missing file itself
      return gate_policy::check_file(f, bundle_root);
    });
    if (refusal) raise_value_error("bundle design refused: " + *refusal);
  }

  nb::object elab_dir = py::path_join(py::make_path(work_dir), "_gold_elab");
  require_really_below(bundle, work_dir, elab_dir);
  make_dirs(py::fspath(elab_dir));
  require_really_below(bundle, work_dir, elab_dir);
  std::string elab_text = py::fspath(elab_dir);
  if (py::without_gil([&] { return is_link(elab_text); }))
    raise_value_error("output directory is a link: " + py::str_of(elab_dir));
  nb::object out = py::path_join(elab_dir, "gold_elab.v");
  // yosys writes into a private folder (also its working directory, so relative names a design
  // reads resolve beside the design); the result is then put in place without following a link.
  files::TempDir private_dir("tarnis_gold_elab_");
  std::string private_out = private_dir.path() + "/gold_elab.v";
  script.output = sanitized(m, nb::str(private_out.c_str(), private_out.size()));

  m.attr("validate_verilog_identifier")(target_obj, "module name");
  script.top = top;

  nb::object params = PyDict_Contains(sig.ptr(), nb::str("parameters").ptr()) ? get(sig, "parameters") : nb::list();
  for (nb::handle record : params) {
    nb::object record_get = record.attr("get");
    nb::object name = record_get("name"), value = record_get("concrete_for_sec");
    if (!py::truthy(name) || value.is_none()) continue;
    m.attr("validate_verilog_identifier")(name, "parameter name");
    nb::str formatted = format_chparam_value(value);
    script.chparams += corbisk::chparam_command(py::utf8_of(name, "parameter name"), py::utf8_of(formatted, "value"), top);
  }

  proc::Spec spec;
  spec.argv = {yosys_path, "-p", corbisk::build_elab_script(script)};
  spec.env = py::env_from_dict(m.attr("safe_env_for_yosys")(), "safe_env_for_yosys()");
  spec.cwd = private_dir.path();
  // A host may retune the constant; zero or less would mean no time-out at all to the runner.
  spec.timeout_s = static_cast<double>(py::require_timeout(m.attr("_YOSYS_TIMEOUT_SEC"), "_YOSYS_TIMEOUT_SEC"));
  proc::Result r = py::run_process(spec, /*raise_errors=*/true);

  std::string out_path = py::fspath(out);
  if (r.exit_code != 0 || !py::without_gil([&] { return files::is_regular_file(private_out); })) return;
  py::without_gil([&] { files::replace_file(out_path, files::read_bytes(private_out)); });

  // Relative to the bundle path as given: the work directory must be written below it. A ".."
  // in it would point the map outside the bundle (and the iteration bundles that copy it).
  nb::object rel = out.attr("relative_to")(bundle);
  for (nb::handle part : rel.attr("parts"))
    if (py::utf8_of(part, "part") == "..")
      raise_value_error("work directory is not below the bundle path: " + py::str_of(work_dir));
  nb::list original;
  if (py::truthy(deps))
    for (nb::handle entry : deps) original.append(entry);
  sig["_gold_elab_sv"] = nb::str(rel);
  sig["_original_dep_files"] = original;
  sig["dep_files"] = nb::list();
  sig["_gold_pre_elaborated"] = true;
}

}  // namespace

TARNIS_MODULE(corbisk, m) {
  m.doc() = "Design bundle intake: signature loading, dependency discovery, gold pre-elaboration, pattern hints.";
  // Without the host guards the module must not load: nothing may reach yosys unchecked.
  py::import("tarnis.security.path_sanitizer");
  py::import("tarnis.security.env_allowlist");
  m.attr("safe_env_for_yosys") = py::from_import("tarnis.security.env_allowlist", "safe_env_for_yosys");
  m.attr("sanitize_yosys_path") = py::from_import("tarnis.security.path_sanitizer", "sanitize_yosys_path");
  m.attr("validate_verilog_identifier") = py::from_import("tarnis.security.path_sanitizer", "validate_verilog_identifier");
  m.attr("_YOSYS_TIMEOUT_SEC") = 60;
  // Fail at load, not at the first call, should the pattern not compile.
  (void)corbisk::chparam_literal("0");

  m.def("load_signature", &load_signature, "bundle_path"_a.none(),
        "Read the bundle's signature.json; it must exist and hold a JSON object.");
  m.def("discover_dependencies", &discover_dependencies, "rtl_path"_a.none(),
        "Sibling *.sv / *.v files that define modules the source instantiates.");
  m.def("detect_and_inject_pattern_invariants", &detect_and_inject_pattern_invariants, "sig"_a.none(), "bundle_path"_a.none(),
        "Append a structural-pattern hint to sig['proposer_hints']; returns the detected patterns or [].");
  m.def(
      "elaborate_gold_to_verilog",
      [m](nb::handle sig, nb::handle bundle_path, nb::handle target_module, nb::handle work_dir) {
        elaborate_gold_to_verilog(m, sig, bundle_path, target_module, work_dir);
      },
      "sig"_a.none(), "bundle_path"_a.none(), "target_module"_a.none(), "work_dir"_a.none(),
      "Flatten the gold design with yosys into <work_dir>/_gold_elab/gold_elab.v and point sig at it.\n"
      "The map changes only on success; it stays as it was when yosys is missing or fails.");
  m.def("_format_chparam_value", &format_chparam_value, "value"_a.none(),
        "The text of one parameter value for a chparam command.");
  m.attr("__all__") = nb::make_tuple("load_signature", "detect_and_inject_pattern_invariants",
                                     "elaborate_gold_to_verilog", "discover_dependencies");
}
