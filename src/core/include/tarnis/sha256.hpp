#pragma once
#include <string>
#include <string_view>

namespace tarnis {
// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// SHA-256 of a regular file, read in blocks (any size, constant memory). Throws files::OsError,
// a FIFO or device included (see files::open_regular).
std::string sha256_file_hex(const std::string& path);
}  // namespace tarnis
