// Argument checks: exact types, errors that name the argument, caller paths made absolute.
#include "tarnis/py.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include <nanobind/stl/string.h>

#include "tarnis/path_resolve.hpp"

namespace tarnis::py {

// With arg "limit", expected "int" and a float, the message is "limit must be int, not float".
[[noreturn]] void raise_type_error(const char* arg, const char* expected, nb::handle got) {
  throw nb::type_error((std::string(arg) + " must be " + expected + ", not " + py::type_name(got)).c_str());
}

// Expects a str object and copies it by length, keeping embedded NULs. An encoding failure is
// raised again with the argument's name added to its reason; other errors pass unchanged.
std::string text_utf8(nb::handle s, const char* arg) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (data) return std::string(data, static_cast<size_t>(size));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  // The codec's own error, its reason extended with the argument it came from.
  nb::python_error original;
  // The pending error now belongs to `original`, so the interpreter is free for the calls that
  // follow.
  nb::object e = nb::borrow(original.value());
  std::string reason = str_of(e.attr("reason")) + " in " + arg;
  nb::object named = nb::handle(PyExc_UnicodeEncodeError)(e.attr("encoding"), e.attr("object"), e.attr("start"),
                                                          e.attr("end"), nb::str(reason.c_str(), reason.size()));
  PyErr_SetObject(PyExc_UnicodeEncodeError, named.ptr());
  throw nb::python_error();
}

// A subclass of str is refused, even though Python itself would take it as text.
std::string require_str(nb::handle v, const char* arg) {
  if (!PyUnicode_CheckExact(v.ptr())) raise_type_error(arg, "str", v);
  return text_utf8(v, arg);
}

std::optional<std::string> require_str_or_none(nb::handle v, const char* arg) {
  if (v.is_none()) return std::nullopt;
  if (!PyUnicode_CheckExact(v.ptr())) raise_type_error(arg, "str or None", v);
  return require_str(v, arg);
}

nb::dict require_dict(nb::handle v, const char* arg) {
  if (!PyDict_CheckExact(v.ptr())) raise_type_error(arg, "dict", v);
  return nb::borrow<nb::dict>(v);
}

// Only the keys are examined, and the same dict is returned, so later changes by the caller remain
// visible.
nb::dict require_str_dict(nb::handle v, const char* arg) {
  nb::dict d = require_dict(v, arg);
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) {
      std::string tname = nb::borrow<nb::str>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(key))).attr("__name__")).c_str();
      throw nb::type_error((std::string(arg) + " keys must be str, not " + tname).c_str());
    }
  }
  return d;
}

nb::list require_list(nb::handle v, const char* arg) {
  if (!PyList_CheckExact(v.ptr())) raise_type_error(arg, "list", v);
  return nb::borrow<nb::list>(v);
}

nb::tuple require_tuple(nb::handle v, const char* arg) {
  if (!PyTuple_CheckExact(v.ptr())) raise_type_error(arg, "tuple", v);
  return nb::borrow<nb::tuple>(v);
}

// Copies the items into C++ strings. An error in an item names the list argument, not the item's
// index.
std::vector<std::string> require_str_list(nb::handle v, const char* arg) {
  nb::list l = require_list(v, arg);
  std::vector<std::string> out;
  for (nb::handle item : l) out.push_back(require_str(item, arg));
  return out;
}

// Returns an object, not an optional, so that None or the caller's own list can be handed straight
// on to Python.
nb::object require_list_or_none(nb::handle v, const char* arg) {
  if (v.is_none()) return nb::none();
  return require_list(v, arg);
}

nb::object require_tuple_or_none(nb::handle v, const char* arg) {
  if (v.is_none()) return nb::none();
  return require_tuple(v, arg);
}

// Refuses bool through the exact check. A value outside 64 bits raises OverflowError.
long long require_int(nb::handle v, const char* arg) {
  if (!PyLong_CheckExact(v.ptr())) raise_type_error(arg, "int", v);
  long long out = PyLong_AsLongLong(v.ptr());
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

// Cuts floats toward zero, so 7.8 gives 7.
long long require_number_as_int(nb::handle v, const char* arg) {
  if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
    raise_type_error(arg, "a number", v);
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d != d) throw nb::value_error((std::string(arg) + " must not be NaN").c_str());
    // Must precede the cast: a double outside the range of long long has no defined result.
    // Infinities end here as well.
    if (d > 9.2e18 || d < -9.2e18) throw nb::value_error((std::string(arg) + " is out of range").c_str());
    return static_cast<long long>(d);
  }
  long long out = PyLong_AsLongLong(v.ptr());
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

// The sign is tested after the fraction is cut: -0.5 becomes 0 and passes, -1.5 becomes -1 and is
// refused. The message shows the value as given.
long long require_non_negative(nb::handle v, const char* arg) {
  long long n = require_number_as_int(v, arg);
  if (n < 0) throw nb::value_error((std::string(arg) + " must not be negative, got " + repr_of(v)).c_str());
  return n;
}

// More lenient than `require_int`: bool counts as 1 or 0, and an int beyond 64 bits is held at the
// nearest limit, so 10**30 gives LLONG_MAX. A float of that size still raises, as it goes through
// `require_number_as_int`. Negative values are allowed.
long long require_count(nb::handle v, const char* arg) {
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? 1 : 0;
  if (PyLong_Check(v.ptr())) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
  }
  return require_number_as_int(v, arg);
}

// Does not filter NaN or infinity; callers that cannot use them must test for them.
double require_number(nb::handle v, const char* arg) {
  if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
    raise_type_error(arg, "int or float", v);
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

namespace {

// A time-out argument as a double: any real number (bool refused), an int beyond a double's range
// read as an infinity of its sign. NaN passes through for the caller to refuse.
double timeout_number(nb::handle v, const char* arg) {
  if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
    raise_type_error(arg, "a number", v);
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is also a valid time-out value, so the error state tells the two cases apart.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    bool positive = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_GT) == 1;
    d = positive ? HUGE_VAL : -HUGE_VAL;
  }
  return d;
}

// Whole seconds of a positive time-out: a fraction of a second counts as one, above a week a week.
long long whole_seconds(double d) {
  // `d` may be infinite, so it is compared before it is cast. Callers must have ruled out NaN and
  // values not above zero.
  if (d >= proc::kMaxTimeoutS) return static_cast<long long>(proc::kMaxTimeoutS);
  // 0.2 would be cut to 0, which the lower limit raises to 1; 2.9 gives 2.
  return std::max<long long>(1, static_cast<long long>(d));
}

}  // namespace

// Zero, negative values and NaN are refused; the negated test below is what catches NaN.
long long require_timeout(nb::handle v, const char* arg) {
  double d = timeout_number(v, arg);
  if (!(d > 0)) {
    std::string shown = repr_of(v);
    throw nb::value_error((std::string(arg) + " must be a positive number of seconds, got " + shown).c_str());
  }
  return whole_seconds(d);
}

// For a remaining time that may have run out: zero or less gives 0 instead of an error, so 0 means
// expired and a positive remainder gives at least 1.
long long require_timeout_or_expired(nb::handle v, const char* arg) {
  double d = timeout_number(v, arg);
  // Needs its own test, since NaN > 0 is false and would otherwise be read as expired.
  if (d != d) throw nb::value_error((std::string(arg) + " must be a number of seconds, got nan").c_str());
  return d > 0 ? whole_seconds(d) : 0;
}

bool require_bool(nb::handle v, const char* arg) {
  if (!PyBool_Check(v.ptr())) raise_type_error(arg, "bool", v);
  return v.ptr() == Py_True;
}

void refuse_nul(const std::string& path, const char* arg) {
  // No file name holds one; C++ would read the path as cut at it and find another file.
  if (path.find('\0') != std::string::npos)
    throw nb::value_error(("embedded null byte in " + std::string(arg)).c_str());
}

// Gives the path as UTF-8 text. Compare `require_fs_path`, which uses the file system's encoding.
std::string require_path(nb::handle v, const char* arg) {
  if (!PyUnicode_Check(v.ptr()) && !PyObject_HasAttrString(v.ptr(), "__fspath__"))
    raise_type_error(arg, "str or os.PathLike", v);
  PyObject* p = PyOS_FSPath(v.ptr());
  if (!p) throw nb::python_error();
  // Owns the reference from here on, so the raise below does not leak it.
  nb::object o = nb::steal(p);
  if (!PyUnicode_Check(p)) raise_type_error(arg, "a text path", o);
  // A path decoded from undecodable bytes holds lone surrogates: UnicodeEncodeError, as
  // encoding it strictly would give.
  std::string path = text_utf8(o, arg);
  refuse_nul(path, arg);
  return path;
}

// Encodes as Python's own file functions do, so on POSIX a name with undecodable bytes, held as
// surrogate escapes, turns back into those bytes where `require_path` would raise. Subclasses of
// str are refused.
std::string require_fs_path(nb::handle v, const char* arg) {
  nb::object text;
  if (PyUnicode_CheckExact(v.ptr())) {
    text = nb::borrow(v);
  } else if (!PyUnicode_Check(v.ptr()) && PyObject_HasAttrString(v.ptr(), "__fspath__")) {
    PyObject* p = PyOS_FSPath(v.ptr());
    if (!p) throw nb::python_error();
    text = nb::steal(p);
    if (!PyUnicode_Check(p)) raise_type_error(arg, "str or os.PathLike returning str", text);
  } else {
    raise_type_error(arg, "str or os.PathLike", v);
  }
  PyObject* raw = PyUnicode_EncodeFSDefault(text.ptr());
  if (!raw) throw nb::python_error();
  nb::bytes b = nb::steal<nb::bytes>(raw);
  // Copied with its length: a NUL must reach `refuse_nul` rather than cut the string short here.
  std::string path(b.c_str(), b.size());
  refuse_nul(path, arg);
  return path;
}

// `p` is a C++ copy, so resolving it needs no Python object and can run without the GIL.
std::string require_abs_path(nb::handle v, const char* arg) {
  std::string p = require_path(v, arg);
  return without_gil([&] { return paths::absolute_path(p); });
}

// "a/b" in /home becomes the str "/home/a/b", and Path("a/b") the matching Path. Absolute and
// empty paths come back as the object given, once `require_path` has checked them.
nb::object caller_path(nb::handle v, const char* arg) {
  std::string p = require_path(v, arg);
  if (p.empty() || p[0] == '/') return nb::borrow(v);
  std::string abs = without_gil([&] { return paths::absolute_path(p); });
  nb::str text(abs.c_str(), abs.size());
  if (PyUnicode_Check(v.ptr())) return text;
  return import("pathlib").attr("Path")(text);
}

nb::object caller_path_or_none(nb::handle v, const char* arg) {
  if (v.is_none()) return nb::none();
  return caller_path(v, arg);
}

// Works on anything iterable and keeps the order; an item that fails its check raises under the
// name of the whole argument.
nb::list caller_paths(nb::handle items, const char* arg) {
  nb::list out;
  for (nb::handle item : items) out.append(caller_path(item, arg));
  return out;
}

}  // namespace tarnis::py
