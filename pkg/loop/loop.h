// Loop: one thread that owns a set of descriptors and everything driven
// from them (a transport's codecs, its connections' codecs), so that state
// needs no lock. Other threads reach it only through Post.
//
// One wake-up of the loop runs, in this order:
//   1. the ready descriptors' watchers (level-triggered epoll; a watcher
//      should do one read per call, so a busy descriptor cannot starve the
//      others);
//   2. the tasks posted since the last wake-up, in the order posted (tasks
//      posted by these tasks run in the same wake-up);
//   3. the timers that are due;
//   4. the end-of-wake-up callbacks (AtEnd), where owners write what the
//      wake-up gathered: several answers leave in one write.
//
// Thread safety: Post and Stop may be called from any thread; everything
// else only on the loop's thread (InLoopThread()), e.g. from a watcher, a
// task or a timer. Callbacks must not block.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"

namespace loop {

using Clock = std::chrono::steady_clock;

// Told when a watched descriptor is ready.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // events: what epoll reported (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP,
  // EPOLLERR). The watcher may Unwatch its descriptor, or any other.
  virtual void OnReady(uint32_t events) = 0;
};

class Loop {
 public:
  // Starts the loop's thread (named name). Fails when no thread or
  // descriptor can be had. Shared: whoever may still Post (a call running
  // on a worker) holds the loop.
  //
  // busy_poll: after a wake-up, before the thread sleeps, it looks for
  // ready descriptors and posted tasks without waiting for up to this
  // long, yielding the CPU between looks (base::BusyPoll: the poll ends as
  // soon as another thread wants the CPU). An answer posted by a worker
  // within it costs the loop no sleep and wake-up, which on a virtual
  // machine's idle CPU is most of a call's latency. Zero: never poll.
  static base::Result<std::shared_ptr<Loop>> Start(const char* name,
                                                   std::chrono::nanoseconds busy_poll = std::chrono::nanoseconds{0});
  // Stops the thread and waits for it (unless the last holder lets go on
  // the loop's own thread: then the thread ends by itself); tasks not yet
  // run are dropped, destroyed on the calling thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Any thread: runs fn on the loop's thread soon. False once the loop
  // stopped (fn is dropped).
  bool Post(std::function<void()> fn) EXCLUDES(mu_);
  // Any thread: the thread ends after the current wake-up.
  void Stop() EXCLUDES(mu_);
  // The owner, not on the loop's thread: Stop, then wait until the thread
  // has ended, and drop the tasks, timers and end-of-wake-up callbacks
  // that never ran. Nothing of the loop runs any more when it returns
  // (Post fails); owners of objects its callbacks use may then destroy
  // them.
  void StopAndWait() EXCLUDES(mu_);

  // ---- On the loop's thread only. ----
  // Watches fd (owned by the caller, open until Unwatch) for events.
  base::Status Watch(int fd, uint32_t events, Watcher* w);
  base::Status Change(int fd, uint32_t events);
  // Stops watching fd: no call of its watcher follows, even for events
  // already collected in this wake-up.
  void Unwatch(int fd);
  // Runs cb once at when (or soon after) unless cancelled; the id is never 0.
  uint64_t At(Clock::time_point when, std::function<void()> cb);
  uint64_t After(Clock::duration d, std::function<void()> cb) { return At(Now() + d, std::move(cb)); }
  // Unknown or already run ids are fine.
  void Cancel(uint64_t id);
  // Runs fn at the end of this wake-up (step 4 above); from step 4 itself,
  // still in this wake-up.
  void AtEnd(std::function<void()> fn);
  // The time this wake-up began (read once per wake-up).
  Clock::time_point Now() const { return now_; }

  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_.load(); }
  // Descriptors watched and timers armed (for tests and diagnostics).
  size_t Watched() const { return watchers_.size(); }
  size_t Timers() const { return timers_.size(); }

 private:
  Loop(base::Fd epoll, base::Fd wake);
  void Run();
  void WakeUp();
  void RunReady(const epoll_event* events, int n);
  void RunTasks() EXCLUDES(mu_);
  void RunTimers();
  void RunAtEnd();
  int TimeoutMs() const;
  // epoll_wait, polling first for up to busy_poll_.
  int Wait(epoll_event* events, int max);

  std::weak_ptr<Loop> weak_self_;  // set once by Start, before the thread
  std::chrono::nanoseconds busy_poll_{0};  // set once by Start, before the thread
  const base::Fd epoll_;
  const base::Fd wake_;  // eventfd: Post and Stop
  std::atomic<std::thread::id> thread_id_{};

  base::Mutex mu_;  // guards the block below
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;  // the eventfd was signalled and not yet drained

  // Loop thread only.
  struct Watch_ {
    int fd;
    Watcher* watcher;
  };
  std::unordered_map<uint64_t, Watch_> watchers_;  // by registration key
  std::unordered_map<int, uint64_t> keys_;         // fd -> registration key
  uint64_t next_key_ = 1;                          // 0 is the eventfd
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, Clock::time_point> timer_when_;
  uint64_t next_timer_ = 1;
  std::vector<std::function<void()>> at_end_;
  Clock::time_point now_ = Clock::now();
  std::thread thread_;
};

}  // namespace loop
