/*
 * Runs StartThread with real threads and with forced failures, counting in ran which functions
 * were executed.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

namespace base {
namespace {

TEST(StartThreadTest, RunsAndInjectedFailuresAreErrors) {
  std::atomic<int> ran{0};
  Result<std::thread> t = StartThread("test-ok", [&] { ran++; });
  ASSERT_TRUE(t.ok());
  // Joining makes the count final before it is read.
  t->join();
  EXPECT_EQ(ran.load(), 1);

  FailNextThreadStarts(2);
  for (int i = 0; i < 2; i++) {
    Result<std::thread> f = StartThread("test-fail", [&] { ran++; });
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Errno(), EAGAIN);
    EXPECT_EQ(f.error().Text(), "start thread test-fail: resource temporarily unavailable");
  }
  // The two failures used up the counter, so this third call starts a real thread and takes ran
  // from 1 to 2.
  Result<std::thread> again = StartThread("test-again", [&] { ran++; });
  ASSERT_TRUE(again.ok());
  again->join();
  EXPECT_EQ(ran.load(), 2);  // the failed starts never ran their function
}

}  // namespace
}  // namespace base
