// pureFd: its direct writes (TryWrite, TryWriteV) never wait, leave the
// device in blocking mode, and drop nothing that Write would not drop; its
// reads end the old host's stream where SerialInput says, and keep the
// next host's bytes for the next session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/test_blocked.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/backend/serialport/test_frames.h"
#include "pkg/log/logger.h"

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

// The shared logger's records while it lives, in the plain layout.
class CaptureRecords {
 public:
  CaptureRecords() {
    logging::Std().SetOutput(std::make_unique<Writer>(this));
    logging::Std().SetLayout(logging::Layout::kPlain);
  }
  ~CaptureRecords() { logging::Std().SetOutput(logging::FdWriter::Borrow(2)); }
  bool Has(const std::string& record) {
    std::lock_guard<std::mutex> l(mu_);
    return std::find(records_.begin(), records_.end(), record) != records_.end();
  }

 private:
  struct Writer : logging::Writer {
    explicit Writer(CaptureRecords* c) : c_(c) {}
    base::Status Write(std::string_view record) override {
      std::lock_guard<std::mutex> l(c_->mu_);
      c_->records_.emplace_back(record);
      return base::Ok();
    }
    CaptureRecords* c_;
  };
  std::mutex mu_;
  std::vector<std::string> records_;
};

class PureFdCarry : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    device_ = base::Fd(sv[0]);
    host_ = base::Fd(sv[1]);
  }
  std::string ReadAll(pureFd& fd) {
    std::string got;
    char buf[7];  // small, so bytes come in several reads
    for (;;) {
      auto r = fd.Read(buf, sizeof buf);
      EXPECT_TRUE(r.ok());
      if (!r.ok() || *r == 0) return got;
      got.append(buf, *r);
    }
  }
  base::Fd device_, host_;
  std::shared_ptr<Carry> carry_ = std::make_shared<Carry>();
};

TEST_F(PureFdCarry, EndsTheOldHostsStreamAndKeepsTheNewHostsBytes) {
  const std::string old_host = Syn(1) + Data(1, "applied once");
  const std::string new_host = Syn(1) + Data(1, "for the next session");
  const std::string later = Data(1, " and more");
  {
    pureFd fd(std::move(device_), carry_);
    ASSERT_TRUE(Send(host_.get(), old_host + new_host.substr(0, 5)));
    char buf[64];
    auto r = fd.Read(buf, sizeof buf);  // the partial header is held back
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(std::string(buf, *r), old_host);
    ASSERT_TRUE(Send(host_.get(), new_host.substr(5)));
    r = fd.Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);  // the old host's stream ends here
    // Frames of the old session no longer reach the device.
    ASSERT_TRUE(fd.Write("stale answer", 12).ok());
    ASSERT_TRUE(Send(host_.get(), later));
  }  // the device is handed over, not closed
  EXPECT_EQ(carry_->Size(), new_host.size());
  char sink[16];
  EXPECT_EQ(::recv(host_.get(), sink, sizeof sink, MSG_DONTWAIT), -1) << "the old session's write reached the host";
  base::Fd device = carry_->TakeDevice();
  ASSERT_TRUE(device.valid());

  // The next session reads the carried bytes first, then the device.
  pureFd next(std::move(device), carry_);
  ASSERT_TRUE(Send(host_.get(), Data(1, "!")));
  ::shutdown(host_.get(), SHUT_WR);
  EXPECT_EQ(ReadAll(next), new_host + later + Data(1, "!"));
  EXPECT_EQ(carry_->Size(), 0u);
}

TEST_F(PureFdCarry, AHangUpKeepsTheDeviceAndPassesAShortHeaderOn) {
  const std::string bytes = Syn(1) + Data(1, "x") + Syn(3).substr(0, 4);
  {
    pureFd fd(std::move(device_), carry_);
    ASSERT_TRUE(Send(host_.get(), bytes));
    ::shutdown(host_.get(), SHUT_WR);
    // The session sees the short header and then the end ("unexpected EOF").
    EXPECT_EQ(ReadAll(fd), bytes);
    EXPECT_TRUE(fd.Write("x", 1).ok());  // dropped: the host has left
  }
  EXPECT_EQ(carry_->Size(), 0u);
  EXPECT_TRUE(carry_->TakeDevice().valid());
}

// The host dies inside a frame header and the next host's bytes complete
// it: the header is invalid, so the old host's stream ends there (a record
// says why), and the next session drops the bytes before the new host's
// first frame (a record counts them) and reads the new host's bytes.
TEST_F(PureFdCarry, AnInvalidFrameEndsTheOldStreamAndTheNextSessionSearches) {
  CaptureRecords records;
  const std::string old_host = Syn(1) + Data(1, "applied") + Data(1, "x").substr(0, 1);
  const std::string new_host = Syn(1) + Data(1, "first call");
  {
    pureFd fd(std::move(device_), carry_);
    ASSERT_TRUE(Send(host_.get(), old_host + new_host));
    EXPECT_EQ(ReadAll(fd), Syn(1) + Data(1, "applied"));  // ends without a hang-up
    EXPECT_TRUE(fd.Write("stale answer", 12).ok());
  }
  EXPECT_TRUE(records.Has("level=warning msg=invalid frame from the host (flags 0x100): its session ends; carried " +
                          std::to_string(1 + new_host.size()) + " bytes to the next session\n"));
  char sink[16];
  EXPECT_EQ(::recv(host_.get(), sink, sizeof sink, MSG_DONTWAIT), -1) << "the old session's write reached the host";
  base::Fd device = carry_->TakeDevice();
  ASSERT_TRUE(device.valid());
  pureFd next(std::move(device), carry_);
  ::shutdown(host_.get(), SHUT_WR);
  EXPECT_EQ(ReadAll(next), new_host);
  EXPECT_TRUE(records.Has("level=warning msg=dropped 1 bytes before the next host's first frame\n"));
}

// A new host whose first frame is no frame a host sends: the session gets
// that frame (and fails on it, if it judges so itself), and the next read
// fails, with nothing carried and the device closed afterwards.
TEST_F(PureFdCarry, AnInvalidFirstFrameFailsTheRead) {
  {
    pureFd fd(std::move(device_), carry_);
    ASSERT_TRUE(Send(host_.get(), std::string(40, '\0')));
    char buf[64];
    auto r = fd.Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 12u);
    r = fd.Read(buf, sizeof buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "the host's first frame is invalid: Data on stream 0");
  }
  EXPECT_EQ(carry_->Size(), 0u);
  EXPECT_FALSE(carry_->TakeDevice().valid());
}

TEST_F(PureFdCarry, OtherEndsCloseTheDevice) {
  {
    pureFd fd(std::move(device_), carry_);
    ASSERT_TRUE(Send(host_.get(), Syn(1)));
    char buf[16];
    ASSERT_TRUE(fd.Read(buf, sizeof buf).ok());
    fd.Close();  // e.g. the session ended on a protocol error
  }
  EXPECT_FALSE(carry_->TakeDevice().valid());
  char sink[16];
  EXPECT_EQ(::recv(host_.get(), sink, sizeof sink, 0), 0) << "the device is still open";
}

}  // namespace
}  // namespace serialport
