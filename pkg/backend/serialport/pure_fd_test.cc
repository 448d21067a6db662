// pureFd's direct writes (TryWrite, TryWriteV): they never wait, leave the
// device in blocking mode, and drop nothing that Write would not drop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/test_blocked.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/backend/serialport/test_frames.h"

namespace serialport {
namespace {

// A full pipe stands in for a port whose queue is full: TryWrite takes
// what fits, returns at once when nothing does, and the descriptor is
// blocking again afterwards.
TEST(PureFdTest, TryWriteTakesWhatFitsWithoutWaiting) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::Fd rd(p[0]);
  pureFd dev{base::Fd(p[1])};
  const std::string big(1 << 20, 'x');
  const size_t took = dev.TryWrite(big.data(), big.size());
  EXPECT_GT(took, 0u);
  EXPECT_LT(took, big.size());
  EXPECT_EQ(dev.TryWrite("y", 1), 0u);
  EXPECT_EQ(::fcntl(dev.intFD(), F_GETFL) & O_NONBLOCK, 0);

  std::string got(took, '\0');
  ASSERT_TRUE(base::ReadFull(rd.get(), got.data(), got.size()).ok());
  EXPECT_EQ(got, big.substr(0, took));
  EXPECT_EQ(dev.TryWrite("z", 1), 1u);
  char c = 0;
  ASSERT_EQ(::read(rd.get(), &c, 1), 1);
  EXPECT_EQ(c, 'z');
}

// Each write is a buffer of its own on the port, so small frames (and a
// frame's header with its body) go out in one write, and large ones alone.
// A SOCK_SEQPACKET socket keeps write boundaries, so they can be seen.
TEST(PureFdTest, SmallFramesAreGatheredIntoOneWrite) {
  const std::string head(12, 'h'), body(100, 'b'), small(20, 's'), large(64 * 1024 + 1, 'L');
  const std::vector<iovec> iov = {{const_cast<char*>(head.data()), head.size()},
                                  {const_cast<char*>(body.data()), body.size()},
                                  {const_cast<char*>(small.data()), small.size()},
                                  {const_cast<char*>(large.data()), large.size()},
                                  {const_cast<char*>(small.data()), small.size()}};
  for (bool try_write : {false, true}) {
    SCOPED_TRACE(try_write ? "TryWriteV" : "WriteV");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    base::Fd host(sv[0]);
    const int room = 1 << 20;  // every write fits at once: nothing reads meanwhile
    ASSERT_EQ(::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    pureFd dev{base::Fd(sv[1])};
    // TryWriteV gathers one frame (header and body); WriteV a whole batch.
    const int n = try_write ? 2 : static_cast<int>(iov.size());
    if (try_write) {
      ASSERT_EQ(dev.TryWriteV(iov.data(), n), head.size() + body.size());
    } else {
      ASSERT_TRUE(dev.WriteV(iov.data(), n).ok());
    }
    std::vector<size_t> writes;
    std::string buf(256 * 1024, '\0');
    for (;;) {
      ssize_t r = ::recv(host.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (r <= 0) break;
      writes.push_back(static_cast<size_t>(r));
    }
    const std::vector<size_t> want =
        try_write ? std::vector<size_t>{112} : std::vector<size_t>{132, large.size(), small.size()};
    EXPECT_EQ(writes, want);
  }
}

// Once the session's host has left (a new host's first frame, or a
// hang-up), or the device was closed, nothing more reaches the host end
// through either path.
TEST(PureFdTest, NoDirectWriteAfterTheHostLeft) {
  struct Case {
    const char* name;
    std::function<void(int host, pureFd& dev)> leave;
    bool host_left;  // else closed: Write fails instead of dropping
  };
  auto read_to_end = [](pureFd& dev) {
    char buf[64];
    for (;;) {
      auto r = dev.Read(buf, sizeof buf);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      if (*r == 0) return;
    }
  };
  const Case cases[] = {
      {"a new host starts over",
       [&](int host, pureFd& dev) {
         ASSERT_TRUE(Send(host, Syn(1) + Data(1, "old") + Syn(1)));
         read_to_end(dev);
       },
       true},
      {"hang-up",
       [&](int host, pureFd& dev) {
         ASSERT_TRUE(Send(host, Syn(1) + Data(1, "old")));
         ASSERT_EQ(::shutdown(host, SHUT_WR), 0);
         read_to_end(dev);
       },
       true},
      {"closed", [](int, pureFd& dev) { dev.Close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::Fd host(sv[0]);
    pureFd dev(base::Fd(sv[1]), std::make_shared<Carry>());
    ASSERT_EQ(dev.TryWrite("before", 6), 6u);
    char buf[16];
    ASSERT_EQ(::recv(host.get(), buf, sizeof buf, MSG_DONTWAIT), 6);

    c.leave(host.get(), dev);
    EXPECT_EQ(dev.TryWrite("late", 4), 0u);
    EXPECT_EQ(dev.Write("late", 4).ok(), c.host_left);
    EXPECT_EQ(::recv(host.get(), buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
}

// A reader that looks for input before it waits gets the bytes that come
// while it looks and those that come after it gave up looking, and Close()
// ends its wait in either phase. Where the reader gives up looking soon,
// the test waits until it is seen asleep in poll (in /proc) before the late
// bytes and before Close; a reader that looks for 5 s is still looking
// when they come, right after it has the bytes before.
TEST(PureFdTest, BusyPollingReadGetsLateBytesAndEndsAtClose) {
  using namespace std::chrono_literals;
  for (auto busy_poll : {0us, 50us, 5'000'000us}) {
    SCOPED_TRACE(busy_poll.count());
    const bool sleeps = busy_poll < 1s;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::Fd host(sv[0]);
    pureFd dev{base::Fd(sv[1])};
    dev.SetBusyPoll(busy_poll);
    const std::string early = Data(1, "early"), want = early + Data(1, "late");
    std::mutex mu;
    std::string got, error;  // guarded by mu
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
      tid = base::testing::ThisThreadId();
      char buf[64];
      for (;;) {
        auto r = dev.Read(buf, sizeof buf);
        std::lock_guard<std::mutex> l(mu);
        if (!r.ok()) {
          error = r.error().Text();
          return;
        }
        got.append(buf, *r);
      }
    });
    auto wait_for = [&](const std::string& bytes) {
      for (int i = 0; i < 3000; i++) {
        {
          std::lock_guard<std::mutex> l(mu);
          if (got == bytes) return;
        }
        std::this_thread::sleep_for(10ms);  // polling for the bytes, bounded
      }
    };
    auto asleep = [&] {
      while (tid == 0) std::this_thread::yield();
      EXPECT_TRUE(base::testing::WaitBlockedIn(tid, {SYS_poll, SYS_ppoll}));
    };
    ASSERT_TRUE(Send(host.get(), early));
    wait_for(early);
    if (sleeps) asleep();
    ASSERT_TRUE(Send(host.get(), Data(1, "late")));
    // Close only once everything is read, so the reader is back in its
    // wait (looking, or asleep) when Close comes.
    wait_for(want);
    if (sleeps) asleep();
    dev.Close();
    reader.join();
    EXPECT_EQ(got, want);
    EXPECT_EQ(error, "use of closed file");
  }
}

}  // namespace
}  // namespace serialport
