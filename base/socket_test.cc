/*
 * Exercises the socket helpers over real Unix sockets, plus AdvanceIov on plain memory. The two
 * Acceptor tests run Accept on a second thread and act on it from the main one through Wake and
 * Close; that thread's result is read only after join. Leftover socket files are unlinked before
 * binding, since Listen does not remove them and bind would fail on an existing path.
 */
#include "base/socket.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/notification.h"
#include "base/test_blocked.h"
#include "gtest/gtest.h"

namespace base {
namespace {

std::string TempSocketPath(const char *name) {
  // The process id keeps test runs in parallel from sharing a path.
  return "/tmp/base_socket_test_" + std::to_string(::getpid()) + "_" + name;
}

TEST(SocketTest, ListenAcceptDialOverAUnixPath) {
  const std::string path = TempSocketPath("echo");
  ::unlink(path.c_str());
  auto lis = Listen(SocketAddress::Unix(path), {});
  ASSERT_TRUE(lis.ok()) << lis.error().Text();
  auto acceptor = Acceptor::Make(std::move(*lis), "listener closed");
  ASSERT_TRUE(acceptor.ok());
  // 0 takes Dial's plain connect, 2000 the bounded one. One thread is enough: the connect
  // completes once the connection is in the listener's backlog, before Accept is called.
  for (auto timeout :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(2000)}) {
    auto c = Dial(SocketAddress::Unix(path), timeout);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto s = (*acceptor)->Accept();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // The dialled socket is blocking again after a bounded connect.
    EXPECT_EQ(::fcntl(c->get(), F_GETFL) & O_NONBLOCK, 0);
    char two[2] = {'h', 'i'};
    iovec iov[2] = {{two, 1}, {two + 1, 1}};
    auto sent = SendV(c->get(), iov, 2, false);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 2u);
    char got[2];
    ASSERT_TRUE(ReadFull(s->get(), got, 2).ok());
    EXPECT_EQ(std::string(got, 2), "hi");
  }
  ::unlink(path.c_str());
}

TEST(SocketTest, FailuresNameTheirStep) {
  const std::string path = TempSocketPath("missing");
  ::unlink(path.c_str());
  struct Case {
    const char *name;
    std::chrono::milliseconds timeout;
  };
  // Both of Dial's branches must give the same text for a missing path.
  for (const Case &c : {Case{"blocking", std::chrono::milliseconds(0)},
                        Case{"bounded", std::chrono::milliseconds(500)}}) {
    SCOPED_TRACE(c.name);
    auto d = Dial(SocketAddress::Unix(path), c.timeout);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), "connect: no such file or directory");
    EXPECT_EQ(StepCause(d.error()).Text(), "no such file or directory");
  }
  // A path in a directory that does not exist cannot be bound.
  auto l = Listen(SocketAddress::Unix("/nonexistent-dir/x.sock"), {});
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "bind");
  EXPECT_EQ(l.error().Errno(), ENOENT);
}

// Close ends an Accept that is blocked in poll (seen in /proc), and one
// that comes after it.
TEST(SocketTest, CloseWakesABlockedAccept) {
  for (const bool blocked_first : {true, false}) {
    SCOPED_TRACE(blocked_first ? "closed while blocked" : "closed before accept");
    const std::string path = TempSocketPath("close");
    ::unlink(path.c_str());
    auto lis = Listen(SocketAddress::Unix(path), {});
    ASSERT_TRUE(lis.ok());
    auto acceptor = Acceptor::Make(std::move(*lis), "listener closed");
    ASSERT_TRUE(acceptor.ok());
    if (!blocked_first) (*acceptor)->Close();
    std::atomic<pid_t> tid{0};
    // Result has no default constructor for Fd, so it starts as an error that the thread replaces.
    Result<Fd> got = Error("not yet");
    std::thread t([&] {
      tid = testing::ThisThreadId();
      got = (*acceptor)->Accept();
    });
    if (blocked_first) {
      while (tid == 0) std::this_thread::yield();
      // Without this wait Close could come before the poll, and the case would repeat the other
      // one.
      EXPECT_TRUE(testing::WaitBlockedIn(tid, {SYS_poll, SYS_ppoll}));
      (*acceptor)->Close();
    }
    t.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "listener closed");
    EXPECT_FALSE((*acceptor)->Accept().ok()); // and every later one
    ::unlink(path.c_str());
  }
}

// Wake runs on_wake on the accepting thread, which then goes on waiting and
// takes the next connection. A Wake ends a Pause early; Close ends it with
// false and runs no on_wake.
TEST(SocketTest, WakeRunsOnWakeOnTheAcceptingThread) {
  using namespace std::chrono_literals;
  const std::string path = TempSocketPath("wake");
  ::unlink(path.c_str());
  auto lis = Listen(SocketAddress::Unix(path), {.nonblocking = true});
  ASSERT_TRUE(lis.ok());
  auto made = Acceptor::Make(std::move(*lis), "listener closed");
  ASSERT_TRUE(made.ok());
  Acceptor &acceptor = **made;
  Notification woken;
  std::thread::id ran_on;
  Result<Fd> got = Error("not yet");
  std::thread t([&] {
    got = acceptor.Accept([&] {
      ran_on = std::this_thread::get_id();
      woken.Notify();
    });
  });
  // Taken before the join, which resets the id of t.
  const std::thread::id accepting = t.get_id();
  // It does not matter whether the thread has reached its poll yet: the eventfd holds the wake-up
  // until it is read.
  acceptor.Wake();
  ASSERT_TRUE(woken.WaitFor(10s));
  EXPECT_EQ(ran_on, accepting);
  auto c = Dial(SocketAddress::Unix(path));
  ASSERT_TRUE(c.ok());
  t.join();
  EXPECT_TRUE(got.ok());

  int wakes = 0;
  const auto count = [&] { ++wakes; };
  acceptor.Wake();
  const auto start = std::chrono::steady_clock::now();
  // The wake-up is already pending, so Pause returns long before its 10 s and the run is counted.
  EXPECT_TRUE(acceptor.Pause(10s, count));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(acceptor.Pause(10ms, count)); // nothing came: the time is up
  acceptor.Close();
  // closed_ is set, so Pause returns false at once, before polling, and the count stays at 1.
  EXPECT_FALSE(acceptor.Pause(10s, count));
  EXPECT_EQ(wakes, 1);
  ::unlink(path.c_str());
}

TEST(SocketTest, AdvanceIovSkipsWholeAndPartEntries) {
  char buf[10] = {};
  struct Case {
    size_t sent;
    int want_n;
    size_t want_first_len;
  };
  // Sent 2 ends exactly on an entry border, so the next entry is left whole at 3; 4 goes 2 bytes
  // into it and leaves 1; 10 uses up everything.
  for (const Case &c : {Case{0, 3, 2}, Case{1, 3, 1}, Case{2, 2, 3},
                        Case{4, 2, 1}, Case{10, 0, 0}}) {
    SCOPED_TRACE(c.sent);
    iovec iov[3] = {{buf, 2}, {buf + 2, 3}, {buf + 5, 5}};
    iovec *v = iov;
    int n = 3;
    AdvanceIov(&v, &n, c.sent);
    EXPECT_EQ(n, c.want_n);
    // With no entries left v points past the array and must not be read.
    if (n > 0) {
      EXPECT_EQ(v->iov_len, c.want_first_len);
    }
  }
}

} // namespace
} // namespace base
