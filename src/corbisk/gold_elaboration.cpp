// elaborate_gold_to_verilog: flatten the gold design with yosys, parameters fixed by chparam.
// Every piece of the yosys script is checked first (elab_script.hpp): sanitized paths,
// validated identifiers, numeric literals. The map is changed only once yosys succeeded.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include "corbisk.hpp"
#include "elab_script.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/plain_case.hpp"
#include "tarnis/process.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"
#include "tarnis/yosys_log.hpp"

namespace tarnis::corbisk {

namespace {

[[noreturn]] void raise_value_error(const std::string& msg) { throw nb::value_error(msg.c_str()); }

// The path as the host's sanitizer gives it for a yosys script; its exceptions pass unchanged.
std::string sanitized(nb::handle m, nb::handle path) {
  return py::utf8_of(m.attr("sanitize_yosys_path")(path), "sanitize_yosys_path() result");
}

// Resolve `bundle / rel` and confine it to the resolved bundle.
nb::object confined(nb::handle bundle, nb::handle rel, const char* what) {
  nb::object resolved = py::resolve(py::path_join(bundle, rel));
  std::string root = py::fspath(py::resolve(bundle));
  if (!path_within(py::fspath(resolved), root))
    raise_value_error(std::string(what) + " escapes bundle directory: " + py::str_of(rel));
  return resolved;
}

bool is_link(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void make_dirs(const std::string& dir) {
  py::without_gil([&] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw files::OsError(ec.value(), dir);
    if (!files::is_dir(dir)) throw files::OsError(EEXIST, dir);
  });
}

// Whether `rel` (a relative PurePath) climbs out with a ".." part.
bool climbs_out(nb::handle rel) {
  for (nb::handle part : rel.attr("parts"))
    if (py::utf8_of(part, "part") == "..") return true;
  return false;
}

// The design files the script reads: the gold file and each dependency, confined to the bundle
// and refused when special. Headers give include directories, everything else a source.
// Returns the files' paths for the design-text check.
std::vector<std::string> collect_design_files(nb::handle m, nb::handle bundle, nb::handle gold_rel, nb::handle deps,
                                              ElabScript& script) {
  nb::object gold_file = confined(bundle, gold_rel, "gold_sv");
  py::refuse_special_file(gold_file);
  script.gold = sanitized(m, gold_file);
  std::vector<std::string> design_files{py::fspath(gold_file)};
  if (!py::truthy(deps)) return design_files;
  for (nb::handle entry : deps) {
    nb::object dep = confined(bundle, entry, "dep_file");
    py::refuse_special_file(dep);
    std::string safe = sanitized(m, dep);
    design_files.push_back(py::fspath(dep));
    if (is_header_suffix(py::utf8_of(dep.attr("suffix"), "suffix"))) {
      std::string dir = sanitized(m, dep.attr("parent"));
      if (!fits_unquoted(dir)) raise_value_error("include directory cannot stand unquoted in a yosys script: " + dir);
      script.include_dirs.insert(dir);
    } else {
      script.sources.push_back(safe);
    }
  }
  return design_files;
}

// Nothing in the bundle may make yosys touch files outside it.
void check_design_texts(const std::vector<std::string>& design_files, const std::string& bundle_root) {
  for (const std::string& f : design_files) {
    auto refusal = py::without_gil([&]() -> std::optional<std::string> {
      if (!files::exists(f)) return std::nullopt;  // yosys reports a missing file itself
      // Over the size limit every whole-file read has: that read's own OSError (EFBIG), as for
      // every other file the modules read whole, not a policy refusal.
      struct stat st {};
      if (stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > files::kMaxReadBytes)
        throw files::too_large(f);
      return gate_policy::check_file(f, bundle_root);
    });
    if (refusal) raise_value_error("bundle design refused: " + *refusal);
  }
}

// A work directory named below the bundle must really lie there: a link planted in the bundle
// (a linked work folder or _gold_elab) would carry the output somewhere else.
void require_really_below(nb::handle bundle, nb::handle work_dir, nb::handle elab_dir) {
  nb::object rel;
  try {
    rel = py::make_path(work_dir).attr("relative_to")(bundle);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return;  // not named below the bundle: refused before (require_named_below)
  }
  if (climbs_out(rel)) return;
  std::string root = py::fspath(py::resolve(bundle));
  std::string elab = py::fspath(elab_dir);
  bool inside = py::without_gil([&] { return path_within(paths::resolve_path(elab), root) && !is_link(elab); });
  if (!inside) raise_value_error("work directory is not below the bundle path: " + py::str_of(work_dir));
}

// The map names the flattened gold relative to the bundle path as given, so the work directory
// must be written below it (no ".." either, which would point the map outside the bundle and the
// iteration bundles that copy it). Checked before anything is made or run: a bundle the caller
// cannot write to (a work folder elsewhere) gets this error and no stray output.
void require_named_below(nb::handle bundle, nb::handle work_dir) {
  std::string why = "work directory is not below the bundle path: " + py::str_of(work_dir) +
                    " (the flattened gold is named relative to the bundle " + py::str_of(bundle) +
                    "; for a bundle that cannot be written, work on a copy of it)";
  nb::object rel;
  try {
    rel = py::path_join(py::path_join(py::make_path(work_dir), "_gold_elab"), "gold_elab.v").attr("relative_to")(bundle);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_value_error(why);
  }
  if (climbs_out(rel)) raise_value_error(why);
}

// <work_dir>/_gold_elab, made and checked before and after it exists.
nb::object prepare_output_dir(nb::handle bundle, nb::handle work_dir) {
  nb::object elab_dir = py::path_join(py::make_path(work_dir), "_gold_elab");
  require_really_below(bundle, work_dir, elab_dir);
  make_dirs(py::fspath(elab_dir));
  require_really_below(bundle, work_dir, elab_dir);
  std::string elab_text = py::fspath(elab_dir);
  if (py::without_gil([&] { return is_link(elab_text); }))
    raise_value_error("output directory is a link: " + py::str_of(elab_dir));
  return elab_dir;
}

// One chparam command per parameter record with a name and a concrete value.
void add_chparams(nb::handle m, nb::dict sig, const std::string& top, ElabScript& script) {
  nb::object params = sig.contains("parameters") ? py::dict_get(sig, "parameters") : nb::list();
  for (nb::handle record : params) {
    nb::object record_get = record.attr("get");
    nb::object name = record_get("name"), value = record_get("concrete_for_sec");
    if (!py::truthy(name) || value.is_none()) continue;
    m.attr("validate_verilog_identifier")(name, "parameter name");
    nb::str formatted = format_chparam_value(value);
    script.chparams += chparam_command(py::utf8_of(name, "parameter name"), py::utf8_of(formatted, "value"), top);
  }
}

proc::Result run_yosys(nb::handle m, const std::string& yosys, const ElabScript& script, const std::string& cwd) {
  proc::Spec spec;
  spec.argv = {yosys, "-p", build_elab_script(script)};
  spec.env = py::env_from_dict(m.attr("safe_env_for_yosys")(), "safe_env_for_yosys()");
  spec.cwd = cwd;
  // A host may retune the constant; zero or less would mean no time-out at all to the runner.
  spec.timeout_s = static_cast<double>(py::require_timeout(m.attr("_YOSYS_TIMEOUT_SEC"), "_YOSYS_TIMEOUT_SEC"));
  return py::run_process(spec, /*raise_errors=*/true);
}

// Point the map at the flattened file, relative to the bundle path as given: the work directory
// must be written below it. A ".." in it would point the map outside the bundle (and the
// iteration bundles that copy it).
void record_elaboration(nb::dict sig, nb::handle bundle, nb::handle out, nb::handle work_dir, nb::handle deps) {
  nb::object rel = out.attr("relative_to")(bundle);
  if (climbs_out(rel)) raise_value_error("work directory is not below the bundle path: " + py::str_of(work_dir));
  nb::list original;
  if (py::truthy(deps))
    for (nb::handle entry : deps) original.append(entry);
  sig["_gold_elab_sv"] = nb::str(rel);
  sig["_original_dep_files"] = original;
  sig["dep_files"] = nb::list();
  sig["_gold_pre_elaborated"] = true;
}

// The map stays as it was, and the run goes on from the unflattened gold: the user is told why,
// in yosys's own words (with the file and line yosys names).
void warn_not_flattened(nb::handle gold_sv, const proc::Result& r,
                        const std::vector<std::pair<std::string, std::string>>& copies) {
  std::optional<std::string> line = yosys_log::error_line(r.err + "\n" + r.out);
  std::string why = line ? *line
                         : (r.exit_code != 0 ? "yosys exited with status " + std::to_string(r.exit_code)
                                             : std::string("yosys wrote no flattened file"));
  for (const auto& [copy, original] : copies) why = text::replace_all(why, copy, original);
  py::logger("tarnis.corbisk").attr("warning")(
      py::to_str("gold " + py::str_of(gold_sv) + " not pre-elaborated (the signature map is unchanged): " + why));
}

}  // namespace

nb::str format_chparam_value(nb::handle value) {
  if (PyBool_Check(value.ptr())) throw nb::value_error(chparam_value_error);
  if (PyLong_Check(value.ptr())) {
    // Decimal digits even for int subclasses whose str() is something else.
    PyObject* r = PyNumber_ToBase(value.ptr(), 10);
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
  }
  if (PyUnicode_Check(value.ptr())) {
    if (auto lit = chparam_literal(py::utf8_of(value, "value"))) return py::to_str(*lit);
  }
  throw nb::value_error(chparam_value_error);
}

void elaborate_gold_to_verilog(nb::handle m, const ElabRequest& req) {
  std::string yosys = proc::find_on_path("yosys");
  if (yosys.empty()) return;  // no yosys: the run goes on from the unflattened gold

  nb::object bundle = py::make_path(req.bundle_path);
  std::string bundle_root = py::fspath(py::resolve(bundle));
  ElabScript script;
  nb::object deps = py::dict_get(req.sig, "dep_files");
  std::vector<std::string> design_files =
      collect_design_files(m, bundle, py::getitem(req.sig, "gold_sv"), deps, script);
  check_design_texts(design_files, bundle_root);

  require_named_below(bundle, req.work_dir);
  nb::object elab_dir = prepare_output_dir(bundle, req.work_dir);
  nb::object out = py::path_join(elab_dir, "gold_elab.v");
  // yosys writes into a private folder (also its working directory, so relative names a design
  // reads resolve beside the design); the result is then put in place without following a link.
  files::TempDir private_dir("tarnis_gold_elab_");
  std::string private_out = private_dir.path() + "/gold_elab.v";
  script.output = sanitized(m, py::to_str(private_out));
  // The flattened gold is what every engine proves against: its cases are read as the simulator
  // reads them (tarnis/plain_case.hpp), or yosys's invented x would be written into it.
  // A copy's name is mapped back to the user's file where yosys names it.
  std::vector<std::pair<std::string, std::string>> copies;
  py::without_gil([&] {
    auto plain = [&](std::string& source) {
      std::string copy = plain_case::file_for_engines(source, private_dir.path());
      if (copy != source) copies.emplace_back(copy, source);
      source = copy;
    };
    plain(script.gold);
    for (std::string& source : script.sources) plain(source);
  });

  m.attr("validate_verilog_identifier")(req.target_module, "module name");
  script.top = req.top;
  add_chparams(m, req.sig, req.top, script);

  proc::Result r = run_yosys(m, yosys, script, private_dir.path());
  std::string out_path = py::fspath(out);
  if (r.exit_code != 0 || !py::without_gil([&] { return files::is_regular_file(private_out); })) {
    warn_not_flattened(py::getitem(req.sig, "gold_sv"), r, copies);
    return;
  }
  py::without_gil([&] { files::replace_file(out_path, files::read_bytes(private_out)); });
  record_elaboration(req.sig, bundle, out, req.work_dir, deps);
}

}  // namespace tarnis::corbisk
