// Runs each submitted task at once on a thread of its own: an idle thread
// when there is one, else a new one. A task never waits for another, so a
// slow call cannot hold up the rest; reusing threads keeps thread start-up
// off the path of every call. Threads idle for 10 s end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/mutex.h"

namespace grpc {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(10)) : idle_limit_(idle_limit) {}
  // Waits for running tasks to end and for every thread to exit.
  ~WorkerPool();

  void Run(std::function<void()> task);

 private:
  void Work(std::function<void()> task) EXCLUDES(mu_);

  const std::chrono::milliseconds idle_limit_;
  base::Mutex mu_;  // guards the block below
  base::CondVar cv_;
  base::CondVar exited_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);  // each entry has a reserved idle thread
  size_t idle_ GUARDED_BY(mu_) = 0;     // waiting threads not yet reserved
  size_t threads_ GUARDED_BY(mu_) = 0;  // live threads
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace grpc
