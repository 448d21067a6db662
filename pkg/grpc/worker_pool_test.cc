#include "pkg/grpc/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/grpc/timer.h"

namespace grpc {
namespace {

using namespace std::chrono_literals;

// Every task waits until all have started: a pool that made any task wait
// for another would never get there.
TEST(WorkerPoolTest, TasksNeverWaitForEachOther) {
  WorkerPool pool(100ms);
  for (int round = 0; round < 3; round++) {  // later rounds reuse idle threads
    SCOPED_TRACE(round);
    constexpr int kTasks = 32;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, finished = 0;
    bool all_met = true;
    for (int i = 0; i < kTasks; i++) {
      pool.Run([&] {
        std::unique_lock<std::mutex> l(mu);
        started++;
        cv.notify_all();
        if (!cv.wait_for(l, 30s, [&] { return started == kTasks; })) all_met = false;
        finished++;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return finished == kTasks; }));
    EXPECT_TRUE(all_met);
  }
}

TEST(TimerTest, FiresUnlessCancelled) {
  Timer timer;
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::atomic<bool> cancelled_fired{false};
  const uint64_t never = timer.Arm(50ms, [&] { cancelled_fired = true; });
  timer.Arm(100ms, [&] {
    std::lock_guard<std::mutex> l(mu);
    fired = true;
    cv.notify_all();
  });
  timer.Cancel(never);
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return fired; }));
  EXPECT_FALSE(cancelled_fired);  // its deadline passed before the later one fired
}

TEST(TimerTest, CancelWaitsForARunningCallback) {
  Timer timer;
  std::atomic<bool> entered{false}, done{false};
  const uint64_t id = timer.Arm(0ms, [&] {
    entered = true;
    std::this_thread::sleep_for(100ms);  // a callback still running when Cancel comes
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(entered);
  timer.Cancel(id);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace grpc
