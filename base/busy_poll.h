// BusyPoll: the budget of a bounded busy poll, shared by every wait that
// looks for its event a while before it sleeps (a receive thread's
// non-blocking reads, a stream's wait for data or credit, the serial
// port's reader).
//
// Between looks the poller yields the CPU, so a thread with work goes
// first. Polling pays only while the CPU would otherwise idle: then the
// event comes without a sleep and a wake-up on either side. When a yield
// returns late, another thread had work and ran; polling on would only
// take CPU time from such threads (each look and each yield is a system
// call), so the poll ends after one last look and the caller sleeps.
//
// Use:
//   base::BusyPoll poll(budget);
//   do { if (look()) return; } while (poll.Next());
//   sleep();
//
// Not thread-safe: one poller per object.
#pragma once

#include <sched.h>

#include <chrono>

namespace base {

class BusyPoll {
 public:
  // A yield that takes longer than this let another thread run; an idle
  // CPU returns from one in a microsecond or two.
  static constexpr std::chrono::microseconds kBusyYield{10};

  // A budget of zero or less never polls: Next() is false at once (and
  // the clock is not read).
  explicit BusyPoll(std::chrono::nanoseconds budget)
      : deadline_(budget.count() > 0 ? Clock::now() + budget : Clock::time_point{}), on_(budget.count() > 0) {}

  // Yields the CPU once; true when the caller should look again, false
  // when it should stop polling and sleep (the budget is spent or the CPU
  // is wanted by other threads).
  bool Next() {
    if (!on_) return false;
    const auto before = Clock::now();
    if (before >= deadline_) return false;
    ::sched_yield();
    // The event may have come while others ran: one more look, then stop.
    if (Clock::now() - before > kBusyYield) on_ = false;
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline_;
  bool on_;
};

}  // namespace base
