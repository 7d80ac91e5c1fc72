// Child processes: an argument vector (never a shell), an explicit environment whose own PATH
// finds the program, a working directory, a time-out that kills the whole process group, and
// both output pipes drained together so a chatty child never blocks.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnis::proc {

struct Spec {
  std::vector<std::string> argv;
  // nullopt: inherit the caller's environment. Otherwise exactly these variables.
  std::optional<std::map<std::string, std::string>> env;
  std::string cwd;               // empty: the caller's working directory
  double timeout_s = 0;          // <= 0: no time-out
  std::optional<std::string> stdin_data;  // nullopt: stdin reads /dev/null
};

struct Result {
  int exit_code = -1;       // exit status, or -signal when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
  bool not_found = false;   // the program could not be found or started (see start_errno)
  int start_errno = 0;
  double elapsed_s = 0;
};

// Resolve a program name the way subprocess does: a name with a slash is taken as is,
// otherwise it is looked up on `path_var` (the child's PATH). Empty result when not found.
std::string which(const std::string& program, const std::string& path_var);

// The PATH a child will search: the one in spec.env, or the caller's.
std::string effective_path(const Spec& spec);

// Blocking run; does not touch Python. Never throws for child failures: see Result.
Result run(const Spec& spec);

}  // namespace tarnis::proc
