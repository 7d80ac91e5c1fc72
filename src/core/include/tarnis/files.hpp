// File helpers: byte and text reads that report errno like Python's OSError, RAII temporary
// files and directories ("tarnis_..." prefixes) removed on every path.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnis::files {

namespace fs = std::filesystem;

// A failed system call on a path: the caller turns it into the matching OSError subclass.
// `message` replaces strerror(err) where the errno alone would mislead ("Not a regular file").
struct OsError : std::runtime_error {
  int err;
  std::string path;
  std::string message;
  OsError(int e, std::string p, std::string msg = "");
};

// Whole-file reads refuse files larger than this: designs, prompts and logs are far smaller,
// and loading a larger file whole could exhaust the host.
inline constexpr size_t kMaxReadBytes = size_t{64} << 20;

// Open a file for reading only if it is a regular file, without ever blocking: a FIFO, a
// device or a socket is refused (EINVAL, "Not a regular file"), a directory gives EISDIR.
// Returns the descriptor (O_CLOEXEC); throws OsError.
int open_regular(const std::string& path);
// A regular file (see open_regular) handed to `sink` block by block; throws OsError, and
// whatever `sink` throws (the file is closed either way).
void read_regular_blocks(const std::string& path, const std::function<void(const char*, size_t)>& sink);
// The error `read_bytes` throws for a file above `max_bytes` (EFBIG), for a check made before
// such a file is written.
OsError too_large(const std::string& path, size_t max_bytes = kMaxReadBytes);

// Whole regular file as bytes. Throws OsError (ENOENT, EISDIR, EACCES, ..., EFBIG above
// `max_bytes`).
std::string read_bytes(const std::string& path, size_t max_bytes = kMaxReadBytes);
// Whole file as text with universal newlines. Throws OsError; on invalid UTF-8 throws
// std::invalid_argument when `strict`, otherwise keeps the bytes.
std::string read_text(const std::string& path, bool strict = true);
void write_bytes(const std::string& path, std::string_view data);
// Create a new file, refusing to follow a symlink or reuse anything already at `path`. `mode`
// is the permission the file is created with (before the umask): 0600 for a secret, so it is
// owner-only from the moment it exists.
void write_new_file(const std::string& path, std::string_view data, unsigned mode = 0644);
// Put a file with `data` at `path` without following a link there: written to a new private
// file in the same folder, then renamed over `path` (a link at `path` is replaced, never
// written through; a directory there is an error).
void replace_file(const std::string& path, std::string_view data);
bool is_regular_file(const std::string& path);  // follows symlinks, like os.path.isfile
// Refuse a path that exists but is no regular file (a FIFO, device, socket or directory) before
// a tool is asked to read it: a FIFO would block the tool until its time-out, a device could
// feed it without end. A missing path is left to the tool. Throws OsError.
void refuse_special_file(const std::string& path);
bool is_dir(const std::string& path);
bool exists(const std::string& path);
// Remove a file, ignoring a missing one.
void remove_quietly(const std::string& path);
// The system temporary directory (TMPDIR or /tmp), like tempfile.gettempdir().
std::string temp_root();

// The folder a path names its file in ("." for a bare name), as a working directory for a tool.
std::string parent_dir(const std::string& path);

class TempDir {
 public:
  // mkdtemp under `parent` (the system temporary directory when empty).
  explicit TempDir(std::string_view prefix, const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Keep the directory: the caller owns it from now on.
  std::string release();

 private:
  std::string path_;
  bool keep_ = false;
};

class TempFile {
 public:
  // mkstemps under `dir` (the system temporary directory when empty).
  TempFile(std::string_view prefix, std::string_view suffix, const std::string& dir = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void write(std::string_view data) const;
  std::string release();

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace tarnis::files
