#include "ostrel/src/ctrl_c.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/notification.h"
#include "ostrel/src/fatal.h"

namespace ostrel {
namespace {

std::atomic<bool> installed{false};
int signal_pipe_write = -1;  // written once before the handler is installed

// A failed write would leave its errno in the interrupted thread, which may
// be between a failed call and its read of errno: the handler puts it back.
extern "C" void OnInterrupt(int) {
  const int saved = base::LastErrno();
  const char byte = 1;
  // Non-blocking: a full pipe means the watcher is already due to wake up.
  (void)!::write(signal_pipe_write, &byte, 1);
  errno = saved;  // base/error.h only reads errno; restoring it must write it
}

void Watch(base::Fd read_end, std::function<base::Status()> callback,
           std::shared_ptr<base::Notification> running) {
  SetThreadName("ctrl-c");
  running->Notify();
  running.reset();
  for (;;) {
    char byte;
    const ssize_t n = ::read(read_end.get(), &byte, 1);
    if (n == 1) {
      const auto status = callback();
      if (!status.ok()) {
        Diagnose("interrupt callback failed: " + status.error().Text());
        return;
      }
      continue;
    }
    const int err = n < 0 ? base::LastErrno() : 0;
    if (err == EINTR) continue;
    const std::string why = n == 0 ? "signal pipe closed" : base::Error::Sys(err).Text();
    Diagnose("Critical system error while waiting for Ctrl-C: " + why);
    return;
  }
}

}  // namespace

base::Status SetCtrlCHandler(std::function<base::Status()> callback) {
  if (installed.exchange(true)) return base::Error("Ctrl-C signal handler already registered");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::Wrap("signal pipe", base::LastSysError());
  base::Fd read_end(fds[0]);
  base::Fd write_end(fds[1]);
  if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return base::Error::Wrap("signal pipe non-blocking mode", base::LastSysError());
  }
  signal_pipe_write = write_end.release();  // lives as long as the process
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return base::Error::Wrap("signal action", base::LastSysError());
  // Returns once the watcher runs, so that start-up is over when the caller
  // goes on (the agent gives start-up's memory back after it).
  auto running = std::make_shared<base::Notification>();
  try {
    std::thread(Watch, std::move(read_end), std::move(callback), running).detach();
  } catch (const std::system_error& e) {
    return base::Error("start ctrl-c thread: " + std::string(e.what()));
  }
  running->Wait();
  return base::Ok();
}

}  // namespace ostrel
