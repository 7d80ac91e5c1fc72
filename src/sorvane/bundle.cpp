// Iteration bundle preparation: the signature copy with gate_v, the SVA-stripped gold copy, the
// pre-elaborated gold, gate.v with the design's headers in front, and the dependency copies.
// Every path built from a signature value (or found by the fallback scan) is confined with the
// host's sandbox before it is read or written, and no dependency copy may replace one of the
// bundle's own files (the gold copy, gate.v, signature.json): a gold or gate swapped for another
// file would make the engines compare the wrong designs.
#include <nanobind/nanobind.h>

#include <map>
#include <string>
#include <vector>

#include "sorvane.hpp"
#include "tarnis/files.hpp"
#include "tarnis/gate_policy.hpp"
#include "tarnis/py.hpp"
#include "tarnis/regex.hpp"
#include "tarnis/text.hpp"

namespace tarnis::sorvane {
namespace {

struct Sandbox {
  nb::object fn;
  nb::object inputs, bundle;            // as given (joined with relative values)
  nb::object inputs_root, bundle_root;  // resolved

  nb::object source(nb::handle rel) const { return confine(inputs, inputs_root, rel); }
  nb::object dest(nb::handle rel) const { return confine(bundle, bundle_root, rel); }

  nb::object confine(nb::handle base, nb::handle root, nb::handle rel) const {
    nb::list roots;
    roots.append(root);
    return py::sandboxed(fn, py::path_join(base, rel), roots);
  }
};


void mkdir_parents(nb::handle dir) { dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true); }

void write_text(nb::handle path, nb::handle text) {
  std::string p = py::fspath(path);
  std::string data = py::utf8_of(text, "text");
  py::without_gil([&] { files::replace_file(p, data); });  // never through a link
}

void copy_bytes(nb::handle src, nb::handle dst) {
  std::string s = py::fspath(src), d = py::fspath(dst);
  py::without_gil([&] { files::replace_file(d, files::read_bytes(s)); });
}

// A file's bytes as the tools will read them.
std::string files_text(nb::handle p) {
  std::string path = py::fspath(p);
  return py::without_gil([&] { return files::read_bytes(path); });
}

bool is_file(nb::handle p) { return py::truthy(p.attr("is_file")()); }

nb::object path_name(nb::handle rel) { return py::make_path(rel).attr("name"); }

bool is_header(nb::handle rel) {
  std::string suffix = py::utf8_of(py::make_path(rel).attr("suffix"), "file name");
  return suffix == ".inc" || suffix == ".vh" || suffix == ".svh";
}

bool equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

nb::list list_or_empty(nb::dict sig, const char* key) {
  nb::object v = sig.attr("get")(key);
  nb::list out;
  if (!py::truthy(v)) return out;
  for (nb::handle item : v) out.append(item);
  return out;
}

// The design-text policy on a text that is about to be written into the bundle at `folder`; a
// gate (`role`) read after the gold's `headers`.
void require_allowed(const std::string& text, nb::handle folder, const std::string& what,
                     gate_policy::Role role = gate_policy::Role::design, std::string_view headers = {}) {
  std::string dir = py::fspath(folder);
  if (auto refusal = py::without_gil([&] { return gate_policy::check_text(text, dir, role, headers); }))
    throw nb::value_error((what + " refused: " + *refusal).c_str());
}

// The bundle as it is built, one step per file kind; the steps run in the order of
// prepare_iteration_bundle and each relies on what the earlier ones set.
struct BundleBuild {
  nb::handle m;
  nb::dict sig;
  Sandbox sb;
  nb::object bundle, strip, sig_dest, gate_dest, gold_rel, gold_name;
  std::vector<nb::object> own_files;  // the gold copy, gate.v and signature.json
  nb::list deps, dep_files_iter;

  bool is_own_file(nb::handle dest) const {
    for (const auto& f : own_files)
      if (equal(dest, f)) return true;
    return false;
  }

  // The bundle directory (an existing one is reused). A gate that would make a tool touch files
  // outside it is refused before anything is written.
  void create_bundle_dir(nb::handle work, long long index, nb::handle proposed_gate_text) {
    bundle = py::path_join(work, nb::str(("iter_" + std::to_string(index) + "_bundle").c_str()));
    // A gate no tool would read back (over the file size limit) is refused as that read would
    // refuse it, before its text is checked or anything is written.
    if (py::utf8_of(proposed_gate_text, "proposed_gate_text").size() > files::kMaxReadBytes)
      py::raise_os_error(files::too_large(py::fspath(py::path_join(bundle, "gate.v"))));
    require_allowed(py::require_str(proposed_gate_text, "proposed_gate_text"), bundle, "proposed gate");
    mkdir_parents(bundle);
  }

  void open_sandbox(nb::handle inputs) {
    sb.fn = py::from_import("tarnis.security.path_sanitizer", "sandbox_path");  // by name at each call
    sb.inputs = py::make_path(inputs);
    sb.bundle = bundle;
    sb.inputs_root = py::resolve(sb.inputs);
    sb.bundle_root = py::resolve(bundle);
  }

  // The signature copy: the caller's map with gate_v (an existing key keeps its place).
  void write_signature_copy() {
    sig_dest = sb.dest(nb::str("signature.json"));
    nb::dict copy = nb::borrow<nb::dict>(py::import("builtins").attr("dict")(sig));
    copy["gate_v"] = "gate.v";
    std::string sig_text = py::json_dumps(copy, 2);
    write_text(sig_dest, py::to_str(sig_text));
    gate_dest = sb.dest(nb::str("gate.v"));
  }

  void write_stripped_gold() {
    gold_rel = sig["gold_sv"];
    nb::object gold_dest = sb.dest(gold_rel);
    nb::object gold_src = sb.source(gold_rel);
    if (equal(gold_dest, gate_dest) || equal(gold_dest, sig_dest))
      throw nb::value_error(("gold_sv collides with a file of the iteration bundle: " + py::str_of(gold_rel)).c_str());
    strip = py::from_import("tarnis.sec.preprocess", "_strip_sva_for_yosys");
    mkdir_parents(gold_dest.attr("parent"));
    nb::object gold_text = strip(py::read_text_file(py::fspath(gold_src)));
    require_allowed(py::utf8_of(gold_text, "gold design text"), gold_dest.attr("parent"), "gold design");
    write_text(gold_dest, gold_text);
    own_files = {gold_dest, gate_dest, sig_dest};
  }

  // The pre-elaborated gold, byte for byte.
  void copy_pre_elaborated_gold() {
    nb::object elab_rel = sig.attr("get")("_gold_elab_sv");
    if (!py::truthy(elab_rel)) return;
    nb::object dest = sb.dest(elab_rel);
    nb::object src = sb.source(elab_rel);
    if (is_own_file(dest))
      throw nb::value_error(
          ("_gold_elab_sv collides with a file of the iteration bundle: " + py::str_of(elab_rel)).c_str());
    require_allowed(files_text(src), dest.attr("parent"), "pre-elaborated gold");
    mkdir_parents(dest.attr("parent"));
    copy_bytes(src, dest);
  }

  // gate.v: each header of dep_files in front of what was built before it, the stripped gate last.
  void write_gate(nb::handle proposed_gate_text) {
    deps = list_or_empty(sig, "dep_files");
    nb::object gate_text = strip(proposed_gate_text);
    std::string proposed = py::utf8_of(gate_text, "gate text"), headers;
    for (nb::handle entry : deps) {
      nb::object src = sb.source(entry);
      if (is_file(src) && is_header(entry)) {
        nb::object header = py::read_text_file(py::fspath(src));
        headers = py::utf8_of(header, "header text") + "\n" + headers;
        std::string joined = py::utf8_of(header, "header text") + "\n" + py::utf8_of(gate_text, "gate text");
        gate_text = py::to_str(joined);
      }
    }
    // The gate rules hold for the model's text, which may use the headers' macros; the file as
    // written is then what every engine checks.
    require_allowed(proposed, bundle, "proposed gate", gate_policy::Role::gate, headers);
    require_allowed(py::utf8_of(gate_text, "gate text"), bundle, "proposed gate", gate_policy::Role::gate_file);
    write_text(gate_dest, gate_text);
  }

  void copy_dependency(nb::handle entry, nb::handle src) {
    nb::object dest = sb.dest(entry);
    if (is_own_file(dest)) {
      m.attr("_log").attr("warning")("dependency %s would replace a file of the iteration bundle, not copied", entry);
      return;
    }
    require_allowed(files_text(src), dest.attr("parent"), "dependency " + py::str_of(entry));
    mkdir_parents(dest.attr("parent"));
    copy_bytes(src, dest);
    dep_files_iter.append(dest);
  }

  // The dependency copies; files named like the gold are left out.
  void copy_dependencies() {
    gold_name = path_name(gold_rel);
    for (nb::handle entry : deps) {
      if (equal(path_name(entry), gold_name)) continue;
      copy_dependency(entry, sb.source(entry));
    }
  }

  // Fallback for a pre-elaborated gold whose dependencies intake moved aside.
  void copy_moved_aside_dependencies() {
    if (dep_files_iter.size() != 0 || !py::truthy(sig.attr("get")("_gold_pre_elaborated"))) return;
    nb::list original = list_or_empty(sig, "_original_dep_files");
    if (original.size() == 0) {
      nb::object sub = py::path_join(sb.inputs, "inputs");
      nb::object scan_dir = py::truthy(sub.attr("is_dir")()) ? sub : sb.inputs;
      nb::object found = py::import("builtins").attr("sorted")(
          scan_dir.attr("glob")("*.v"), nb::arg("key") = py::import("operator").attr("attrgetter")("name"));
      for (nb::handle p : found) {
        if (equal(p.attr("name"), gold_name)) continue;
        original.append(nb::str(p.attr("relative_to")(sb.inputs)));
      }
    }
    for (nb::handle entry : original) {
      // Scanned files are confined like listed ones: a link out of the inputs is refused.
      nb::object src = sb.source(entry);
      if (!is_file(src)) continue;
      if (equal(path_name(entry), gold_name)) continue;
      copy_dependency(entry, src);
    }
  }
};

}  // namespace

nb::tuple prepare_iteration_bundle(nb::handle m, nb::handle sig_in, nb::handle inputs_dir, nb::handle work_dir,
                                   nb::handle iteration_index, nb::handle proposed_gate_text) {
  BundleBuild b;
  b.m = m;
  b.sig = py::require_str_dict(sig_in, "sig");
  // The bundle is made from the caller's directory as it is now; the paths handed back (and on
  // to the engines, which run elsewhere) are absolute.
  nb::object inputs = py::caller_path(inputs_dir, "inputs_dir");
  nb::object work = py::caller_path(work_dir, "work_dir");
  long long index = py::require_int(iteration_index, "iteration_index");
  py::require_str(proposed_gate_text, "proposed_gate_text");

  b.create_bundle_dir(work, index, proposed_gate_text);
  b.open_sandbox(inputs);
  b.write_signature_copy();
  b.write_stripped_gold();
  b.copy_pre_elaborated_gold();
  b.write_gate(proposed_gate_text);
  b.copy_dependencies();
  b.copy_moved_aside_dependencies();
  validate_bundle_content(b.bundle, b.sig);
  return nb::make_tuple(b.bundle, b.dep_files_iter);
}

void validate_bundle_content(nb::handle iter_bundle, nb::handle sig_in) {
  py::require_path(iter_bundle, "iter_bundle");
  nb::dict sig = py::require_str_dict(sig_in, "sig");
  nb::object logger = py::logger("tarnis.sorvane");
  nb::object bundle = py::make_path(iter_bundle);
  nb::list sources;
  for (nb::handle p : bundle.attr("glob")("*.sv")) sources.append(p);
  for (nb::handle p : bundle.attr("glob")("*.v")) sources.append(p);
  nb::object gold_sv = sig.attr("get")("gold_sv");
  static const re::Regex module_decl(R"(\bmodule\s+(\w+))");
  std::map<std::string, std::string> seen;
  for (nb::handle p : sources) {
    std::string text = py::utf8_of(py::read_text_file(py::fspath(p), /*replace_errors=*/true), "design text");
    nb::object name_obj = p.attr("name");
    std::string name = py::utf8_of(name_obj, "file name");
    if (text::contains(text, "assert property") && !equal(name_obj, gold_sv))
      logger.attr("warning")("ZEL-1761: SVA assertion found in bundle file %s (should have been stripped)", name_obj);
    for (const re::Match& m : module_decl.finditer(text)) {
      std::string mod = m.str(1);
      auto it = seen.find(mod);
      if (it != seen.end() && it->second != name)
        logger.attr("warning")("ZEL-1761: duplicate module '%s' in bundle: %s and %s", mod, it->second, name);
      seen[mod] = name;
    }
  }
}

}  // namespace tarnis::sorvane
