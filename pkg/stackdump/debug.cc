#include "pkg/stackdump/debug.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/memory.h"
#include "pkg/stackdump/stacks.h"
#include "pkg/log/logger.h"

namespace stackdump {

namespace {

std::atomic<bool> g_crashing{false};
std::atomic<bool> g_dump_queued{false};
int g_trap_write_fd = -1;  // written once by SetupDumpStackTrap before the handler is installed

void WriteText(const char* s) { WriteRaw(STDERR_FILENO, s, strlen(s)); }

void CrashHandler(int sig, siginfo_t*, void*) {
  if (g_crashing.exchange(true)) {
    // Another thread is already reporting; give it time to finish.
    for (int i = 0; i < 50; ++i) {
      timespec ts{0, 100'000'000};
      nanosleep(&ts, nullptr);
    }
  } else {
    char num[16];
    int n = 0;
    for (int v = sig; v > 0; v /= 10) ++n;
    num[n] = '\0';
    for (int v = sig, i = n - 1; i >= 0; v /= 10, --i) num[i] = static_cast<char>('0' + v % 10);
    WriteText("fatal error: signal ");
    WriteText(num);
    WriteText(" (");
    WriteText(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
    WriteText(")\n\n");
    WriteAllThreadStacks(STDERR_FILENO);
  }
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with the default action once this handler returns
}

void Usr1Handler(int) {
  base::SavedErrno saved;
  if (!g_dump_queued.exchange(true)) {
    char one = 1;
    ssize_t ignored = write(g_trap_write_fd, &one, 1);
    (void)ignored;
  }
}

void TrapLoop(int read_fd) {
  pthread_setname_np(pthread_self(), "stack-dump");
  for (;;) {
    char byte;
    ssize_t n = read(read_fd, &byte, 1);
    if (n < 0 && base::LastErrno() == EINTR) continue;
    if (n <= 0) return;
    g_dump_queued.store(false);  // from here on a new signal queues the next dump
    DumpStacks();
    // The dump's text and the code it ran are not needed again soon.
    base::GiveBackIdleMemory();
  }
}

}  // namespace

void Init() {
  signal(SIGUSR1, SIG_IGN);
  InitStacks();
  // A small alternate stack for the main thread, so a stack overflow there
  // is still reported.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = CrashHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

void SetupDumpStackTrap() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      logging::Logger().Errorf("stack dump trap: %s", strerror(base::LastErrno()));
      return;
    }
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_trap_write_fd = fds[1];
    std::thread(TrapLoop, fds[0]).detach();
    struct sigaction sa {};
    sa.sa_handler = Usr1Handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
  });
}

void DumpStacks() {
  std::string text = AllThreadStacks();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string record;
  record.reserve(text.size() + 2 * kDumpBegin.size() + 4);
  record.append(kDumpBegin).append("\n").append(text).append("\n").append(kDumpEnd);
  logging::Logger().Info(record);
}

}  // namespace stackdump
