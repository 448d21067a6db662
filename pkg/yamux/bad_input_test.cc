/*
 * Drives server sessions over socket pairs into failure and checks what the peer receives, the
 * reason the session ends with and what it logs. The first two tests are tables in which a raw
 * peer sends prepared bytes to a new session for each row. The last one makes a thread start fail,
 * then opens a stream between an ordinary client and server to show that the failure did not
 * spread.
 */
#include <gtest/gtest.h>

#include "base/thread.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"

namespace yamux {
namespace {

using namespace std::chrono_literals;

// A window update with SYN opens the stream, and its length of 0 grants no extra credit, so the
// stream keeps the initial window of 262144 bytes that the expected log lines count from.
Header Syn(uint32_t id) { return {0, kTypeWindowUpdate, kFlagSYN, id, 0}; }

// Protocol violations: the session tells the peer with a protocol-error
// go-away, then ends with the violation as its reason.
TEST(BadInputTest, ViolationsEndTheSessionWithGoAwayAndReason) {
  // One byte more than the window, 262145 in all. The two-frame row sends big.substr(1), exactly
  // 262144 bytes, which brings the window to 0, so the single byte after it is the violation:
  // remain 0, recv 1.
  const std::string big(kInitialStreamWindow + 1, 'x');
  // Each row breaks one rule after whatever valid frames it needs to get there. In the garbage row
  // the letter G is read as the version byte, hence 71 in the log. Id 2 is refused because the
  // peer acts as the client, and clients open odd ids.
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
    // Null where the row does not check the log.
    const char* log;
  } cases[] = {
      {"garbage", "GET / HTTP/1.1\r\n\r\n", "invalid protocol version", "[ERR] yamux: Invalid protocol version: 71"},
      {"unknown type", EncodeFrame({0, 4, 0, 0, 0}), "invalid msg type", nullptr},
      {"unknown version", EncodeFrame({1, kTypePing, kFlagSYN, 0, 0}), "invalid protocol version",
       "Invalid protocol version: 1"},
      {"window exceeded", EncodeFrame(Syn(1)) + EncodeFrame({0, kTypeData, 0, 1, kInitialStreamWindow + 1}) + big,
       "recv window exceeded", "[ERR] yamux: receive window exceeded (stream: 1, remain: 262144, recv: 262145)"},
      {"window exceeded over two frames",
       EncodeFrame({0, kTypeData, kFlagSYN, 1, kInitialStreamWindow}) + big.substr(1) +
           EncodeFrame({0, kTypeData, 0, 1, 1}) + "x",
       "recv window exceeded", "(stream: 1, remain: 0, recv: 1)"},
      {"length beyond any window", EncodeFrame(Syn(1)) + EncodeFrame({0, kTypeData, 0, 1, 0xffffffff}),
       "recv window exceeded", "recv: 4294967295)"},
      {"server parity id", EncodeFrame(Syn(2)), "invalid stream id", "[ERR] yamux: invalid stream id 2"},
      {"stream id zero", EncodeFrame(Syn(0)), "invalid stream id", nullptr},
      {"reused live id", EncodeFrame(Syn(3)) + EncodeFrame(Syn(3)), "duplicate stream initiated",
       "[ERR] yamux: duplicate stream declared"},
      {"second FIN", EncodeFrame(Syn(1)) + EncodeFrame({0, kTypeWindowUpdate, kFlagFIN, 1, 0}) +
                         EncodeFrame({0, kTypeWindowUpdate, kFlagFIN, 1, 0}),
       "unexpected flag", "[ERR] yamux: unexpected FIN flag in state 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = testing::SocketPair();
    testing::LogCapture log;
    auto s = Session::Server(std::move(a), DefaultServerConfig(log.Sink()));
    ASSERT_TRUE(s.ok());
    testing::RawPeer peer(std::move(b));
    (void)peer.SendBytes(c.bytes);  // the session may hang up before taking it all
    auto g = peer.ReadType(kTypeGoAway);
    ASSERT_TRUE(g);
    // The go-away belongs to the session, so its stream id is 0, and the error code travels in the
    // length field.
    EXPECT_EQ(g->h, (Header{0, kTypeGoAway, 0, 0, kGoAwayProtoErr}));
    EXPECT_TRUE(peer.WaitForEOF());
    ASSERT_TRUE((*s)->Done()->WaitFor(10s));
    EXPECT_EQ((*s)->EndReason()->Text(), c.reason);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << (log.Lines().empty() ? "" : log.Lines().front());
    }
    // Some rows open a valid stream before the violation, and Accept may still hand it out. The
    // loop takes such streams until Accept fails, which must be with the session's own reason.
    for (;;) {
      auto acc = (*s)->Accept();
      if (acc.ok()) continue;
      EXPECT_EQ(acc.error().Text(), c.reason);
      break;
    }
  }
}

// A go-away with an error code ends the session; nothing is sent back.
TEST(BadInputTest, ErrorGoAwaysFromThePeerEndTheSession) {
  // The two named codes have reasons of their own; 7 covers the reason for a code the session does
  // not expect.
  struct Case {
    uint32_t code;
    const char* reason;
    const char* log;
  } cases[] = {
      {kGoAwayProtoErr, "yamux protocol error", "[ERR] yamux: received protocol error go away"},
      {kGoAwayInternalErr, "remote yamux internal error", "[ERR] yamux: received internal error go away"},
      {7, "unexpected go away received", "[ERR] yamux: received unexpected go away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto [a, b] = testing::SocketPair();
    testing::LogCapture log;
    auto s = Session::Server(std::move(a), DefaultServerConfig(log.Sink()));
    ASSERT_TRUE(s.ok());
    testing::RawPeer peer(std::move(b));
    ASSERT_TRUE(peer.Send({0, kTypeGoAway, 0, 0, c.code}));
    ASSERT_TRUE((*s)->Done()->WaitFor(10s));
    EXPECT_EQ((*s)->EndReason()->Text(), c.reason);
    EXPECT_TRUE(log.Contains(c.log));
    // Read only after the session is done, so an answer sent while it was ending would be caught;
    // the failure message shows its header.
    auto f = peer.Read(1s);
    EXPECT_FALSE(f) << "sent back: " << HeaderText(f->h);
  }
}

// No thread for a session (a pids limit): that session is refused with the
// reason and lets its transport go (the peer sees the hang-up); the process
// and the next session go on.
TEST(BadInputTest, ThreadStartFailureRefusesOnlyThatSession) {
  auto [a, b] = testing::SocketPair();
  testing::RawPeer peer(std::move(b));
  // Only the next thread start fails. The expected text names yamux-send, so this also pins which
  // thread the session starts first.
  base::FailNextThreadStarts(1);
  auto refused = Session::Server(std::move(a), DefaultServerConfig(nullptr));
  // Clears the setting so that the second pair of sessions starts normally even if the failure was
  // not used up.
  base::FailNextThreadStarts(0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "start thread yamux-send: resource temporarily unavailable");
  EXPECT_EQ(refused.error().Errno(), EAGAIN);
  // The session took over the other end of the pair, so the hang-up shows that the refusal closed
  // it.
  EXPECT_TRUE(peer.WaitForEOF());

  auto [c, d] = testing::SocketPair();
  auto server = Session::Server(std::move(c), DefaultServerConfig(nullptr));
  auto client = Session::Client(std::move(d), DefaultServerConfig(nullptr));
  ASSERT_TRUE(server.ok() && client.ok());
  auto s = (*client)->Open();
  ASSERT_TRUE(s.ok());
  // The stream opened by the client has to reach the server, which takes working sessions on both
  // sides.
  EXPECT_TRUE((*server)->AcceptStream().ok());
}

}  // namespace
}  // namespace yamux
