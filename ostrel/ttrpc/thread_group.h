// A counted set of detached threads. The server's threads outlive the calls
// that start them (a connection's pool grows from its own threads), so
// nothing joins them one by one; Wait() lets an owner wait until all ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/result.h"

namespace ttrpc {

class ThreadGroup : public std::enable_shared_from_this<ThreadGroup> {
 public:
  static std::shared_ptr<ThreadGroup> Make() { return std::shared_ptr<ThreadGroup>(new ThreadGroup()); }

  // Runs fn on a new detached thread named name (at most 15 characters).
  // The group stays alive while the thread runs. Fails when the system
  // refuses a thread.
  base::Status Spawn(const char* name, std::function<void()> fn);

  // Waits until no thread of the group runs, at most timeout. True if none runs.
  bool Wait(std::chrono::milliseconds timeout);

  int Running();

 private:
  ThreadGroup() = default;

  base::Mutex mu_;
  base::CondVar cv_;  // signalled when running_ drops
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace ttrpc
