#include "pkg/grpc/timer.h"

namespace grpc {

Timer::Timer() : thread_([this] { Run(); }) {}

Timer::~Timer() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

uint64_t Timer::Arm(std::chrono::milliseconds delay, std::function<void()> cb) {
  base::MutexLock lock(mu_);
  const uint64_t id = next_id_++;
  const Clock::time_point when = Clock::now() + delay;
  entries_.emplace(id, Entry{when, std::move(cb)});
  if (when < wake_at_) cv_.NotifyAll();
  return id;
}

void Timer::Cancel(uint64_t id) {
  base::MutexLock lock(mu_);
  entries_.erase(id);
  while (running_ == id) cv_.Wait(mu_);
}

// Few entries are armed at once (one or two per connection), so a linear
// scan for the earliest is cheaper than keeping a second index.
void Timer::Run() {
  base::MutexLock lock(mu_);
  while (!stop_) {
    auto next = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (next == entries_.end() || it->second.when < next->second.when) next = it;
    }
    if (next == entries_.end()) {
      wake_at_ = Clock::time_point::max();
      cv_.Wait(mu_);
      continue;
    }
    if (Clock::now() < next->second.when) {
      const Clock::time_point when = next->second.when;  // Cancel may erase the entry meanwhile
      wake_at_ = when;
      cv_.WaitUntil(mu_, when);
      continue;
    }
    wake_at_ = Clock::time_point::min();  // busy: no wake-up needed
    const uint64_t id = next->first;
    std::function<void()> cb = std::move(next->second.cb);
    entries_.erase(next);
    running_ = id;
    lock.Unlock();
    cb();
    lock.Lock();
    running_ = 0;
    cv_.NotifyAll();
  }
}

}  // namespace grpc
