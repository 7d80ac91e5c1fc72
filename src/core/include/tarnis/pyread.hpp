// Text reads that behave like Python's open(path).read(): the locale's preferred encoding
// (strict), universal newlines, and the OSError / UnicodeDecodeError Python would raise.
// The read itself runs with the GIL released; decoding needs it.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace tarnis::py {

namespace nb = nanobind;

nb::str read_text_locale(const std::string& path);
// The UTF-8 bytes of a str (or str subclass); TypeError naming `what` for anything else.
std::string utf8_of(nb::handle s, const char* what);

}  // namespace tarnis::py
