// The interpreter: imports, attribute reads, JSON through Python's json, and records and enums
// built through it (callers rely on their equality, hashing and pickling).
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnis::py {

namespace nb = nanobind;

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
// `from module import name`: Python's ImportError "cannot import name 'n' from 'm'" when the
// module lacks the name (other errors of the attribute read propagate).
nb::object from_import(const char* module, const char* name);
// `from module import name, ...` for a module body: each name kept as an attribute of `m`, which
// the calls look up again each time (so a host or a test can replace it).
void bind_from(nb::module_& m, const char* module, std::initializer_list<const char*> names);
// getattr(obj, name, fallback), but only a missing attribute (AttributeError) gives the fallback;
// any other error of the attribute read propagates.
nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback);
// obj[key]: the mapping's own error (KeyError for a dict) when the key is absent.
nb::object getitem(nb::handle obj, const char* key);
// d.get(key) of a dict: None when absent; an error of the lookup itself propagates.
nb::object dict_get(nb::handle d, const char* key);

// ---- records ----------------------------------------------------------------------------
// One field of a record. `type` is the field's annotation as Python text ("str",
// "tuple[EngineVerdict, ...]", "float | None"): the record keeps it in `__annotations__` and the
// stub generator writes it into the typed stub, so every field says what it holds. It may name
// builtins and the module's own records only, so typing.get_type_hints resolves it.
struct Field {
  std::string name;
  std::string type;
  enum Kind { Required, Default, Factory } kind = Required;
  nb::object value;  // the default, or the factory (dict, list, ...)
  static Field required(std::string n, std::string t) { return {std::move(n), std::move(t), Required, nb::none()}; }
  static Field with_default(std::string n, std::string t, nb::object v) {
    return {std::move(n), std::move(t), Default, std::move(v)};
  }
  static Field with_factory(std::string n, std::string t, nb::object f) {
    return {std::move(n), std::move(t), Factory, std::move(f)};
  }
};
// A dataclass built through the interpreter (equality, repr, frozen assignment errors,
// pickling by module path); `ns` adds methods. Stored on the module under `name`.
nb::object make_record(nb::module_& m, const char* name, const std::vector<Field>& fields,
                       bool frozen, nb::dict ns = nb::dict());
// A typing.Protocol for an object a caller passes in (a callback, an observer): `ns` holds its
// members, properties and methods made with `method` and a typed `nb::sig`, whose bodies are
// never called. Only type checkers and help() read it; the calls check nothing against it.
nb::object make_protocol(nb::module_& m, const char* name, const char* doc, nb::dict ns);
// A typing.TypedDict (total=False) describing a plain dict the module returns or reads: `fields`
// are (key, annotation text) pairs, in the dict's key order. A text may name builtins, `os` and
// the module's own names defined before it: it is evaluated, so typing.get_type_hints resolves
// it. Only type checkers, help() and such introspection read it; the calls build and accept
// plain dicts. `total`: every key is always there.
nb::object make_typed_dict(nb::module_& m, const char* name, const char* doc,
                           const std::vector<std::pair<std::string, std::string>>& fields, bool total = false);
// The private typing.TypeVar `_PathT`, bound to `str | os.PathLike[str]`, for a list of paths
// the call requires as an exact list: list is invariant, so `list[pathlib.Path]` is no
// `list[str | os.PathLike[str]]` but is a `list[_PathT]`, while a tuple stays an error (a
// `Sequence` would let one through that the call refuses). Only type checkers read it.
void def_path_type_var(nb::module_& m);
// A str-valued enumeration whose members equal their text.
nb::object make_str_enum(nb::module_& m, const char* name,
                         const std::vector<std::pair<std::string, std::string>>& members);
// A bound-method-capable function for a record's namespace.
template <class F, class... Extra>
nb::object method(F&& f, const Extra&... extra) {
  return nb::cpp_function(std::forward<F>(f), nb::is_method(), extra...);
}

}  // namespace tarnis::py
