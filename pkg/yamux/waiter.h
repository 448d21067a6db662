// Waiter: a condition variable for the per-frame waits of a stream (a
// reader waiting for data, a writer waiting for window credit).
//
// Why not base::CondVar: glibc's condition variable retakes the mutex after
// a wake-up as if it were contended, so the woken thread's next unlock of
// the stream lock always costs a futex system call, one per frame. Here the
// sleeper waits on its own futex word and retakes the mutex normally. Wake()
// costs no system call when nobody sleeps, nor when an earlier Wake() has
// already woken the sleeper that has not run yet, nor when the waiter is
// still spinning.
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
#include <chrono>
#include <climits>
#include <cstdint>

#include "base/busy_poll.h"
#include "base/mutex.h"

namespace yamux {

class Waiter {
 public:
  // Releases mu, waits until a Wake() (or spuriously) and retakes mu. For
  // up to spin it first watches the word, yielding the CPU between looks
  // (see base::BusyPoll), before it sleeps: a Wake() that comes meanwhile
  // costs neither side a system call.
  void Wait(base::Mutex& mu, std::chrono::nanoseconds spin = {}) REQUIRES(mu) {
    // Read under mu: a Wake() for a later change of the waited-for state
    // moves the count on from here.
    const uint32_t seen = word_.load() & ~kSleeper;
    // The analysis does not follow a lock dropped inside a function that
    // requires it; native() keeps this invisible to it, as CondVar does.
    mu.native().unlock();
    // Yielding between looks, the poller takes no CPU time that another
    // thread (the one that would bring the event, say) could use.
    base::BusyPoll poll(spin);
    while (Count() == seen && poll.Next()) {
    }
    uint32_t cur = word_.load();
    // Sets the sleeper bit unless the count moved on; then sleeps.
    while ((cur & ~kSleeper) == seen && !(cur & kSleeper) && !word_.compare_exchange_weak(cur, cur | kSleeper)) {
    }
    if ((cur & ~kSleeper) == seen) Futex(FUTEX_WAIT_PRIVATE, seen | kSleeper);
    mu.native().lock();
  }
  // Wakes every waiter. Only a Wake() that finds the sleeper bit set makes
  // a system call (and clears the bit).
  void Wake() {
    uint32_t old = word_.load();
    while (!word_.compare_exchange_weak(old, (old + 2) & ~kSleeper)) {
    }
    if (old & kSleeper) Futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }

 private:
  static constexpr uint32_t kSleeper = 1;

  uint32_t Count() const { return word_.load() & ~kSleeper; }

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
