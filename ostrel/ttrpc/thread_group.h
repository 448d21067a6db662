// A counted set of threads. The server's threads outlive the calls that
// start them (a connection's pool grows from its own threads), so nothing
// joins them one by one while they run; Wait() lets an owner wait until all
// ended. A thread that has finished its function is joined by the next one
// that finishes, or by Reap(): whoever reaps knows that every thread that
// finished before has left the process (its exit touches memory too).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace ttrpc {

class ThreadGroup : public std::enable_shared_from_this<ThreadGroup> {
 public:
  static std::shared_ptr<ThreadGroup> Make() { return std::shared_ptr<ThreadGroup>(new ThreadGroup()); }
  ~ThreadGroup();

  // Runs fn on a new thread named name (at most 15 characters). The group
  // stays alive while the thread runs. Fails when the system refuses a
  // thread.
  base::Status Spawn(const char* name, std::function<void()> fn);

  // Waits until at most n threads of the group run their function, at most
  // timeout. True if so.
  bool WaitAtMost(int n, std::chrono::milliseconds timeout);

  // Waits until no thread of the group runs, at most timeout. True if none runs.
  bool Wait(std::chrono::milliseconds timeout) { return WaitAtMost(0, timeout); }

  int Running();

  // fn runs on each thread of the group right after it finished its
  // function, with the number of threads still running. Set before the
  // first Spawn.
  void OnFinished(std::function<void(int running)> fn) { on_finished_ = std::move(fn); }

  // Joins the threads that have finished their function: when it returns,
  // they have left the process. Not from a thread of the group that has
  // finished (it would join itself).
  void Reap();

 private:
  ThreadGroup() = default;
  void Finished();

  std::function<void(int running)> on_finished_;  // fixed before the first Spawn
  base::Mutex mu_;
  base::CondVar cv_;  // signalled when running_ drops
  int running_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::thread::id, std::thread> live_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
};

}  // namespace ttrpc
