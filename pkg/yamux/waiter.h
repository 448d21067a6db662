// Waiter: a condition variable for the per-frame waits of a stream (a
// reader waiting for data, a writer waiting for window credit).
//
// Why not base::CondVar: glibc's condition variable retakes the mutex after
// a wake-up as if it were contended, so the woken thread's next unlock of
// the stream lock always costs a futex system call, one per frame. Here the
// sleeper waits on its own futex word and retakes the mutex normally. Wake()
// costs no system call when nobody sleeps, nor when an earlier Wake() has
// already woken the sleeper that has not run yet.
//
// Use as a condition variable: the waiter checks its condition under mu and
// calls Wait(mu) in a loop; the waker changes the state under mu and calls
// Wake() (holding mu or not). A Wake() between the check and the sleep is
// not lost: it moves on the futex word the sleeper compares against.
//
// Untimed waits only. Thread safety: any thread may call Wake() and Wait().
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "base/mutex.h"

namespace yamux {

class Waiter {
 public:
  // Releases mu, sleeps until a Wake() (or spuriously) and retakes mu.
  void Wait(base::Mutex& mu) REQUIRES(mu) {
    // Under mu: a Wake() for a later change of the waited-for state sees
    // the sleeper bit, and the futex word it moves on is the one compared.
    const uint32_t seen = word_.fetch_or(kSleeper) | kSleeper;
    // The analysis does not follow a lock dropped inside a function that
    // requires it; native() keeps this invisible to it, as CondVar does.
    mu.native().unlock();
    Futex(FUTEX_WAIT_PRIVATE, seen);
    mu.native().lock();
  }
  // Wakes every sleeper. Only the first Wake() after a sleeper went to
  // sleep makes a system call; the next ones find the sleeper bit clear.
  void Wake() {
    uint32_t old = word_.load();
    do {
      if (!(old & kSleeper)) return;
    } while (!word_.compare_exchange_weak(old, (old + 2) & ~kSleeper));
    Futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }

 private:
  static constexpr uint32_t kSleeper = 1;

  // EINTR and EAGAIN (the word moved on) just end the wait: the caller
  // rechecks its condition.
  void Futex(int op, uint32_t val) {
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), op, val, nullptr, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  // Bit 0: someone sleeps (or is about to); the rest counts wake-ups.
  std::atomic<uint32_t> word_{0};
};

}  // namespace yamux
