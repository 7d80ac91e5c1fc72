// The interpreter: imports, attribute reads, JSON through Python's json, records and enums.
#include "tarnis/py.hpp"

#include <optional>

#include <nanobind/stl/string.h>

namespace tarnis::py {

// A module that is already loaded comes from sys.modules, so the helpers below can import at each
// use without running its body again.
nb::object import(const char* module) { return nb::module_::import_(module); }

nb::object logger(const char* name) { return import("logging").attr("getLogger")(name); }

std::string json_dumps(nb::handle v, std::optional<int> indent) {
  nb::object dumps = import("json").attr("dumps");
  // Without an indent the argument is left out and the output stays on one line, as in {"a": 1}.
  // An indent of 0 is different: it still puts each item on a new line.
  nb::object out = indent ? dumps(v, nb::arg("indent") = *indent) : dumps(v);
  return nb::cast<std::string>(out);
}

nb::object json_loads(const std::string& text) { return import("json").attr("loads")(text); }

namespace {

// Where the reader met `word` (NaN, Infinity or -Infinity): its first occurrence outside a
// string. Everything before it was valid JSON, where no other token holds these letters.
Py_ssize_t constant_position(nb::handle text, nb::handle word) {
  // Lengths and indexes count code points, not UTF-8 bytes, which is the unit JSONDecodeError uses
  // for its position.
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  const Py_ssize_t w = PyUnicode_GET_LENGTH(word.ptr());
  bool in_string = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and expose its remaining text to the search.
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
    // For ["NaN", NaN] the quoted word at 2 is passed over as string content and the result is 8,
    // the index of the bare one.
    if (k == w) return i;
  }
  return 0;
}

}  // namespace

nb::object json_loads_strict(nb::handle text) {
  // json.loads would also take bytes, but the positions reported below index into a str.
  if (!PyUnicode_Check(text.ptr())) raise_type_error("text", "str", text);
  nb::object json = import("json");
  nb::object decode_error = json.attr("JSONDecodeError");
  // The json module calls parse_constant only for NaN, Infinity and -Infinity, so ordinary numbers
  // never reach this function. It captures owned references to the text and the error class, which
  // keeps both alive while the parser holds it.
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

nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback) {
  PyObject* out = PyObject_GetAttrString(obj.ptr(), name);
  if (out) return nb::steal(out);
  // Only AttributeError selects the fallback, and that includes one raised inside a property
  // getter. Other errors propagate.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return nb::borrow(fallback);
  }
  throw nb::python_error();
}

nb::object getitem(nb::handle obj, const char* key) {
  // This goes through the object's own __getitem__, so it works for any mapping, and a missing key
  // raises instead of giving a default as dict_get does.
  PyObject* r = PyObject_GetItem(obj.ptr(), nb::str(key).ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object dict_get(nb::handle d, const char* key) {
  PyObject* r = PyDict_GetItemWithError(d.ptr(), nb::str(key).ptr());
  // The dict lookup returns a borrowed reference, so one is added here. Null without an error
  // means the key is absent; the caller then gets None and cannot tell that from a stored None.
  if (r) return nb::borrow(r);
  if (PyErr_Occurred()) throw nb::python_error();
  return nb::none();
}

nb::object from_import(const char* module, const char* name) {
  nb::object mod = nb::module_::import_(module);
  // Only an attribute is read: unlike the import statement, this call does not itself try to load
  // a submodule of that name.
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (v) return nb::steal(v);
  // A module-level __getattr__ may raise something else, and that error must not be disguised as a
  // missing name.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
  // Python's own error carries the module's name, as `from m import x` does.
  nb::object exc = nb::handle(PyExc_ImportError)(nb::str(msg.c_str()), nb::arg("name") = module);
  PyErr_SetObject(PyExc_ImportError, exc.ptr());
  throw nb::python_error();
}

nb::object make_record(nb::module_& m, const char* name, const std::vector<Field>& fields,
                       bool frozen, nb::dict ns) {
  nb::object dataclasses = import("dataclasses");
  nb::list specs;
  for (const Field& f : fields) {
    nb::str type(f.type.c_str(), f.type.size());
    // dataclasses refuses a field without a default after one that has one, so the order of the
    // list matters: required fields come first.
    if (f.kind == Field::Required) {
      specs.append(nb::make_tuple(f.name, type));
    } else if (f.kind == Field::Default) {
      // All instances share this one default object. dataclasses rejects unhashable defaults such
      // as a list, which need the factory kind below.
      specs.append(nb::make_tuple(f.name, type, dataclasses.attr("field")(nb::arg("default") = f.value)));
    } else {
      // Here the value is a callable, run once for each new instance that is not given the field.
      specs.append(nb::make_tuple(f.name, type, dataclasses.attr("field")(nb::arg("default_factory") = f.value)));
    }
  }
  nb::str modname = nb::borrow<nb::str>(m.attr("__name__"));
  // The caller's dict is changed in place. The module name has to be there before the class is
  // built, because dataclasses uses it to look up names in text annotations.
  ns["__module__"] = modname;
  nb::object cls = dataclasses.attr("make_dataclass")(name, specs, nb::arg("namespace") = ns,
                                                      nb::arg("frozen") = frozen);
  // Set again after the call, since make_dataclass may store a module name of its own. Pickle
  // finds the class through this name and __qualname__.
  cls.attr("__module__") = modname;
  cls.attr("__qualname__") = name;
  m.attr(name) = cls;
  return cls;
}

nb::object make_protocol(nb::module_& m, const char* name, const char* doc, nb::dict ns) {
  nb::object protocol = import("typing").attr("Protocol");
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = nb::str(doc);
  nb::object meta = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(protocol.ptr())));
  // Calling the metaclass with name, bases and namespace does what a class statement does.
  // Protocol must be a direct base, or the result would be an ordinary class and not a protocol.
  nb::object cls = meta(nb::str(name), nb::make_tuple(protocol), ns);
  cls.attr("__qualname__") = name;
  m.attr(name) = cls;
  return cls;
}

nb::object make_typed_dict(nb::module_& m, const char* name, const char* doc,
                           const std::vector<std::pair<std::string, std::string>>& fields, bool total) {
  // Each annotation is evaluated here, in the module's namespace and with `os` (paths name
  // os.PathLike), so typing.get_type_hints resolves it as it does a record's fields; left as
  // text it would be looked up in the module, which holds no `os`.
  nb::dict ns;
  // Working on a copy keeps os, typing and the __builtins__ entry that eval adds out of the
  // module. Types named by a field must already be in the module at this point, or eval raises
  // NameError.
  ns.update(m.attr("__dict__"));
  ns["os"] = import("os");
  ns["typing"] = import("typing");
  nb::object eval = import("builtins").attr("eval");
  nb::dict annotations, texts;
  for (const auto& [key, type] : fields) {
    nb::str k(key.c_str(), key.size()), text(type.c_str(), type.size());
    annotations[k] = eval(text, ns);
    texts[k] = text;
  }
  // With total false, a key may be absent unless its annotation marks it as required.
  nb::object cls = import("typing").attr("TypedDict")(nb::str(name), annotations, nb::arg("total") = total);
  cls.attr("__module__") = m.attr("__name__");
  cls.attr("__qualname__") = name;
  cls.attr("__doc__") = nb::str(doc);
  // The texts as written, for the stub generator (which would spell a union otherwise).
  cls.attr("_annotation_texts") = texts;
  m.attr(name) = cls;
  return cls;
}

void def_path_type_var(nb::module_& m) {
  nb::object path_like = import("os").attr("PathLike")[nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type))];
  nb::object typing = import("typing");
  // The bound is str or os.PathLike[str], so to a type checker a pathlib.Path fits and a bytes
  // path does not.
  nb::object bound = typing.attr("Union")[nb::make_tuple(nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                                                         path_like)];
  m.attr("_PathT") = typing.attr("TypeVar")("_PathT", nb::arg("bound") = bound);
}

nb::object make_str_enum(nb::module_& m, const char* name,
                         const std::vector<std::pair<std::string, std::string>>& members) {
  nb::list items;
  for (const auto& [k, v] : members) items.append(nb::make_tuple(k, v));
  // The str mixin makes each member a real string: a pair ("RED", "red") gives a member equal to
  // "red". A repeated value becomes an alias of the first member, while a repeated name raises.
  nb::object cls = import("enum").attr("Enum")(name, items, nb::arg("type") = import("builtins").attr("str"),
                                               nb::arg("module") = m.attr("__name__"),
                                               nb::arg("qualname") = name);
  m.attr(name) = cls;
  return cls;
}

void bind_from(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
  // Each name is bound to the object found now, so rebinding it later in the source module has no
  // effect here. A missing name stops the loop with ImportError, leaving the earlier names set.
  for (const char* name : names) m.attr(name) = from_import(module, name);
}

}  // namespace tarnis::py
