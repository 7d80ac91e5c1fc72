/*
 * Creates a file that must not exist yet and writes all the data, unlinking the path on any later
 * failure before throwing OsError.
 */
#include "tarnis/private_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnis/files.hpp"

namespace tarnis::files {

void write_new_private_file(const std::string& path, std::string_view data) {
  // O_EXCL refuses an existing path, even a symlink, so the unlinks below never run for an older
  // file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw OsError(errno, path);
  // The umask can only remove bits; make the mode exact whatever it is.
  if (fchmod(fd, 0600) != 0) {
    // Saved first: close and unlink may overwrite errno.
    int e = errno;
    close(fd);
    unlink(path.c_str());
    throw OsError(e, path);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      unlink(path.c_str());
      throw OsError(e, path);
    }
    // A write may be short, so the next one resumes at off.
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(path.c_str());
    throw OsError(e, path);
  }
}

}  // namespace tarnis::files
