// Test helper: a child process with captured output, bounded waits, and its
// whole process group killed at destruction. For tests and benchmarks only.
//
// The child runs argv[0] (a path) in a process group of its own (so a kill
// of the group ends what it started too), with standard input from
// /dev/null, standard output on a pipe, and standard error on a pipe, on a
// pseudo-terminal, or inherited. Nothing is read behind the caller's back:
// output is collected by WaitForOutput and Wait (and RunProgram).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

extern char** environ;

namespace base::testing {

enum class StderrTo {
  kPipe,      // captured, err()
  kTerminal,  // a pseudo-terminal's slave side, captured from its master
  kInherit,   // the test's own standard error (for long, chatty servers)
};

class Process {
 public:
  // Starts argv[0] with argv; extra_env entries ("K=V") are added.
  explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                   StderrTo err_to = StderrTo::kPipe) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    base::Fd out_child(out[1]);
    out_ = base::Fd(out[0]);
    base::Fd err_child;
    if (!OpenStderr(err_to, &err_child)) return;
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    pid_ = Spawn(argv, env_store, out_child.get(), err_child.get());
  }

  ~Process() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);  // the group: children left behind too
    if (!status_) Reap(/*block=*/true);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Kills the whole process group.
  void KillGroup() { ::kill(-pid_, SIGKILL); }

  // Reads standard output until it holds want, or the time-out passes, or
  // the output ends. True when it holds want.
  bool WaitForOutput(const std::string& want, int timeout_ms = 20000) {
    const auto deadline = Deadline(timeout_ms);
    while (out_text_.find(want) == std::string::npos) {
      if (!ReadSome(deadline, /*want_out=*/true)) return out_text_.find(want) != std::string::npos;
    }
    return true;
  }

  // Collects both outputs to their end and waits for the process. Returns
  // the wait status, or nullopt on time-out (the process is left running).
  std::optional<int> Wait(int timeout_ms = 20000) {
    const auto deadline = Deadline(timeout_ms);
    while ((out_ || err_) && ReadSome(deadline, /*want_out=*/false)) {
    }
    if (status_ || Reap(/*block=*/false) == pid_) return status_;
    // Outputs may close before the exit (or be held by a grandchild): wait on
    // the process itself, up to the deadline.
    base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    }
    Reap(/*block=*/false);
    return status_;
  }

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  static std::chrono::steady_clock::time_point Deadline(int timeout_ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }

  bool OpenStderr(StderrTo to, base::Fd* child_end) {
    if (to == StderrTo::kInherit) return true;
    if (to == StderrTo::kTerminal) {
      base::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return false;
      *child_end = base::Fd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
      err_ = std::move(master);
      return static_cast<bool>(*child_end);
    }
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return false;
    err_ = base::Fd(err[0]);
    *child_end = base::Fd(err[1]);
    return true;
  }

  static pid_t Spawn(const std::vector<std::string>& argv, std::vector<std::string>& env_store, int out_fd,
                     int err_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // only the three standard streams
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &fa, &attr, args.data(), env.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // One poll over the open outputs and one read from each readable one. An
  // output that ends (EOF, or EIO once a terminal's slave is gone) is
  // closed. False on time-out, or when the wanted output (standard output
  // with want_out, either otherwise) has ended.
  bool ReadSome(std::chrono::steady_clock::time_point deadline, bool want_out) {
    base::Fd* fds[2] = {&out_, &err_};
    std::string* sinks[2] = {&out_text_, &err_text_};
    pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (!*fds[i] || p[i].revents == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        *fds[i] = base::Fd();
      }
    }
    return want_out ? static_cast<bool>(out_) : (out_ || err_);
  }

  // Collects the exit status: the pid when reaped, 0 when still running.
  pid_t Reap(bool block) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = st;
    return r;
  }

  pid_t pid_ = -1;
  base::Fd out_;
  base::Fd err_;
  std::string out_text_;
  std::string err_text_;
  std::optional<int> status_;
};

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out, err;
};

// Runs argv[0] to its end. With stderr_on_terminal, standard error is a
// pseudo-terminal. After timeout_ms the process group is killed.
inline RunResult RunProgram(const std::vector<std::string>& argv, bool stderr_on_terminal = false,
                            int timeout_ms = 60000) {
  RunResult r;
  Process p(argv, {}, stderr_on_terminal ? StderrTo::kTerminal : StderrTo::kPipe);
  if (!p.started()) return r;
  r.started = true;
  auto st = p.Wait(timeout_ms);
  if (!st) {
    r.timed_out = true;
    p.KillGroup();
    st = p.Wait(timeout_ms);
  }
  if (st && WIFEXITED(*st)) r.exit_code = WEXITSTATUS(*st);
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace base::testing
