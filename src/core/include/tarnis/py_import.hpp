// Host bindings by name: `from module import name` with the interpreter's own ImportError when
// the module or the name is missing, so a missing host service fails exactly as a Python import.
#pragma once
#include <nanobind/nanobind.h>

namespace tarnis::py {

namespace nb = nanobind;

nb::object from_import(const char* module, const char* name);

}  // namespace tarnis::py
