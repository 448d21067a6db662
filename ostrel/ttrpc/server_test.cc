/*
 * Tests address parsing on its own, then the server end to end over a Unix socket in a temporary
 * directory. Each server test binds, registers an echo handler, starts the server and talks to it
 * through raw client peers. The accept and request threads run beside the test thread, so the
 * tests use answered requests and a condition variable, not sleeps, to know how far the server has
 * got.
 */
#include "ostrel/ttrpc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>

#include "ostrel/ttrpc/address.h"
#include "ostrel/ttrpc/envelope.h"
#include "ostrel/ttrpc/test_peer.h"

namespace ttrpc {
namespace {

TEST(AddressTest, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    ListenAddress::Kind kind;
    uint32_t port;
    std::string path;
  };
  using K = ListenAddress::Kind;
  // Port cases sit on both sides of the 32-bit limit: 4294967295 parses and 4294967296 does not.
  // The text before the port's colon is free, but a second colon, as in a:1:2, is an error.
  const Case cases[] = {
      {"vsock://-1:2048", true, K::kVsock, 2048, ""},
      {"vsock://anything:0", true, K::kVsock, 0, ""},
      {"vsock://-1:4294967295", true, K::kVsock, 4294967295u, ""},
      {"vsock://-1:4294967296", false, K::kVsock, 0, ""},
      {"vsock://-1", false, K::kVsock, 0, ""},
      {"vsock://-1:", false, K::kVsock, 0, ""},
      {"vsock://-1:20x", false, K::kVsock, 0, ""},
      {"vsock://a:1:2", false, K::kVsock, 0, ""},
      {"unix:///run/agent.sock", true, K::kUnix, 0, "/run/agent.sock"},
      {"unix://", false, K::kUnix, 0, ""},
      {"tcp://1.2.3.4:80", false, K::kVsock, 0, ""},
      {"-1:2048", false, K::kVsock, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseAddress(c.text);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().Text());
    // A failing row is checked for failure only; its kind, port and path are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->path, c.path);
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing a
    // socket path.
    dir_ = std::filesystem::temp_directory_path() / ("ttrpc_server_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns null when the connect fails. Success shows only that the socket is listening: the
  // kernel completes the connect from the backlog, possibly before the accept thread has seen it.
  std::unique_ptr<testing::RawPeer> Dial() {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
    return std::make_unique<testing::RawPeer>(std::move(fd));
  }

  std::filesystem::path dir_;
  std::string path_;
};

class EchoHandler : public MethodHandler {
 public:
  base::Status Handle(const Context& ctx, envelope::Request&& req) const override {
    return ctx.answers->Send(ctx.stream_id, EncodeOkResponse(req.payload()));
  }
};

TEST_F(ServerTest, ServesReplacesStaleSocketAndShutsDown) {
  { std::ofstream(path_) << ""; }  // a plain file is not replaced
  EXPECT_FALSE(Server::Bind("unix://" + path_).ok());
  std::filesystem::remove(path_);
  {
    // This server is destroyed at the end of the block, so the next Bind meets a socket file with
    // no listener and has to replace it, unlike the plain file above.
    auto first = Server::Bind("unix://" + path_);  // leaves its socket file behind
    ASSERT_TRUE(first.ok());
  }
  auto server = Server::Bind("unix://" + path_);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  MethodTable table;
  table["/t.S/Echo"] = std::make_shared<EchoHandler>();
  (*server)->Register(std::move(table));
  ASSERT_TRUE((*server)->Start().ok());

  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a && b);
  // Both peers use stream id 1 on purpose: ids belong to one connection, so each answer must still
  // reach the peer that asked.
  ASSERT_TRUE(a->SendRequest(1, "t.S", "Echo", "a"));
  ASSERT_TRUE(b->SendRequest(1, "t.S", "Echo", "b"));
  EXPECT_EQ(testing::ParseResponse(a->ReadFrame()->second).payload(), "a");
  EXPECT_EQ(testing::ParseResponse(b->ReadFrame()->second).payload(), "b");

  // Shutdown closes the open connections and ends every server thread.
  EXPECT_TRUE((*server)->Shutdown(std::chrono::seconds(20)));
  EXPECT_EQ((*server)->RunningThreads(), 0);
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
}

// OnIdle runs when the last open connection has ended, not before.
TEST_F(ServerTest, OnIdleRunsWhenTheLastConnectionEnds) {
  auto server = Server::Bind("unix://" + path_);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  MethodTable table;
  table["/t.S/Echo"] = std::make_shared<EchoHandler>();
  (*server)->Register(std::move(table));
  std::mutex mu;
  std::condition_variable cv;
  int idle = 0;  // guarded by mu
  (*server)->OnIdle([&] {
    std::lock_guard<std::mutex> lock(mu);
    ++idle;
    cv.notify_all();
  });
  ASSERT_TRUE((*server)->Start().ok());
  // Waits on a predicate, so a callback that ran before the wait began still counts. It accepts
  // more than n calls; the exact count is checked at the end.
  const auto idle_count_reaches = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return idle >= n; });
  };

  auto a = Dial();
  auto b = Dial();
  ASSERT_TRUE(a && b);
  // An answer proves the connection was accepted and counted open. Without this, b might still be
  // in the backlog when a ends, and the server could rightly report idle too early.
  for (auto* peer : {a.get(), b.get()}) {  // both accepted and served
    ASSERT_TRUE(peer->SendRequest(1, "t.S", "Echo", "x"));
    ASSERT_TRUE(peer->ReadFrame().has_value());
  }
  a.reset();
  ASSERT_TRUE(b->SendRequest(3, "t.S", "Echo", "still"));  // a's end has been seen by now or soon
  ASSERT_TRUE(b->ReadFrame().has_value());
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(idle, 0) << "idle while b is open";
  }
  b.reset();
  // The callback must have run before c dials: a connection opened in between would hold it back,
  // and the two idle periods would merge into one call.
  EXPECT_TRUE(idle_count_reaches(1));
  auto c = Dial();
  ASSERT_TRUE(c && c->SendRequest(1, "t.S", "Echo", "again"));
  ASSERT_TRUE(c->ReadFrame().has_value());
  c.reset();
  EXPECT_TRUE(idle_count_reaches(2));
  EXPECT_TRUE((*server)->Shutdown(std::chrono::seconds(20)));
  std::lock_guard<std::mutex> lock(mu);
  // Exactly two calls: one after b and one after c. Shutdown has ended the accept thread, so no
  // further call can change the count.
  EXPECT_EQ(idle, 2);
}

}  // namespace
}  // namespace ttrpc
