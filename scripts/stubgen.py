"""nanobind's stub generator (same options), writing the modules' records as dataclasses.

The records are dataclasses made when a module loads (`tarnis::py::make_record`). nanobind's
generator writes a class from its class attributes: a field without a default has none, so it
was missing, and every method the dataclass machinery made was written out untyped. Here a
record becomes a dataclass stub: the decorator with the record's flags, one annotated line per
field (the type the record declares, with its default) and the members the module added
(properties, methods). A type checker derives the constructor, equality and frozen assignment
from it. A protocol a module declares for what a caller passes in (`tarnis::py::make_protocol`)
is written with its typed members only, a typed dict (`tarnis::py::make_typed_dict`) as a
`TypedDict` class with its keys, and the private type variable of path lists
(`tarnis::py::def_path_type_var`) as the `TypeVar` its signatures name. A one-element tuple
value keeps its comma (nanobind writes `('x')`, a string).

The build (CMakeLists.txt) and scripts/stubs both run this file.
"""
import dataclasses
import sys
import typing

from nanobind import stubgen

# Members the dataclass machinery adds to a record: the decorator stands for them.
_GENERATED = frozenset({
    "__init__", "__repr__", "__eq__", "__hash__", "__setattr__", "__delattr__", "__match_args__",
    "__lt__", "__le__", "__gt__", "__ge__", "__dataclass_params__", "__dataclass_fields__",
    "__replace__", "__getstate__", "__setstate__",
})
# The decorator's flags and their defaults, written only when a record differs.
_FLAGS = (("init", True), ("repr", True), ("eq", True), ("order", False), ("unsafe_hash", False),
          ("frozen", False))


class RecordStubGen(stubgen.StubGen):
    def put(self, value, name=None, parent=None):
        # A private type variable the signatures name (`_PathT`) is written like a public one.
        if isinstance(value, typing.TypeVar) and not self.include_private:
            self.include_private = True
            try:
                return super().put(value, name, parent)
            finally:
                self.include_private = False
        return super().put(value, name, parent)

    def put_type(self, tp, name):
        own = name == tp.__name__ and tp.__module__ == self.module.__name__
        if own and dataclasses.is_dataclass(tp):
            self.put_record(tp)
        elif own and getattr(tp, "_is_protocol", False):
            self.put_protocol(tp)
        elif own and typing.is_typeddict(tp):
            self.put_typed_dict(tp)
        else:
            super().put_type(tp, name)

    def open_class(self, tp, bases, doc=True):
        """The class line with `bases` (its parenthesised text), then the docstring, indented."""
        self.write_ln(f"class {tp.__name__}{bases}:")
        self.depth += 1
        if doc and tp.__doc__ and self.include_docstrings:
            self.put_docstr(tp.__doc__)
            self.write("\n")

    def put_protocol(self, tp):
        # Only the members the module declared (typed methods and properties), not the
        # machinery typing.Protocol adds to the class.
        self.open_class(tp, f"({self.bind('typing', 'Protocol')})")
        for k, v in tp.__dict__.items():
            if isinstance(v, property) or type(v).__module__ == "nanobind":
                self.put(v, k, tp)
        self.depth -= 1

    def put_typed_dict(self, tp):
        # Keys with the annotation text the module gave them (nanobind would write a dict class).
        self.open_class(tp, f"({self.bind('typing', 'TypedDict')}, total={tp.__total__})")
        for key, text in tp._annotation_texts.items():
            self.write_ln(f"{key}: {self.simplify_types(text)}")
        self.write("\n")
        self.depth -= 1

    def put_record(self, tp):
        params = tp.__dataclass_params__
        flags = ", ".join(f"{k}={getattr(params, k)!r}" for k, default in _FLAGS
                          if getattr(params, k) != default)
        self.write_ln(f"@{self.bind('dataclasses')}.dataclass" + (f"({flags})" if flags else ""))
        # The docstring dataclasses writes for a record without one repeats the fields below.
        self.open_class(tp, "", doc=not (tp.__doc__ or "").startswith(tp.__name__ + "("))
        fields = dataclasses.fields(tp)
        for f in fields:
            annotation = f.type if isinstance(f.type, str) else self.type_str(f.type)
            line = f"{f.name}: {self.simplify_types(annotation)}"
            if f.default is not dataclasses.MISSING:
                line += " = " + (self.expr_str(f.default) or "...")
            elif f.default_factory is not dataclasses.MISSING:
                line += " = ..."
            self.write_ln(line)
        self.write("\n")
        names = {f.name for f in fields}
        for k, v in tp.__dict__.items():
            if k not in _GENERATED and k not in names:
                self.put(v, k, tp)
        self.depth -= 1

    def expr_str(self, e, abbrev=True):
        if type(e) is tuple and len(e) == 1:
            inner = self.expr_str(e[0], abbrev)
            return None if inner is None else f"({inner},)"
        return super().expr_str(e, abbrev)


if __name__ == "__main__":
    # main() looks the generator class up by name at each module.
    stubgen.StubGen = RecordStubGen
    stubgen.main(sys.argv[1:])
