// tarnis.sec.closed_loop._umbrast: named prompt texts with a per-process cache.
#include <nanobind/nanobind.h>

#include "prompt_store.hpp"
#include "tarnis/files.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"

namespace nb = nanobind;
using namespace tarnis;

namespace {

nb::object get_prompt(nb::handle m, nb::handle name_obj) {
  std::string name = py::require_str(name_obj, "name");
  nb::dict cache = nb::borrow<nb::dict>(m.attr("_PROMPT_CACHE"));
  if (cache.contains(name_obj)) return cache[name_obj];
  if (!umbrast::is_safe_prompt_name(name))
    throw nb::value_error(("prompt name must be a plain file name: " + py::repr_of(name_obj)).c_str());

  nb::object os_path = py::import("os.path");
  std::string module_dir = nb::cast<std::string>(os_path.attr("dirname")(m.attr("__file__")));
  std::string prompt_dir = nb::cast<std::string>(os_path.attr("join")(module_dir, "_umbrast"));
  std::string path = umbrast::prompt_file_path(prompt_dir, name);

  std::optional<std::string> raw = py::without_gil([&]() -> std::optional<std::string> {
    if (!files::is_regular_file(path)) return std::nullopt;
    return text::universal_newlines(files::read_bytes(path));
  });
  if (!raw) {
    std::string msg = "Prompt '" + name + "' not found in vault. Expected at " + path;
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw nb::python_error();
  }
  PyObject* decoded = PyUnicode_DecodeUTF8(raw->data(), static_cast<Py_ssize_t>(raw->size()), "strict");
  if (!decoded) throw nb::python_error();
  nb::object result = nb::steal(decoded);
  cache[name_obj] = result;
  return result;
}

}  // namespace

TARNIS_MODULE(_umbrast, m) {
  m.doc() = "Prompt store: named prompt texts from the _umbrast directory beside this module.";
  m.attr("_PROMPT_CACHE") = nb::dict();
  m.def(
      "get_prompt", [m](nb::handle name) { return get_prompt(m, name); }, nb::arg("name"),
      "Return the text of <name>.txt in the prompt directory, cached for the life of the process.");
}
