// A one-shot event between threads: fires once, stays fired.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace yamux {

class Notification {
 public:
  void Notify() {
    std::lock_guard<std::mutex> l(mu_);
    fired_ = true;
    cv_.notify_all();
  }
  bool HasBeenNotified() const {
    std::lock_guard<std::mutex> l(mu_);
    return fired_;
  }
  // True if it fired within the time-out.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return fired_; });
  }
  void Wait() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;  // guards fired_
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace yamux
