/*
 * Runs a program as a child process with its output in a log file, and lets a test watch that
 * output, signal the child and wait for its end. A Daemon owns the child from the fork until
 * WaitExit reaps it or the destructor kills it; a pid of -1 means there is nothing left to signal
 * or reap. Output waits and vsock dialling look, pause and look again until a deadline, while
 * WaitExit sleeps on a pidfd. Failures come back as error values, so the caller decides how a test
 * fails.
 */
#include "tests/lab/e2e/guest_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/vm_sockets.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/io.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Readiness is polled; this is the pause between two looks, never a
// synchronisation by itself.
constexpr int kPollPauseMs = 50;

void Pause() { ::poll(nullptr, 0, kPollPauseMs); }

}  // namespace

base::Result<Daemon> Daemon::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  if (argv.empty()) return base::Error("no program to start");
  // Truncation matters: text left from an earlier run would satisfy WaitForOutput at once. The
  // close-on-exec flag does not carry over to dup2 copies, so the child keeps descriptors 0, 1 and
  // 2 but not this one.
  base::Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!log) return base::Error::Wrap("open " + log_path, base::LastSysError());
  base::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return base::Error::Wrap("open /dev/null", base::LastSysError());

  // Built before the fork because allocating memory is not async-signal-safe. The pointers borrow
  // from argv, and execv needs the null at the end.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // A failed exec is not reported by Start, which still answers a Daemon; it shows up later as
  // exit status 127.
  pid_t pid = ::fork();
  if (pid < 0) return base::Error::Wrap("fork", base::LastSysError());
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(null.get(), 0);
    ::dup2(log.get(), 1);
    ::dup2(log.get(), 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // The child has not been reaped yet, so its pid cannot have been reused, even if it has already
  // ended.
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // Taken first, since kill and waitpid may overwrite errno.
    base::Error err = base::LastSysError();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Error::Wrap("pidfd_open", err);
  }
  return Daemon(pid, std::move(pidfd), log_path);
}

// The source is left with pid -1, so its destructor does not kill the child that has just changed
// owner.
Daemon::Daemon(Daemon&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), log_path_(std::move(other.log_path_)) {}

Daemon::~Daemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Daemon::Output() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Status Daemon::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The output is read before the deadline is checked, so even a time-out of zero gets one look.
    std::string out = Output();
    if (out.find(text) != std::string::npos) return base::Ok();
    if (Clock::now() >= deadline) {
      return base::Error("no \"" + text + "\" in the output after " + std::to_string(timeout.count()) +
                         "ms; output so far:\n" + out);
    }
    Pause();
  }
}

base::Status Daemon::Signal(int sig) const {
  // This guard also keeps -1 away from kill, where it would address every process the caller may
  // signal.
  if (pid_ <= 0) return base::Error("process already reaped");
  if (::kill(pid_, sig) != 0) return base::Error::Wrap("kill", base::LastSysError());
  return base::Ok();
}

base::Result<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return base::Error("process already reaped");
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Worked out anew on each pass, so an interrupted poll does not extend the wait. The value is
    // cut to whole milliseconds: 0.4 ms left counts as 0 and ends the wait, and a negative number,
    // which poll takes as forever, never gets through.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Error("still running after " + std::to_string(timeout.count()) + "ms");
    pollfd p{pidfd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return base::Error::Wrap("poll", base::LastSysError());
    if (n > 0) break;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::Wrap("waitpid", base::LastSysError());
  }
  // From here the pid may belong to another process, so the destructor and Signal must not use it.
  pid_ = -1;
  return status;
}

base::Result<base::Fd> DialVsockWhenReady(uint32_t cid, uint32_t port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each attempt gets a fresh socket, because the state of a socket after a failed connect is
    // not specified.
    base::Fd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return base::Error::Wrap("socket(AF_VSOCK)", base::LastSysError());
    sockaddr_vm addr{};
    addr.svm_family = AF_VSOCK;
    addr.svm_cid = cid;
    addr.svm_port = port;
    int rc;
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    base::Error err = base::LastSysError();
    // Refused or reset: nobody listens yet. Anything else is final.
    if (err.Errno() != ECONNREFUSED && err.Errno() != ECONNRESET) {
      return base::Error::Wrap("connect vsock " + std::to_string(cid) + ":" + std::to_string(port), err);
    }
    if (Clock::now() >= deadline) {
      return base::Error::Wrap("connect vsock " + std::to_string(cid) + ":" + std::to_string(port) + " for " +
                                   std::to_string(timeout.count()) + "ms",
                               err);
    }
    Pause();
  }
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return "popen failed";
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string Squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only spaces are merged; tabs and newlines stay, and a leading run still leaves one blank.
    // "Masq    1      0" becomes "Masq 1 0", so column widths do not matter to a search.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

}  // namespace e2e
