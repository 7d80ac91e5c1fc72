// The Python-facing side of the core: argument checks that name the argument, errors mapped to
// the Python exceptions callers expect, records built through the interpreter, loggers and
// child processes run with the GIL released.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnis/files.hpp"
#include "tarnis/process.hpp"

namespace tarnis::py {

namespace nb = nanobind;

// ---- argument checks (exact types: a subclass is refused) --------------------------------
[[noreturn]] void raise_type_error(const char* arg, const char* expected, nb::handle got);
std::string require_str(nb::handle v, const char* arg);
std::optional<std::string> require_str_or_none(nb::handle v, const char* arg);
nb::dict require_dict(nb::handle v, const char* arg);
// A string-keyed map: exactly a dict whose every key is exactly a str. A key of another type
// raises TypeError naming the argument before any work, as a wrong type of the map would.
nb::dict require_str_dict(nb::handle v, const char* arg);
nb::list require_list(nb::handle v, const char* arg);
nb::tuple require_tuple(nb::handle v, const char* arg);
// Exactly int (bool refused).
long long require_int(nb::handle v, const char* arg);
// Any real number, its integer part (int(x)); bool, text and none refused.
long long require_number_as_int(nb::handle v, const char* arg);
// int or float (bool refused), as double.
double require_number(nb::handle v, const char* arg);
bool require_bool(nb::handle v, const char* arg);
// A time-out in seconds from a caller: a number as require_number_as_int takes it, but zero,
// negative and NaN values raise ValueError naming the argument (to the runner zero would mean
// "never time out"), values above proc::kMaxTimeoutS are clamped, and a positive fraction of a
// second counts as one second.
long long require_timeout(nb::handle v, const char* arg);
// os.fspath(v) for str or path-like objects.
std::string require_path(nb::handle v, const char* arg);
// A caller's path (checked as require_path does) made absolute against the caller's working
// directory at call time (paths::absolute_path): our tools run in folders of their own, where a
// relative name would find another file or none.
std::string require_abs_path(nb::handle v, const char* arg);
// The same as the value handed on to services and tools: the caller's object itself when it is
// already absolute, otherwise a str for a str and a pathlib.Path for any other path-like.
nb::object caller_path(nb::handle v, const char* arg);
nb::object caller_path_or_none(nb::handle v, const char* arg);
// caller_path of every item of an iterable, as a new list.
nb::list caller_paths(nb::handle items, const char* arg);
// The UTF-8 text of a str (or str subclass); text UTF-8 cannot carry (a lone surrogate) raises
// UnicodeEncodeError naming `arg`.
std::string text_utf8(nb::handle s, const char* arg);

// ---- Python semantics -------------------------------------------------------------------
bool truthy(nb::handle v);
// The UTF-8 text of a str, or nullopt when `v` is no str or holds characters UTF-8 cannot
// carry (lone surrogates from a JSON "\ud800" escape); never raises.
std::optional<std::string> utf8_if_text(nb::handle v);
std::string str_of(nb::handle v);   // str(v)
// str(v) for a value from a caller's map or list: text UTF-8 cannot carry names `arg`.
std::string str_of(nb::handle v, const char* arg);
std::string repr_of(nb::handle v);  // repr(v)
nb::object import(const char* module);
nb::object logger(const char* name);  // logging.getLogger(name)
// json.dumps / json.loads through the interpreter so output and errors are Python's own.
std::string json_dumps(nb::handle v, std::optional<int> indent = std::nullopt);
nb::object json_loads(const std::string& text);
// JSON as RFC 8259 defines it, for text a model or an agent wrote: Python's reader also takes the
// words NaN, Infinity and -Infinity, which are no JSON; here each is a json.JSONDecodeError at
// its position, like any other syntax error. `text` must be a str.
nb::object json_loads_strict(nb::handle text);
nb::object json_loads_strict(const std::string& text);

// ---- errors -----------------------------------------------------------------------------
// Raise the OSError subclass that matches errno (FileNotFoundError, IsADirectoryError, ...).
[[noreturn]] void raise_os_error(int err, const std::string& path);
[[noreturn]] void raise_os_error(const files::OsError& e);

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

// ---- child processes --------------------------------------------------------------------
// Environment maps as Python gives them (a dict of str to str).
std::map<std::string, std::string> env_from_dict(nb::handle env, const char* arg);
// Run with the GIL released; without spec.env the child gets a copy of the environment taken
// with the GIL held. With `raise_errors` a missing program raises FileNotFoundError
// and a time-out raises subprocess.TimeoutExpired, as subprocess.run would.
proc::Result run_process(const proc::Spec& spec, bool raise_errors = false);

// ---- records ----------------------------------------------------------------------------
struct Field {
  std::string name;
  enum Kind { Required, Default, Factory } kind = Required;
  nb::object value;  // the default, or the factory (dict, list, ...)
  static Field required(std::string n) { return {std::move(n), Required, nb::none()}; }
  static Field with_default(std::string n, nb::object v) { return {std::move(n), Default, std::move(v)}; }
  static Field with_factory(std::string n, nb::object f) { return {std::move(n), Factory, std::move(f)}; }
};
// A dataclass built through the interpreter (equality, repr, frozen assignment errors,
// pickling by module path); `ns` adds methods. Stored on the module under `name`.
nb::object make_record(nb::module_& m, const char* name, const std::vector<Field>& fields,
                       bool frozen, nb::dict ns = nb::dict());
// A str-valued enumeration whose members equal their text.
nb::object make_str_enum(nb::module_& m, const char* name,
                         const std::vector<std::pair<std::string, std::string>>& members);
// A bound-method-capable function for a record's namespace.
template <class F, class... Extra>
nb::object method(F&& f, const Extra&... extra) {
  return nb::cpp_function(std::forward<F>(f), nb::is_method(), extra...);
}

}  // namespace tarnis::py
