// discover_dependencies: the Python side of the sibling scan (dependency_scan.cpp has the rules).
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corbisk.hpp"
#include "dependency_scan.hpp"
#include "tarnis/files.hpp"
#include "tarnis/py.hpp"

namespace tarnis::corbisk {

namespace {

// A sibling's text, or nullopt when it is unreadable, a directory or vanished. A decoding error
// is not an OS error and propagates.
std::optional<std::string> read_sibling(const std::string& dir, const std::string& name) {
  try {
    return py::utf8_of(py::read_text_locale(dir + "/" + name), "text");
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError)) return std::nullopt;
    throw;
  }
}

}  // namespace

nb::list discover_dependencies(nb::handle rtl_path) {
  py::require_path(rtl_path, "rtl_path");
  nb::object rtl = py::make_path(rtl_path);
  std::string path = py::fspath(rtl);
  nb::list out;
  if (!py::without_gil([&] { return files::is_regular_file(path); })) return out;

  std::set<std::string> candidates = instantiation_candidates(py::utf8_of(py::read_text_locale(path), "text"));
  if (candidates.empty()) return out;

  nb::object parent = rtl.attr("parent");
  std::string dir = py::fspath(parent);
  std::string own_name = py::utf8_of(rtl.attr("name"), "name");
  std::vector<std::string> siblings = py::without_gil([&] { return sibling_sources(dir, own_name); });

  auto read = [&](const std::string& name) { return read_sibling(dir, name); };
  for (const std::string& name : select_dependencies(siblings, candidates, read))
    out.append(py::path_join(parent, name.c_str()));
  return out;
}

}  // namespace tarnis::corbisk
