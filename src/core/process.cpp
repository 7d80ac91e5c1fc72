#include "tarnis/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <unordered_map>
#include <fcntl.h>
#include <poll.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnis/files.hpp"
#include "tarnis/path_resolve.hpp"
#include "tarnis/text.hpp"

extern char** environ;

namespace tarnis::proc {
namespace {

using Clock = std::chrono::steady_clock;

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A pipe whose ends are both above the standard descriptors, so the child's dup2 onto 0-2 can
// never overwrite another pipe end (a host may have closed its own stdin or stdout).
bool make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      int e = errno;
      close(fds[0]), close(fds[1]);
      errno = e;
      return false;
    }
    close(fds[i]);
    fds[i] = moved;
  }
  return true;
}

// Everything the vfork-style child needs, prepared by the parent: the child shares the
// parent's memory and may only make system calls on it before execve.
struct ChildPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: stay
  int in_fd, out_fd, err_fd;
  pid_t parent;
  bool die_with_caller;
  sigset_t mask;    // the child's mask from execve on: empty
  int err;          // written by the child when it cannot start the program
};

// Close every descriptor above 2 in the child but the `n` ones in `keep` (ascending): one
// close_range call per gap, or one close per possible descriptor on a kernel without it (before
// Linux 5.9).
int close_above_stderr(const int* keep = nullptr, size_t n = 0) {
#ifdef SYS_close_range
  unsigned from = 3;
  bool ok = true;
  for (size_t i = 0; i <= n && ok; ++i) {
    unsigned to = i < n ? static_cast<unsigned>(keep[i]) : ~0u;  // the next kept one, or the end
    if (i < n && keep[i] < 3) continue;
    if (to > from && syscall(SYS_close_range, from, i < n ? to - 1 : to, 0u) != 0) ok = false;
    if (i < n) from = to + 1;
  }
  if (ok) return 0;
  if (errno != ENOSYS) return -1;
#endif
  rlimit lim{};
  rlim_t max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  if (max_fd == RLIM_INFINITY || max_fd > (1u << 20)) max_fd = 1u << 20;
  size_t k = 0;
  for (int fd = 3; fd < static_cast<int>(max_fd); ++fd) {
    while (k < n && keep[k] < fd) ++k;
    if (k < n && keep[k] == fd) continue;
    close(fd);
  }
  return 0;
}

int child_main(void* arg) {
  ChildPlan* p = static_cast<ChildPlan*>(arg);
  // All signals are blocked here (the parent blocked them before cloning). A handler of the
  // caller must never run on the caller's memory in this child, and a tool must start as from a
  // fresh login: every disposition back to its default (an ignored SIGTERM would void the
  // time-out's grace) before the mask is emptied, whatever the calling thread had blocked.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);  // fails harmlessly for the C library's own signals
  }
  // Own process group so a time-out reaches every descendant.
  setpgid(0, 0);
  if (p->die_with_caller) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != p->parent) _exit(127);  // the caller is already gone
  }
  if (dup2(p->in_fd, 0) < 0 || dup2(p->out_fd, 1) < 0 || dup2(p->err_fd, 2) < 0) {
    p->err = errno;
    _exit(127);
  }
  // Only 0-2 reach the program, as with subprocess's close_fds. A descriptor the caller left
  // inheritable would otherwise live on in the tool and everything it starts: a worker process
  // of a pool holds its queues and its exit-notice pipe that way, and a tool keeping them open
  // leaves the pool waiting for an end it cannot see.
  if (close_above_stderr() != 0) {
    p->err = errno;
    _exit(127);
  }
  if (p->cwd && chdir(p->cwd) != 0) {
    p->err = errno;
    _exit(127);
  }
  sigprocmask(SIG_SETMASK, &p->mask, nullptr);
  execve(p->exe, p->argv, p->envp);
  p->err = errno ? errno : ENOEXEC;
  _exit(127);
}

// Run `child(plan)` in a child started with CLONE_VM | CLONE_VFORK on a stack of its own: the
// caller is suspended until execve succeeds or the child exits, and its memory is shared, never
// copied. Every signal is blocked around the clone, so no handler of the caller runs in the
// child before it has reset them; `caller_mask`, when given, gets the calling thread's own mask
// first.
pid_t clone_vfork(int (*child)(void*), void* plan, sigset_t* caller_mask = nullptr) {
  constexpr size_t kStack = 64 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  if (caller_mask) *caller_mask = old;
  pid_t pid = clone(child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
  int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kStack);
  errno = clone_errno;
  return pid;
}

pid_t spawn(ChildPlan& plan) {
  sigemptyset(&plan.mask);
  plan.err = 0;
  plan.parent = getpid();
  return clone_vfork(child_main, &plan);
}

// execve's argument and environment arrays, pointing into strings kept here: built by the
// parent, so the vfork-style child only reads them.
class ExecArrays {
 public:
  ExecArrays(const std::vector<std::string>& args, const std::map<std::string, std::string>* env) {
    for (const auto& a : args) argv_.push_back(const_cast<char*>(a.c_str()));
    argv_.push_back(nullptr);
    if (!env) return;
    for (const auto& [k, v] : *env) env_store_.push_back(k + "=" + v);
    for (auto& e : env_store_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }  // only when built with an environment

 private:
  std::vector<char*> argv_;
  std::vector<std::string> env_store_;
  std::vector<char*> envp_;
};

// What the vfork-style child of start_passing_fds needs, prepared by the parent.
struct PassingPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  const int* keep;  // ascending
  size_t n_keep;
  const int* blocked;  // signals added to the mask
  size_t n_blocked;
  sigset_t mask;    // the calling thread's own, restored before execve
  int err;          // written by the child when it cannot start the program
};

int passing_child_main(void* arg) {
  PassingPlan* p = static_cast<PassingPlan*>(arg);
  // A handler of the caller must never run on the caller's memory here: each one goes back to
  // its default (execve would reset it anyway); what the caller ignores stays ignored, as in a
  // forked child.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN || now.sa_handler == SIG_DFL) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
  }
  if (close_above_stderr(p->keep, p->n_keep) != 0) {
    p->err = errno;
    _exit(127);
  }
  for (size_t i = 0; i < p->n_keep; ++i)
    if (fcntl(p->keep[i], F_SETFD, 0) != 0) {
      p->err = errno;
      _exit(127);
    }
  sigset_t mask = p->mask;
  for (size_t i = 0; i < p->n_blocked; ++i) sigaddset(&mask, p->blocked[i]);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  execve(p->exe, p->argv, p->envp);
  p->err = errno ? errno : ENOEXEC;
  _exit(127);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by definition
#else
  (void)pid;
  return -1;
#endif
}

// SIGPIPE blocked in the calling thread while it writes to a child's pipe: a child that exits
// before reading all its input must not kill us, whatever the process-wide disposition is (a
// library may have reset it). A pending one is consumed before the thread's mask comes back.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlocked() {
    if (sigismember(&old_, SIGPIPE)) return;
    timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t set_{}, old_{};
};

// A stream kept as head + tail: memory stays bounded however much the child writes.
class CappedSink {
 public:
  CappedSink(std::string& out, size_t cap) : out_(out), head_cap_(cap / 2), tail_cap_(cap - cap / 2), unlimited_(cap == 0) {}

  void append(const char* data, size_t n) {
    if (unlimited_) {
      out_.append(data, n);
      return;
    }
    size_t room = !head_closed_ && out_.size() < head_cap_ ? head_cap_ - out_.size() : 0;
    size_t to_head = std::min(room, n);
    // Cut on a character boundary so UTF-8 output stays decodable.
    if (to_head < n)
      while (to_head > 0 && (static_cast<unsigned char>(data[to_head]) & 0xC0) == 0x80) --to_head;
    out_.append(data, to_head);
    if (to_head == n) return;
    head_closed_ = true;  // everything from here on is tail, in order
    tail_.append(data + to_head, n - to_head);
    // Trim only when the tail is twice its size: amortised linear, never a copy per read.
    if (tail_.size() > 2 * tail_cap_ + 65536) trim();
  }

  // Head, marker, tail into the caller's string; the number of bytes dropped.
  size_t finish() {
    if (unlimited_) return 0;
    trim();
    if (dropped_ == 0) {
      out_ += tail_;
    } else {
      out_ += dropped_marker(dropped_);
      out_ += tail_;
    }
    tail_.clear();
    tail_.shrink_to_fit();
    return dropped_;
  }

 private:
  void trim() {
    if (tail_.size() <= tail_cap_) return;
    size_t cut = tail_.size() - tail_cap_;
    while (cut < tail_.size() && (static_cast<unsigned char>(tail_[cut]) & 0xC0) == 0x80) ++cut;
    dropped_ += cut;
    tail_.erase(0, cut);
  }

  std::string& out_;
  std::string tail_;
  size_t head_cap_, tail_cap_;
  size_t dropped_ = 0;
  bool unlimited_;
  bool head_closed_ = false;
};

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

std::string which(const std::string& program, const std::string& path_var) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return is_executable_file(program) ? program : "";
  for (const std::string& dir : text::split(path_var, ":")) {
    // A relative entry names a folder of the caller's working directory now, like every other
    // relative path: the child may start in a folder of its own, where it would name another.
    std::string candidate;
    try {
      candidate = paths::absolute_path((dir.empty() ? std::string(".") : dir) + "/" + program);
    } catch (const files::OsError&) {
      continue;  // the working directory is gone: no relative entry finds anything
    }
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

std::string find_on_path(const std::string& program) { return which(program, effective_path(Spec{})); }

std::string effective_path(const Spec& spec) {
  if (spec.env) {
    auto it = spec.env->find("PATH");
    if (it != spec.env->end()) return it->second;
    // subprocess falls back to os.defpath when the child environment has no PATH.
    return "/bin:/usr/bin";
  }
  const char* p = std::getenv("PATH");
  return p ? p : "/bin:/usr/bin";
}

std::string dropped_marker(size_t dropped) {
  return "\n[... " + std::to_string(dropped) + " bytes of output dropped ...]\n";
}

namespace {

// Why a program could not be started before any fork: like subprocess, a program that is there
// but cannot be run (no execute permission, a folder) is EACCES, not "not found".
int missing_program_errno(const Spec& spec) {
  std::vector<std::string> candidates;
  if (spec.argv[0].find('/') != std::string::npos) candidates.push_back(spec.argv[0]);
  else if (!spec.argv[0].empty())
    for (const std::string& dir : text::split(effective_path(spec), ":"))
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + spec.argv[0]);
  for (const std::string& c : candidates)
    if (access(c.c_str(), F_OK) == 0) return EACCES;
  return ENOENT;
}

// One started child: its pipes, its pidfd and what it wrote, from the start to the reaping.
class Supervision {
 public:
  Supervision(const Spec& spec, Result& res, Clock::time_point t0)
      : spec_(spec), res_(res), sinks_{CappedSink(res.out, spec.max_output_bytes), CappedSink(res.err, spec.max_output_bytes)} {
    timed_ = spec.timeout_s > 0;
    deadline_ = t0 + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timed_ ? std::min(spec.timeout_s, kMaxTimeoutS) : 0));
    polled_ = static_cast<bool>(spec.interrupted);
    next_poll_ = Clock::now() + std::chrono::milliseconds(kInterruptPollMs);
  }
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  // Starts the child; false (with res.not_found and res.start_errno) when it could not start.
  bool start(const std::string& exe) {
    ExecArrays arrays(spec_.argv, spec_.env ? &*spec_.env : nullptr);
    int out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, in_p[2] = {-1, -1};
    auto close_all = [&] {
      for (int* p : {out_p, err_p, in_p}) close_fd(p[0]), close_fd(p[1]);
    };
    auto failed = [&](int err) {
      close_all();
      res_.not_found = true;
      res_.start_errno = err;
      return false;
    };
    if (!make_pipe(out_p) || !make_pipe(err_p) || !make_pipe(in_p)) return failed(errno);

    ChildPlan plan{};
    plan.exe = exe.c_str();
    plan.argv = arrays.argv();
    plan.envp = spec_.env ? arrays.envp() : environ;
    plan.cwd = spec_.cwd.empty() ? nullptr : spec_.cwd.c_str();
    plan.in_fd = in_p[0];
    plan.out_fd = out_p[1];
    plan.err_fd = err_p[1];
    plan.die_with_caller = spec_.die_with_caller;
    pid_ = spawn(plan);
    close_fd(out_p[1]);
    close_fd(err_p[1]);
    close_fd(in_p[0]);
    if (pid_ < 0) return failed(errno);
    if (plan.err != 0) {
      waitpid(pid_, nullptr, 0);
      return failed(plan.err);
    }
    // A pidfd lets every wait below block in poll() instead of sleeping in steps.
    pidfd_ = open_pidfd(pid_);
    out_fds_[0] = out_p[0];
    out_fds_[1] = err_p[0];
    in_fd_ = in_p[1];
    input_ = spec_.stdin_data ? std::string_view(*spec_.stdin_data) : std::string_view();
    if (input_.empty()) {
      close_fd(in_fd_);
    } else {
      fcntl(in_fd_, F_SETFL, O_NONBLOCK);
      sigpipe_.emplace();  // only a write to the child's stdin can raise it
    }
    return true;
  }

  // Feeds stdin and drains both outputs until the child closed them, or the time-out or an
  // interrupt came first.
  void drain() {
    while (out_fds_[0] >= 0 || out_fds_[1] >= 0 || in_fd_ >= 0) {
      if (timed_ && Clock::now() >= deadline_) {
        res_.timed_out = true;
        return;
      }
      if (interrupted()) return;
      pump(wait_ms(timed_ ? ms_until(deadline_) : -1), false);
    }
  }

  // The outputs are closed, but the child may still run: waits for its end within the limits.
  void wait_for_exit() {
    if (!timed_ && !polled_) {
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    while (true) {
      pid_t w = waitpid(pid_, &status_, WNOHANG);
      if (w == pid_ || (w < 0 && errno != EINTR)) return;
      if (timed_ && Clock::now() >= deadline_) {
        res_.timed_out = true;
        return;
      }
      if (interrupted()) return;
      if (pidfd_ >= 0) {
        pollfd pf{pidfd_, POLLIN, 0};
        poll(&pf, 1, wait_ms(timed_ ? ms_until(deadline_) : -1));
      } else {
        usleep(1000);
      }
    }
  }

  // SIGTERM to the group, a grace in which the outputs keep draining, then SIGKILL to whatever
  // is left of the group. The leader stays unreaped until then, so its group id cannot be
  // reused by an unrelated process.
  void stop_group() {
    kill(-pid_, SIGTERM);
    auto grace_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::clamp(spec_.kill_grace_s, 0.0, 60.0)));
    while (!exited_ && Clock::now() < grace_end) {
      if (pidfd_ < 0) {
        siginfo_t si{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) break;
        usleep(1000);
        continue;
      }
      pump(ms_until(grace_end), true);
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }

  // Closes what is left, restores the signal mask and fills in the result.
  void finish(Clock::time_point t0) {
    close_fd(out_fds_[0]);
    close_fd(out_fds_[1]);
    close_fd(in_fd_);
    close_fd(pidfd_);
    sigpipe_.reset();
    res_.out_dropped = sinks_[0].finish();
    res_.err_dropped = sinks_[1].finish();
    if (WIFEXITED(status_)) res_.exit_code = WEXITSTATUS(status_);
    else if (WIFSIGNALED(status_)) res_.exit_code = -WTERMSIG(status_);
    res_.elapsed_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  // The caller's interrupt check, at most every kInterruptPollMs; waits are cut to that length.
  int wait_ms(int ms) const { return polled_ && (ms < 0 || ms > kInterruptPollMs) ? kInterruptPollMs : ms; }
  bool interrupted() {
    if (!polled_ || Clock::now() < next_poll_) return false;
    next_poll_ = Clock::now() + std::chrono::milliseconds(kInterruptPollMs);
    if (spec_.interrupted()) res_.interrupted = true;
    return res_.interrupted;
  }

  // One round of poll over the open pipes (and the pidfd when `watch_exit`); sets exited_ when
  // the child has ended.
  void pump(int wait_ms, bool watch_exit) {
    pollfd pfds[4];
    int idx[4];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (out_fds_[i] >= 0) {
        pfds[n] = {out_fds_[i], POLLIN, 0};
        idx[n++] = i;
      }
    if (in_fd_ >= 0) {
      pfds[n] = {in_fd_, POLLOUT, 0};
      idx[n++] = 2;
    }
    if (watch_exit && pidfd_ >= 0 && !exited_) {
      pfds[n] = {pidfd_, POLLIN, 0};
      idx[n++] = 3;
    }
    if (n == 0) return;
    if (poll(pfds, n, wait_ms) <= 0) return;
    for (int k = 0; k < n; ++k) {
      if (!pfds[k].revents) continue;
      if (idx[k] == 3) {
        exited_ = true;
      } else if (idx[k] == 2) {
        ssize_t w = write(in_fd_, input_.data() + in_off_, input_.size() - in_off_);
        if (w > 0) in_off_ += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_off_ = input_.size();
        if (in_off_ >= input_.size()) close_fd(in_fd_);
      } else {
        ssize_t r = read(pfds[k].fd, buf_, sizeof(buf_));
        if (r > 0) sinks_[idx[k]].append(buf_, static_cast<size_t>(r));
        else if (r == 0 || (errno != EINTR && errno != EAGAIN)) close_fd(out_fds_[idx[k]]);
      }
    }
  }

  const Spec& spec_;
  Result& res_;
  CappedSink sinks_[2];
  bool timed_ = false, polled_ = false, exited_ = false;
  Clock::time_point deadline_, next_poll_;
  pid_t pid_ = -1;
  int pidfd_ = -1, in_fd_ = -1, out_fds_[2] = {-1, -1};
  int status_ = 0;
  std::string_view input_;
  size_t in_off_ = 0;
  std::optional<SigpipeBlocked> sigpipe_;
  char buf_[65536];
};

}  // namespace

Result run(const Spec& spec) {
  Result res;
  auto t0 = Clock::now();
  std::string exe = spec.argv.empty() ? std::string() : which(spec.argv[0], effective_path(spec));
  if (exe.empty()) {
    res.not_found = true;
    res.start_errno = spec.argv.empty() ? ENOENT : missing_program_errno(spec);
    return res;
  }
  Supervision child(spec, res, t0);
  if (!child.start(exe)) return res;
  child.drain();
  if (!res.timed_out && !res.interrupted) child.wait_for_exit();
  if (res.timed_out || res.interrupted) child.stop_group();
  child.finish(t0);
  return res;
}

int start_passing_fds(PassingSpec spec) {
  struct Owned {
    int& fd;
    ~Owned() { close_fd(fd); }
  } feed_child{spec.feed_child_fd};
  ExecArrays arrays(spec.argv, &spec.env);
  std::vector<int>& keep = spec.pass_fds;
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());

  PassingPlan plan{};
  plan.exe = spec.exe.c_str();
  plan.argv = arrays.argv();
  plan.envp = arrays.envp();
  plan.keep = keep.data();
  plan.n_keep = keep.size();
  plan.blocked = spec.blocked_signals.data();
  plan.n_blocked = spec.blocked_signals.size();
  plan.err = 0;
  pid_t pid = clone_vfork(passing_child_main, &plan, &plan.mask);
  if (pid < 0) throw files::OsError(errno, spec.exe);
  auto reap = [pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  if (plan.err != 0) {
    reap();
    throw files::OsError(plan.err, spec.exe);
  }
  close_fd(spec.feed_child_fd);
  if (spec.feed_fd < 0) return static_cast<int>(pid);
  int err = 0;
  {
    SigpipeBlocked quiet;
    for (size_t off = 0; off < spec.feed.size();) {
      ssize_t w = write(spec.feed_fd, spec.feed.data() + off, spec.feed.size() - off);
      if (w >= 0) off += static_cast<size_t>(w);
      else if (errno != EINTR) {
        err = errno;
        break;
      }
    }
  }
  if (err != 0) {
    ::kill(pid, SIGKILL);
    reap();
    throw files::OsError(err, spec.exe, std::string("the child did not take its start data: ") + std::strerror(err));
  }
  return static_cast<int>(pid);
}

namespace {

// Every visible process's children, from the parent field of /proc/<pid>/stat.
std::unordered_multimap<pid_t, pid_t> children_by_parent() {
  std::unordered_multimap<pid_t, pid_t> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so read after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid > 0)
      out.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
  }
  closedir(dir);
  return out;
}

}  // namespace

void kill_tree(int root, bool with_root) {
  if (root <= 0) return;
  std::vector<pid_t> tree{root};
  std::set<pid_t> seen{root};
  if (with_root) ::kill(root, SIGSTOP);
  // A stopped process forks no more, but one may have forked between a look and its stop: look
  // again until nothing new turns up (a few rounds bound it).
  for (int round = 0; round < 4; ++round) {
    std::unordered_multimap<pid_t, pid_t> kids = children_by_parent();
    bool grew = false;
    for (size_t i = 0; i < tree.size(); ++i) {
      auto [first, last] = kids.equal_range(tree[i]);
      for (auto it = first; it != last; ++it) {
        if (!seen.insert(it->second).second) continue;
        ::kill(it->second, SIGSTOP);
        tree.push_back(it->second);
        grew = true;
      }
    }
    if (!grew) break;
  }
  for (pid_t p : tree)
    if (with_root || p != root) ::kill(p, SIGKILL);
}

}  // namespace tarnis::proc
