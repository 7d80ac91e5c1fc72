// Conversions between C++ values and Python objects, with Python's own semantics and errors.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnis::py {

namespace nb = nanobind;

bool truthy(nb::handle v);
// The UTF-8 text of a str, or nullopt when `v` is no str or holds characters UTF-8 cannot
// carry (lone surrogates from a JSON "\ud800" escape); never raises.
std::optional<std::string> utf8_if_text(nb::handle v);
std::string str_of(nb::handle v);   // str(v)
// str(v) for a value from a caller's map or list: text UTF-8 cannot carry names `arg`.
std::string str_of(nb::handle v, const char* arg);
std::string repr_of(nb::handle v);  // repr(v)
std::string type_name(nb::handle v);  // type(v).__name__
// The UTF-8 bytes of a str (or str subclass); TypeError naming `what` for anything else.
std::string utf8_of(nb::handle s, const char* what);
// A Python str of C++ text (UTF-8).
inline nb::str to_str(std::string_view s) { return nb::str(s.data(), s.size()); }
// os.fsdecode(path): a file-system path's bytes as a str (undecodable bytes as surrogates).
nb::str fs_text(const std::string& path);
// text.encode("utf-8", "surrogateescape"): text decoded with surrogateescape gets its bytes back.
std::string utf8_surrogateescape(nb::handle text);
// A Python list of C++ texts.
nb::list to_list(const std::vector<std::string>& items);

// repr() of a float: the shortest text that reads back as the same double ("12.0", "-0.0").
std::string float_repr(double v);
// round(v, ndigits) as Python rounds a float (ties to even on the exact stored value).
double py_round(double v, int ndigits);

// os.fspath(p) as UTF-8 text (a bytes path, undecodable text or a NUL byte raises).
std::string fspath(nb::handle p);

// pathlib.Path(p) and p / name.
nb::object make_path(nb::handle p);
nb::object path_join(nb::handle base, const char* name);
nb::object path_join(nb::handle base, nb::handle name);

// `a, b = v`: any iterable of exactly two items. Otherwise Python's own errors: TypeError
// "cannot unpack non-iterable X object", ValueError "not enough values to unpack (expected 2,
// got N)" or "too many values to unpack (expected 2)".
std::pair<nb::object, nb::object> unpack_pair(nb::handle v);
// format(v, spec) as text, e.g. "+.1f" or ".0f"; a value that does not take that format raises
// Python's TypeError/ValueError.
std::string format_value(nb::handle v, const char* spec);

}  // namespace tarnis::py
