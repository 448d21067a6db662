#include "pkg/grpc/worker_pool.h"

#include <thread>

namespace grpc {

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
  exited_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::Run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_ > 0) {
    idle_--;  // reserved: queue_.size() never exceeds the waiting threads
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return;
  }
  threads_++;
  std::thread(&WorkerPool::Work, this, std::move(task)).detach();
}

void WorkerPool::Work(std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    idle_++;
    cv_.wait_for(lock, idle_limit_, [this] { return !queue_.empty() || stop_; });
    if (queue_.empty()) {  // idle too long, or stopping
      idle_--;
      threads_--;
      exited_.notify_all();
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace grpc
