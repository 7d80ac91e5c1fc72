// Prompt texts read once from the _umbrast folder beside the module, then served from the cache.
#include <optional>
#include <string>

#include "prompt_store.hpp"
#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"
#include "umbrast.hpp"

namespace tarnis::umbrast {

namespace {

std::string prompt_dir_of(nb::handle m) {
  return paths::join(files::parent_dir(py::utf8_of(m.attr("__file__"), "__file__")), "_umbrast");
}

}  // namespace

nb::object get_prompt(nb::handle m, const std::string& name) {
  nb::str key = py::to_str(name);
  nb::dict cache = nb::borrow<nb::dict>(m.attr("_PROMPT_CACHE"));
  // A hit skips the name check and the disk, so later edits to the file go unseen.
  if (cache.contains(key)) return cache[key];
  if (!is_safe_prompt_name(name))
    throw nb::value_error(("prompt name must be a plain file name: " + py::repr_of(key)).c_str());

  std::string path = prompt_file_path(prompt_dir_of(m), name);
  // The lambda runs without the GIL and so touches no Python objects; a missing file comes back as
  // nullopt and is raised below, with the GIL held.
  std::optional<std::string> raw = py::without_gil([&]() -> std::optional<std::string> {
    if (!files::is_regular_file(path)) return std::nullopt;
    return text::universal_newlines(files::read_bytes(path));
  });
  if (!raw) {
    std::string msg = "Prompt '" + name + "' not found in vault. Expected at " + path;
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw nb::python_error();
  }
  // Newlines were already translated above, so decoding leaves them alone.
  nb::str result = py::decode_text(*raw, /*replace_errors=*/false, /*translate_newlines=*/false);
  // Stored only after a successful read and decode: a name that failed is looked up on disk again
  // at the next call.
  cache[key] = result;
  return result;
}

}  // namespace tarnis::umbrast
