#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

extern char **environ;

namespace base {
namespace {

// A pipe whose ends are both above the standard descriptors, so the dup2
// steps of the child can never overwrite a pipe end not yet duplicated.
int MakePipe(Fd &read_end, Fd &write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return LastErrno();
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd &end : ends) {
    if (end.get() > STDERR_FILENO)
      continue;
    const int high = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (high < 0)
      return LastErrno();
    end.reset(high);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return 0;
}

// posix_spawnp reports a failed exec as its return value (glibc passes it
// from the child over its own close-on-exec channel), so "not found" keeps
// its errno. The child gets default signal handling and an empty mask, since
// the agent's threads may block or ignore signals.
int Spawn(const std::string &program, const std::vector<std::string> &argv,
          int in_fd, int out_fd, int err_fd, pid_t *pid) {
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0)
    return err;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int err = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err == 0)
    err = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (err == 0 && in_fd >= 0)
    err = posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  if (err == 0 && in_fd < 0) {
    err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                           O_RDONLY, 0);
  }
  if (err == 0) {
    err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
  }
  if (err == 0)
    err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0)
    err = posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0)
    err = posix_spawnp(pid, program.c_str(), &actions, &attr, args.data(),
                       environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

void Keep(Captured &c, const char *data, size_t n, size_t limit) {
  if (c.overflow || c.bytes.size() + n > limit) {
    c.overflow = true; // keep reading so the child never blocks on a full pipe
    return;
  }
  c.bytes.append(data, n);
}

int64_t NowMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Reads both pipes (err may be absent) until both reach end of stream or
// the deadline (a CLOCK_MONOTONIC time in ms; -1: none) passes; 0, the
// errno of a failed read or poll, or ETIMEDOUT.
int Drain(Fd &out, Fd &err, ChildRun &run, size_t limit, int64_t deadline) {
  std::vector<char> buf(
      65536); // on the heap: request threads may have small stacks
  int failure = 0;
  while (out || err) {
    std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    int wait_ms = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) {
        out.reset();
        err.reset();
        return ETIMEDOUT;
      }
      wait_ms = static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      const int e = LastErrno();
      if (e == EINTR)
        continue;
      out.reset(); // the child then sees a broken pipe instead of blocking
      err.reset();
      return e;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      Fd &fd = i == 0 ? out : err;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      const int e = n < 0 ? LastErrno() : 0;
      if (e == EINTR || e == EAGAIN)
        continue;
      if (e != 0 && failure == 0)
        failure = e;
      if (n <= 0) {
        fd.reset();
        continue;
      }
      Keep(i == 0 ? run.out : run.err, buf.data(), static_cast<size_t>(n),
           limit);
    }
  }
  return failure;
}

} // namespace

ChildRun RunChild(std::string_view program,
                  const std::vector<std::string> &argv,
                  const ChildOptions &options) {
  ChildRun run;
  const auto fail = [&run](const char *step, int e) {
    run.failed_step = step;
    run.start_error = e;
    return run;
  };
  Fd out_r, out_w, err_r, err_w;
  if (int e = MakePipe(out_r, out_w); e != 0)
    return fail("pipe", e);
  if (!options.merge_stderr) {
    if (int e = MakePipe(err_r, err_w); e != 0)
      return fail("pipe", e);
  }
  const int err_fd = options.merge_stderr ? out_w.get() : err_w.get();
  pid_t pid = -1;
  const int64_t deadline =
      options.timeout_ms < 0 ? -1 : NowMs() + options.timeout_ms;
  if (int e = Spawn(std::string(program), argv, options.stdin_fd, out_w.get(),
                    err_fd, &pid);
      e != 0)
    return fail("spawn", e);
  // Our copies of the write ends must go, or the pipes never reach their end.
  out_w.reset();
  err_w.reset();
  const int read_error = Drain(out_r, err_r, run, options.limit, deadline);
  // Past its time the child may still hold its pipes open (or have handed
  // them on); it is ended, not waited for.
  if (read_error == ETIMEDOUT)
    ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (const int e = LastErrno(); e != EINTR)
      return fail("wait", e);
  }
  run.wait_status = status;
  if (read_error != 0)
    fail(read_error == ETIMEDOUT ? "timeout" : "read", read_error);
  return run;
}

} // namespace base
