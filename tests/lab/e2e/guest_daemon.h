// Helpers for end-to-end scenarios that run inside the lab guest: a daemon
// started as a child process with its output in a file, bounded waits on
// its output and on its exit, and a vsock connection made once the daemon
// listens. Every wait has a time-out; a Daemon still running when it goes
// out of scope is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace e2e {

class Daemon {
 public:
  // Starts argv[0] (a path) with argv, standard input from /dev/null and
  // standard output and error appended to log_path (created empty first).
  static base::Result<Daemon> Start(const std::vector<std::string>& argv, const std::string& log_path);

  Daemon(Daemon&& other) noexcept;
  Daemon& operator=(Daemon&&) = delete;
  ~Daemon();  // SIGKILL and reap when still running

  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_path_; }

  // The whole output so far.
  std::string Output() const;

  // Waits until the output holds text; the error names the text and the
  // output seen so far.
  base::Status WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  base::Status Signal(int sig) const;

  // Waits for the process to end and answers its wait status (as waitpid
  // gives it). "still running after <n>ms" on time-out.
  base::Result<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  Daemon(pid_t pid, base::Fd pidfd, std::string log_path)
      : pid_(pid), pidfd_(std::move(pidfd)), log_path_(std::move(log_path)) {}

  pid_t pid_ = -1;    // -1 once reaped
  base::Fd pidfd_;    // readable when the process ends
  std::string log_path_;
};

// Connects a stream socket to vsock cid:port, retrying refused connections
// until timeout (the daemon may not listen yet).
base::Result<base::Fd> DialVsockWhenReady(uint32_t cid, uint32_t port, std::chrono::milliseconds timeout);

// Runs a shell command line and answers its standard output and error.
std::string Shell(const std::string& command);

// The text with every run of blanks made one blank.
std::string Squeeze(const std::string& text);

}  // namespace e2e
