#include "tarnis/py_import.hpp"

#include <string>

#include "tarnis/py.hpp"

namespace tarnis::py {

nb::object from_import(const char* module, const char* name) {
  nb::object mod = import(module);
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
  // Python's own form: ImportError with name and path set, as `from m import n` raises it.
  nb::object exc = nb::handle(PyExc_ImportError)(nb::str(msg.c_str()), nb::arg("name") = module);
  PyErr_SetObject(PyExc_ImportError, exc.ptr());
  throw nb::python_error();
}

}  // namespace tarnis::py
