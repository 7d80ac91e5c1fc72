#include "tarnis/py/module.hpp"
#include "tarnis/py/errors.hpp"

#include <vector>

namespace tarnis::py {

namespace {

// One of each per extension: the core is linked statically into every module. Loads run under
// the import lock, one at a time.
PyObject* g_load_error = nullptr;             // the body's own error of the load in progress
int (*g_library_exec)(PyObject*) = nullptr;   // the binding library's execution step
PyModuleDef* g_def = nullptr;                 // the wrapped definition, made once

int exec_reraising(PyObject* module) {
  Py_CLEAR(g_load_error);
  int rc = g_library_exec(module);
  if (rc != 0 && g_load_error) {
    // Drop the library's ImportError and raise the body's own error with its traceback.
    PyErr_Clear();
    PyObject* value = g_load_error;
    g_load_error = nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
  }
  Py_CLEAR(g_load_error);
  return rc;
}

}  // namespace

// The modules import services of the host platform (package `tarnis`) when they load.
constexpr const char* kHostNote =
    "the host package `tarnis` must be importable; in this repository its stand-in is the folder host/ "
    "(run with PYTHONPATH=host)";

void run_module_body(nb::module_ m, void (*body)(nb::module_)) {
  Py_CLEAR(g_load_error);
  try {
    body(m);
  } catch (nb::python_error& e) {
    // A host module not found on the path: say where the host comes from.
    if (e.matches(PyExc_ModuleNotFoundError)) {
      nb::object missing = nb::getattr(e.value(), "name", nb::none());
      std::string text = nb::cast<std::string>(nb::str(e.value()));
      if (PyUnicode_Check(missing.ptr()) && nb::cast<std::string>(missing).rfind("tarnis.", 0) == 0 &&
          text.rfind("No module named ", 0) == 0)
        e.value().attr("add_note")(nb::str(kHostNote));
    }
    g_load_error = nb::handle(e.value()).inc_ref().ptr();
    throw;
  } catch (const std::exception& e) {
    PyErr_SetString(python_type_of(e), e.what());
    nb::python_error err;  // takes the error just set
    g_load_error = nb::handle(err.value()).inc_ref().ptr();
    throw err;
  }
}

PyObject* reraise_load_errors(PyObject* module_def, const char* name) {
  if (!module_def || !PyObject_TypeCheck(module_def, &PyModuleDef_Type)) return module_def;
  if (!g_def) {
    auto* library = reinterpret_cast<PyModuleDef*>(module_def);
    std::vector<PyModuleDef_Slot> slots;
    int execs = 0;
    for (PyModuleDef_Slot* s = library->m_slots; s && s->slot != 0; ++s) {
      slots.push_back(*s);
      if (s->slot == Py_mod_exec) {
        ++execs;
        g_library_exec = reinterpret_cast<int (*)(PyObject*)>(s->value);
        slots.back().value = reinterpret_cast<void*>(&exec_reraising);
      }
    }
    if (execs != 1) return module_def;  // not the layout this wrapper knows
    slots.push_back({0, nullptr});
    auto* kept = new PyModuleDef_Slot[slots.size()];  // lives as long as the process, like the library's
    std::copy(slots.begin(), slots.end(), kept);
    auto* def = new PyModuleDef(*library);
    PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
    def->m_base = base;
    def->m_name = name;
    def->m_slots = kept;
    g_def = def;
  }
  return PyModuleDef_Init(g_def);
}

}  // namespace tarnis::py
