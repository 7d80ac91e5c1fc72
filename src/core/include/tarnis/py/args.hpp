// Argument checks for values a caller hands in: exact types (a subclass is refused), errors that
// name the argument, and caller paths made absolute at call time.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnis::py {

namespace nb = nanobind;

[[noreturn]] void raise_type_error(const char* arg, const char* expected, nb::handle got);
std::string require_str(nb::handle v, const char* arg);
std::optional<std::string> require_str_or_none(nb::handle v, const char* arg);
nb::dict require_dict(nb::handle v, const char* arg);
// A string-keyed map: exactly a dict whose every key is exactly a str. A key of another type
// raises TypeError naming the argument before any work, as a wrong type of the map would.
nb::dict require_str_dict(nb::handle v, const char* arg);
nb::list require_list(nb::handle v, const char* arg);
nb::tuple require_tuple(nb::handle v, const char* arg);
// Exactly a list whose every item is exactly a str, as C++ texts.
std::vector<std::string> require_str_list(nb::handle v, const char* arg);
// The same, or None as it is.
nb::object require_list_or_none(nb::handle v, const char* arg);
nb::object require_tuple_or_none(nb::handle v, const char* arg);
// Exactly int (bool refused).
long long require_int(nb::handle v, const char* arg);
// Any real number, its integer part (int(x)); bool, text and none refused.
long long require_number_as_int(nb::handle v, const char* arg);
// The same for a number of steps or cycles: a negative value raises ValueError naming the argument.
long long require_non_negative(nb::handle v, const char* arg);
// A count as a list slice reads it: any real number by its integer part, bool included (True is
// 1), and an int beyond the machine range clamped to its end ("all"); other values raise as
// require_number_as_int does.
long long require_count(nb::handle v, const char* arg);
// int or float (bool refused), as double.
double require_number(nb::handle v, const char* arg);
bool require_bool(nb::handle v, const char* arg);
// A time-out in seconds from a caller: any real number (bool refused), but zero, negative and
// NaN values raise ValueError naming the argument (to the runner zero would mean "never time
// out"), values above proc::kMaxTimeoutS (an infinity, an int of any size) are taken as it, and
// a positive fraction of a second counts as one second.
long long require_timeout(nb::handle v, const char* arg);
// The same for calls that take zero or less as a time-out that expires at once, as subprocess
// does: such values give 0; NaN still raises ValueError naming the argument.
long long require_timeout_or_expired(nb::handle v, const char* arg);
// ValueError naming `arg` when `path` holds a NUL byte (as Python's own file calls refuse it).
void refuse_nul(const std::string& path, const char* arg);
// os.fspath(v) for str or path-like objects; a NUL byte raises ValueError naming the argument.
std::string require_path(nb::handle v, const char* arg);
// A path as the file system's bytes (os.fsencode): exactly a str, or an os.PathLike whose
// fspath is a str (a str subclass and bytes are refused). A name decoded from undecodable
// bytes gets those bytes back, so it survives the round trip (fs_text turns it back).
std::string require_fs_path(nb::handle v, const char* arg);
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

}  // namespace tarnis::py
