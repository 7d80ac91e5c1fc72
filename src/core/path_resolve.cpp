/*
 * Turns path strings into absolute, symlink-free or lexically tidied forms, following the rules of
 * Python's path functions. Resolution starts from the root or the working directory and takes one
 * component at a time, recursing into the target of a symlink; one record of visited links is
 * shared by the whole recursion. The other two conversions work on the text alone, never look at
 * links and so leave ".." in place. Failing system calls surface as files::OsError, except where a
 * component cannot be examined or read as a link: it is then kept by name.
 */
#include "tarnis/path_resolve.hpp"

#include <cerrno>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tarnis/files.hpp"

namespace tarnis::paths {

namespace {


// os.path.split's head: the part before the last separator, trailing separators dropped
// unless it is all separators.
std::pair<std::string, std::string> split(const std::string& p) {
  size_t i = p.rfind('/');
  std::string head = i == std::string::npos ? std::string() : p.substr(0, i + 1);
  std::string tail = i == std::string::npos ? p : p.substr(i + 1);
  // A head made only of slashes is the root and must survive: "/a/b" gives "/a" and "b", while
  // "/a" gives "/" and "a".
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

std::string read_link(const std::string& p) {
  std::vector<char> buf(4096);
  while (true) {
    ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) throw files::OsError(errno, p);
    // readlink cuts a long target silently, so only a result shorter than the buffer is known to
    // be whole; a full buffer is doubled and read again.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

using Seen = std::map<std::string, std::optional<std::string>>;

// The kernel's own limit on links followed while resolving one path (MAXSYMLINKS): a path
// needing more could never be opened, and each link costs a level of recursion here.
constexpr int kMaxLinks = 40;

// Shared by reference through one resolution. In `seen`, an empty optional marks a link still
// being resolved, a filled one its final path.
struct Walk {
  const std::string& original;
  Seen seen;
  int links = 0;
};

// posixpath._joinrealpath with strict=False.
std::pair<std::string, bool> join_real(std::string path, std::string rest, Walk& walk) {
  Seen& seen = walk.seen;
  if (!rest.empty() && rest[0] == '/') {
    rest = rest.substr(1);
    path = "/";
  }
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string name = rest.substr(0, cut);
    rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    if (name.empty() || name == ".") continue;
    // `path` holds no unresolved links here, so dropping its last component is the true parent; at
    // "/" the split gives "/" again.
    if (name == "..") {
      if (!path.empty()) {
        auto [head, tail] = split(path);
        path = head;
        if (tail == "..") path = join(join(path, ".."), "..");
      } else {
        path = "..";
      }
      continue;
    }
    std::string newpath = join(path, name);
    struct stat st {};
    // A failed lstat counts as "not a link", so missing components are kept and resolution goes
    // on.
    bool is_link = lstat(newpath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!is_link) {
      path = newpath;
      continue;
    }
    auto it = seen.find(newpath);
    if (it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      // Meeting a link while it is still being resolved means a loop: the rest is appended
      // unresolved, and false makes every outer level do the same.
      return {join(newpath, rest), false};
    }
    if (++walk.links > kMaxLinks) throw files::OsError(ELOOP, walk.original);
    seen[newpath] = std::nullopt;
    std::string target;
    try {
      target = read_link(newpath);
    } catch (const files::OsError&) {
      path = newpath;  // vanished or unreadable since lstat: keep the name as it stands
      // Without this the unfinished mark would make a later use of the same name look like a loop.
      seen.erase(newpath);
      continue;
    }
    // The target is relative to the link's folder, hence `path` and not `newpath`: /a/l pointing
    // to ../b resolves to /b.
    auto [resolved, ok] = join_real(path, target, walk);
    if (!ok) return {join(resolved, rest), false};
    path = resolved;
    seen[newpath] = path;
  }
  return {path, true};
}

std::string working_directory() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw files::OsError(errno, ".");
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace

// A loop raises no error here: the flag is dropped and the partly resolved path returned. An empty
// `p` gives the working directory.
std::string resolve_path(const std::string& p) {
  std::string start = (!p.empty() && p[0] == '/') ? std::string("/") : working_directory();
  Walk walk{p, {}, 0};
  std::string out = join_real(start, p, walk).first;
  return out.empty() ? std::string("/") : out;
}

// Keeps ".." and a trailing slash: from /w, "./a//b/" becomes "/w/a/b/". Empty and already
// absolute paths come back unchanged.
std::string absolute_path(const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  std::string out = working_directory();
  size_t pos = 0;
  while (pos < p.size()) {
    size_t cut = p.find('/', pos);
    if (cut == std::string::npos) cut = p.size();
    std::string part = p.substr(pos, cut - pos);
    pos = cut + 1;
    if (part.empty() || part == ".") continue;
    if (out.back() != '/') out += "/";
    out += part;
  }
  if (p.back() == '/' && out.back() != '/') out += "/";
  return out;
}

std::string pure_path_text(const std::string& p) {
  std::string root;
  // Exactly two leading slashes are a root of their own; three or more collapse to one, so
  // "///a/./b/" gives "/a/b".
  if (p.rfind("//", 0) == 0 && p.rfind("///", 0) != 0) {
    root = "//";
  } else if (!p.empty() && p[0] == '/') {
    root = "/";
  }
  std::string out = root;
  bool first = true;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t cut = p.find('/', pos);
    if (cut == std::string::npos) cut = p.size();
    std::string part = p.substr(pos, cut - pos);
    pos = cut + 1;
    if (part.empty() || part == ".") continue;
    if (!first) out += "/";
    out += part;
    first = false;
  }
  return out.empty() ? std::string(".") : out;
}

// An absolute `b` replaces `a`; an empty `b` leaves `a` ending in a slash.
std::string join(const std::string& a, const std::string& b) {
  if (!b.empty() && b[0] == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace tarnis::paths
