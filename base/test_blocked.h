// Test helpers that know a thread is really blocked in a system call (read
// from /proc/self/task/<tid>/syscall), so a test sets up the phase it
// targets instead of sleeping and hoping the other thread got there.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>

namespace base::testing {

// The calling thread's kernel id.
inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The number of the system call the thread is blocked in, or -1 (running,
// or gone).
inline long BlockedIn(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (f >> nr) ? nr : -1;
}

// Waits until the thread is blocked in one of the calls (polling, at most
// `limit`); whether it got there.
inline bool WaitBlockedIn(pid_t tid, std::initializer_list<long> calls,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const long nr = BlockedIn(tid);
    for (long c : calls) {
      if (nr == c) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace base::testing
