// Errors: C++ file errors as the OSError subclasses Python raises, work with the GIL released,
// and guards that catch ordinary errors (never interrupts or exit requests).
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tarnis/files.hpp"

namespace tarnis::py {

namespace nb = nanobind;

// Raise the OSError subclass that matches errno (FileNotFoundError, IsADirectoryError, ...).
[[noreturn]] void raise_os_error(int err, const std::string& path);
[[noreturn]] void raise_os_error(const files::OsError& e);

// The Python exception type a C++ exception stands for, as the binding library maps the error of
// a bound function (std::out_of_range is IndexError, std::invalid_argument ValueError, anything
// else RuntimeError). The one map for every C++ error the modules turn into a Python one.
PyObject* python_type_of(const std::exception& e);

// Raise an exception object built in C++ (`raise exc`), as its own type.
[[noreturn]] void raise_exception(nb::handle exc);

// Run `f`; an error of one of `types` (Python exception classes, e.g. PyExc_UnicodeDecodeError)
// it raises reaches the caller with `note` added (`add_note`): its type and message stay.
template <class F>
auto with_note(std::initializer_list<PyObject*> types, const std::string& note, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (nb::python_error& e) {
    nb::str text(note.c_str(), note.size());
    for (PyObject* t : types)
      if (e.matches(t)) {
        // Once, where an inner read already named the same file.
        nb::object notes = nb::getattr(e.value(), "__notes__", nb::none());
        if (notes.is_none() || !PySequence_Contains(notes.ptr(), text.ptr())) e.value().attr("add_note")(text);
        break;
      }
    throw;
  }
}

// The note naming the file an error came from (`with_note`).
std::string file_note(const std::string& path);

// Run `f` with the GIL released; C++ file errors come back as Python OSError subclasses.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  std::optional<files::OsError> os_err;
  if constexpr (std::is_void_v<decltype(f())>) {
    {
      nb::gil_scoped_release release;
      try {
        f();
      } catch (const files::OsError& e) {
        os_err.emplace(e);
      }
    }
    if (os_err) raise_os_error(*os_err);
  } else {
    std::optional<decltype(f())> out;
    {
      nb::gil_scoped_release release;
      try {
        out.emplace(f());
      } catch (const files::OsError& e) {
        os_err.emplace(e);
      }
    }
    if (os_err) raise_os_error(*os_err);
    return std::move(*out);
  }
}

// An ordinary error caught by a guard: the exception object, its type name and str().
struct CaughtError {
  nb::object exc;
  std::string type_name;
  std::string text;
};

CaughtError caught_from_python(nb::python_error& e);
CaughtError caught_from_os_error(const files::OsError& e);
CaughtError caught_from_cpp(const std::exception& e);

// Run `f`; an ordinary error (a Python Exception, a file error, a C++ error) comes back as a
// CaughtError. KeyboardInterrupt, SystemExit and other non-Exception errors propagate.
template <class F>
std::optional<CaughtError> catch_ordinary(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return caught_from_python(e);
  } catch (const files::OsError& e) {
    return caught_from_os_error(e);
  } catch (const std::exception& e) {
    return caught_from_cpp(e);
  }
}

}  // namespace tarnis::py
