// Errors: OSError subclasses from errno, and guards that catch ordinary errors only.
#include "tarnis/py.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include <nanobind/stl/string.h>

#include "tarnis/files.hpp"

namespace tarnis::py {

[[noreturn]] void raise_os_error(int err, const std::string& path) {
  // PyErr_SetFromErrnoWithFilename reads the global errno, so the code has to be stored
  // immediately before that call. ENOENT, for example, comes out as FileNotFoundError.
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nb::python_error();
}

[[noreturn]] void raise_os_error(const files::OsError& e) {
  // Without a message of its own, the error takes the system's text for the errno through the
  // other overload, which does not return.
  if (e.message.empty()) raise_os_error(e.err, e.path);
  // OSError(errno, text, filename) picks the subclass from errno as the interpreter does.
  PyObject* name = PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()));
  if (!name) throw nb::python_error();
  // The "N" format hands over the reference to name, so it must not be released again here.
  PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isN", e.err, e.message.c_str(), name);
  if (!exc) throw nb::python_error();
  // Calling OSError can return an instance of a subclass, so the type is read from the object
  // itself and not assumed to be OSError.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  // PyErr_SetObject holds its own reference; the one from the constructor call is dropped before
  // the throw, which would otherwise leak it.
  Py_DECREF(exc);
  throw nb::python_error();
}

[[noreturn]] void raise_exception(nb::handle exc) {
  // The argument must be an exception instance, not a class, because its type is what gets raised.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

std::string file_note(const std::string& path) { return "while reading " + path; }

CaughtError caught_from_python(nb::python_error& e) {
  // Borrowing adds a reference, so the exception object stays alive after e is destroyed.
  nb::object value = nb::borrow(e.value());
  return CaughtError{value, py::type_name(value), str_of(value)};
}

CaughtError caught_from_os_error(const files::OsError& e) {
  try {
    // Raising and catching at once yields the same subclass and message that a Python caller would
    // see, without a second mapping from errno.
    raise_os_error(e);
  } catch (nb::python_error& pe) {
    return caught_from_python(pe);
  }
  return {};
}

PyObject* python_type_of(const std::exception& e) {
  // nanobind's own exceptions come first: they derive from std::runtime_error, so without this
  // switch they would all end as RuntimeError.
  if (auto* b = dynamic_cast<const nb::builtin_exception*>(&e)) {
    switch (b->type()) {
      case nb::exception_type::stop_iteration: return PyExc_StopIteration;
      case nb::exception_type::index_error: return PyExc_IndexError;
      case nb::exception_type::key_error: return PyExc_KeyError;
      case nb::exception_type::value_error: return PyExc_ValueError;
      case nb::exception_type::type_error: return PyExc_TypeError;
      case nb::exception_type::buffer_error: return PyExc_BufferError;
      case nb::exception_type::import_error: return PyExc_ImportError;
      case nb::exception_type::attribute_error: return PyExc_AttributeError;
      case nb::exception_type::next_overload: return PyExc_TypeError;
      default: return PyExc_RuntimeError;
    }
  }
  if (dynamic_cast<const std::bad_alloc*>(&e)) return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
  if (dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
      dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e))
    return PyExc_ValueError;
  // Whatever matched nothing above lands here, including a plain std::logic_error or
  // std::runtime_error.
  return PyExc_RuntimeError;
}

CaughtError caught_from_cpp(const std::exception& e) {
  PyObject* type = python_type_of(e);
  nb::object exc = nb::steal(PyObject_CallFunction(type, "s", e.what()));
  // Building the exception can itself fail, for instance when what() is not valid UTF-8. The
  // result then carries an empty object but still has the type name and text, so check the object
  // before using it.
  if (!exc.is_valid()) PyErr_Clear();
  return CaughtError{exc, reinterpret_cast<PyTypeObject*>(type)->tp_name, e.what()};
}

}  // namespace tarnis::py
