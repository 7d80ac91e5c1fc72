/*
 * Carries values between Python and C++ through nanobind: it checks arguments, converts text,
 * paths and JSON, runs child processes, and creates dataclasses and enums. A failed check raises a
 * Python exception that names the argument, so callers work with plain C++ values afterwards.
 * Errors follow one pattern: an exception is set in the interpreter and then thrown as
 * nb::python_error. These functions need the GIL held on entry; it is given up just around path
 * resolution and the child's run, which work on C++ data.
 */
#include "tarnis/py.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "tarnis/path_resolve.hpp"

namespace tarnis::py {

// Reads "timeout must be a number, not str". Only the type of `got` is shown, not its value.
[[noreturn]] void raise_type_error(const char* arg, const char* expected, nb::handle got) {
  std::string tname = nb::borrow<nb::str>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(got.ptr()))).attr("__name__")).c_str();
  throw nb::type_error((std::string(arg) + " must be " + expected + ", not " + tname).c_str());
}

// `s` must already be a str. The copy is made with its length, so an embedded NUL survives. Lone
// surrogates have no UTF-8 form and end in a UnicodeEncodeError; another error, such as lack of
// memory, goes on unchanged.
std::string text_utf8(nb::handle s, const char* arg) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (data) return std::string(data, static_cast<size_t>(size));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  // The codec's own error, its reason extended with the argument it came from.
  nb::python_error original;
  // Constructing `original` took the pending exception out of the interpreter, so the Python calls
  // below run with no error set.
  nb::object e = nb::borrow(original.value());
  std::string reason = str_of(e.attr("reason")) + " in " + arg;
  // The exception is built anew with the same encoding, object and range; just the reason differs.
  nb::object named = nb::handle(PyExc_UnicodeEncodeError)(e.attr("encoding"), e.attr("object"), e.attr("start"),
                                                          e.attr("end"), nb::str(reason.c_str(), reason.size()));
  PyErr_SetObject(PyExc_UnicodeEncodeError, named.ptr());
  throw nb::python_error();
}

// The exact check refuses subclasses of str too, among them the members of an enum made by
// `make_str_enum`.
std::string require_str(nb::handle v, const char* arg) {
  if (!PyUnicode_CheckExact(v.ptr())) raise_type_error(arg, "str", v);
  return text_utf8(v, arg);
}

// None gives nullopt, while an empty str stays a value. The type is checked here as well so that
// the message mentions None.
std::optional<std::string> require_str_or_none(nb::handle v, const char* arg) {
  if (v.is_none()) return std::nullopt;
  if (!PyUnicode_CheckExact(v.ptr())) raise_type_error(arg, "str or None", v);
  return require_str(v, arg);
}

// Returns a new reference to the caller's own dict, not a copy. Subclasses such as OrderedDict are
// refused.
nb::dict require_dict(nb::handle v, const char* arg) {
  if (!PyDict_CheckExact(v.ptr())) raise_type_error(arg, "dict", v);
  return nb::borrow<nb::dict>(v);
}

// Checks the keys; values are left to the caller.
nb::dict require_str_dict(nb::handle v, const char* arg) {
  nb::dict d = require_dict(v, arg);
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its references and needs the dict unchanged during the walk; the loop merely
  // reads.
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

// bool is a subclass of int, so the exact check refuses True and False.
long long require_int(nb::handle v, const char* arg) {
  if (!PyLong_CheckExact(v.ptr())) raise_type_error(arg, "int", v);
  long long out = PyLong_AsLongLong(v.ptr());
  // -1 is both a valid result and the error mark, so the error state decides. An int beyond 64
  // bits leaves OverflowError here.
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

// Floats are cut toward zero: 2.9 gives 2 and -2.9 gives -2. bool is refused by name because
// PyLong_Check would accept it.
long long require_number_as_int(nb::handle v, const char* arg) {
  if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
    raise_type_error(arg, "a number", v);
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d != d) throw nb::value_error((std::string(arg) + " must not be NaN").c_str());
    // The bound lies just under 2^63 (about 9.223e18). Casting a double beyond the range of long
    // long is undefined, so this has to come first; it stops infinities too.
    if (d > 9.2e18 || d < -9.2e18) throw nb::value_error((std::string(arg) + " is out of range").c_str());
    return static_cast<long long>(d);
  }
  long long out = PyLong_AsLongLong(v.ptr());
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

// NaN and infinities pass through. An int too large for a double raises OverflowError.
double require_number(nb::handle v, const char* arg) {
  if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
    raise_type_error(arg, "int or float", v);
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

// The result lies between 1 and kMaxTimeoutS: 0.2 gives 1, 2.9 gives 2, infinity gives the
// maximum.
long long require_timeout(nb::handle v, const char* arg) {
  if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())))
    raise_type_error(arg, "a number", v);
  double d = PyFloat_AsDouble(v.ptr());  // an int too large for a float gives inf or an error
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    // The int did not fit a double, so its sign decides: a positive one means the maximum, a
    // negative one becomes -1 and is refused below.
    d = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_GT) == 1 ? proc::kMaxTimeoutS : -1.0;
  }
  // Written as a negation so that NaN, for which every comparison is false, is refused as well.
  if (!(d > 0)) {
    std::string shown = repr_of(v);
    throw nb::value_error((std::string(arg) + " must be a positive number of seconds, got " + shown).c_str());
  }
  // Compared before the cast, since infinity has no integer value.
  if (d >= proc::kMaxTimeoutS) return static_cast<long long>(proc::kMaxTimeoutS);
  return std::max<long long>(1, static_cast<long long>(d));
}

// Takes True and False themselves; 1, 0 and None are refused.
bool require_bool(nb::handle v, const char* arg) {
  if (!PyBool_Check(v.ptr())) raise_type_error(arg, "bool", v);
  return v.ptr() == Py_True;
}

// Accepts str, its subclasses and objects with __fspath__, such as pathlib.Path.
std::string require_path(nb::handle v, const char* arg) {
  if (!PyUnicode_Check(v.ptr()) && !PyObject_HasAttrString(v.ptr(), "__fspath__"))
    raise_type_error(arg, "str or os.PathLike", v);
  PyObject* p = PyOS_FSPath(v.ptr());
  if (!p) throw nb::python_error();
  // Takes over the new reference, so it is released on each way out, including the raise below.
  nb::object o = nb::steal(p);
  // __fspath__ may return bytes, which are refused here.
  if (!PyUnicode_Check(p)) raise_type_error(arg, "a text path", o);
  // A path decoded from undecodable bytes holds lone surrogates: UnicodeEncodeError, as
  // encoding it strictly would give.
  return text_utf8(o, arg);
}

std::string require_abs_path(nb::handle v, const char* arg) {
  std::string p = require_path(v, arg);
  return without_gil([&] { return paths::absolute_path(p); });
}

// Keeps the kind of object the caller gave: a relative str comes back as a str, a relative path
// object as a pathlib.Path. An absolute or empty path is returned as the very same object.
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

// Gives a new list in the same order; the first bad item raises and no list is returned.
nb::list caller_paths(nb::handle items, const char* arg) {
  nb::list out;
  for (nb::handle item : items) out.append(caller_path(item, arg));
  return out;
}

// Runs the object's own __bool__ or __len__, which may raise; that error is passed on.
bool truthy(nb::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Gives nullopt both for a value that is not a str and for one with lone surrogates, and raises in
// neither case.
std::optional<std::string> utf8_if_text(nb::handle v) {
  if (!PyUnicode_Check(v.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
  if (!data) {
    // Without this the error would stay pending and surface in some later, unrelated Python call.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<size_t>(size));
}

std::string str_of(nb::handle v) {
  nb::str s(v);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (!data) throw nb::python_error();  // UnicodeEncodeError for lone surrogates
  return std::string(data, static_cast<size_t>(size));
}
// Same as above, but an encoding error also names the argument.
std::string str_of(nb::handle v, const char* arg) { return text_utf8(nb::str(v), arg); }
std::string repr_of(nb::handle v) { return nb::cast<std::string>(nb::repr(v)); }
nb::object import(const char* module) { return nb::module_::import_(module); }
nb::object logger(const char* name) { return import("logging").attr("getLogger")(name); }

// Without an indent the keyword is left out, so json's own default layout applies.
std::string json_dumps(nb::handle v, std::optional<int> indent) {
  nb::object dumps = import("json").attr("dumps");
  nb::object out = indent ? dumps(v, nb::arg("indent") = *indent) : dumps(v);
  return nb::cast<std::string>(out);
}

// Python's reader accepts NaN and Infinity here; `json_loads_strict` refuses them.
nb::object json_loads(const std::string& text) { return import("json").attr("loads")(text); }

namespace {

// Where the reader met `word` (NaN, Infinity or -Infinity): its first occurrence outside a
// string. Everything before it was valid JSON, where no other token holds these letters.
Py_ssize_t constant_position(nb::handle text, nb::handle word) {
  // Counts in code points, the unit in which JSONDecodeError gives positions. For {"NaN": NaN} the
  // quoted word is passed over and the result is 8.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  const Py_ssize_t w = PyUnicode_GET_LENGTH(word.ptr());
  bool in_string = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (i + w > n) break;
    Py_ssize_t k = 0;
    while (k < w && PyUnicode_READ_CHAR(text.ptr(), i + k) == PyUnicode_READ_CHAR(word.ptr(), k)) ++k;
    if (k == w) return i;
  }
  return 0;
}

}  // namespace

// json calls parse_constant when it meets NaN, Infinity or -Infinity; raising from that hook ends
// the parse. The error is the same JSONDecodeError as for other bad input, with a position, so
// callers need one handler.
nb::object json_loads_strict(nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) raise_type_error("text", "str", text);
  nb::object json = import("json");
  nb::object decode_error = json.attr("JSONDecodeError");
  nb::object reject = nb::cpp_function([text = nb::borrow(text), decode_error](nb::handle word) -> nb::object {
    std::string what = str_of(word) + " is not a JSON value";
    nb::object exc = decode_error(what, text, constant_position(text, word));
    PyErr_SetObject(decode_error.ptr(), exc.ptr());
    throw nb::python_error();
  });
  return json.attr("loads")(text, nb::arg("parse_constant") = reject);
}

nb::object json_loads_strict(const std::string& text) {
  return json_loads_strict(nb::str(text.c_str(), text.size()));
}

// The C API call reads errno, hence the assignment. It also picks the subclass: ENOENT becomes
// FileNotFoundError.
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
  // "N" hands our reference to `name` over to the call, so it is not released here.
  PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isN", e.err, e.message.c_str(), name);
  if (!exc) throw nb::python_error();
  // Uses the object's own type, because calling OSError with an errno may return a subclass.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  throw nb::python_error();
}

// Subclasses of dict are accepted, but keys and values must be exact str.
std::map<std::string, std::string> env_from_dict(nb::handle env, const char* arg) {
  if (!PyDict_Check(env.ptr())) raise_type_error(arg, "dict", env);
  std::map<std::string, std::string> out;
  for (auto [k, v] : nb::borrow<nb::dict>(env)) out[require_str(k, arg)] = require_str(v, arg);
  return out;
}

namespace {

// The process environment as it is now. Taken with the GIL held: Python changes the environment
// (os.environ, os.putenv) only while holding it, and setenv may reallocate the array and free
// the old one, so a child reading `environ` after the GIL is released could be handed a freed
// array (execve then fails with EFAULT). The child gets this private copy instead.
std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> env;
  for (char** e = ::environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Skips entries without "=" or with an empty name. The split is at the first "=", so "A=b=c"
    // gives A the value "b=c".
    if (!eq || eq == *e) continue;
    env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));  // the first of duplicates, as getenv
  }
  return env;
}

}  // namespace

// With `raise_errors` false, a missing program or a time-out is reported in the result alone; a
// pending Python exception from an interrupt is raised either way.
proc::Result run_process(const proc::Spec& spec, bool raise_errors) {
  proc::Result r;
  // Only the main thread runs Python's signal handlers: there a Ctrl-C stops the child at once
  // (its KeyboardInterrupt is raised below) instead of after the child's whole time-out.
  bool main_thread = PyThread_get_thread_ident() == nb::cast<unsigned long>(
                                                        import("threading").attr("main_thread")().attr("ident"));
  // A copy is made just when something has to be filled in; the caller's spec is never altered.
  std::optional<proc::Spec> own;
  if (main_thread && !spec.interrupted) {
    own = spec;
    // Called while the GIL is released below, so it must take it back before touching the
    // interpreter.
    own->interrupted = [] {
      nb::gil_scoped_acquire gil;
      return PyErr_CheckSignals() != 0;  // the handler's exception stays set for the raise below
    };
  }
  if (!spec.env) {
    if (!own) own = spec;
    own->env = environment_snapshot();
  }
  {
    // Lets other Python threads run while the child does. `environment_snapshot` has to be taken
    // before this point.
    nb::gil_scoped_release release;
    r = proc::run(own ? *own : spec);
  }
  // An interrupt asked for by the caller's own hook may leave no exception set; then the result is
  // returned or judged as usual.
  if (r.interrupted && PyErr_Occurred()) throw nb::python_error();
  if (!raise_errors) return r;
  if (r.not_found) {
    std::string what = spec.argv.empty() ? std::string() : spec.argv[0];
    // A missing start errno is reported as ENOENT.
    raise_os_error(r.start_errno ? r.start_errno : ENOENT, what);
  }
  if (r.timed_out) {
    nb::list cmd;
    // The exception carries the command, the limit and the output gathered so far, as
    // subprocess.run does.
    for (const auto& a : spec.argv) cmd.append(nb::str(a.c_str(), a.size()));
    nb::object exc_type = import("subprocess").attr("TimeoutExpired");
    nb::object exc = exc_type(cmd, spec.timeout_s, nb::bytes(r.out.data(), r.out.size()),
                              nb::bytes(r.err.data(), r.err.size()));
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw nb::python_error();
  }
  return r;
}

// Creates a dataclass and puts it in the module under `name`. Required fields must come before
// those with a default, or dataclasses refuses them. `ns` refers to the caller's dict, so the
// __module__ entry set below appears there too.
nb::object make_record(nb::module_& m, const char* name, const std::vector<Field>& fields,
                       bool frozen, nb::dict ns) {
  nb::object dataclasses = import("dataclasses");
  nb::object any = import("typing").attr("Any");
  nb::list specs;
  for (const Field& f : fields) {
    if (f.kind == Field::Required) {
      specs.append(nb::make_tuple(f.name, any));
    } else if (f.kind == Field::Default) {
      // This one value is shared by the instances; for a list or dict use the factory kind, which
      // is called anew per instance.
      specs.append(nb::make_tuple(f.name, any, dataclasses.attr("field")(nb::arg("default") = f.value)));
    } else {
      specs.append(nb::make_tuple(f.name, any, dataclasses.attr("field")(nb::arg("default_factory") = f.value)));
    }
  }
  nb::str modname = nb::borrow<nb::str>(m.attr("__name__"));
  ns["__module__"] = modname;
  nb::object cls = dataclasses.attr("make_dataclass")(name, specs, nb::arg("namespace") = ns,
                                                      nb::arg("frozen") = frozen);
  // The module and qualified name let pickle find the class again by import.
  cls.attr("__module__") = modname;
  cls.attr("__qualname__") = name;
  m.attr(name) = cls;
  return cls;
}

// The members are str as well, so they compare equal to their text. Module and qualname are passed
// explicitly because Enum would otherwise have to guess them from the calling frame.
nb::object make_str_enum(nb::module_& m, const char* name,
                         const std::vector<std::pair<std::string, std::string>>& members) {
  nb::list items;
  for (const auto& [k, v] : members) items.append(nb::make_tuple(k, v));
  nb::object cls = import("enum").attr("Enum")(name, items, nb::arg("type") = import("builtins").attr("str"),
                                               nb::arg("module") = m.attr("__name__"),
                                               nb::arg("qualname") = name);
  m.attr(name) = cls;
  return cls;
}

}  // namespace tarnis::py
