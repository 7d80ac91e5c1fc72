// Labels of the labelled SVA assertions, cover properties and assumptions of one file, in file
// order, qualified with the module name when one is given. The scan is textual on purpose: it
// knows no comments or preprocessor conditionals.
#include "pentrove.hpp"
#include "tarnis/py.hpp"
#include "tarnis/regex.hpp"

namespace tarnis::pentrove {

const char* const kSvaLabelPattern = R"(^\s*(\w+)\s*:\s*(?:assert|cover|assume)\s+property\b)";

nb::list extract_property_names(nb::handle sv_path, nb::handle module_name) {
  std::string path = py::require_path(sv_path, "sv_path");
  std::string module = py::require_str(module_name, "module_name");
  std::string text = py::utf8_of(py::read_text_locale(path), "file text");
  static const re::Regex label(kSvaLabelPattern, re::MULTILINE);
  nb::list out;
  for (const re::Match& m : label.finditer(text)) {
    std::string name = module.empty() ? m.str(1) : module + "." + m.str(1);
    out.append(py::to_str(name));
  }
  return out;
}

}  // namespace tarnis::pentrove
