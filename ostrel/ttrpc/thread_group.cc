#include "ostrel/ttrpc/thread_group.h"

#include <pthread.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace ttrpc {

base::Status ThreadGroup::Spawn(const char* name, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  auto self = shared_from_this();
  try {
    std::thread t([self, name, fn = std::move(fn)]() mutable {
      pthread_setname_np(pthread_self(), name);
      fn();
      fn = nullptr;  // release what the body holds before the count drops
      std::lock_guard<std::mutex> lock(self->mu_);
      if (--self->running_ == 0) self->cv_.notify_all();
    });
    t.detach();
  } catch (const std::system_error& e) {
    // std::thread reports refusal only by exception; it stops here.
    std::lock_guard<std::mutex> lock(mu_);
    if (--running_ == 0) cv_.notify_all();
    return base::Error::Sys(e.code().value() ? e.code().value() : EAGAIN);
  }
  return base::Ok();
}

bool ThreadGroup::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

int ThreadGroup::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

}  // namespace ttrpc
