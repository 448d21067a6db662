// Waiter: no wake-up is lost, whether it comes while the waiter spins,
// while it is about to sleep, or while it sleeps.
#include "pkg/yamux/waiter.h"

#include <gtest/gtest.h>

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
TEST(WaiterTest, WakeEndsEveryWait) {
  base::Mutex mu;
  bool go = false;  // guarded by mu
  int ended = 0;    // guarded by mu
  Waiter w;
  std::vector<std::thread> threads;
  for (auto spin : {0us, 0us, 10'000'000us, 10'000'000us}) {
    threads.emplace_back([&, spin] {
      base::MutexLock l(mu);
      while (!go) w.Wait(mu, spin);
      ended++;
    });
  }
  std::this_thread::sleep_for(20ms);  // lets them start waiting; not timing
  {
    base::MutexLock l(mu);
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
