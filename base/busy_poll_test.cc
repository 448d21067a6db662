#include "base/busy_poll.h"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

TEST(BusyPollTest, NoBudgetNeverPollsAndABudgetEnds) {
  EXPECT_FALSE(BusyPoll(std::chrono::nanoseconds{0}).Next());
  EXPECT_FALSE(BusyPoll(std::chrono::microseconds{-5}).Next());

  // Alone on an idle CPU the poll goes on until its budget is spent, and
  // no longer (a loaded machine may end it sooner, never later).
  const auto start = Clock::now();
  BusyPoll poll(std::chrono::milliseconds{20});
  int looks = 1;
  while (poll.Next()) looks++;
  const auto took = Clock::now() - start;
  EXPECT_GE(looks, 2);
  EXPECT_LT(took, std::chrono::seconds{5});
}

// A thread with work on the same CPU makes a yield return late: the poll
// then stops long before its budget instead of taking CPU time from it.
TEST(BusyPollTest, StopsWhenAnotherThreadWantsTheCpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);

  std::atomic<bool> stop{false}, running{false};
  std::thread busy([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    running = true;
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  while (!running) std::this_thread::yield();

  const auto start = Clock::now();
  BusyPoll poll(std::chrono::seconds{60});
  while (poll.Next()) {
  }
  const auto took = Clock::now() - start;
  stop = true;
  busy.join();
  EXPECT_LT(took, std::chrono::seconds{30});
}

}  // namespace
}  // namespace base
