/*
 * Forks a child that formats a captured stack table into a pipe, and reads the text back. Start
 * hands the child's pid and the pipe's read end to the object; Collect drains the pipe against a
 * deadline, reaps the child and judges from its exit whether the text is complete. While pid_ is
 * not -1 the child still has to be reaped, by Collect or else by the destructor. Collect works
 * once per object, as it gives up both members.
 */
#include "pkg/stackdump/child_format.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/io.h"
#include "pkg/stackdump/debug.h"
#include "pkg/stackdump/stack_text.h"
#include "pkg/stackdump/stacks.h"

namespace stackdump::text {

namespace {

constexpr long kCollectLimitMs = 120'000;

long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1'000'000;
}

void WriteToFd(void* ctx, const char* data, size_t n) { WriteRaw(*static_cast<int*>(ctx), data, n); }

[[noreturn]] void RunChild(int fd, int read_end, const capture::ThreadSlot* slots, int count, int threads_left_out) {
  close(read_end);  // a parent that stopped reading makes writes fail
  // A fault in the lookup ends the child only; it is not balsard's crash.
  for (int sig : kFatalSignals) signal(sig, SIG_DFL);
  {
    Out out(WriteToFd, &fd);
    FormatAll(slots, count, threads_left_out, true, out);
  }
  // Skips the exit handlers and stdio buffers copied from the parent; out needs its own scope
  // because _exit runs no destructors.
  _exit(0);
}

}  // namespace

base::Result<ChildFormat> ChildFormat::Start(const capture::ThreadSlot* slots, int count, int threads_left_out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error::Wrap("pipe", base::LastSysError());
  base::Fd read_end(fds[0]);
  base::Fd write_end(fds[1]);
  pid_t pid = fork();
  if (pid < 0) return base::Error::Wrap("fork", base::LastSysError());
  if (pid == 0) RunChild(write_end.get(), read_end.get(), slots, count, threads_left_out);
  return ChildFormat(pid, std::move(read_end));
}

// The source gets -1, so its destructor does not kill the child that now belongs here.
ChildFormat::ChildFormat(ChildFormat&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), read_end_(std::move(other.read_end_)) {}

ChildFormat::~ChildFormat() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string ChildFormat::Collect() {
  std::string text;
  const long deadline = NowMs() + kCollectLimitMs;
  bool in_time = true;
  char buf[16384];
  for (;;) {
    pollfd p{read_end_.get(), POLLIN, 0};
    // Recomputed each round, so neither interruptions nor slow output extend the total limit.
    const long left = deadline - NowMs();
    int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      in_time = false;
      kill(pid_, SIGKILL);
      break;
    }
    ssize_t n = read(read_end_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // Closed before the wait, so a child still writing fails instead of blocking on a full pipe.
  read_end_.reset();
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (in_time && WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  // Lateness is tested first, since a child killed at the deadline would otherwise read as "ended
  // by signal 9".
  std::string how = !in_time             ? "took too long"
                    : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                          : "failed with status " + std::to_string(WEXITSTATUS(status));
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "(stack text incomplete: the symbol lookup " + how + ")\n";
  return text;
}

}  // namespace stackdump::text
