// Python operations the modules need with the interpreter's own semantics: `from m import n`,
// tuple unpacking of a pair and format(value, spec).
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace tarnis::py {

namespace nb = nanobind;

// `from module import name`: Python's ImportError "cannot import name 'n' from 'm'" when the
// module lacks the name (other errors of the attribute read propagate).
nb::object from_import(const char* module, const char* name);

// `a, b = v`: any iterable of exactly two items. Otherwise Python's own errors: TypeError
// "cannot unpack non-iterable X object", ValueError "not enough values to unpack (expected 2,
// got N)" or "too many values to unpack (expected 2)".
std::pair<nb::object, nb::object> unpack_pair(nb::handle v);

// format(v, spec) as text, e.g. "+.1f" or ".0f"; a value that does not take that format raises
// Python's TypeError/ValueError.
std::string format_value(nb::handle v, const char* spec);

}  // namespace tarnis::py
