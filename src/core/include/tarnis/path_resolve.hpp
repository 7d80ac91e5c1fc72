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

// str(pathlib.PurePosixPath(p)): repeated separators, "." components and a trailing
// separator dropped, ".." kept, not made absolute; the empty path reads ".".
std::string pure_path_text(const std::string& p);

}  // namespace tarnis::paths
