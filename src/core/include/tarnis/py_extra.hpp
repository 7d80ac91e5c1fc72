// More Python-facing rules: attribute reads that default only on AttributeError, guards that
// catch ordinary errors (never interrupts or exit requests), text reads with Python's decoding
// behaviour, Python's float formatting and rounding, and pathlib composition.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>

#include "tarnis/files.hpp"

namespace tarnis::py {

namespace nb = nanobind;

// getattr(obj, name, fallback), but only a missing attribute (AttributeError) gives the fallback;
// any other error of the attribute read propagates.
nb::object getattr_or(nb::handle obj, const char* name, nb::handle fallback);

// An ordinary error caught by a guard: the exception object, its type name and str().
struct CaughtError {
  nb::object exc;
  std::string type_name;
  std::string text;
};

CaughtError caught_from_python(nb::python_error& e);
CaughtError caught_from_os_error(const files::OsError& e);
CaughtError caught_from_cpp(const std::exception& e);

// Run `f`; an ordinary error (a Python Exception, a file error, a C++ error) comes back as a
// CaughtError. KeyboardInterrupt, SystemExit and other non-Exception errors propagate.
template <class F>
std::optional<CaughtError> catch_ordinary(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return caught_from_python(e);
  } catch (const files::OsError& e) {
    return caught_from_os_error(e);
  } catch (const std::exception& e) {
    return caught_from_cpp(e);
  }
}

// The text of a file as Python's open(path).read() gives it: strict reads are
// read_text_locale's; with `replace_errors` (errors="replace", UTF-8) undecodable bytes become
// U+FFFD. Universal newlines either way; OSError subclasses for file errors.
nb::str read_text_file(const std::string& path, bool replace_errors = false);
// Decode bytes as text like a text-mode read: strict UTF-8 (UnicodeDecodeError) or
// errors="replace", then universal newlines when `translate_newlines`.
nb::str decode_text(const std::string& data, bool replace_errors, bool translate_newlines = true);

// repr() of a float: the shortest text that reads back as the same double ("12.0", "-0.0").
std::string float_repr(double v);
// round(v, ndigits) as Python rounds a float (ties to even on the exact stored value).
double py_round(double v, int ndigits);

// os.fspath(p) as UTF-8 text (a bytes path or undecodable text raises).
std::string fspath(nb::handle p);
// Refuse (OSError) a path a tool is about to read that is not a regular file: a FIFO or a
// device would hold the tool, and this call, until its time-out. Runs without the GIL.
void refuse_special_file(nb::handle p);

// pathlib.Path(p).resolve() by paths::resolve_path (without the GIL): absolute against the
// working directory now, links followed, and a path needing more than 40 links raises
// OSError(ELOOP) as the kernel would.
nb::object resolve(nb::handle p);
// The host's `sandbox_fn(path, allowed_roots=roots)`, once the core resolved `path` (so a chain
// of more than 40 links is OSError(ELOOP) here, whatever the host's resolver follows).
nb::object sandboxed(nb::handle sandbox_fn, nb::handle path, nb::handle roots);

// pathlib.Path(p) and p / name.
nb::object make_path(nb::handle p);
nb::object path_join(nb::handle base, const char* name);
nb::object path_join(nb::handle base, nb::handle name);

}  // namespace tarnis::py
