// A one-thread timer for connection deadlines (handshake, stalled writes).
// Callbacks run on the timer's thread and must be short (e.g. Conn::Close).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/mutex.h"

namespace grpc {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  Timer();
  // Stops the thread; callbacks not yet run are dropped.
  ~Timer();

  // Runs cb once after delay unless cancelled first. Returns its id (never 0).
  uint64_t Arm(std::chrono::milliseconds delay, std::function<void()> cb);
  // Cancels id. When Cancel returns the callback is not running and never
  // will; cancelling an id that already ran or is unknown does nothing.
  void Cancel(uint64_t id);

 private:
  void Run() EXCLUDES(mu_);

  struct Entry {
    Clock::time_point when;
    std::function<void()> cb;
  };
  base::Mutex mu_;  // guards the block below
  base::CondVar cv_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;  // id of the callback being run, 0 when none
  // When the thread will look next (max when idle). Arm wakes the thread
  // only for an earlier deadline, so the usual arm-then-cancel of a write
  // costs no thread switch.
  Clock::time_point wake_at_ GUARDED_BY(mu_) = Clock::time_point::max();
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started after the fields it uses
};

}  // namespace grpc
