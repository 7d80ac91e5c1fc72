// Errors: OSError subclasses from errno, and guards that catch ordinary errors only.
#include "tarnis/py.hpp"

#include <cerrno>
#include <optional>

#include <nanobind/stl/string.h>

#include "tarnis/files.hpp"

namespace tarnis::py {

[[noreturn]] void raise_os_error(int err, const std::string& path) {
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nb::python_error();
}

[[noreturn]] void raise_os_error(const files::OsError& e) {
  if (e.message.empty()) raise_os_error(e.err, e.path);
  // OSError(errno, text, filename) picks the subclass from errno as the interpreter does.
  PyObject* name = PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()));
  if (!name) throw nb::python_error();
  PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isN", e.err, e.message.c_str(), name);
  if (!exc) throw nb::python_error();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  throw nb::python_error();
}

[[noreturn]] void raise_exception(nb::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

CaughtError caught_from_python(nb::python_error& e) {
  nb::object value = nb::borrow(e.value());
  return CaughtError{value, py::type_name(value), str_of(value)};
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
  nb::object exc = nb::steal(PyObject_CallFunction(type, "s", e.what()));
  if (!exc.is_valid()) PyErr_Clear();
  return CaughtError{exc, name, e.what()};
}

}  // namespace tarnis::py
