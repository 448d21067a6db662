// pty_run: runs a program with a pseudo-terminal as its standard input,
// output and error (or, with --stdout-only, as its standard output alone;
// standard error stays ours), copies what it writes there to our standard
// output, and exits with the program's exit code.
//
//   pty_run [--stdout-only] [--timeout SECONDS] PROG [ARGS...]
//
// The program's process group is killed after the time-out (default 120 s);
// pty_run then exits with 124. For scenarios that check how a program
// behaves on a terminal where no terminal is at hand.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kTimedOut = 124;
constexpr int kSetupFailed = 125;

// Copies the terminal's output to standard output until the program's
// side is closed (read fails with EIO) or the deadline passes. Answers
// false on time-out.
bool Pump(int master, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{master, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    const ssize_t got = ::read(master, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;  // EIO: every holder of the slave side is gone
    for (ssize_t off = 0; off < got;) {
      const ssize_t w = ::write(STDOUT_FILENO, buf + off, static_cast<size_t>(got - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return true;  // nobody reads our output any more
      off += w;
    }
  }
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Starts argv[0] in a session of its own with the terminal's slave side as
// its standard output (and input and error unless stdout_only). Answers
// the child's pid, or -1; *master is the terminal's master side.
pid_t StartOnTerminal(char** argv, bool stdout_only, int* master) {
  int slave = -1;
  if (::openpty(master, &slave, nullptr, nullptr, nullptr) != 0) {
    std::perror("pty_run: openpty");
    return -1;
  }
  ::fcntl(*master, F_SETFD, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("pty_run: fork");
    return -1;
  }
  if (pid == 0) {
    ::close(*master);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDOUT_FILENO);
    if (!stdout_only) {
      ::dup2(slave, STDIN_FILENO);
      ::dup2(slave, STDERR_FILENO);
    }
    if (slave > STDERR_FILENO) ::close(slave);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "pty_run: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(slave);
  return pid;
}

// Waits for the child's end until the deadline; answers false on time-out.
bool WaitEnd(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  for (;;) {
    const pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) {
      std::perror("pty_run: waitpid");
      *status = kSetupFailed << 8;  // an exit with kSetupFailed, never a made-up success
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10'000);  // polling the child's end, bounded by the deadline
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool stdout_only = false;
  int timeout_s = 120;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--stdout-only") == 0) {
      stdout_only = true;
    } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout_s = std::atoi(argv[++i]);
    } else {
      break;
    }
  }
  if (i >= argc || timeout_s <= 0) {
    std::fprintf(stderr, "usage: pty_run [--stdout-only] [--timeout SECONDS] PROG [ARGS...]\n");
    return kSetupFailed;
  }
  int master = -1;
  const pid_t pid = StartOnTerminal(argv + i, stdout_only, &master);
  if (pid < 0) return kSetupFailed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  // The terminal closes when the program (and whatever it started) is done
  // with it; the program itself may still be ending then.
  const bool finished = Pump(master, deadline) && WaitEnd(pid, deadline, &status);
  ::close(master);
  if (!finished) {
    ::kill(-pid, SIGKILL);  // the child leads its own session and group
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::fprintf(stderr, "pty_run: %s killed after %d s\n", argv[i], timeout_s);
    return kTimedOut;
  }
  return ExitCodeOf(status);
}
