// Our yamux against the hashicorp yamux package, in both roles, over a
// socketpair.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"
#include "tests/interop/yamux/go_peer.h"

namespace yamux {
namespace {

using interop::GoPeer;
using testing::LogCapture;
using testing::ReadAll;

// How the end of a socket peer shows: end of stream, a reset when the peer
// closed with our bytes still unread, or a failed write when our next frame
// (a window update, a FIN) went out after its close.
bool IsHangup(const std::string& reason) {
  return reason == "EOF" || reason == "connection reset by peer" || reason == "broken pipe";
}

// Diagnostics that mean a protocol fault on either side.
bool HasProtocolFault(LogCapture& log) {
  for (const char* s : {"window exceeded", "Invalid protocol", "duplicate stream", "unexpected FIN", "go away"})
    if (log.Contains(s)) return true;
  return false;
}

struct Pair {
  LogCapture log;
  std::unique_ptr<Session> ours;
  std::unique_ptr<GoPeer> peer;
};

// Our side is server when go_args name a client scenario, and the reverse.
std::unique_ptr<Pair> Start(bool ours_is_server, std::vector<std::string> go_args) {
  auto p = std::make_unique<Pair>();
  auto [a, b] = testing::SocketPair();
  Config c = DefaultServerConfig(p->log.Sink());
  auto s = ours_is_server ? Session::Server(std::move(a), c) : Session::Client(std::move(a), c);
  EXPECT_TRUE(s.ok());
  p->ours = std::move(*s);
  p->peer = std::make_unique<GoPeer>(YAMUX_PEER, std::move(go_args), std::move(b));
  return p;
}

TEST(HashicorpClient, ManyStreamsLargeTransfersEchoed) {
  auto p = Start(true, {"client-echo", "64", "1048576"});
  std::vector<std::thread> echoes;
  for (;;) {
    auto s = p->ours->AcceptStream();
    if (!s.ok()) {
      EXPECT_TRUE(IsHangup(s.error().Text())) << s.error().Text();
      break;
    }
    echoes.emplace_back([st = std::move(*s)] {
      char buf[1024];  // small reads: many window updates
      for (;;) {
        auto r = st->Read(buf, sizeof buf);
        if (!r.ok() || *r == 0 || !st->Write(buf, *r).ok()) break;
      }
      st->Close();
    });
  }
  for (auto& t : echoes) t.join();
  EXPECT_TRUE(p->peer->Succeeded());
  EXPECT_FALSE(HasProtocolFault(p->log));
}

TEST(HashicorpClient, BacklogOverflowResetsTheTwoHundredFiftySeventhStream) {
  auto p = Start(true, {"client-backlog"});
  ASSERT_TRUE(p->log.WaitFor("[WARN] yamux: backlog exceeded, forcing connection reset"));
  std::vector<std::unique_ptr<Stream>> accepted;
  for (int i = 0; i < 256; i++) {
    auto s = p->ours->AcceptStream();
    ASSERT_TRUE(s.ok()) << i;
    ASSERT_TRUE((*s)->Write("k", 1).ok());
    accepted.push_back(std::move(*s));
  }
  EXPECT_TRUE(p->peer->Succeeded());
}

TEST(HashicorpClient, GoAwayStopsNewStreamsOnly) {
  auto p = Start(true, {"client-goaway"});
  auto s = p->ours->AcceptStream();
  ASSERT_TRUE(s.ok());
  char b;
  ASSERT_TRUE((*s)->Read(&b, 1).ok());
  ASSERT_TRUE(p->ours->GoAway().ok());
  ASSERT_TRUE((*s)->Write("go", 2).ok());
  ASSERT_TRUE((*s)->Read(&b, 1).ok());
  EXPECT_EQ(b, 'b');
  ASSERT_TRUE((*s)->Write("c", 1).ok());
  EXPECT_TRUE(p->peer->Succeeded());
  auto end = p->ours->Accept();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(IsHangup(end.error().Text())) << end.error().Text();
}

TEST(HashicorpServer, ManyStreamsLargeTransfersEchoed) {
  auto p = Start(false, {"server-echo"});
  ASSERT_TRUE(p->ours->Ping().ok());
  EXPECT_EQ(testing::EchoManyStreams(*p->ours, 64), 64);
  p->ours->Close();
  EXPECT_TRUE(p->peer->Succeeded());
  EXPECT_FALSE(HasProtocolFault(p->log));
}

TEST(HashicorpServer, GoAwayMakesOpenFail) {
  auto p = Start(false, {"server-goaway"});
  auto s = p->ours->Open();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Write("x", 1).ok());
  char b;
  ASSERT_TRUE((*s)->Read(&b, 1).ok());  // echoed after the go-away was sent
  auto refused = p->ours->Open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "remote end is not accepting connections");
  p->ours->Close();
  EXPECT_TRUE(p->peer->Succeeded());
}

TEST(HashicorpServer, BacklogOverflowResetsOurStream) {
  auto p = Start(false, {"server-idle"});
  std::vector<std::unique_ptr<Stream>> opened;
  for (int i = 0; i < 257; i++) {
    auto s = p->ours->Open();
    ASSERT_TRUE(s.ok());
    opened.push_back(std::move(*s));
  }
  char b;
  auto r = opened.back()->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "connection reset");
  p->ours->Close();
  EXPECT_TRUE(p->peer->Succeeded());
}

TEST(HashicorpServer, PeerHangupEndsOurSessionWithEOF) {
  auto p = Start(false, {"server-idle"});
  auto s = p->ours->Open();
  ASSERT_TRUE(s.ok());
  p->peer.reset();  // killed: its end of the socket closes between frames
  ASSERT_TRUE(p->ours->Done()->WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(IsHangup(p->ours->EndReason()->Text())) << p->ours->EndReason()->Text();
  EXPECT_EQ(ReadAll(**s), "");
}

}  // namespace
}  // namespace yamux
