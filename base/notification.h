// A one-shot event between threads: fires once, stays fired.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace base {

class Notification {
 public:
  void Notify() {
    base::MutexLock l(mu_);
    fired_ = true;
    cv_.NotifyAll();
  }
  bool HasBeenNotified() const {
    base::MutexLock l(mu_);
    return fired_;
  }
  // True if it fired within the time-out.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    base::MutexLock l(mu_);
    while (!fired_) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    return fired_;
  }
  void Wait() const {
    base::MutexLock l(mu_);
    while (!fired_) cv_.Wait(mu_);
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

}  // namespace base
