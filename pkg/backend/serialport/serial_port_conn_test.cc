// Serve cycles over a pseudo-terminal standing in for the virtio port: the
// slave is "the device", the master is the host end.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/io.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/backend/serialport/test_frames.h"
#include "pkg/backend/testing/stream_queue.h"
#include "pkg/backend/transport.h"
#include "pkg/log/logger.h"
#include "pkg/yamux/session.h"

namespace serialport {
namespace {

using namespace std::chrono_literals;

class CaptureWriter : public logging::Writer {
 public:
  CaptureWriter(std::mutex* mu, std::vector<std::string>* out) : mu_(mu), out_(out) {}
  base::Status Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(*mu_);
    out_->emplace_back(record);
    return base::Ok();
  }

 private:
  std::mutex* mu_;
  std::vector<std::string>* out_;
};

// The host end of the pty (the master) as the transport under the host's
// yamux session. A read waits in poll(), so Close() and WakeReader() (two
// eventfds) end its wait; writes are the test's few small frames, which the
// pty takes at once. The master is closed with the transport: the guest
// side then sees the hang-up.
class PtyHost : public backend::Transport {
 public:
  explicit PtyHost(base::Fd master)
      : fd_(std::move(master)),
        closed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  base::Result<size_t> ReadV(const iovec* iov, int n) override {
    for (;;) {
      pollfd p[3] = {{fd_.get(), POLLIN, 0}, {closed_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno != EINTR) return base::LastSysError();
      if (p[1].revents != 0) return base::Error("closed");
      if (p[2].revents != 0) {
        uint64_t v;
        if (::read(wake_.get(), &v, sizeof v) < 0) return base::LastSysError();
        return base::Error::Sys(EAGAIN);
      }
      if (p[0].revents == 0) continue;
      const ssize_t r = ::readv(fd_.get(), iov, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EIO) return size_t{0};  // the guest side is closed
      if (errno != EINTR && errno != EAGAIN) return base::LastSysError();
    }
  }
  size_t TryReadV(const iovec*, int) override { return 0; }  // every read goes through ReadV
  void WakeReader() override { Signal(wake_); }
  base::Status WriteV(const iovec* iov, int n) override {
    std::string all;
    for (int i = 0; i < n; i++) all.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return base::WriteAll(fd_.get(), all.data(), all.size());
  }
  size_t TryWriteV(const iovec*, int) override { return 0; }  // every write goes through WriteV
  void Close() override { Signal(closed_); }

 private:
  static void Signal(const base::Fd& fd) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(fd.get(), &one, sizeof one);
    (void)ignored;
  }
  const base::Fd fd_, closed_, wake_;
};

class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Std().SetOutput(std::make_unique<CaptureWriter>(&mu_, &records_));
    logging::Std().SetLayout(logging::Layout::kPlain);
    master_ = base::Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master_.valid());
    ASSERT_EQ(::grantpt(master_.get()), 0);
    ASSERT_EQ(::unlockpt(master_.get()), 0);
    path_ = ::ptsname(master_.get());
    // Raw mode, so yamux bytes pass unchanged.
    base::Fd slave(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(slave.valid());
    termios t;
    ASSERT_EQ(::tcgetattr(slave.get(), &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave.get(), TCSANOW, &t), 0);
  }
  void TearDown() override { logging::Std().SetOutput(logging::FdWriter::Borrow(2)); }

  bool HasRecord(const std::string& needle) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& r : records_)
      if (r.find(needle) != std::string::npos) return true;
    return false;
  }

  std::mutex mu_;  // guards records_
  std::vector<std::string> records_;
  base::Fd master_;
  std::string path_;
};

TEST_F(PtyPort, ServesStreamsUntilTheHostHangsUp) {
  serialPortConn port(path_, Options{});
  auto listener = port.Listen();
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  backend::testing::StreamQueue served(*(*listener)->AsStreams());
  EXPECT_TRUE(HasRecord("level=info msg=open " + path_ + " success\n"));
  EXPECT_TRUE(HasRecord("level=info msg=New serial channel event\n"));

  auto host = yamux::Session::Client(std::make_unique<PtyHost>(std::move(master_)), yamux::DefaultServerConfig(nullptr));
  ASSERT_TRUE(host.ok());
  auto out = (*host)->Open();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE((*out)->Write("ping", 4).ok());
  auto in = served.Accept();
  ASSERT_TRUE(in.ok());
  char buf[4];
  ASSERT_TRUE((*in)->Read(buf, 4).ok());
  ASSERT_TRUE((*in)->Write(buf, 4).ok());
  ASSERT_TRUE((*out)->Read(buf, 4).ok());
  EXPECT_EQ(std::string(buf, 4), "ping");

  host->reset();  // the host hangs up; its session closes the master
  auto end = served.Accept();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(port.Teardown().ok());
  // A pty reports the hang-up either as end of stream or as EIO.
  const std::string& reason = end.error().Text();
  EXPECT_TRUE(reason == "EOF" || reason == "input/output error") << reason;
  if (reason != "EOF") {
    EXPECT_TRUE(HasRecord("msg=pureFd Read info 0 err: input/output error"));
    EXPECT_TRUE(HasRecord("level=warning msg=yamux message: "));
  }
}

// A host that left and a new one that connected before the guest saw the
// hang-up: the new host's first frame ends the running cycle as a hang-up,
// and the next cycle's session gets its bytes, none lost.
TEST_F(PtyPort, ANewHostStartingOverIsServedByTheNextCycle) {
  serialPortConn port(path_, Options{});
  auto listener = port.Listen();
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  backend::testing::StreamQueue served(*(*listener)->AsStreams());
  ASSERT_TRUE(Send(master_.get(), Syn(1) + Data(1, "first")));
  auto first = served.Accept();
  ASSERT_TRUE(first.ok());
  char buf[16];
  auto r = (*first)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "first");

  const std::string new_host = Syn(1) + Data(1, "second");
  ASSERT_TRUE(Send(master_.get(), new_host));
  auto end = served.Accept();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Text(), "EOF");  // a normal end of the cycle
  listener->reset();
  ASSERT_TRUE(port.Teardown().ok());
  EXPECT_TRUE(HasRecord("level=warning msg=host reconnected before its previous session ended; carried " +
                        std::to_string(new_host.size()) + " bytes to the next session\n"));
  // The new host goes on sending while no session runs.
  ASSERT_TRUE(Send(master_.get(), Data(1, " and third")));

  auto next = port.Listen();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_TRUE(HasRecord("level=info msg=" + path_ + " kept open for the next host\n"));
  backend::testing::StreamQueue next_served(*(*next)->AsStreams());
  auto second = next_served.Accept();
  ASSERT_TRUE(second.ok());
  std::string got;
  while (got.size() < 16) {
    r = (*second)->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    ASSERT_GT(*r, 0u);
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "second and third");
  (*next)->Close();
  EXPECT_FALSE(next_served.Accept().ok());  // the session ended
  EXPECT_TRUE(port.Teardown().ok());
}

// A host that hangs up inside a Data body, and a next host that connects
// before the guest saw the hang-up: the next host's bytes go into that
// body. Once the input stops there, the next host's whole start is found
// at the end of the body, and the next cycle serves it from its first byte.
// A live host that pauses inside its body is not cut.
TEST_F(PtyPort, AHostCutShortInsideABodyIsFollowedByTheNextHost) {
  serialPortConn port(path_, Options{});
  auto listener = port.Listen();
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  backend::testing::StreamQueue served(*(*listener)->AsStreams());
  // A live host: half a body, a pause well past the stall, the rest.
  const std::string body(1000, 'b');
  const std::string frame = Data(1, body);
  ASSERT_TRUE(Send(master_.get(), Syn(1) + frame.substr(0, 512)));
  auto live = served.Accept();
  ASSERT_TRUE(live.ok());
  std::string got;
  char buf[2048];
  while (got.size() < 500) {
    auto r = (*live)->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok() && *r > 0);
    got.append(buf, *r);
  }
  std::this_thread::sleep_for(100ms);  // a pause inside the body: no cut may come of it
  ASSERT_TRUE(Send(master_.get(), frame.substr(512)));
  while (got.size() < body.size()) {
    auto r = (*live)->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok() && *r > 0) << "the live host was cut";
    got.append(buf, *r);
  }
  EXPECT_EQ(got, body);
  // Now a frame cut short (its host left) and a next host.
  ASSERT_TRUE(Send(master_.get(), Data(1, std::string(4000, 'c')).substr(0, 700)));
  const std::string next_host = Syn(1) + Data(1, "next host");
  ASSERT_TRUE(Send(master_.get(), next_host));
  auto end = served.Accept();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Text(), "unexpected EOF");
  listener->reset();
  ASSERT_TRUE(port.Teardown().ok());
  EXPECT_TRUE(HasRecord("carried " + std::to_string(next_host.size()) + " bytes to the next session"));

  auto next = port.Listen();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  backend::testing::StreamQueue next_served(*(*next)->AsStreams());
  auto in = next_served.Accept();
  ASSERT_TRUE(in.ok()) << in.error().Text();
  auto r = (*in)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "next host");
  (*next)->Close();
  EXPECT_FALSE(next_served.Accept().ok());
  EXPECT_TRUE(port.Teardown().ok());
}

// One live host whose threads race to the port opens its streams with
// SYNs out of id order: the session accepts every stream, and every byte
// reaches its stream. Each order is a serve cycle of its own.
TEST_F(PtyPort, ALiveHostsSynsInAnyOrderReachTheirStreams) {
  serialPortConn port(path_, Options{});
  const std::vector<std::vector<uint32_t>> orders = {{1, 5, 3}, {3, 1}, {1, 3, 7, 5}, {1, 201, 3}};
  for (const auto& order : orders) {
    SCOPED_TRACE(testing::PrintToString(order));
    auto listener = port.Listen();
    ASSERT_TRUE(listener.ok()) << listener.error().Text();
    backend::testing::StreamQueue served(*(*listener)->AsStreams());
    std::string bytes;
    for (uint32_t id : order) bytes += Syn(id) + Data(id, "call " + std::to_string(id) + ";");
    for (uint32_t id : order) bytes += Data(id, "more " + std::to_string(id) + ";");
    ASSERT_TRUE(Send(master_.get(), bytes));
    std::set<std::string> got;
    for (size_t i = 0; i < order.size(); i++) {
      auto in = served.Accept();
      ASSERT_TRUE(in.ok()) << in.error().Text();
      std::string text;
      char buf[64];
      while (std::count(text.begin(), text.end(), ';') < 2) {
        auto r = (*in)->Read(buf, sizeof buf);
        ASSERT_TRUE(r.ok()) << r.error().Text();
        ASSERT_GT(*r, 0u);
        text.append(buf, *r);
      }
      got.insert(text);
    }
    std::set<std::string> want;
    for (uint32_t id : order) want.insert("call " + std::to_string(id) + ";more " + std::to_string(id) + ";");
    EXPECT_EQ(got, want);
    (*listener)->Close();
    EXPECT_FALSE(served.Accept().ok());  // the session ended
    EXPECT_TRUE(port.Teardown().ok());
  }
  EXPECT_FALSE(HasRecord("carried"));
}

// A new host whose first bytes are no yamux frame: the cycle's session
// fails with an error that says what came (the serve loop logs it as "rpc
// serve error: ..."), nothing is dropped silently, and the next cycle
// serves the next host.
TEST_F(PtyPort, ANewHostsInvalidFirstBytesFailTheSession) {
  const struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"garbage", "\x7f" "ELF and other bytes of no frame", "invalid protocol version"},
      {"raw HTTP/2", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "invalid protocol version"},
      {"zeros", std::string(12, '\0'), "the host's first frame is invalid: Data on stream 0"},
  };
  serialPortConn port(path_, Options{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = port.Listen();
    ASSERT_TRUE(listener.ok()) << listener.error().Text();
    backend::testing::StreamQueue served(*(*listener)->AsStreams());
    ASSERT_TRUE(Send(master_.get(), c.bytes));
    auto end = served.Accept();
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().Text(), c.error);
    listener->reset();
    ASSERT_TRUE(port.Teardown().ok());

    auto next = port.Listen();
    ASSERT_TRUE(next.ok()) << next.error().Text();
    backend::testing::StreamQueue next_served(*(*next)->AsStreams());
    ASSERT_TRUE(Send(master_.get(), Syn(1) + Data(1, "served")));
    auto in = next_served.Accept();
    ASSERT_TRUE(in.ok()) << in.error().Text();
    char buf[16];
    auto r = (*in)->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(buf, *r), "served");
    (*next)->Close();
    EXPECT_FALSE(next_served.Accept().ok());  // the session ended
    EXPECT_TRUE(port.Teardown().ok());
  }
  EXPECT_FALSE(HasRecord("dropped"));
}

TEST_F(PtyPort, TeardownWaitsForTheSessionAtMostItsLimit) {
  Options o;
  o.teardown_wait = 50ms;
  serialPortConn port(path_, o);
  auto listener = port.Listen();
  ASSERT_TRUE(listener.ok());
  backend::testing::StreamQueue served(*(*listener)->AsStreams());
  auto st = port.Teardown();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "timeout waiting for yamux channel to close");
  // That Teardown closed the session: the next one finds it ended.
  EXPECT_FALSE(served.Accept().ok());
  EXPECT_TRUE(port.Teardown().ok());
}

std::atomic<int> g_handled{0};
void CountSignal(int) { g_handled++; }

// The number of the system call the thread is blocked in, or -1.
long BlockedIn(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (f >> nr) ? nr : -1;
}

// A signal handled while Listen waits for the host (as the stack dump's
// capture signal is, SA_RESTART and all) must not end the wait. The device
// is a FIFO whose buffer is full: not writable until the test drains it.
TEST(SerialPortConnTest, TheWaitForTheHostSurvivesAHandledSignal) {
  char dir[] = "/tmp/serial-wait-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/vport";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  base::Fd other_end(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(other_end.valid());
  char chunk[4096] = {};
  while (::write(other_end.get(), chunk, sizeof chunk) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  g_handled = 0;
  struct sigaction sa {}, old {};
  sa.sa_handler = CountSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);

  serialPortConn port(path, Options{});
  std::atomic<pid_t> tid{0};
  base::Result<std::unique_ptr<backend::Listener>> listener = base::Error("not run");
  std::thread waiter([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    listener = port.Listen();
  });
  // Blocked in epoll_wait (or epoll_pwait) on the full FIFO.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((tid == 0 || (BlockedIn(tid) != SYS_epoll_wait && BlockedIn(tid) != SYS_epoll_pwait)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);  // polling for the wait, bounded
  }
  EXPECT_TRUE(BlockedIn(tid) == SYS_epoll_wait || BlockedIn(tid) == SYS_epoll_pwait);
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), tid.load(), SIGUSR2), 0);
  while (g_handled == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(g_handled, 1);
  // Room in the FIFO: the "host" is there, and the wait ends.
  while (::read(other_end.get(), chunk, sizeof chunk) > 0) {
  }
  waiter.join();
  ::sigaction(SIGUSR2, &old, nullptr);
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  (*listener)->Close();
  EXPECT_TRUE(port.Teardown().ok());
  listener = base::Error("closed");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(SerialPortConnTest, FailuresBeforeAnySession) {
  serialPortConn port("/nonexistent/vport9p9", Options{});
  auto st = port.waitForEvent();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "serial port IO closed");
  auto l = port.Listen();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Text(), "open path /nonexistent/vport9p9: no such file or directory");
  EXPECT_TRUE(port.Teardown().ok());
}

TEST(YamuxWriterTest, EachLineBecomesAWarningRecord) {
  std::mutex mu;
  std::vector<std::string> records;
  logging::Std().SetOutput(std::make_unique<CaptureWriter>(&mu, &records));
  logging::Std().SetLayout(logging::Layout::kPlain);
  std::string line = "2024/03/05 07:08:09 [WARN] yamux: backlog exceeded, forcing connection reset\n";
  EXPECT_EQ(yamuxWriter::Write(line), line.size());
  logging::Std().SetOutput(logging::FdWriter::Borrow(2));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("level=warning msg=yamux message: " + line, 0), 0u) << records[0];
}

}  // namespace
}  // namespace serialport
