// Text reads that behave like Python's open(path).read().
#include "tarnis/py.hpp"

#include <optional>
#include <unistd.h>

#include <nanobind/stl/string.h>

#include "tarnis/files.hpp"
#include "tarnis/text.hpp"

namespace tarnis::py {

nb::str read_text_locale(const std::string& path) {
  // Newline translation on the bytes equals Python's on the decoded text for every
  // ASCII-compatible encoding, which is what locales use for source files.
  std::string raw = without_gil([&] { return text::universal_newlines(files::read_bytes(path)); });
  nb::object enc = import("locale").attr("getpreferredencoding")(false);
  std::string encoding = nb::cast<std::string>(enc);
  // A byte the encoding cannot read: Python's own error, naming the file in a note.
  return with_note({PyExc_UnicodeDecodeError}, file_note(path), [&] {
    PyObject* decoded = PyUnicode_Decode(raw.data(), static_cast<Py_ssize_t>(raw.size()), encoding.c_str(), "strict");
    if (!decoded) throw nb::python_error();
    return nb::steal<nb::str>(decoded);
  });
}

nb::str decode_text(const std::string& data, bool replace_errors, bool translate_newlines) {
  if (text::valid_utf8(data)) {
    std::string t = translate_newlines ? text::universal_newlines(data) : data;
    return nb::str(t.c_str(), t.size());
  }
  nb::object s = nb::bytes(data.data(), data.size()).attr("decode")("utf-8", replace_errors ? "replace" : "strict");
  if (translate_newlines) s = s.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
  return nb::borrow<nb::str>(s);
}

nb::str read_text_file(const std::string& path, bool replace_errors) {
  if (!replace_errors) return read_text_locale(path);
  std::string data = without_gil([&] { return files::read_bytes(path); });
  return decode_text(data, replace_errors);
}

}  // namespace tarnis::py
