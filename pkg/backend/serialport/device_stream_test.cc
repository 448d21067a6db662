// DeviceStream on a real loop, the device a socket pair's end (the other
// end is the host): where the host's stream ends, what the next session
// gets (Carry), and how writes behave once the host left or the port is
// full.
#include "pkg/backend/serialport/device_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/backend/serialport/serialport.h"
#include "pkg/backend/serialport/test_frames.h"
#include "pkg/log/logger.h"

namespace serialport {
namespace {

using namespace std::chrono_literals;

// What the stream told its receiver, for the test's thread to wait on.
class Recorder : public backend::StreamReceiver {
 public:
  void OnBytes(const uint8_t* data, size_t n) override {
    std::lock_guard<std::mutex> l(mu_);
    bytes_.append(reinterpret_cast<const char*>(data), n);
    cv_.notify_all();
  }
  void OnWritable() override {
    std::lock_guard<std::mutex> l(mu_);
    writable_++;
    cv_.notify_all();
  }
  void OnEnd(base::Status why) override {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    end_text_ = why.ok() ? "" : why.error().Text();
    cv_.notify_all();
  }
  // Waits (at most 30 s) until pred holds of the bytes, the end and the
  // count of OnWritable calls.
  bool Until(const std::function<bool(const std::string&, bool, int)>& pred) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return pred(bytes_, ended_, writable_); });
  }
  bool UntilBytes(const std::string& want) {
    return Until([&](const std::string& b, bool, int) { return b == want; });
  }
  bool UntilEnd() {
    return Until([](const std::string&, bool ended, int) { return ended; });
  }
  std::string bytes() {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_;
  }
  std::string end_text() {
    std::lock_guard<std::mutex> l(mu_);
    return end_text_;
  }
  int writable() {
    std::lock_guard<std::mutex> l(mu_);
    return writable_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string bytes_;
  bool ended_ = false;
  std::string end_text_;  // "" at an end of stream
  int writable_ = 0;
};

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

class DeviceStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Pair(SOCK_STREAM); }
  void TearDown() override {
    if (stream_) Destroy();
    loop_->StopAndWait();
  }
  void Pair(int type) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    device_ = base::Fd(sv[0]);
    host_ = base::Fd(sv[1]);
  }
  // Runs fn on the loop's thread and waits for it.
  void OnLoop(const std::function<void()>& fn) {
    std::promise<void> done;
    ASSERT_TRUE(loop_->Post([&] {
      fn();
      done.set_value();
    }));
    done.get_future().wait();
  }
  // A session's stream over device (the carried bytes first), started.
  void Open(base::Fd device) {
    rec_ = std::make_unique<Recorder>();
    OnLoop([&] {
      stream_ = std::make_unique<DeviceStream>(loop_, std::move(device), carry_, "/dev/vport0p1");
      base::Status st = stream_->Start(rec_.get());
      EXPECT_TRUE(st.ok()) << st.error().Text();
    });
  }
  // The stream's Write of iov, on the loop.
  base::Result<size_t> Write(const std::vector<iovec>& iov) {
    base::Result<size_t> r = base::Error("not run");
    OnLoop([&] { r = stream_->Write(iov.data(), static_cast<int>(iov.size())); });
    return r;
  }
  base::Result<size_t> Write(const std::string& bytes) {
    return Write(std::vector<iovec>{{const_cast<char*>(bytes.data()), bytes.size()}});
  }
  // Closes and destroys the stream (the device is closed, or carried).
  void Destroy() {
    OnLoop([&] { stream_.reset(); });
  }
  // What the host end has to read now.
  std::string HostReads() {
    std::string got;
    char buf[4096];
    for (ssize_t r; (r = ::recv(host_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, r);
    return got;
  }

  std::shared_ptr<loop::Loop> loop_ = *loop::Loop::Start("device-test");
  std::shared_ptr<Carry> carry_ = std::make_shared<Carry>();
  base::Fd device_, host_;
  std::unique_ptr<Recorder> rec_;
  std::unique_ptr<DeviceStream> stream_;
};

// A new host's first frame ends the old host's stream; the new host's
// bytes read so far and the open device go to the next session, which
// reads the carried bytes first, then the device.
TEST_F(DeviceStreamTest, EndsTheOldHostsStreamAndCarriesTheNewHostsBytes) {
  const std::string old_host = Syn(1) + Data(1, "applied once");
  const std::string new_host = Syn(1) + Data(1, "for the next session");
  const std::string later = Data(1, " and more");
  Open(std::move(device_));
  ASSERT_TRUE(Send(host_.get(), old_host + new_host.substr(0, 5)));
  ASSERT_TRUE(rec_->UntilBytes(old_host));  // the partial header is held back
  ASSERT_TRUE(Send(host_.get(), new_host.substr(5)));
  ASSERT_TRUE(rec_->UntilEnd());
  EXPECT_EQ(rec_->end_text(), "");  // the old host's stream ends here, as at a hang-up
  EXPECT_EQ(rec_->bytes(), old_host);
  auto w = Write("stale answer");  // dropped: its host has left
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 12u);
  ASSERT_TRUE(Send(host_.get(), later));
  Destroy();  // the device is handed over, not closed
  EXPECT_EQ(carry_->Size(), new_host.size());
  EXPECT_EQ(HostReads(), "") << "the old session's write reached the host";
  base::Fd device = carry_->TakeDevice();
  ASSERT_TRUE(device.valid());

  Open(std::move(device));
  ASSERT_TRUE(Send(host_.get(), Data(1, "!")));
  ASSERT_EQ(::shutdown(host_.get(), SHUT_WR), 0);
  ASSERT_TRUE(rec_->UntilEnd());
  EXPECT_EQ(rec_->end_text(), "");
  EXPECT_EQ(rec_->bytes(), new_host + later + Data(1, "!"));
  EXPECT_EQ(carry_->Size(), 0u);
}

TEST_F(DeviceStreamTest, AHangUpKeepsTheDeviceAndPassesAShortHeaderOn) {
  const std::string bytes = Syn(1) + Data(1, "x") + Syn(3).substr(0, 4);
  Open(std::move(device_));
  ASSERT_TRUE(Send(host_.get(), bytes));
  ASSERT_EQ(::shutdown(host_.get(), SHUT_WR), 0);
  // The session sees the short header and then the end ("unexpected EOF").
  ASSERT_TRUE(rec_->UntilEnd());
  EXPECT_EQ(rec_->end_text(), "");
  EXPECT_EQ(rec_->bytes(), bytes);
  auto w = Write("x");  // dropped: the host has left
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 1u);
  Destroy();
  EXPECT_EQ(carry_->Size(), 0u);
  EXPECT_TRUE(carry_->TakeDevice().valid());
}

// The host dies inside a frame and the next host's bytes complete it; the
// header read after them is invalid, so the old host's stream ends there
// (a record says why, with the bytes carried: from the header of the last
// Data frame passed on, in whose body the next host may have started), and
// the next session drops the bytes before the new host's first frame (a
// record counts them) and gets every byte of the new host's.
TEST_F(DeviceStreamTest, AnInvalidFrameEndsTheOldStreamAndTheNextSessionSearches) {
  const std::string new_host = Syn(1) + Data(1, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Data(1, "first call");
  const std::string applied = Data(1, "applied");
  const std::string long_header = Data(1, std::string(60, 'b')).substr(0, 12);
  const struct Case {
    const char* name;
    std::string old_host;    // up to where the host left
    size_t passed_new;       // bytes of the new host's the old session got
    std::string fault;
    size_t dropped;          // by the next session's search
  } cases[] = {
      {"inside a header", Syn(1) + applied + Data(1, "x").substr(0, 1), 0, "flags 0x100", applied.size() + 1},
      {"inside a body", Syn(1) + applied + long_header + std::string(30, 'b'), 30, "version 72",
       long_header.size() + 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRecords records;
    Pair(SOCK_STREAM);
    Open(std::move(device_));
    ASSERT_TRUE(Send(host_.get(), c.old_host + new_host));
    ASSERT_TRUE(rec_->UntilEnd());  // without a hang-up
    EXPECT_EQ(rec_->end_text(), "");
    const size_t whole = c.old_host.size() - (c.passed_new == 0 ? 1 : 0);  // the old host's bytes passed on
    EXPECT_EQ(rec_->bytes(), c.old_host.substr(0, whole) + new_host.substr(0, c.passed_new));
    auto w = Write("stale answer");
    ASSERT_TRUE(w.ok());
    Destroy();
    EXPECT_TRUE(records.Has("level=warning msg=invalid frame from the host (" + c.fault +
                            "): its session ends; carried " + std::to_string(c.dropped + new_host.size()) +
                            " bytes to the next session\n"));
    EXPECT_EQ(HostReads(), "") << "the old session's write reached the host";
    base::Fd device = carry_->TakeDevice();
    ASSERT_TRUE(device.valid());

    Open(std::move(device));
    ASSERT_EQ(::shutdown(host_.get(), SHUT_WR), 0);
    ASSERT_TRUE(rec_->UntilEnd());
    EXPECT_EQ(rec_->bytes(), new_host);
    EXPECT_TRUE(records.Has("level=warning msg=dropped " + std::to_string(c.dropped) +
                            " bytes before the next host's first frame\n"));
    Destroy();
  }
}

// A new host whose first frame is no frame a host sends: the session gets
// that frame (and fails on it, if it judges so itself), then the stream
// fails, with nothing carried and the device closed.
TEST_F(DeviceStreamTest, AnInvalidFirstFrameFailsTheStream) {
  Open(std::move(device_));
  ASSERT_TRUE(Send(host_.get(), std::string(40, '\0')));
  ASSERT_TRUE(rec_->UntilEnd());
  EXPECT_EQ(rec_->bytes(), std::string(12, '\0'));
  EXPECT_EQ(rec_->end_text(), "the host's first frame is invalid: Data on stream 0");
  Destroy();
  EXPECT_EQ(carry_->Size(), 0u);
  EXPECT_FALSE(carry_->TakeDevice().valid());
  char sink[16];
  EXPECT_EQ(::recv(host_.get(), sink, sizeof sink, 0), 0) << "the device is still open";
}

TEST_F(DeviceStreamTest, OtherEndsCloseTheDevice) {
  Open(std::move(device_));
  ASSERT_TRUE(Send(host_.get(), Syn(1)));
  ASSERT_TRUE(rec_->UntilBytes(Syn(1)));
  Destroy();  // e.g. the session ended on a protocol error
  EXPECT_FALSE(carry_->TakeDevice().valid());
  char sink[16];
  EXPECT_EQ(::recv(host_.get(), sink, sizeof sink, 0), 0) << "the device is still open";
}

// Once the session's host has left (a new host's first frame, or a
// hang-up), writes are dropped as if written: nothing more reaches the
// host end.
TEST_F(DeviceStreamTest, WritesAreDroppedOnceTheHostLeft) {
  const struct Case {
    const char* name;
    std::string bytes;
    bool hang_up;
  } cases[] = {
      {"a new host starts over", Syn(1) + Data(1, "old") + Syn(1), false},
      {"hang-up", Syn(1) + Data(1, "old"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair(SOCK_STREAM);
    Open(std::move(device_));
    auto w = Write("before");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, 6u);
    EXPECT_EQ(HostReads(), "before");
    ASSERT_TRUE(Send(host_.get(), c.bytes));
    if (c.hang_up) {
      ASSERT_EQ(::shutdown(host_.get(), SHUT_WR), 0);
    }
    ASSERT_TRUE(rec_->UntilEnd());
    w = Write("late");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, 4u);
    EXPECT_EQ(HostReads(), "");
    Destroy();
    carry_->Take();
    carry_->TakeDevice();
  }
}

// The port makes each write a buffer of its own, so the iovecs of one
// Write go out in one write of up to 64 KiB. A SOCK_SEQPACKET socket keeps
// write boundaries, so they can be seen.
TEST_F(DeviceStreamTest, AWritesIovecsAreGatheredIntoOneWrite) {
  const std::string head(12, 'h'), body(100, 'b'), small(20, 's'), large(64 * 1024 + 1, 'L');
  auto iov = [](std::initializer_list<const std::string*> parts) {
    std::vector<iovec> v;
    for (const std::string* p : parts) v.push_back({const_cast<char*>(p->data()), p->size()});
    return v;
  };
  const struct Case {
    const char* name;
    std::vector<iovec> iov;
    size_t took;  // one write of this many bytes
  } cases[] = {
      {"small frames", iov({&head, &body, &small}), 132},
      {"up to the limit", iov({&head, &body, &small, &large, &small}), 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair(SOCK_SEQPACKET);
    const int room = 1 << 20;  // every write fits at once: nothing reads meanwhile
    ASSERT_EQ(::setsockopt(device_.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    Open(std::move(device_));
    auto w = Write(c.iov);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    EXPECT_EQ(*w, c.took);
    std::vector<size_t> writes;
    std::string buf(256 * 1024, '\0');
    for (ssize_t r; (r = ::recv(host_.get(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) writes.push_back(r);
    EXPECT_EQ(writes, std::vector<size_t>{c.took});
    Destroy();
  }
}

// Fills the device until a Write takes nothing; returns what it took.
size_t Fill(const std::function<base::Result<size_t>(const std::string&)>& write) {
  const std::string chunk(64 * 1024, 'f');
  size_t took = 0;
  for (int i = 0; i < 1000; i++) {
    base::Result<size_t> w = write(chunk);
    if (!w.ok() || *w == 0) return took;
    took += *w;
  }
  return took;
}

// A full device takes nothing, never waiting; once the host has read,
// OnWritable follows, and the device takes bytes again.
TEST_F(DeviceStreamTest, AFullDeviceTakesNothingAndOnWritableFollows) {
  const int room = 4096;
  ASSERT_EQ(::setsockopt(device_.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
  Open(std::move(device_));
  const size_t took = Fill([&](const std::string& b) { return Write(b); });
  ASSERT_GT(took, 0u);
  auto w = Write("y");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 0u);
  EXPECT_EQ(rec_->writable(), 0);
  std::string got;
  while (got.size() < took) got += HostReads();
  EXPECT_EQ(got, std::string(took, 'f'));
  ASSERT_TRUE(rec_->Until([](const std::string&, bool, int writable) { return writable > 0; }));
  w = Write("z");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 1u);
  EXPECT_EQ(HostReads(), "z");
}

// The host hangs up while the session has stopped reading (its writer is
// waiting for room): the writes queued for the host are dropped, OnWritable
// follows so the writer drains, and at resume the session gets the host's
// last bytes and then the end.
TEST_F(DeviceStreamTest, AHangUpWhileReadingIsPaused) {
  const int room = 4096;
  ASSERT_EQ(::setsockopt(device_.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
  Open(std::move(device_));
  ASSERT_GT(Fill([&](const std::string& b) { return Write(b); }), 0u);
  OnLoop([&] { stream_->PauseReading(true); });
  const std::string last = Syn(1) + Data(1, "last call");
  ASSERT_TRUE(Send(host_.get(), last));
  ASSERT_EQ(::shutdown(host_.get(), SHUT_RDWR), 0);  // the hang-up (a close would reset: unread bytes)
  ASSERT_TRUE(rec_->Until([](const std::string&, bool, int writable) { return writable > 0; }));
  EXPECT_EQ(rec_->bytes(), "");  // nothing delivered while paused
  auto w = Write("stale");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 5u);  // dropped: the host has left
  OnLoop([&] { stream_->PauseReading(false); });
  ASSERT_TRUE(rec_->UntilEnd());
  EXPECT_EQ(rec_->end_text(), "");
  EXPECT_EQ(rec_->bytes(), last);
}

}  // namespace
}  // namespace serialport
