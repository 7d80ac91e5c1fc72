"""The rules a source file keeps so that the unity build compiles it as it would alone.

Every target compiles its files in batches, one after another in one translation unit (see
docs/architecture.md, "Build"). A clash the compiler reports is harmless; these rules are about
the clashes it does not report: an internal helper of one file that becomes an overload of a
same-named function of another (the call silently picks the other file's function), a
using-directive, a macro or a nanobind caster that reaches the files after it.
"""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"


def unity_targets():
    """Each library and module with its source files: src/core (with src/core/gate_text),
    src/core/py, src/<module>."""
    targets = {"core": sorted(SRC.glob("core/*.cpp")) + sorted(SRC.glob("core/gate_text/*.cpp")), "core/py": sorted(SRC.glob("core/py/*.cpp"))}
    for d in sorted(p for p in SRC.iterdir() if p.is_dir() and p.name != "core"):
        targets[d.name] = sorted(d.glob("*.cpp"))
    return targets


_LEXEME = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
_CASTER = re.compile(r"^\s*#\s*include\s*<(nanobind/stl/(?!string\.h>)[\w/]+\.h)>", re.M)
_WORD_BEFORE_PAREN = re.compile(r"(?<![\w:~])([A-Za-z_]\w*)\s*(?:<[^()]*>)?\s*\($")


def scan(text):
    """(namespaces of each function defined at namespace scope, using-directives at namespace
    scope, macros defined and not undefined) of one source text."""
    code = _LEXEME.sub(lambda m: " " if m.group(0)[0] in "/" else '""', text)
    code = re.sub(r"^\s*#.*$", lambda m: m.group(0) if "define" in m.group(0) or "undef" in m.group(0) else "",
                  code, flags=re.M)
    defined = set(re.findall(r"^\s*#\s*define\s+(\w+)", code, re.M))
    defined -= set(re.findall(r"^\s*#\s*undef\s+(\w+)", code, re.M))
    code = re.sub(r"^\s*#.*$", "", code, flags=re.M)
    functions, usings = [], []
    scopes = []  # one entry per open brace: a namespace name ("" when anonymous) or None
    head = ""
    for tok in re.finditer(r"[{};]|[^{};]+", code):
        t = tok.group(0)
        at_namespace_scope = all(s is not None for s in scopes)
        if t == "{":
            ns = re.fullmatch(r"\s*(?:inline\s+)?namespace\s*([\w:]*)\s*", head) if at_namespace_scope else None
            if ns:
                scopes.append(ns.group(1))
            else:
                if at_namespace_scope and "=" not in head.split("(")[0]:
                    m = _WORD_BEFORE_PAREN.search(head.split("(")[0].rstrip() + "(") if "(" in head else None
                    if m and m.group(1) not in ("operator", "if", "for", "while", "switch"):
                        functions.append(("::".join(s for s in scopes if s), m.group(1)))
                scopes.append(None)
            head = ""
        elif t == "}":
            if scopes:
                scopes.pop()
            head = ""
        elif t == ";":
            if at_namespace_scope:
                u = re.fullmatch(r"\s*using\s+namespace\s+([\w:]+)\s*", head)
                if u:
                    usings.append(u.group(1))
            head = ""
        else:
            head += t
    return functions, usings, defined


@pytest.mark.parametrize("text, functions, usings, macros", [
    ("namespace a::b {\nnamespace {\nint f(int x) { return x; }\n}  // namespace\n"
     "std::string g(const std::string& s) const {\n  if (s.empty()) { return h(s); }\n  return s;\n}\n}",
     [("a::b", "f"), ("a::b", "g")], [], set()),
    ('namespace x {\nvoid T::m() {}\nstatic const std::set<int> k = {1};\nconst char* s = "f() {";\n}',
     [], [], set()),
    ("using namespace tarnis;\n#define PATH \"p\"\n#define A(n) n\n#undef A\nvoid w() {}", [("", "w")],
     ["tarnis"], {"PATH"}),
])
def test_scan_reads_the_house_style(text, functions, usings, macros):
    assert scan(text) == (functions, usings, macros)


def unity_problems(sources):
    """What breaks the rules among one target's (file name, text) pairs: no function name is
    defined in two files within one namespace (module.cpp's using-directives count as its
    namespaces); using-directives, macros and nanobind casters beyond the umbrella's stay in
    module.cpp, which the build puts last."""
    seen = {}
    problems = []
    for name, text in sources:
        functions, usings, macros = scan(text)
        if name != "module.cpp":
            problems += ["%s: using namespace %s at namespace scope" % (name, u) for u in usings]
            problems += ["%s: macro %s is not undefined at the end" % (name, m) for m in sorted(macros)]
            problems += ["%s: includes the caster %s" % (name, c) for c in _CASTER.findall(text)]
        for ns, fn in functions:
            for space in {ns} | (set(usings) if name == "module.cpp" and ns == "" else set()):
                other = seen.setdefault((space, fn), name)
                if other != name:
                    problems.append("%s and %s both define %s::%s" % (other, name, space, fn))
    return problems


HELPER_LONG = "namespace t {\nnamespace {\nint scale(long v) { return 2 * v; }\n}  // namespace\n}\n"
HELPER_INT = "namespace t {\nnamespace {\nint scale(int v) { return 3 * v; }\n}  // namespace\n}\n"


@pytest.mark.parametrize("sources, problem", [
    ([("a.cpp", HELPER_LONG), ("b.cpp", HELPER_INT)], "a.cpp and b.cpp both define t::scale"),
    ([("a.cpp", HELPER_LONG), ("b.cpp", HELPER_INT.replace("namespace t", "namespace u"))], None),
    ([("a.cpp", HELPER_LONG), ("module.cpp", "using namespace t;\nnamespace {\nvoid scale(char c) {}\n}")],
     "a.cpp and module.cpp both define t::scale"),
    ([("a.cpp", "using namespace std;\n")], "a.cpp: using namespace std at namespace scope"),
    ([("a.cpp", "#define SCALE 2\n")], "a.cpp: macro SCALE is not undefined at the end"),
    ([("a.cpp", "#include <nanobind/stl/string.h>\n#include <nanobind/stl/vector.h>\n")],
     "a.cpp: includes the caster nanobind/stl/vector.h"),
    ([("module.cpp", "using namespace std;\n#define SCALE 2\n#include <nanobind/stl/pair.h>\n")], None),
])
def test_unity_problems_are_found(sources, problem):
    assert unity_problems(sources) == ([problem] if problem else [])


@pytest.mark.parametrize("target, files", sorted(unity_targets().items()))
def test_sources_keep_the_unity_build_rules(target, files):
    assert unity_problems([(p.name, p.read_text()) for p in files]) == [], target
