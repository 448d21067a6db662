#include "pkg/grpc/worker_pool.h"

#include <thread>

namespace grpc {

WorkerPool::~WorkerPool() {
  base::MutexLock lock(mu_);
  stop_ = true;
  cv_.NotifyAll();
  while (threads_ != 0) exited_.Wait(mu_);
}

void WorkerPool::Run(std::function<void()> task) {
  base::MutexLock lock(mu_);
  if (idle_ > 0) {
    idle_--;  // reserved: queue_.size() never exceeds the waiting threads
    queue_.push_back(std::move(task));
    cv_.NotifyOne();
    return;
  }
  threads_++;
  std::thread(&WorkerPool::Work, this, std::move(task)).detach();
}

void WorkerPool::Work(std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + idle_limit_;
    base::MutexLock lock(mu_);
    idle_++;
    while (queue_.empty() && !stop_) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    if (queue_.empty()) {  // idle too long, or stopping
      idle_--;
      threads_--;
      exited_.NotifyAll();
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace grpc
