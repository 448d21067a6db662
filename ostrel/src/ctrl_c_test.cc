/*
 * Raises real SIGINTs in the test process and follows each through the watcher: the callback
 * records its thread's name under a mutex, and the test body waits for that record.
 */
#include "ostrel/src/ctrl_c.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// Installation is once per process; CTest runs each case in its own process.
TEST(CtrlCTest, EachInterruptRunsTheCallbackOnTheWatcherThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> threads;  // guarded by mu
  ASSERT_TRUE(SetCtrlCHandler([&]() -> base::Status {
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                std::lock_guard<std::mutex> lock(mu);
                threads.emplace_back(name);
                cv.notify_all();
                return base::Ok();
              }).ok());
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &sa), 0);
  EXPECT_TRUE(sa.sa_flags & SA_RESTART);

  // The second signal is raised only after the first record is in, so the size compared with i
  // goes 1, then 2.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(raise(SIGINT), 0);
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return threads.size() == size_t(i); }));
  }
  EXPECT_EQ(threads, (std::vector<std::string>{"ctrl-c", "ctrl-c"}));

  // The first call left the installed flag set, so this one fails before it makes a pipe or
  // replaces the handler.
  const auto again = SetCtrlCHandler([] { return base::Ok(); });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "Ctrl-C signal handler already registered");
}

}  // namespace
}  // namespace ostrel
