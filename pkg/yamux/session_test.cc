// Sessions of both roles over a socketpair, and a server facing a raw
// frame-level peer where the exact frames matter.
#include "pkg/yamux/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/test_blocked.h"
#include "pkg/yamux/test_util.h"

namespace yamux {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Pattern;
using testing::ReadAll;
using testing::RawFrame;
using testing::RawPeer;

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);  // polling a condition, not timing
  }
  return true;
}


// Echoes every stream until end of stream, then closes it.
void EchoServe(Session& server) {
  std::vector<std::thread> threads;
  for (;;) {
    auto s = server.AcceptStream();
    if (!s.ok()) break;
    threads.emplace_back([st = std::move(*s)]() mutable {
      char buf[65536];
      for (;;) {
        auto r = st->Read(buf, sizeof buf);
        if (!r.ok() || *r == 0) break;
        if (!st->Write(buf, *r).ok()) break;
      }
      st->Close();
    });
  }
  for (auto& t : threads) t.join();
}

class SessionPair : public ::testing::Test {
 protected:
  void Start(Config server_config = DefaultServerConfig(nullptr), Config client_config = DefaultServerConfig(nullptr)) {
    auto [a, b] = testing::SocketPair();
    server_config.log_sink = server_log_.Sink();
    client_config.log_sink = client_log_.Sink();
    auto s = Session::Server(std::move(a), server_config);
    auto c = Session::Client(std::move(b), client_config);
    ASSERT_TRUE(s.ok() && c.ok());
    server_ = std::move(*s);
    client_ = std::move(*c);
  }
  LogCapture server_log_, client_log_;
  std::unique_ptr<Session> server_, client_;
};

TEST_F(SessionPair, ManyStreamsCarryLargeTransfersBothWays) {
  // Waits that sleep at once, and waits that poll first.
  for (auto busy_poll : {0us, 50us}) {
    SCOPED_TRACE(busy_poll.count());
    Config config = DefaultServerConfig(nullptr);
    config.busy_poll = busy_poll;
    Start(config, config);
    std::thread echo([&] { EchoServe(*server_); });
    EXPECT_EQ(testing::EchoManyStreams(*client_, 64), 64);
    EXPECT_TRUE(WaitUntil([&] { return server_->NumStreams() == 0 && client_->NumStreams() == 0; }));
    client_->Close();
    echo.join();
    EXPECT_EQ(server_->EndReason()->Text(), "EOF");
    // Late window updates for finished streams are only warnings.
    EXPECT_FALSE(server_log_.Contains("[ERR]"));
    EXPECT_FALSE(client_log_.Contains("[ERR]"));
  }
}

TEST_F(SessionPair, HalfCloseLetsTheReplyFollowTheRequest) {
  Start();
  auto c = client_->Open();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("request", 7).ok());
  ASSERT_TRUE((*c)->CloseWrite().ok());
  EXPECT_FALSE((*c)->Write("x", 1).ok());

  auto s = server_->AcceptStream();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ReadAll(**s), "request");
  ASSERT_TRUE((*s)->Write("reply", 5).ok());  // writing after the peer's FIN is allowed
  (*s)->Close();
  EXPECT_EQ(ReadAll(**c), "reply");
  EXPECT_TRUE(WaitUntil([&] { return server_->NumStreams() == 0 && client_->NumStreams() == 0; }));
}

TEST_F(SessionPair, BacklogOverflowResetsTheNextStreamOnly) {
  Start();
  std::vector<std::unique_ptr<Stream>> opened;
  for (int i = 0; i < 257; i++) {
    auto s = client_->Open();
    ASSERT_TRUE(s.ok());
    opened.push_back(std::move(*s));
  }
  char b;
  auto r = opened.back()->Read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "connection reset");
  EXPECT_TRUE(server_log_.WaitFor("[WARN] yamux: backlog exceeded, forcing connection reset"));
  EXPECT_TRUE(server_log_.WaitFor("[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:1 StreamID:513 Length:0"));
  for (int i = 0; i < 256; i++) {
    auto s = server_->AcceptStream();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Write("k", 1).ok());
  }
  for (int i = 0; i < 256; i++) {
    ASSERT_TRUE(opened[i]->Read(&b, 1).ok()) << i;
    EXPECT_EQ(b, 'k');
  }
  // The backlog has room again.
  auto late = client_->Open();
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(server_->AcceptStream().ok());
}

TEST_F(SessionPair, PingAndGoAway) {
  Start();
  auto rtt = client_->Ping();
  ASSERT_TRUE(rtt.ok()) << rtt.error().Text();
  auto before = client_->Open();
  ASSERT_TRUE(before.ok());
  auto accepted = server_->AcceptStream();
  ASSERT_TRUE(accepted.ok());

  ASSERT_TRUE(server_->GoAway().ok());
  // The ping's answer follows the go-away on the wire, so the client has
  // seen it once Ping returns.
  ASSERT_TRUE(client_->Ping().ok());
  auto refused = client_->Open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "remote end is not accepting connections");

  // Streams that exist keep working both ways.
  ASSERT_TRUE((*before)->Write("abc", 3).ok());
  char buf[3];
  ASSERT_TRUE((*accepted)->Read(buf, 3).ok());
  ASSERT_TRUE((*accepted)->Write(buf, 3).ok());
  ASSERT_TRUE((*before)->Read(buf, 3).ok());
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST_F(SessionPair, EndingASessionEndsItsStreams) {
  Start();
  auto c = client_->Open();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("left over", 9).ok());
  auto s = server_->AcceptStream();
  ASSERT_TRUE(s.ok());
  // The client takes in everything the server sent (the ACK, then one byte)
  // before it hangs up: a socket closed with unread data makes the peer's
  // read fail with "connection reset by peer" instead of reading EOF.
  ASSERT_TRUE((*s)->Write("!", 1).ok());
  char got = 0;
  auto n = (*c)->Read(&got, 1);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(got, '!');

  client_->Close();
  auto accept = server_->Accept();
  ASSERT_FALSE(accept.ok());
  EXPECT_EQ(accept.error().Text(), "EOF");
  ASSERT_TRUE(server_->Done()->WaitFor(10s));
  EXPECT_EQ(client_->EndReason()->Text(), "session shutdown");
  // Buffered data is still delivered, then end of stream.
  EXPECT_EQ(ReadAll(**s), "left over");
  auto w = (*s)->Write("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "stream closed");
  auto open = client_->Open();
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().Text(), "session shutdown");
}

// ---- against a raw peer ----

class RawClient : public ::testing::Test {
 protected:
  void Start(Config config = DefaultServerConfig(nullptr)) {
    auto [a, b] = testing::SocketPair();
    config.log_sink = log_.Sink();
    auto s = Session::Server(std::move(a), config);
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
    peer_ = std::make_unique<RawPeer>(std::move(b));
  }
  // Opens stream id from the raw side and accepts it on the server.
  std::unique_ptr<Stream> OpenAccepted(uint32_t id) {
    EXPECT_TRUE(peer_->Send({0, kTypeWindowUpdate, kFlagSYN, id, 0}));
    auto s = server_->AcceptStream();
    EXPECT_TRUE(s.ok());
    auto ack = peer_->Read();
    EXPECT_TRUE(ack && ack->h == (Header{0, kTypeWindowUpdate, kFlagACK, id, 0}));
    return s.ok() ? std::move(*s) : nullptr;
  }
  LogCapture log_;
  std::unique_ptr<Session> server_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(RawClient, SenderStopsAtThePeersWindow) {
  Start();
  auto s = OpenAccepted(1);
  std::string data = Pattern(300 * 1024, 1);
  std::atomic<bool> written{false};
  std::atomic<pid_t> writer_tid{0};
  std::thread writer([&] {
    writer_tid = base::testing::ThisThreadId();
    EXPECT_TRUE(s->Write(data.data(), data.size()).ok());
    written = true;
  });
  std::string got;
  while (got.size() < kInitialStreamWindow) {
    auto f = peer_->Read();
    ASSERT_TRUE(f && f->h.type == kTypeData);
    got += f->body;
  }
  EXPECT_EQ(got.size(), kInitialStreamWindow);
  // The writer is seen waiting for credit; nothing more comes meanwhile.
  while (writer_tid == 0) std::this_thread::yield();
  EXPECT_TRUE(base::testing::WaitBlockedIn(writer_tid, {SYS_futex}));
  EXPECT_FALSE(peer_->Read(300ms)) << "data beyond the window";
  EXPECT_FALSE(written.load());
  ASSERT_TRUE(peer_->Send({0, kTypeWindowUpdate, 0, 1, 100 * 1024}));
  while (got.size() < data.size()) {
    auto f = peer_->Read();
    ASSERT_TRUE(f && f->h.type == kTypeData);
    got += f->body;
  }
  writer.join();
  EXPECT_EQ(got, data);
}

TEST_F(RawClient, ReceiverReturnsCreditAfterHalfTheWindowIsRead) {
  Start();
  auto s = OpenAccepted(1);
  std::string data = Pattern(kInitialStreamWindow, 2);
  ASSERT_TRUE(peer_->Send({0, kTypeData, 0, 1, kInitialStreamWindow}, data));
  std::string got(128 * 1024 - 1, '\0');
  ASSERT_TRUE(s->Read(got.data(), got.size()).ok());
  // A PING sent now is answered after any credit that Read gave back: its
  // answer must come first.
  ASSERT_TRUE(peer_->Send({0, kTypePing, kFlagSYN, 0, 77}));
  auto pong = peer_->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->h, (Header{0, kTypePing, kFlagACK, 0, 77})) << "credit returned before half the window was read";
  char one;
  ASSERT_TRUE(s->Read(&one, 1).ok());
  auto f = peer_->Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h, (Header{0, kTypeWindowUpdate, 0, 1, 128 * 1024}));
}

TEST_F(RawClient, StalledTransportTimesOutWritesButKeepsTheSession) {
  Config c = DefaultServerConfig(nullptr);
  c.connection_write_timeout = std::chrono::milliseconds(200);
  Start(c);
  auto s = OpenAccepted(1);
  ASSERT_TRUE(peer_->Send({0, kTypeWindowUpdate, 0, 1, 1u << 30}));  // the window is no limit
  std::string chunk(64 * 1024, 'w');
  std::optional<base::Error> failed;
  for (int i = 0; i < 1024 && !failed; i++) {  // the peer reads nothing
    auto w = s->Write(chunk.data(), chunk.size());
    if (!w.ok()) failed = w.error();
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Text(), "connection write timeout");
  EXPECT_FALSE(server_->EndReason());
  // Once the peer reads again, the stream works as before. The peer reads
  // on (no quiet spell decides when the backlog is gone) until "after".
  std::atomic<bool> after{false};
  std::thread drain([&] {
    std::optional<RawFrame> f;
    while ((f = peer_->Read(30s))) {
      if (f->body.find("after") != std::string::npos) {
        after = true;
        return;
      }
    }
  });
  base::Status st = s->Write("after", 5);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  if (!st.ok()) s->Close();  // the drain ends at the stream's end
  drain.join();
  EXPECT_TRUE(after.load());
}

TEST_F(RawClient, ResetWakesReaderAndFailsWriter) {
  Start();
  auto s = OpenAccepted(1);
  std::thread reader([&] {
    char b;
    auto r = s->Read(&b, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "connection reset");
  });
  ASSERT_TRUE(peer_->Send({0, kTypeWindowUpdate, kFlagRST, 1, 0}));
  reader.join();
  auto w = s->Write("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "connection reset");
  EXPECT_TRUE(WaitUntil([&] { return server_->NumStreams() == 0; }));
}

TEST_F(RawClient, SmallBacklogRefusesWithTheResetFrame) {
  Config c = DefaultServerConfig(nullptr);
  c.accept_backlog = 2;
  Start(c);
  for (uint32_t id : {1u, 3u}) ASSERT_TRUE(peer_->Send({0, kTypeWindowUpdate, kFlagSYN, id, 0}));
  ASSERT_TRUE(peer_->Send({0, kTypeData, kFlagSYN, 5, 4}, "lost"));
  auto f = peer_->Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(EncodeFrame(f->h), EncodeFrame(Header{0, kTypeWindowUpdate, kFlagRST, 5, 0}));
  EXPECT_TRUE(log_.WaitFor("[WARN] yamux: Discarding data for stream: 5"));
  EXPECT_TRUE(server_->AcceptStream().ok());
}

TEST_F(RawClient, PingIsAnsweredOnStreamZeroWithTheSameValue) {
  Start();
  ASSERT_TRUE(peer_->Send({0, kTypePing, kFlagSYN, 7, 0xfeedf00d}));
  auto f = peer_->Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h, (Header{0, kTypePing, kFlagACK, 0, 0xfeedf00d}));
  // An unknown reply is ignored.
  ASSERT_TRUE(peer_->Send({0, kTypePing, kFlagACK, 0, 42}));
  ASSERT_TRUE(peer_->Send({0, kTypePing, kFlagSYN, 0, 1}));
  ASSERT_TRUE(peer_->Read());
  EXPECT_FALSE(server_->EndReason());
}

TEST_F(RawClient, AfterGoAwayNewStreamsAreReset) {
  Start();
  ASSERT_TRUE(server_->GoAway().ok());
  auto g = peer_->Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->h, (Header{0, kTypeGoAway, 0, 0, kGoAwayNormal}));
  ASSERT_TRUE(peer_->Send({0, kTypeWindowUpdate, kFlagSYN, 1, 0}));
  auto f = peer_->Read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h, (Header{0, kTypeWindowUpdate, kFlagRST, 1, 0}));
}

TEST_F(RawClient, UnansweredCloseIsResetAfterTheCloseTimeout) {
  Config c = DefaultServerConfig(nullptr);
  c.stream_close_timeout = 50ms;
  Start(c);
  auto s = OpenAccepted(1);
  s->Close();
  auto fin = peer_->Read();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->h, (Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0}));
  auto rst = peer_->Read();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->h, (Header{0, kTypeWindowUpdate, kFlagRST, 1, 0}));
  EXPECT_EQ(server_->NumStreams(), 0u);
  // A late frame for it is only logged.
  ASSERT_TRUE(peer_->Send({0, kTypeWindowUpdate, kFlagFIN, 1, 0}));
  EXPECT_TRUE(log_.WaitFor("frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:1 Length:0"));
}

// The answer to the peer's FIN waits fin_reply_delay: never sooner (a
// lower bound that no load can break), and a stream this side closes first
// or a session that ends meanwhile is not held to it. The last two run with
// a delay no test lives to see, so "at once" and "never" need no clock.
TEST_F(RawClient, DelayedFinReplyComesLateOrNotAtAll) {
  Config c = DefaultServerConfig(nullptr);
  c.fin_reply_delay = 300ms;
  Start(c);
  // The stream leaves at once; the FIN comes no sooner than the delay.
  auto s = OpenAccepted(1);
  const auto fin_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer_->Send({0, kTypeWindowUpdate, kFlagFIN, 1, 0}));
  EXPECT_EQ(ReadAll(*s), "");
  s->Close();
  EXPECT_EQ(server_->NumStreams(), 0u);
  auto fin = peer_->Read(30s);
  ASSERT_TRUE(fin);
  EXPECT_GE(std::chrono::steady_clock::now() - fin_sent, c.fin_reply_delay) << "the FIN came before its delay";
  EXPECT_EQ(fin->h, (Header{0, kTypeWindowUpdate, kFlagFIN, 1, 0}));

  c.fin_reply_delay = std::chrono::hours(1);
  Start(c);
  // A stream this side closes first is not delayed.
  auto s3 = OpenAccepted(3);
  s3->Close();
  auto fin3 = peer_->Read(30s);
  ASSERT_TRUE(fin3);
  EXPECT_EQ(fin3->h, (Header{0, kTypeWindowUpdate, kFlagFIN, 3, 0}));
  // A session that ends before the delay never sends it.
  auto s5 = OpenAccepted(5);
  ASSERT_TRUE(peer_->Send({0, kTypeWindowUpdate, kFlagFIN, 5, 0}));
  EXPECT_EQ(ReadAll(*s5), "");
  s5->Close();
  server_->Close();
  for (;;) {
    auto f = peer_->Read(1s);
    if (!f) break;
    EXPECT_NE(f->h.stream_id, 5u) << "frame for stream 5 after the session ended";
  }
}

TEST_F(RawClient, PeerHangingUpEndsAcceptWithTheRightReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"between frames", EncodeFrame({0, kTypeWindowUpdate, kFlagSYN, 1, 0}), "EOF"},
      {"inside a header", EncodeFrame({0, kTypeWindowUpdate, kFlagSYN, 1, 0}).substr(0, 5), "unexpected EOF"},
      {"inside a body", EncodeFrame({0, kTypeData, kFlagSYN, 1, 100}) + "only ten b", "unexpected EOF"},
      {"inside discarded data", EncodeFrame({0, kTypeData, 0, 9, 100}) + "short", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    ASSERT_TRUE(peer_->SendBytes(c.bytes));
    peer_->Close();
    ASSERT_TRUE(server_->Done()->WaitFor(10s));
    for (;;) {  // streams that made it into the backlog come first
      auto a = server_->Accept();
      if (a.ok()) continue;
      EXPECT_EQ(a.error().Text(), c.reason);
      break;
    }
    if (std::string(c.name) == "inside a header") {
      EXPECT_TRUE(log_.Contains("[ERR] yamux: Failed to read header: unexpected EOF"));
    }
  }
}

TEST(KeepAliveTest, SessionEndsWhenPingsGoUnanswered) {
  auto [a, b] = testing::SocketPair();
  LogCapture log;
  Config c;
  // Pings go out often; the reply is awaited long enough for a loaded
  // machine to answer the first one in time.
  c.keepalive_interval = 20ms;
  c.connection_write_timeout = 2s;
  c.log_sink = log.Sink();
  auto s = Session::Client(std::move(a), c);
  ASSERT_TRUE(s.ok());
  RawPeer peer(std::move(b));
  // The first ping is answered, the second is not.
  auto p1 = peer.Read();
  ASSERT_TRUE(p1 && p1->h.type == kTypePing && p1->h.flags == kFlagSYN);
  ASSERT_TRUE(peer.Send({0, kTypePing, kFlagACK, 0, p1->h.length}));
  auto p2 = peer.Read();
  ASSERT_TRUE(p2 && p2->h.type == kTypePing);
  EXPECT_NE(p2->h.length, p1->h.length);
  ASSERT_TRUE((*s)->Done()->WaitFor(10s));
  EXPECT_EQ((*s)->EndReason()->Text(), "keepalive timeout");
  EXPECT_TRUE(log.Contains("[ERR] yamux: keepalive failed: i/o deadline reached"));
}

}  // namespace
}  // namespace yamux
