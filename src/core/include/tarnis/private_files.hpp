// Files that hold a secret: created exclusively, never through a symbolic link, readable and
// writable by the owner only from the moment they exist.
#pragma once
#include <string>
#include <string_view>

namespace tarnis::files {

// Create `path` with mode 0600 (O_EXCL | O_NOFOLLOW) and write `data`. A file or link already
// at `path` is refused (OsError EEXIST/ELOOP); on a failed write the partial file is removed.
// Error texts carry the path and the system's reason, never the data.
void write_new_private_file(const std::string& path, std::string_view data);

}  // namespace tarnis::files
