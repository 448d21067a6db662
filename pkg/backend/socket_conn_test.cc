#include "pkg/backend/socket_conn.h"

#include <dirent.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/test_blocked.h"
#include "base/test_pattern.h"
#include "base/thread.h"
#include "pkg/backend/poller.h"
#include "pkg/backend/testing/recording_handler.h"

namespace backend {
namespace {

std::string TempSocketPath() {
  char tmpl[] = "/tmp/balsa-sock-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return std::string(tmpl) + "/s";
}

TEST(SocketConnTest, AcceptDialRoundTripAndEndOfStream) {
  auto path = TempSocketPath();
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ((*l)->LocalAddress(), path);
  auto c = DialUnix(path);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*c)->Write("ping", 4).ok());
  char buf[8];
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
  (*c)->Close();
  n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

// Whatever call a blocked Accept or Read waits in.
constexpr std::initializer_list<long> kWaits = {SYS_poll,  SYS_ppoll, SYS_accept,     SYS_accept4,
                                                SYS_read,  SYS_recvfrom, SYS_epoll_wait, SYS_epoll_pwait};

// The closing thread waits until this one is seen blocked (in /proc), so
// the close always meets a waiting Accept or Read.
TEST(SocketConnTest, CloseFromAnotherThreadWakesAcceptAndRead) {
  const pid_t self = base::testing::ThisThreadId();
  auto path = TempSocketPath();
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  bool saw_accept_wait = false;
  std::thread closer([&] {
    saw_accept_wait = base::testing::WaitBlockedIn(self, kWaits);
    (*l)->Close();
  });
  auto a = (*l)->Accept();
  closer.join();
  EXPECT_TRUE(saw_accept_wait);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "use of closed network connection");

  auto l2 = ListenUnix(path);
  ASSERT_TRUE(l2.ok());
  auto c = DialUnix(path);
  ASSERT_TRUE(c.ok());
  auto s = (*l2)->Accept();
  ASSERT_TRUE(s.ok());
  bool saw_read_wait = false;
  std::thread closer2([&] {
    saw_read_wait = base::testing::WaitBlockedIn(self, kWaits);
    (*s)->Close();
  });
  char buf[4];
  auto r = (*s)->Read(buf, sizeof buf);
  closer2.join();
  EXPECT_TRUE(saw_read_wait);
  // Either the shutdown is seen as end of stream or as the closed error.
  EXPECT_TRUE(!r.ok() || *r == 0);
}

using namespace std::chrono_literals;

std::pair<base::Fd, base::Fd> SocketPair() {
  int sv[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {base::Fd(sv[0]), base::Fd(sv[1])};
}

// Threads of this process, from /proc/self/task.
int CountThreads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

using Recorder = testing::RecordingHandler;
using testing::HeldCallback;

// No bytes after the end, and every byte delivered on the poller's thread.
bool Clean(Recorder& rec) {
  for (std::thread::id t : rec.bytes_threads()) {
    if (t != Poller::Get().thread_id()) return false;
  }
  return !rec.bytes_after_end();
}

// No thread for the poller (a pids limit): that delivery is refused with
// the reason, and the next one starts the poller and is served.
TEST(SocketDeliveryTest, PollerThreadStartFailureRefusesThatDeliveryOnly) {
  if (Poller::Get().thread_id() != std::thread::id()) GTEST_SKIP() << "the poller runs already";
  auto [a, b] = SocketPair();
  SocketConn refused(std::move(a));
  Recorder rec;
  base::FailNextThreadStarts(1);
  base::Status st = refused.StartDelivery(&rec);
  base::FailNextThreadStarts(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "start thread conn-poller: resource temporarily unavailable");

  auto [c, d] = SocketPair();
  SocketConn served(std::move(c));
  ASSERT_TRUE(served.StartDelivery(&rec).ok());
  ASSERT_TRUE(base::WriteAll(d.get(), "hello", 5).ok());
  EXPECT_TRUE(rec.WaitForBytes(5));
  served.StopDelivery();
}

// A thousand idle delivered connections add no thread; each still gets
// its own bytes and its end.
TEST(SocketDeliveryTest, IdleConnectionsCostNoThread) {
  constexpr int kConns = 1000;
  // The poller's thread exists once anything was delivered.
  auto [wa, wb] = SocketPair();
  SocketConn warm(std::move(wa));
  Recorder warm_rec;
  ASSERT_TRUE(warm.StartDelivery(&warm_rec).ok());
  const int threads = CountThreads();
  std::vector<std::unique_ptr<SocketConn>> conns;
  std::vector<base::Fd> peers;
  std::vector<Recorder> recs(kConns);
  for (int i = 0; i < kConns; i++) {
    auto [a, b] = SocketPair();
    conns.push_back(std::make_unique<SocketConn>(std::move(a)));
    peers.push_back(std::move(b));
    ASSERT_TRUE(conns.back()->StartDelivery(&recs[i]).ok()) << i;
  }
  EXPECT_EQ(CountThreads(), threads);
  for (int i = 0; i < kConns; i++) {
    const std::string msg = "conn " + std::to_string(i);
    ASSERT_TRUE(base::WriteAll(peers[i].get(), msg.data(), msg.size()).ok());
    peers[i].reset();
  }
  for (int i = 0; i < kConns; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(recs[i].WaitForEnd(), "OK");
    EXPECT_EQ(recs[i].got(), "conn " + std::to_string(i));
    EXPECT_TRUE(Clean(recs[i]));
  }
  for (auto& c : conns) c->StopDelivery();
  warm.StopDelivery();
}

// Bytes arrive in order on the poller's thread, then exactly one end:
// OK at end of stream, the read's error, the closed error after Close.
TEST(SocketDeliveryTest, BytesThenOneEnd) {
  struct Case {
    const char* name;
    std::function<void(SocketConn& here, base::Fd& peer)> end;
    const char* want;
  };
  const Case cases[] = {
      {"peer closes", [](SocketConn&, base::Fd& peer) { peer.reset(); }, "OK"},
      // A Unix socket closed with bytes unread resets its peer.
      {"peer closes with unread bytes",
       [](SocketConn& here, base::Fd& peer) {
         ASSERT_TRUE(here.Write("unread", 6).ok());
         peer.reset();
       },
       "connection reset by peer"},
      {"Close here", [](SocketConn& here, base::Fd&) { here.Close(); }, "use of closed network connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = SocketPair();
    SocketConn conn(std::move(a));
    Recorder rec;
    ASSERT_TRUE(conn.StartDelivery(&rec).ok());
    EXPECT_FALSE(conn.StartDelivery(&rec).ok());  // once only
    const std::string all = base::testing::Pattern(300 * 1000, 4);
    for (size_t off = 0; off < all.size(); off += 7000) {
      const size_t n = std::min<size_t>(7000, all.size() - off);
      ASSERT_TRUE(base::WriteAll(b.get(), all.data() + off, n).ok());
    }
    ASSERT_TRUE(rec.WaitForBytes(all.size()));
    c.end(conn, b);
    EXPECT_EQ(rec.WaitForEnd(), c.want);
    EXPECT_TRUE(rec.got() == all);
    EXPECT_EQ(rec.ends(), 1);
    EXPECT_TRUE(Clean(rec));
    conn.StopDelivery();
  }
}

// StopDelivery from within a callback ends delivery at once; from another
// thread it returns only after the running callback returned.
TEST(SocketDeliveryTest, StopDeliveryFromWithinAndFromAnotherThread) {
  {
    auto [a, b] = SocketPair();
    SocketConn conn(std::move(a));
    Recorder rec;
    rec.on_bytes = [&] { conn.StopDelivery(); };
    ASSERT_TRUE(conn.StartDelivery(&rec).ok());
    ASSERT_TRUE(base::WriteAll(b.get(), "abc", 3).ok());
    ASSERT_TRUE(rec.WaitForBytes(3));
    ASSERT_TRUE(base::WriteAll(b.get(), "def", 3).ok());
    b.reset();
    // Not delivered: still there for a Read.
    char buf[8];
    auto r = conn.Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(buf, *r), "def");
    EXPECT_EQ(rec.got(), "abc");
    EXPECT_EQ(rec.ends(), 0);
  }
  {
    auto [a, b] = SocketPair();
    SocketConn conn(std::move(a));
    Recorder rec;
    HeldCallback held(rec);
    ASSERT_TRUE(conn.StartDelivery(&rec).ok());
    ASSERT_TRUE(base::WriteAll(b.get(), "abc", 3).ok());
    ASSERT_TRUE(held.entered.WaitFor(10s));
    held.StopWhileHeld([&] { conn.StopDelivery(); });
    EXPECT_FALSE(held.returned_early.load());
    b.reset();
    char buf[8];
    auto r = conn.Read(buf, sizeof buf);  // the end was not delivered
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(rec.ends(), 0);
  }
}

}  // namespace
}  // namespace backend
