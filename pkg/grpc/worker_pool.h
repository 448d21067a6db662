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

namespace grpc {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(10)) : idle_limit_(idle_limit) {}
  // Waits for running tasks to end and for every thread to exit.
  ~WorkerPool();

  void Run(std::function<void()> task);

 private:
  void Work(std::function<void()> task);

  const std::chrono::milliseconds idle_limit_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;  // each entry has a reserved idle thread
  size_t idle_ = 0;     // waiting threads not yet reserved
  size_t threads_ = 0;  // live threads
  bool stop_ = false;
};

}  // namespace grpc
