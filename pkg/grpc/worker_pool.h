// Runs submitted tasks on a bounded set of threads: an idle thread when
// there is one, else a new one up to max_threads; past that, tasks wait in
// a queue of at most max_queued. A full pool refuses the task (Run returns
// the error) instead of growing without bound, and a thread that cannot be
// started refuses it too, unless a running thread will take it from the
// queue. Reusing threads keeps thread start-up off the path of every call;
// threads idle for idle_limit end, so an idle pool holds no thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>

#include "base/mutex.h"
#include "base/result.h"

namespace grpc {

struct WorkerPoolOptions {
  std::chrono::milliseconds idle_limit{10'000};
  size_t max_threads = 64;
  size_t max_queued = 1024;
  const char* thread_name = "grpc-worker";
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {}) : options_(options) {}
  // Waits for running and queued tasks to end and for every thread to exit.
  ~WorkerPool();

  // Runs task soon; an error when the pool is full or no thread could be
  // started for it (the task is then dropped, not run).
  base::Status Run(std::function<void()> task) EXCLUDES(mu_);

  // Threads alive now (for tests and diagnostics).
  size_t Threads() const EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);

  const WorkerPoolOptions options_;
  mutable base::Mutex mu_;  // guards the block below
  base::CondVar cv_;
  base::CondVar exited_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;     // threads waiting for a task
  size_t threads_ GUARDED_BY(mu_) = 0;  // live threads
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace grpc
