#include "ostrel/ttrpc/thread_group.h"

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace ttrpc {

ThreadGroup::~ThreadGroup() {
  // The last thread to let go may run this: nothing is joined here.
  base::MutexLock lock(mu_);
  for (auto& [id, t] : live_) t.detach();
  for (std::thread& t : finished_) t.detach();
}

base::Status ThreadGroup::Spawn(const char* name, std::function<void()> fn) {
  auto self = shared_from_this();
  // Held while the thread is made, so it finds its handle in live_ when done.
  base::MutexLock lock(mu_);
  try {
    std::thread t([self, name, fn = std::move(fn)]() mutable {
      pthread_setname_np(pthread_self(), name);
      fn();
      fn = nullptr;  // release what the body holds before the count drops
      self->Finished();
    });
    live_.emplace(t.get_id(), std::move(t));
  } catch (const std::system_error& e) {
    // std::thread reports refusal only by exception; it stops here.
    return base::Error::Sys(e.code().value() ? e.code().value() : EAGAIN);
  }
  ++running_;
  return base::Ok();
}

void ThreadGroup::Finished() {
  std::vector<std::thread> earlier;
  int running;
  {
    base::MutexLock lock(mu_);
    // Threads that finished before this one are joined here, so at most the
    // last one waits for Reap.
    earlier.swap(finished_);
    auto it = live_.find(std::this_thread::get_id());
    if (it != live_.end()) {
      finished_.push_back(std::move(it->second));
      live_.erase(it);
    }
    running = --running_;
    cv_.NotifyAll();
  }
  for (std::thread& t : earlier) t.join();  // each is past its function: a short wait
  if (on_finished_) on_finished_(running);
}

void ThreadGroup::Reap() {
  std::vector<std::thread> done;
  {
    base::MutexLock lock(mu_);
    done.swap(finished_);
  }
  for (std::thread& t : done) t.join();  // each is past its function: a short wait
}

bool ThreadGroup::WaitAtMost(int n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (running_ > n) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
  return running_ <= n;
}

int ThreadGroup::Running() {
  base::MutexLock lock(mu_);
  return running_;
}

}  // namespace ttrpc
