#include "tarnis/pyread.hpp"

#include "tarnis/files.hpp"
#include "tarnis/py.hpp"
#include "tarnis/text.hpp"

namespace tarnis::py {

nb::str read_text_locale(const std::string& path) {
  // Newline translation on the bytes equals Python's on the decoded text for every
  // ASCII-compatible encoding, which is what locales use for source files.
  std::string raw = without_gil([&] { return text::universal_newlines(files::read_bytes(path)); });
  nb::object enc = import("locale").attr("getpreferredencoding")(false);
  std::string encoding = nb::cast<std::string>(enc);
  PyObject* decoded = PyUnicode_Decode(raw.data(), static_cast<Py_ssize_t>(raw.size()), encoding.c_str(), "strict");
  if (!decoded) throw nb::python_error();
  return nb::steal<nb::str>(decoded);
}

std::string utf8_of(nb::handle s, const char* what) {
  if (!PyUnicode_Check(s.ptr())) raise_type_error(what, "str", s);
  return text_utf8(s, what);
}

}  // namespace tarnis::py
