// TARNIS_MODULE(name, m) { ... }: the module definition every extension uses in place of
// NB_MODULE. The binding library's module initialisation turns any error of the body into an
// ImportError that merely wraps it; a failed load here raises the body's own error instead (a
// host factory's RuntimeError stays a RuntimeError, a missing host name stays the ImportError
// that names it), as importing a plain Python module would.
#pragma once
#include <nanobind/nanobind.h>

namespace tarnis::py {

namespace nb = nanobind;

// Run the module body; an error it raises is kept (as the Python exception it maps to) for
// `reraise_load_errors`, then passed on to the binding library as usual.
void run_module_body(nb::module_ m, void (*body)(nb::module_));

// The module definition the binding library returned, with its execution step wrapped so that a
// failed body re-raises the kept error in place of the library's wrapper. A definition of
// another shape (single-phase initialisation, an unexpected slot layout) is returned unchanged.
PyObject* reraise_load_errors(PyObject* module_def, const char* name);

}  // namespace tarnis::py

#define TARNIS_MODULE_IMPL(name, variable)                                                          \
  static void tarnis_module_body_##name(::nanobind::module_);                                       \
  NB_MODULE(name##_tarnis_bindings, tarnis_module_) {                                               \
    ::tarnis::py::run_module_body(tarnis_module_, &tarnis_module_body_##name);                      \
  }                                                                                                 \
  extern "C" NB_EXPORT PyObject* PyInit_##name(void);                                               \
  extern "C" PyObject* PyInit_##name(void) {                                                        \
    return ::tarnis::py::reraise_load_errors(PyInit_##name##_tarnis_bindings(), #name);             \
  }                                                                                                 \
  static void tarnis_module_body_##name(::nanobind::module_ variable)

#define TARNIS_MODULE(name, variable) TARNIS_MODULE_IMPL(name, variable)
