/*
 * Bridges C++ and Python: errors of three origins become one CaughtError record, bytes become str,
 * and floats and paths go through Python's own functions so that results equal Python's. The path
 * functions first take UTF-8 text from the object with fspath, which needs the GIL, and then
 * release the GIL for the file system work.
 */
#include "tarnis/py_extra.hpp"

#include <cstring>

#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/py.hpp"
#include "tarnis/pyread.hpp"
#include "tarnis/text.hpp"

namespace tarnis::py {

nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback) {
  PyObject* out = PyObject_GetAttrString(obj.ptr(), name);
  if (out) return nb::steal(out);
  // Only a missing attribute gives the fallback; an error of another type, say from a property's
  // getter, goes to the caller. The pending error must be cleared first, or later Python calls
  // would run with it set.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return nb::borrow(fallback);
  }
  throw nb::python_error();
}

namespace {
std::string type_name_of(nb::handle exc) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__"));
}
}  // namespace

CaughtError caught_from_python(nb::python_error& e) {
  nb::object value = nb::borrow(e.value());
  return CaughtError{value, type_name_of(value), str_of(value)};
}

CaughtError caught_from_os_error(const files::OsError& e) {
  try {
    raise_os_error(e);
  } catch (nb::python_error& pe) {
    return caught_from_python(pe);
  }
  return {};
}

CaughtError caught_from_cpp(const std::exception& e) {
  const char* name = "RuntimeError";
  PyObject* type = PyExc_RuntimeError;
  if (auto* b = dynamic_cast<const nb::builtin_exception*>(&e)) {
    switch (b->type()) {
      case nb::exception_type::type_error: name = "TypeError"; type = PyExc_TypeError; break;
      case nb::exception_type::value_error: name = "ValueError"; type = PyExc_ValueError; break;
      case nb::exception_type::key_error: name = "KeyError"; type = PyExc_KeyError; break;
      case nb::exception_type::index_error: name = "IndexError"; type = PyExc_IndexError; break;
      default: break;
    }
  } else if (dynamic_cast<const std::invalid_argument*>(&e)) {
    name = "ValueError";
    type = PyExc_ValueError;
  }
  // The "s" format decodes the message as UTF-8, so the call can fail on other bytes; the record
  // then holds an invalid object but still the name and text.
  nb::object exc = nb::steal(PyObject_CallFunction(type, "s", e.what()));
  if (!exc.is_valid()) PyErr_Clear();
  return CaughtError{exc, name, e.what()};
}

nb::str decode_text(const std::string& data, bool replace_errors, bool translate_newlines) {
  if (text::valid_utf8(data)) {
    std::string t = translate_newlines ? text::universal_newlines(data) : data;
    return nb::str(t.c_str(), t.size());
  }
  nb::object s = nb::bytes(data.data(), data.size()).attr("decode")("utf-8", replace_errors ? "replace" : "strict");
  // The pair goes first: the other order would turn "a\r\nb" into "a\n\nb".
  if (translate_newlines) s = s.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
  return nb::borrow<nb::str>(s);
}

nb::str read_text_file(const std::string& path, bool replace_errors) {
  // The flag also picks the encoding: strict reads use the locale's, replacing reads take UTF-8.
  if (!replace_errors) return read_text_locale(path);
  std::string data = without_gil([&] { return files::read_bytes(path); });
  return decode_text(data, replace_errors);
}

std::string float_repr(double v) { return repr_of(nb::float_(v)); }

double py_round(double v, int ndigits) {
  // Python rounds the exact binary value, half to even: 2.675 to two digits gives 2.67.
  nb::object r = import("builtins").attr("round")(nb::float_(v), ndigits);
  return nb::cast<double>(r);
}

std::string fspath(nb::handle p) { return utf8_of(import("os").attr("fspath")(p), "path"); }

void refuse_special_file(nb::handle p) {
  std::string path = fspath(p);
  without_gil([&] { files::refuse_special_file(path); });
}

nb::object resolve(nb::handle p) {
  std::string text = fspath(p);
  std::string out = without_gil([&] { return paths::resolve_path(text); });
  return make_path(nb::str(out.c_str(), out.size()));
}

nb::object sandboxed(nb::handle sandbox_fn, nb::handle path, nb::handle roots) {
  std::string text = fspath(path);
  // The resolved path is dropped: the call matters only for what it throws, which stops sandbox_fn
  // from being called.
  without_gil([&] { (void)paths::resolve_path(text); });
  return sandbox_fn(path, nb::arg("allowed_roots") = roots);
}

nb::object make_path(nb::handle p) { return import("pathlib").attr("Path")(p); }

nb::object path_join(nb::handle base, const char* name) { return path_join(base, nb::str(name)); }

nb::object path_join(nb::handle base, nb::handle name) {
  nb::object b = make_path(base);
  // An absolute name replaces the base, as pathlib does: "/a" joined with "/b" is "/b".
  PyObject* out = PyNumber_TrueDivide(b.ptr(), name.ptr());
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

}  // namespace tarnis::py
