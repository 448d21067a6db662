// Poller: one epoll thread for the whole process that reads every
// registered socket and hands its bytes and its end to a ConnHandler, so an
// idle connection costs a registration, not a thread.
//
// The thread starts at the first Add (base::StartThread; when it cannot,
// Add fails and a later Add tries again). Reads are non-blocking
// (MSG_DONTWAIT) into one 64 KiB buffer the thread owns: a handler sees the
// bytes only during its OnBytes. One read per readiness report, so a busy
// socket does not starve the others. At end of stream the handler gets
// OnEnd(OK), on a read failure OnEnd(that error, errno kept); either way the
// descriptor is then no longer watched.
//
// Thread safety: Add and Remove may be called from any thread, Remove also
// from within a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/backend/conn.h"

namespace backend {

class Poller {
 public:
  // The process's poller (never destroyed: its thread runs until exit).
  static Poller& Get();

  // Starts watching fd (a connected stream socket) for h. The caller keeps
  // fd open and h valid until Remove(*key) returned. *key is set before the
  // first callback can run (so a callback may remove itself).
  base::Status Add(int fd, ConnHandler* h, std::atomic<uint64_t>* key);

  // Stops watching key's descriptor. When it returns, no callback for it
  // runs (unless Remove was called from within that callback) and none
  // will. Unknown or already ended keys are fine.
  void Remove(uint64_t key);

  // The poller's thread, for tests; a default id before the first Add.
  std::thread::id thread_id();

 private:
  Poller() = default;
  struct Entry {
    int fd = -1;
    ConnHandler* handler = nullptr;
  };

  base::Status StartLocked() REQUIRES(mu_);
  void Run(int epoll_fd);
  // One readiness report of key: one read, one callback.
  void Serve(uint64_t key, std::vector<uint8_t>& buf);
  void Forget(uint64_t key, int fd);

  base::Mutex mu_;  // guards the block below
  base::CondVar idle_cv_;  // running_ changed
  base::Fd epoll_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  std::thread::id thread_id_ GUARDED_BY(mu_);
  uint64_t next_key_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t running_ GUARDED_BY(mu_) = 0;  // key whose callback runs; 0 for none
};

}  // namespace backend
