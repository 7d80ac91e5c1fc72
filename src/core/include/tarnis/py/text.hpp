// Text reads that behave like Python's open(path).read().
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace tarnis::py {

namespace nb = nanobind;

// Python's open(path).read(): the locale's preferred encoding (strict), universal newlines, and
// the OSError / UnicodeDecodeError Python would raise. The read runs with the GIL released.
nb::str read_text_locale(const std::string& path);
// The text of a file as Python's open(path).read() gives it: strict reads are
// read_text_locale's; with `replace_errors` (errors="replace", UTF-8) undecodable bytes become
// U+FFFD. Universal newlines either way; OSError subclasses for file errors.
nb::str read_text_file(const std::string& path, bool replace_errors = false);
// Decode bytes as text like a text-mode read: strict UTF-8 (UnicodeDecodeError) or
// errors="replace", then universal newlines when `translate_newlines`.
nb::str decode_text(const std::string& data, bool replace_errors, bool translate_newlines = true);

}  // namespace tarnis::py
