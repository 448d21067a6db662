#include "pkg/loop/loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "gtest/gtest.h"

namespace loop {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Loop> MustStart() {
  auto l = Loop::Start("test-loop");
  EXPECT_TRUE(l.ok());
  return l.ok() ? std::move(*l) : nullptr;
}

// Runs fn on the loop and waits for it.
void OnLoop(Loop& l, std::function<void()> fn) {
  base::Notification done;
  ASSERT_TRUE(l.Post([&] {
    fn();
    done.Notify();
  }));
  ASSERT_TRUE(done.WaitFor(30s));
}

TEST(LoopTest, PostedTasksRunInOrderOnTheLoopThread) {
  auto l = MustStart();
  std::vector<int> order;
  std::vector<bool> in_loop;
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(l->Post([&, i] {
      order.push_back(i);
      in_loop.push_back(l->InLoopThread());
    }));
  }
  OnLoop(*l, [] {});
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[i], i);
  for (bool b : in_loop) EXPECT_TRUE(b);
  EXPECT_FALSE(l->InLoopThread());
}

TEST(LoopTest, TasksPostedFromManyThreadsAllRun) {
  auto l = MustStart();
  int count = 0;  // touched on the loop thread only
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; t++) {
    posters.emplace_back([&] {
      for (int i = 0; i < 1000; i++) EXPECT_TRUE(l->Post([&] { count++; }));
    });
  }
  for (auto& t : posters) t.join();
  OnLoop(*l, [] {});
  EXPECT_EQ(count, 8000);
}

TEST(LoopTest, AfterStopPostFailsAndDropsTheTask) {
  auto l = MustStart();
  l->Stop();
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owned;
  EXPECT_FALSE(l->Post([o = std::move(owned)] {}));
  EXPECT_TRUE(weak.expired());
}

TEST(LoopTest, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  auto l = MustStart();
  std::vector<int> fired;
  base::Notification last;
  OnLoop(*l, [&] {
    const auto now = l->Now();
    l->At(now + 30ms, [&] { fired.push_back(3); last.Notify(); });
    l->At(now + 10ms, [&] { fired.push_back(1); });
    const uint64_t never = l->At(now + 20ms, [&] { fired.push_back(99); });
    l->At(now + 20ms, [&] { fired.push_back(2); });
    l->Cancel(never);
    l->Cancel(never);   // twice is fine
    l->Cancel(12345);   // unknown is fine
  });
  ASSERT_TRUE(last.WaitFor(30s));
  OnLoop(*l, [&] { EXPECT_EQ(l->Timers(), 0u); });
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(LoopTest, AtEndRunsAfterTheWakeUpsTasks) {
  auto l = MustStart();
  std::vector<std::string> steps;
  OnLoop(*l, [&] {
    l->AtEnd([&] {
      steps.push_back("end");
      l->AtEnd([&] { steps.push_back("end again"); });
    });
    l->Post([&] { steps.push_back("task"); });
  });
  // A task posted now may run in that same wake-up, before its end: look
  // again until the wake-up is over (bounded).
  size_t seen = 0;
  for (int i = 0; i < 3000 && seen < 3; i++) OnLoop(*l, [&] { seen = steps.size(); });
  OnLoop(*l, [&] { EXPECT_EQ(steps, (std::vector<std::string>{"task", "end", "end again"})); });
}

class Reader : public Watcher {
 public:
  Reader(Loop& l, int fd) : l_(l), fd_(fd) {}
  void OnReady(uint32_t) override {
    char buf[64];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) got_.append(buf, static_cast<size_t>(n));
    if (n == 0) {
      l_.Unwatch(fd_);
      eof_.Notify();
    }
  }
  std::string got_;
  base::Notification eof_;

 private:
  Loop& l_;
  const int fd_;
};

TEST(LoopTest, WatchersGetTheirBytesUntilUnwatched) {
  auto l = MustStart();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd a(sv[0]), b(sv[1]);
  Reader r(*l, a.get());
  OnLoop(*l, [&] { EXPECT_TRUE(l->Watch(a.get(), EPOLLIN, &r).ok()); });
  ASSERT_EQ(::write(b.get(), "hello ", 6), 6);
  ASSERT_EQ(::write(b.get(), "loop", 4), 4);
  b.reset();
  ASSERT_TRUE(r.eof_.WaitFor(30s));
  OnLoop(*l, [&] {
    EXPECT_EQ(r.got_, "hello loop");
    EXPECT_EQ(l->Watched(), 0u);
    EXPECT_FALSE(l->Change(a.get(), EPOLLIN).ok());
  });
}

// A watcher that removes another whose event came in the same wake-up:
// the removed one is not called.
class Remover : public Watcher {
 public:
  Remover(Loop& l, int self, int other) : l_(l), self_(self), other_(other) {}
  void OnReady(uint32_t) override {
    char c;
    [[maybe_unused]] ssize_t n = ::read(self_, &c, 1);
    l_.Unwatch(self_);
    l_.Unwatch(other_);
    calls_++;
    called_->Notify();
  }
  int calls_ = 0;
  std::shared_ptr<base::Notification> called_ = std::make_shared<base::Notification>();

 private:
  Loop& l_;
  const int self_, other_;
};

TEST(LoopTest, AWatcherRemovedDuringAWakeUpIsNotCalled) {
  auto l = MustStart();
  int s1[2], s2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s1), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s2), 0);
  base::Fd a1(s1[0]), b1(s1[1]), a2(s2[0]), b2(s2[1]);
  // Both ready before the loop looks: one wake-up reports both.
  ASSERT_EQ(::write(b1.get(), "x", 1), 1);
  ASSERT_EQ(::write(b2.get(), "y", 1), 1);
  Remover r1(*l, a1.get(), a2.get()), r2(*l, a2.get(), a1.get());
  r2.called_ = r1.called_;
  OnLoop(*l, [&] {
    ASSERT_TRUE(l->Watch(a1.get(), EPOLLIN, &r1).ok());
    ASSERT_TRUE(l->Watch(a2.get(), EPOLLIN, &r2).ok());
  });
  ASSERT_TRUE(r1.called_->WaitFor(30s));
  // Whichever ran first removed both: the other is never called.
  OnLoop(*l, [&] {
    EXPECT_EQ(l->Watched(), 0u);
    EXPECT_EQ(r1.calls_ + r2.calls_, 1);
  });
}

TEST(LoopTest, TheLastHolderMayLetGoOnTheLoopsOwnThread) {
  auto l = MustStart();
  base::Notification gone;
  struct Signal {
    base::Notification* n = nullptr;
    ~Signal() {
      if (n != nullptr) n->Notify();
    }
  };
  auto holder = std::make_shared<Signal>();
  holder->n = &gone;
  // The task holds the loop and is the last to: the loop is destroyed on
  // its own thread, at the end of the task's wake-up.
  Loop* raw = l.get();
  ASSERT_TRUE(raw->Post([l = std::move(l), h = std::move(holder)]() mutable {}));
  ASSERT_TRUE(gone.WaitFor(30s));
}

TEST(LoopTest, DestroyingTheLoopDropsTasksNotRun) {
  auto l = MustStart();
  base::Notification block, started;
  ASSERT_TRUE(l->Post([&] {
    started.Notify();
    block.WaitFor(30s);
  }));
  ASSERT_TRUE(started.WaitFor(30s));
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> weak = owned;
  ASSERT_TRUE(l->Post([o = std::move(owned)] { ADD_FAILURE() << "ran after stop"; }));
  l->Stop();
  block.Notify();
  // The thread has ended: the loop is destroyed here, and with it the task.
  l->StopAndWait();
  l.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace loop
