/*
 * Reads, writes and replaces files through POSIX calls, and makes temporary files and folders that
 * their owning objects delete. Reading is layered: open_regular admits regular files,
 * read_regular_blocks streams one, read_bytes adds the size limit and read_text the decoding check
 * and newline handling. The plain writers pass their descriptor to write_all_and_close, while
 * replace_file runs its own loop because a failure there must also remove its temporary file.
 * Failed opens, reads and writes surface as OsError with errno and path; cleanup ignores errors.
 */
#include "tarnis/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tarnis/path_resolve.hpp"
#include "tarnis/text.hpp"

namespace tarnis::files {

// The base class is initialised first, so msg is still intact when read there and is moved only
// afterwards. Without a message, what() gives the strerror text while the message field stays
// empty.
OsError::OsError(int e, std::string p, std::string msg)
    : std::runtime_error(msg.empty() ? std::string(std::strerror(e)) : msg), err(e), path(std::move(p)), message(std::move(msg)) {}

// Returns a descriptor the caller must close. The type is checked with fstat on the open
// descriptor, not on the path, so the file checked is the one that gets read even if the path is
// swapped meanwhile.
int open_regular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait forever.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw OsError(errno, path);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    throw OsError(e, path);
  }
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    throw OsError(EISDIR, path);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    throw OsError(EINVAL, path, "Not a regular file");
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

OsError too_large(const std::string& path, size_t max_bytes) {
  return OsError(EFBIG, path, "File too large (over " + std::to_string(max_bytes) + " bytes)");
}

// The sink gets blocks of at most 65536 bytes, cut without regard to lines or characters. It may
// throw to stop early: the descriptor is closed and the exception passed on.
void read_regular_blocks(const std::string& path, const std::function<void(const char*, size_t)>& sink) {
  int fd = open_regular(path);
  char buf[1 << 16];
  try {
    while (true) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OsError(errno, path);
      }
      if (n == 0) break;
      sink(buf, static_cast<size_t>(n));
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

std::string read_bytes(const std::string& path, size_t max_bytes) {
  // Zeroed so that a failed stat leaves st_size at 0: nothing is reserved, and the open that
  // follows reports the error.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > max_bytes)
    throw too_large(path, max_bytes);  // refused before a byte is read
  std::string data;
  if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) <= max_bytes) data.reserve(static_cast<size_t>(st.st_size));
  read_regular_blocks(path, [&](const char* block, size_t n) {
    // Checked as it is read: the size a file reports may be wrong (procfs) or change.
    if (data.size() + n > max_bytes) throw too_large(path, max_bytes);
    data.append(block, n);
  });
  return data;
}

// Invalid UTF-8 is an error only when strict, and then as std::invalid_argument, not OsError.
std::string read_text(const std::string& path, bool strict) {
  std::string raw = read_bytes(path);
  if (strict && !text::valid_utf8(raw)) throw std::invalid_argument("'utf-8' codec can't decode " + path);
  return text::universal_newlines(raw);
}

namespace {

// Write all of `data` to `fd`, then close it; on a failure the descriptor is closed and the
// error thrown for `path`.
void write_all_and_close(int fd, std::string_view data, const std::string& path, bool set_length = false) {
  size_t off = 0;
  while (off < data.size()) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next pass starts at offset 4
    // with 6 left.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      throw OsError(e, path);
    }
    off += static_cast<size_t>(n);
  }
  // Writing 30 bytes over an older 100 leaves 70 stale ones, which this cuts.
  if (set_length && ftruncate(fd, static_cast<off_t>(data.size())) != 0) {
    int e = errno;
    close(fd);
    throw OsError(e, path);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(fd) != 0) throw OsError(errno, path);
}

}  // namespace

void write_bytes(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw OsError(errno, path);
  write_all_and_close(fd, data, path);
}

// O_EXCL makes an existing path fail with EEXIST, even when it is a dangling link.
void write_new_file(const std::string& path, std::string_view data, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) throw OsError(errno, path);
  write_all_and_close(fd, data, path);
}

// The temporary file sits in the target's own folder because rename cannot cross file systems.
// Readers see the old content or the new, not a mixture.
void replace_file(const std::string& path, std::string_view data) {
  size_t slash = path.rfind('/');
  // "a/b.v" gives "a", "b.v" gives ".", and "/b.v" gives "", so the template below starts with a
  // single slash.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "" : path.substr(0, slash));
  std::string tmpl = dir + "/.tarnis_XXXXXX.part";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // The 5 is the length of ".part", which mkstemps must leave unchanged after the X's.
  int fd = mkstemps(buf.data(), 5);  // O_EXCL: never an existing file or link
  if (fd < 0) throw OsError(errno, path);
  std::string tmp = buf.data();
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      throw OsError(e, path);
    }
    off += static_cast<size_t>(n);
  }
  // mkstemps creates the file with mode 0600. From here e keeps the first error, and the rename
  // runs only if chmod and close both succeeded.
  int e = fchmod(fd, 0644) == 0 ? 0 : errno;
  if (close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    unlink(tmp.c_str());
    throw OsError(e, path);
  }
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// A path that cannot be looked up passes, leaving the error to whatever opens it later.
void refuse_special_file(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) throw OsError(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, path, "Not a regular file");
}
bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}
void remove_quietly(const std::string& path) { unlink(path.c_str()); }

std::string temp_root() {
  for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
    const char* v = std::getenv(var);
    // Absolute, as tempfile.gettempdir() gives it: the folders made here are handed to tools
    // running in other working directories.
    if (v && *v && is_dir(v)) return paths::absolute_path(v);
  }
  return "/tmp";
}

TempDir::TempDir(std::string_view prefix, const std::string& parent) {
  std::string tmpl = (parent.empty() ? temp_root() : parent) + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw OsError(errno, tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (keep_ || path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::release() {
  keep_ = true;
  return path_;
}

TempFile::TempFile(std::string_view prefix, std::string_view suffix, const std::string& dir) {
  std::string tmpl = (dir.empty() ? temp_root() : dir) + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw OsError(errno, tmpl);
  // Only the name is kept; write() reopens the file by path.
  close(fd);
  path_ = buf.data();
}

TempFile::~TempFile() {
  if (!keep_ && !path_.empty()) unlink(path_.c_str());
}

void TempFile::write(std::string_view data) const {
  // No O_TRUNC: truncating a file on open makes ext4 flush it on close (about 0.25 ms a file);
  // the length is set after writing instead, which cuts any older, longer content.
  int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw OsError(errno, path_);
  write_all_and_close(fd, data, path_, /*set_length=*/true);
}

// After this the caller must delete the file.
std::string TempFile::release() {
  keep_ = true;
  return path_;
}

std::string parent_dir(const std::string& path) {
  // "a/b.v" gives "a"; a bare "b.v" has an empty parent, returned as ".".
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace tarnis::files
