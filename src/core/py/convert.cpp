// Conversions between C++ values and Python objects with Python's own semantics.
#include "tarnis/py.hpp"

#include <optional>

#include <nanobind/stl/string.h>

namespace tarnis::py {

bool truthy(nb::handle v) {
  // PyObject_IsTrue gives -1 when __bool__ or __len__ raises. That error is rethrown, so a false
  // result always means a falsy object and not a failed test.
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::optional<std::string> utf8_if_text(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
  if (!data) {
    // A str holding a lone surrogate has no UTF-8 form. The error must be cleared because the
    // caller gets nullopt, as for a non-str, and a pending exception would surface at some later
    // Python call.
    PyErr_Clear();
    return std::nullopt;
  }
  // The explicit size keeps text after an embedded NUL, which a plain C string copy would cut off.
  return std::string(data, static_cast<size_t>(size));
}

std::string str_of(nb::handle v) {
  nb::str s(v);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (!data) throw nb::python_error();  // UnicodeEncodeError for lone surrogates
  return std::string(data, static_cast<size_t>(size));
}

std::string str_of(nb::handle v, const char* arg) { return text_utf8(nb::str(v), arg); }

std::string repr_of(nb::handle v) { return nb::cast<std::string>(nb::repr(v)); }

std::string utf8_of(nb::handle s, const char* what) {
  if (!PyUnicode_Check(s.ptr())) raise_type_error(what, "str", s);
  return text_utf8(s, what);
}

std::string float_repr(double v) { return repr_of(nb::float_(v)); }

double py_round(double v, int ndigits) {
  // Python's round works on the exact binary value and sends ties to the even digit: 2.675 with 2
  // digits gives 2.67, and 0.5 with 0 digits gives 0.0. Passing ndigits even when it is 0 keeps
  // the result a float.
  nb::object r = import("builtins").attr("round")(nb::float_(v), ndigits);
  return nb::cast<double>(r);
}

std::string fspath(nb::handle p) {
  // os.fspath also accepts bytes, but utf8_of takes only str, so a bytes path ends in an error
  // here.
  std::string path = utf8_of(import("os").attr("fspath")(p), "path");
  refuse_nul(path, "path");
  return path;
}

nb::str fs_text(const std::string& path) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

std::string utf8_surrogateescape(nb::handle text) {
  // Each escaped code point from U+DC80 to U+DCFF turns back into its original byte, U+DCFF into
  // 0xFF, so the result need not be valid UTF-8. Other lone surrogates still raise.
  PyObject* raw = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (!raw) throw nb::python_error();
  nb::bytes b = nb::steal<nb::bytes>(raw);
  return std::string(b.c_str(), b.size());
}

std::string type_name(nb::handle v) {
  nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()))).attr("__name__");
  return utf8_of(name, "__name__");
}

nb::object make_path(nb::handle p) { return import("pathlib").attr("Path")(p); }

nb::object path_join(nb::handle base, const char* name) { return path_join(base, nb::str(name)); }

nb::object path_join(nb::handle base, nb::handle name) {
  nb::object b = make_path(base);
  // This is pathlib's slash operator, so an absolute name replaces the base: "/a" joined with "/b"
  // gives "/b".
  PyObject* out = PyNumber_TrueDivide(b.ptr(), name.ptr());
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle v) {
  PyObject* it = PyObject_GetIter(v.ptr());
  if (!it) {
    // Only a TypeError is reworded as Python's unpacking message; anything else raised by __iter__
    // reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    std::string tname = Py_TYPE(v.ptr())->tp_name;
    throw nb::type_error(("cannot unpack non-iterable " + tname + " object").c_str());
  }
  nb::object iter = nb::steal(it);
  nb::object items[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      // PyIter_Next returns null both at the end and on failure, and only the error indicator
      // tells them apart. A one-item iterable runs out at i = 1 and reports "got 1".
      if (PyErr_Occurred()) throw nb::python_error();
      throw nb::value_error(("not enough values to unpack (expected 2, got " + std::to_string(i) + ")").c_str());
    }
    items[i] = nb::steal(item);
  }
  // One further fetch proves that there are exactly two items. It consumes a single extra item, so
  // even an endless iterator is rejected promptly.
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra) {
    Py_DECREF(extra);
    throw nb::value_error("too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return {std::move(items[0]), std::move(items[1])};
}

std::string format_value(nb::handle v, const char* spec) {
  nb::str spec_text(spec);
  PyObject* out = PyObject_Format(v.ptr(), spec_text.ptr());
  if (!out) throw nb::python_error();
  return nb::cast<std::string>(nb::steal(out));
}

nb::list to_list(const std::vector<std::string>& items) {
  nb::list out;
  for (const std::string& s : items) out.append(to_str(s));
  return out;
}

}  // namespace tarnis::py
