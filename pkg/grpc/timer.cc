#include "pkg/grpc/timer.h"

namespace grpc {

Timer::Timer() : thread_([this] { Run(); }) {}

Timer::~Timer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t Timer::Arm(std::chrono::milliseconds delay, std::function<void()> cb) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_id_++;
  const Clock::time_point when = Clock::now() + delay;
  entries_.emplace(id, Entry{when, std::move(cb)});
  if (when < wake_at_) cv_.notify_all();
  return id;
}

void Timer::Cancel(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  entries_.erase(id);
  cv_.wait(lock, [&] { return running_ != id; });
}

// Few entries are armed at once (one or two per connection), so a linear
// scan for the earliest is cheaper than keeping a second index.
void Timer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    auto next = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (next == entries_.end() || it->second.when < next->second.when) next = it;
    }
    if (next == entries_.end()) {
      wake_at_ = Clock::time_point::max();
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < next->second.when) {
      const Clock::time_point when = next->second.when;  // Cancel may erase the entry meanwhile
      wake_at_ = when;
      cv_.wait_until(lock, when);
      continue;
    }
    wake_at_ = Clock::time_point::min();  // busy: no wake-up needed
    const uint64_t id = next->first;
    std::function<void()> cb = std::move(next->second.cb);
    entries_.erase(next);
    running_ = id;
    lock.unlock();
    cb();
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

}  // namespace grpc
