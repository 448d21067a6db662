#include "pkg/grpc/worker_pool.h"

#include <string>

#include "base/thread.h"

namespace grpc {

WorkerPool::~WorkerPool() {
  base::MutexLock lock(mu_);
  stop_ = true;
  cv_.NotifyAll();
  while (threads_ != 0) exited_.Wait(mu_);
}

base::Status WorkerPool::Run(std::function<void()> task) {
  base::MutexLock lock(mu_);
  if (queue_.size() >= options_.max_queued) {
    return base::Error("worker pool full: " + std::to_string(queue_.size()) + " tasks waiting");
  }
  queue_.push_back(std::move(task));
  // Every queued task beyond the idle threads wants a thread of its own.
  if (queue_.size() <= idle_) {
    cv_.NotifyOne();
    return base::Ok();
  }
  if (threads_ >= options_.max_threads) return base::Ok();  // waits for a running thread
  threads_++;
  base::Result<std::thread> t = base::StartThread(options_.thread_name, [this] { Work(); });
  if (t.ok()) {
    t->detach();
    return base::Ok();
  }
  threads_--;
  // Without a new thread the task still runs when some other thread is
  // alive to take it from the queue; otherwise it is refused.
  if (threads_ > 0) return base::Ok();
  queue_.pop_back();
  return std::move(t).error();
}

size_t WorkerPool::Threads() const {
  base::MutexLock lock(mu_);
  return threads_;
}

void WorkerPool::Work() {
  base::MutexLock lock(mu_);
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + options_.idle_limit;
    idle_++;
    while (queue_.empty() && !stop_) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    idle_--;
    if (queue_.empty()) {  // idle too long, or stopping
      threads_--;
      exited_.NotifyAll();
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    task();
    task = nullptr;
    lock.Lock();
  }
}

}  // namespace grpc
