// Reading a bundle's signature.json.
#include <cerrno>
#include <sys/stat.h>

#include "corbisk.hpp"
#include "tarnis/py.hpp"

namespace tarnis::corbisk {

namespace {

// Whatever is no existing regular file (nothing there, a folder, a FIFO, a device, a chain of
// too many links) counts as a missing signature. Only a lookup that cannot tell (no permission
// on the folder) is left to the read, which reports it with its own OSError.
bool signature_missing(const std::string& file) {
  return py::without_gil([&] {
    struct stat st {};
    if (stat(file.c_str(), &st) == 0) return !S_ISREG(st.st_mode);
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG;
  });
}

}  // namespace

nb::object load_signature(nb::handle bundle_path) {
  py::require_path(bundle_path, "bundle_path");
  std::string file = py::fspath(py::path_join(py::make_path(bundle_path), "signature.json"));
  if (signature_missing(file)) {
    std::string msg = "signature.json missing in bundle: " + py::str_of(bundle_path);
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw nb::python_error();
  }
  // A truncated file or one starting with a byte-order mark: json's own error, naming the file.
  nb::object data = py::with_note({PyExc_ValueError}, py::file_note(file),
                                  [&] { return py::import("json").attr("loads")(py::read_text_locale(file)); });
  if (!PyDict_Check(data.ptr()))
    throw nb::type_error(("signature.json must hold a JSON object (a dict), not " + py::type_name(data)).c_str());
  return data;
}

}  // namespace tarnis::corbisk
