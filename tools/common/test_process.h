// Test helper: runs a program to its end with captured standard output and
// error (pipes, or a pseudo-terminal for standard error), bounded by a
// time-out after which the process group is killed. For tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace tools::testing {

struct RunResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out, err;
};

// Reads fds until both end or the deadline passes.
inline bool Drain(int out_fd, int err_fd, std::string* out, std::string* err,
                  std::chrono::steady_clock::time_point deadline) {
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sink[2] = {out, err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(p, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {  // EOF, or EIO once a pty's slave is gone
        p[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

// Starts argv[0] (a path) with argv in a process group of its own (so
// that kill(-pid) ends it and its children), standard input from /dev/null,
// standard output to out_fd and standard error to err_fd (inherited when
// err_fd is -1). Returns the pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs argv[0] (a path) with argv. With stderr_on_terminal, standard error
// is a pseudo-terminal's slave side.
inline RunResult RunProgram(const std::vector<std::string>& argv, bool stderr_on_terminal = false, int timeout_ms = 60000) {
  RunResult r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (stderr_on_terminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return r;
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return r;
    err[0] = master;
    err[1] = slave;
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    return r;
  }
  const pid_t pid = Spawn(argv, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid > 0) {
    r.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    r.timed_out = !Drain(out[0], err[0], &r.out, &r.err, deadline);
    if (r.timed_out) ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

// A long-running server process: started at construction, its standard
// output read until a line appears, killed (with its group) at destruction.
class Server {
 public:
  explicit Server(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = Spawn(argv, out[1], /*err_fd=*/-1);
    ::close(out[1]);
    out_fd_ = out[0];
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits until standard output holds want.
  bool WaitForOutput(const std::string& want, int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.find(want) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (pid_ <= 0 || left.count() <= 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n == 0) return false;
      if (n > 0) out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

// A Unix socket listening at path that never answers: the kernel completes
// a client's connection, nobody reads or writes on it. For a client's
// answer time-out. Closed at destruction.
class MuteListener {
 public:
  explicit MuteListener(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~MuteListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;

  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tools::testing
