// Waiter: no wake-up is lost, whether it comes while the waiter spins,
// while it is about to sleep, or while it sleeps.
#include "pkg/yamux/waiter.h"

#include <gtest/gtest.h>

#include "base/test_blocked.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace yamux {
namespace {

using namespace std::chrono_literals;

// Two threads hand a turn back and forth, each waiting on its own Waiter:
// a lost wake-up leaves both asleep and the test hangs (and times out).
TEST(WaiterTest, PingPongLosesNoWakeUp) {
  // Sleep at once; spin about as long as a hand-off takes, so wake-ups
  // land in every phase; spin longer than any hand-off.
  for (auto spin : {0us, 5us, 20'000us}) {
    SCOPED_TRACE(spin.count());
    base::Mutex mu;
    int turn = 0;  // guarded by mu
    Waiter waiters[2];
    constexpr int kRounds = 20000;
    auto player = [&](int me) {
      for (int i = 0; i < kRounds; i++) {
        base::MutexLock l(mu);
        while (turn != me) waiters[me].Wait(mu, spin);
        turn = 1 - me;
        waiters[1 - me].Wake();
      }
    };
    std::thread other(player, 1);
    player(0);
    other.join();
    base::MutexLock l(mu);
    EXPECT_EQ(turn, 0);
  }
}

// Every thread waiting on one Waiter wakes, the sleeping and the spinning.
// The wake-up comes once all four are inside Wait (each counted itself under
// mu, which Wait let go) and the two that do not spin are seen asleep on the
// futex.
TEST(WaiterTest, WakeEndsEveryWait) {
  base::Mutex mu;
  bool go = false;  // guarded by mu
  int waiting = 0;  // guarded by mu
  int ended = 0;    // guarded by mu
  Waiter w;
  std::vector<std::thread> threads;
  std::atomic<pid_t> sleepers[2] = {0, 0};
  int i = 0;
  for (auto spin : {0us, 0us, 10'000'000us, 10'000'000us}) {
    threads.emplace_back([&, spin, slot = i++] {
      if (slot < 2) sleepers[slot] = base::testing::ThisThreadId();
      base::MutexLock l(mu);
      waiting++;
      while (!go) w.Wait(mu, spin);
      ended++;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      base::MutexLock l(mu);
      if (waiting == 4 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(1ms);  // polling for the waits, bounded
  }
  for (auto& tid : sleepers) EXPECT_TRUE(base::testing::WaitBlockedIn(tid, {SYS_futex}));
  {
    base::MutexLock l(mu);
    EXPECT_EQ(waiting, 4);
    go = true;
  }
  const auto start = std::chrono::steady_clock::now();
  w.Wake();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended, 4);
  // The spinners saw the wake-up, not the end of their 10 s spin.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace yamux
