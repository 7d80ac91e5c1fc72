// Child processes: an argument vector (never a shell), an explicit environment whose own PATH
// finds the program, a working directory, a time-out that stops the whole process group
// (SIGTERM, a short grace, then SIGKILL), both output pipes drained together so a chatty child
// never blocks, and a cap on what is kept of each stream so a flood cannot exhaust the caller.
// The child is started vfork-style (the caller's memory is never copied, so a launch costs the
// same in a large host as in a small one), keeps no descriptor but 0-2, and dies with the thread
// that started it.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnis::proc {

// Time-outs above this are taken as this (a week): larger values would overflow the deadline.
inline constexpr double kMaxTimeoutS = 7.0 * 24 * 3600;
// Per stream: the first and last half of this many bytes are kept, the middle is dropped.
inline constexpr size_t kDefaultMaxOutputBytes = size_t{32} << 20;
// Between SIGTERM and SIGKILL on a time-out: lets tools remove their own temporary files.
inline constexpr double kDefaultKillGraceS = 0.5;
// How often Spec::interrupted is asked.
inline constexpr int kInterruptPollMs = 100;

struct Spec {
  std::vector<std::string> argv;
  // nullopt: inherit the caller's environment (read as the child starts: not safe against another
  // thread's setenv; py::run_process passes a copy instead). Otherwise exactly these variables.
  std::optional<std::map<std::string, std::string>> env;
  std::string cwd;               // empty: the caller's working directory
  double timeout_s = 0;          // <= 0: no time-out; above kMaxTimeoutS: kMaxTimeoutS
  std::optional<std::string> stdin_data;  // nullopt: stdin reads /dev/null
  // Kept of each of stdout and stderr: head and tail, with a marker line between them saying
  // how many bytes were dropped. 0: keep everything (only for children whose output is bounded).
  size_t max_output_bytes = kDefaultMaxOutputBytes;
  double kill_grace_s = kDefaultKillGraceS;
  // The child gets SIGKILL when the thread that started it dies (the host crashed or was killed).
  bool die_with_caller = true;
  // Asked at least every kInterruptPollMs while the child runs: true stops the child as a
  // time-out does (group SIGTERM, grace, SIGKILL) and the run ends with Result::interrupted.
  // Empty: never asked.
  std::function<bool()> interrupted;
};

struct Result {
  int exit_code = -1;       // exit status, or -signal when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
  bool not_found = false;   // the program could not be found or started (see start_errno)
  int start_errno = 0;
  double elapsed_s = 0;
  size_t out_dropped = 0;   // bytes of stdout dropped by the cap (the marker says so too)
  size_t err_dropped = 0;
  bool interrupted = false; // Spec::interrupted said so; the child was stopped
};

// Resolve a program name the way subprocess does: a name with a slash is taken as is,
// otherwise it is looked up on `path_var` (the child's PATH). A relative PATH entry (the empty
// one is ".") is taken from the caller's working directory at the call, and what it finds is
// returned absolute, so a child started in another folder still runs it. Empty result when
// not found.
std::string which(const std::string& program, const std::string& path_var);

// The PATH a child will search: the one in spec.env, or the caller's.
std::string effective_path(const Spec& spec);
// The full path of `program` found on this process's own PATH (what a child started without an
// environment of its own would find), or "" when it is not there.
std::string find_on_path(const std::string& program);

// The marker put between the kept head and tail of a capped stream.
std::string dropped_marker(size_t dropped);

// Blocking run; does not touch Python. Never throws for child failures: see Result.
Result run(const Spec& spec);

// A child the caller manages and reaps itself (a process pool's worker). Unlike run()'s, it
// keeps the caller's standard descriptors, process group, ignored signals and signal mask, as a
// forked child would, and is never waited for.
struct PassingSpec {
  std::string exe;  // a path, not looked up
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // exactly these variables
  // Reach the child, made inheritable; every other descriptor above 2 is closed in it
  // (subprocess's close_fds with pass_fds).
  std::vector<int> pass_fds;
  // When >= 0: `feed` is written to this descriptor (a pipe the child reads its start data
  // from) once the child runs.
  int feed_fd = -1;
  // The child's end of that pipe (also in `pass_fds`), closed by the call on every path and
  // before the feed: while we held it, a child that died unread left the write blocked for good
  // once the data outgrew the pipe.
  int feed_child_fd = -1;
  std::string feed;
  // Blocked in the child from its start, on top of the caller's mask (a child that must not die
  // of SIGINT before it has set its own handlers).
  std::vector<int> blocked_signals;
};

// Starts the child vfork-style from what the calling thread prepared, so it never reads the
// live `environ`, and returns its pid. Throws files::OsError (the errno of the step that failed,
// `exe` as its path) when it could not start or take its feed; no child is left then.
int start_passing_fds(PassingSpec spec);

// Kills `root` (a child of this process, not yet reaped, or this process itself with
// `with_root` false) and every process descended from it, also those that started sessions or
// groups of their own: each is stopped as it is found, so none forks past the search, then all
// get SIGKILL. A tool whose time-out died with its parent must not run on unbounded.
// Descendants already orphaned (their parent gone) are not found. With `with_root` false the
// root itself is neither stopped nor killed.
void kill_tree(int root, bool with_root = true);

}  // namespace tarnis::proc
