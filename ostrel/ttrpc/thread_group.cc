#include "ostrel/ttrpc/thread_group.h"

#include <pthread.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace ttrpc {

base::Status ThreadGroup::Spawn(const char* name, std::function<void()> fn) {
  {
    base::MutexLock lock(mu_);
    ++running_;
  }
  auto self = shared_from_this();
  try {
    std::thread t([self, name, fn = std::move(fn)]() mutable {
      pthread_setname_np(pthread_self(), name);
      fn();
      fn = nullptr;  // release what the body holds before the count drops
      base::MutexLock lock(self->mu_);
      if (--self->running_ == 0) self->cv_.NotifyAll();
    });
    t.detach();
  } catch (const std::system_error& e) {
    // std::thread reports refusal only by exception; it stops here.
    base::MutexLock lock(mu_);
    if (--running_ == 0) cv_.NotifyAll();
    return base::Error::Sys(e.code().value() ? e.code().value() : EAGAIN);
  }
  return base::Ok();
}

bool ThreadGroup::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (running_ != 0) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
  return running_ == 0;
}

int ThreadGroup::Running() {
  base::MutexLock lock(mu_);
  return running_;
}

}  // namespace ttrpc
