#include "pkg/grpc/worker_pool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_blocked.h"
#include "base/thread.h"
#include "pkg/grpc/timer.h"

namespace grpc {
namespace {

using namespace std::chrono_literals;

// Every task waits until all have started: a pool that made any task wait
// for another would never get there.
WorkerPoolOptions Opts(std::chrono::milliseconds idle, size_t max_threads = 64, size_t max_queued = 1024) {
  WorkerPoolOptions o;
  o.idle_limit = idle;
  o.max_threads = max_threads;
  o.max_queued = max_queued;
  return o;
}

// Up to max_threads, every task waits until all have started: a pool that
// made any task wait for another would never get there.
TEST(WorkerPoolTest, TasksNeverWaitForEachOther) {
  WorkerPool pool(Opts(100ms));
  for (int round = 0; round < 3; round++) {  // later rounds reuse idle threads
    SCOPED_TRACE(round);
    constexpr int kTasks = 32;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, finished = 0;
    bool all_met = true;
    for (int i = 0; i < kTasks; i++) {
      ASSERT_TRUE(pool.Run([&] {
        std::unique_lock<std::mutex> l(mu);
        started++;
        cv.notify_all();
        if (!cv.wait_for(l, 30s, [&] { return started == kTasks; })) all_met = false;
        finished++;
        cv.notify_all();
      }).ok());
    }
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return finished == kTasks; }));
    EXPECT_TRUE(all_met);
  }
}

// Past max_threads tasks queue, past max_queued they are refused; a
// thread that cannot start refuses its task only when no thread is left to
// run it. Refused tasks never run.
TEST(WorkerPoolTest, LimitsRefuseInsteadOfGrowing) {
  WorkerPool pool(Opts(10s, /*max_threads=*/2, /*max_queued=*/3));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0}, started{0};
  auto blocker = [&] {
    started++;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
    ran++;
  };
  ASSERT_TRUE(pool.Run(blocker).ok());
  ASSERT_TRUE(pool.Run(blocker).ok());
  const auto start_deadline = std::chrono::steady_clock::now() + 30s;
  while (started.load() < 2 && std::chrono::steady_clock::now() < start_deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started.load(), 2);  // both threads busy: what follows queues
  EXPECT_EQ(pool.Threads(), 2u);
  ASSERT_TRUE(pool.Run(blocker).ok());
  ASSERT_TRUE(pool.Run(blocker).ok());
  ASSERT_TRUE(pool.Run(blocker).ok());
  base::Status full = pool.Run([&] { ran += 100; });
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text(), "worker pool full: 3 tasks waiting");
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ran.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), 5);

  WorkerPool empty(Opts(10s));
  base::FailNextThreadStarts(1);
  base::Status no_thread = empty.Run([&] { ran += 100; });
  base::FailNextThreadStarts(0);
  ASSERT_FALSE(no_thread.ok());
  EXPECT_EQ(no_thread.error().Errno(), EAGAIN);
  EXPECT_EQ(empty.Threads(), 0u);
  EXPECT_EQ(ran.load(), 5);
}

// The timer's thread is held in a callback while the other two are armed
// and one cancelled, so the cancel always comes before its deadline is
// looked at, however late this thread runs.
TEST(TimerTest, FiresUnlessCancelled) {
  Timer timer;
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, go_on = false, fired = false;
  std::atomic<bool> cancelled_fired{false};
  timer.Arm(0ms, [&] {
    std::unique_lock<std::mutex> l(mu);
    holding = true;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return go_on; });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return holding; }));
  }
  const uint64_t never = timer.Arm(50ms, [&] { cancelled_fired = true; });
  timer.Arm(100ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    fired = true;
    cv.notify_all();
  });
  timer.Cancel(never);
  std::unique_lock<std::mutex> l(mu);
  go_on = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return fired; }));
  EXPECT_FALSE(cancelled_fired);  // its deadline passed before the later one fired
}

// The callback goes on until this thread is seen waiting in Cancel: a
// Cancel that returned at once would find it still running.
TEST(TimerTest, CancelWaitsForARunningCallback) {
  Timer timer;
  const pid_t self = base::testing::ThisThreadId();
  std::atomic<bool> entered{false}, done{false}, saw_wait{false};
  const uint64_t id = timer.Arm(0ms, [&] {
    entered = true;
    saw_wait = base::testing::WaitBlockedIn(self, {SYS_futex}, 5s);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(entered);
  timer.Cancel(id);
  EXPECT_TRUE(done);
  EXPECT_TRUE(saw_wait);
}

}  // namespace
}  // namespace grpc
