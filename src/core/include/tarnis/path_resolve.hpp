// Path text rules that behave like Python's: os.path.realpath (non-strict) and the text of a
// pathlib.PurePosixPath, so paths reported back to callers read as they expect.
#pragma once
#include <string>

namespace tarnis::paths {

// os.path.realpath(p) without strict: absolute against the working directory, "." and ".."
// removed, symbolic links followed wherever they exist; the file need not exist. A link loop
// stops resolution at the looping link, as Python does. A path that needs more than 40 links
// (the kernel's limit) throws files::OsError(ELOOP), whatever the depth of the chain.
std::string resolve_path(const std::string& p);

// The path as the kernel finds it from this process's working directory now: an absolute path
// unchanged, a relative one appended to the working directory ("." components and repeated
// separators dropped, ".." and a trailing separator kept, links not followed). Tools run in
// folders of their own, so a caller's relative path is fixed this way before one starts. The
// empty path stays empty (it names no file anywhere). Throws files::OsError when the working
// directory is gone.
std::string absolute_path(const std::string& p);

// str(pathlib.PurePosixPath(p)): repeated separators, "." components and a trailing
// separator dropped, ".." kept, not made absolute; the empty path reads ".".
std::string pure_path_text(const std::string& p);

// os.path.join(a, b): `b` when it is absolute, else `a` + "/" + `b` without doubling a separator
// `a` already ends with (an empty `a` gives `b`).
std::string join(const std::string& a, const std::string& b);

}  // namespace tarnis::paths
