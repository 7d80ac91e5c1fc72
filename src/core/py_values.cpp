/*
 * Gives C++ callers Python's import, unpacking and formatting with Python's own error types, so
 * code that catches ImportError, TypeError or ValueError sees the type the Python statement would
 * raise. New references from the C API are owned at once, so a later throw leaks none.
 */
#include "tarnis/py_values.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace tarnis::py {

nb::object from_import(const char* module, const char* name) {
  nb::object mod = nb::module_::import_(module);
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
  // Python's own error carries the module's name, as `from m import x` does.
  nb::object exc = nb::handle(PyExc_ImportError)(nb::str(msg.c_str()), nb::arg("name") = module);
  PyErr_SetObject(PyExc_ImportError, exc.ptr());
  throw nb::python_error();
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle v) {
  PyObject* it = PyObject_GetIter(v.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    std::string tname = Py_TYPE(v.ptr())->tp_name;
    throw nb::type_error(("cannot unpack non-iterable " + tname + " object").c_str());
  }
  nb::object iter = nb::steal(it);
  nb::object items[2];
  for (int i = 0; i < 2; ++i) {
    // A null item means either the end or an error, so the error state decides. A one-item list
    // ends at i = 1 and reports "got 1".
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw nb::python_error();
      throw nb::value_error(("not enough values to unpack (expected 2, got " + std::to_string(i) + ")").c_str());
    }
    items[i] = nb::steal(item);
  }
  // A third item is asked for to prove there is none, so a longer iterator loses that item too.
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

}  // namespace tarnis::py
