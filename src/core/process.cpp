#include "tarnis/process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tarnis/text.hpp"

extern char** environ;

namespace tarnis::proc {
namespace {

using Clock = std::chrono::steady_clock;

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

void close_pipe(int fds[2]) {
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) close(fds[i]);
}

}  // namespace

std::string which(const std::string& program, const std::string& path_var) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return is_executable_file(program) ? program : "";
  for (const std::string& dir : text::split(path_var, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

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

Result run(const Spec& spec) {
  Result res;
  auto t0 = Clock::now();
  if (spec.argv.empty()) {
    res.not_found = true;
    res.start_errno = ENOENT;
    return res;
  }
  std::string exe = which(spec.argv[0], effective_path(spec));
  if (exe.empty()) {
    res.not_found = true;
    res.start_errno = ENOENT;
    return res;
  }

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& [k, v] : *spec.env) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  int out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, in_p[2] = {-1, -1}, exec_p[2] = {-1, -1};
  if (pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC) || pipe2(in_p, O_CLOEXEC) ||
      pipe2(exec_p, O_CLOEXEC)) {
    res.not_found = true;
    res.start_errno = errno;
    close_pipe(out_p), close_pipe(err_p), close_pipe(in_p), close_pipe(exec_p);
    return res;
  }

  pid_t pid = fork();
  if (pid < 0) {
    res.not_found = true;
    res.start_errno = errno;
    close_pipe(out_p), close_pipe(err_p), close_pipe(in_p), close_pipe(exec_p);
    return res;
  }
  if (pid == 0) {
    // Child: own process group so a time-out can kill every descendant.
    setpgid(0, 0);
    dup2(in_p[0], 0);
    dup2(out_p[1], 1);
    dup2(err_p[1], 2);
    signal(SIGPIPE, SIG_DFL);
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) {
      int e = errno;
      (void)!write(exec_p[1], &e, sizeof(e));
      _exit(127);
    }
    execve(exe.c_str(), argv.data(), spec.env ? envp.data() : environ);
    int e = errno;
    (void)!write(exec_p[1], &e, sizeof(e));
    _exit(127);
  }
  setpgid(pid, pid);  // also from the parent, so the group exists before any kill
  close(out_p[1]);
  close(err_p[1]);
  close(in_p[0]);
  close(exec_p[1]);

  int child_errno = 0;
  ssize_t got = read(exec_p[0], &child_errno, sizeof(child_errno));
  close(exec_p[0]);
  if (got == sizeof(child_errno)) {
    waitpid(pid, nullptr, 0);
    close(out_p[0]), close(err_p[0]), close(in_p[1]);
    res.not_found = true;
    res.start_errno = child_errno;
    return res;
  }

  // Feed stdin (if any) while draining both outputs.
  std::string_view input = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
  size_t in_off = 0;
  int in_fd = in_p[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // A child that exits before reading all its input must not kill us with SIGPIPE, whatever the
  // process-wide disposition is (a library may have reset it): block it in this thread and
  // consume any pending one before unblocking.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  int fds_open[2] = {out_p[0], err_p[0]};
  std::string* sinks[2] = {&res.out, &res.err};
  auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spec.timeout_s));
  char buf[65536];
  while (fds_open[0] >= 0 || fds_open[1] >= 0 || in_fd >= 0) {
    pollfd pfds[3];
    int idx[3];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds_open[i] >= 0) {
        pfds[n] = {fds_open[i], POLLIN, 0};
        idx[n++] = i;
      }
    if (in_fd >= 0) {
      pfds[n] = {in_fd, POLLOUT, 0};
      idx[n++] = 2;
    }
    int wait_ms = -1;
    if (spec.timeout_s > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    int pr = poll(pfds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!pfds[k].revents) continue;
      if (idx[k] == 2) {
        ssize_t w = write(in_fd, input.data() + in_off, input.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = input.size();
        if (in_off >= input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = read(pfds[k].fd, buf, sizeof(buf));
      if (r > 0) {
        sinks[idx[k]]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds_open[idx[k]]);
        fds_open[idx[k]] = -1;
      }
    }
  }

  int status = 0;
  if (res.timed_out) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    // Outputs closed; the child may still be running (it closed its pipes): wait out the rest.
    while (true) {
      pid_t w = waitpid(pid, &status, spec.timeout_s > 0 ? WNOHANG : 0);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) break;
      if (w == 0) {
        if (Clock::now() >= deadline) {
          res.timed_out = true;
          kill(-pid, SIGKILL);
          waitpid(pid, &status, 0);
          break;
        }
        usleep(2000);
      }
    }
  }
  for (int i = 0; i < 2; ++i)
    if (fds_open[i] >= 0) close(fds_open[i]);
  if (in_fd >= 0) close(in_fd);
  if (!sigismember(&old_mask, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }

  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.exit_code = -WTERMSIG(status);
  res.elapsed_s = std::chrono::duration<double>(Clock::now() - t0).count();
  return res;
}

}  // namespace tarnis::proc
