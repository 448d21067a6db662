// Delivery: a stream's bytes and end handed to a backend::ConnHandler on
// the session's receive thread; TryWrite; a Close that never waits.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/notification.h"
#include "pkg/backend/testing/recording_handler.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"

namespace yamux {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Pattern;
using testing::RawPeer;
using testing::SocketPair;

// A server session whose peer is a RawPeer, with stream 1 opened by it.
struct RawFixture {
  explicit RawFixture(int sndbuf = 0) {
    auto [a, b] = SocketPair();
    if (sndbuf > 0) {
      EXPECT_EQ(::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    }
    auto s = Session::Server(std::move(a), DefaultServerConfig(log.Sink()));
    EXPECT_TRUE(s.ok());
    session = std::move(*s);
    peer = std::make_unique<RawPeer>(std::move(b));
    EXPECT_TRUE(peer->Send(Header{kProtoVersion, kTypeWindowUpdate, kFlagSYN, 1, 0}));
    auto st = session->AcceptStream();
    EXPECT_TRUE(st.ok());
    stream = std::move(*st);
    EXPECT_TRUE(peer->ReadType(kTypeWindowUpdate).has_value());  // the ACK
  }
  // Every frame sent before has been handled once the ping is answered.
  bool Settle() {
    if (!peer->Send(Header{kProtoVersion, kTypePing, kFlagSYN, 0, 7})) return false;
    auto f = peer->ReadType(kTypePing);
    return f.has_value() && f->h.length == 7;
  }

  LogCapture log;
  std::unique_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
  std::unique_ptr<Stream> stream;
};

// TryWrite writes a frame whole or nothing: it returns 0, writing nothing,
// for what the send window does not cover, and n once credit came.
TEST(InlineDeliveryTest, TryWriteIsAllOrNothingWithinTheWindow) {
  RawFixture f;
  const std::string big = Pattern(kInitialStreamWindow + 1, 1);
  auto r = f.stream->TryWrite(big.data(), big.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  r = f.stream->TryWrite(big.data(), kInitialStreamWindow);  // the whole window
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, kInitialStreamWindow);
  auto data = f.peer->ReadType(kTypeData);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->body, big.substr(0, kInitialStreamWindow));  // one frame, nothing of the refused one
  r = f.stream->TryWrite("x", 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);  // window used up
  ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeWindowUpdate, 0, 1, 3}));
  ASSERT_TRUE(f.Settle());
  r = f.stream->TryWrite("abc", 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3u);
  data = f.peer->ReadType(kTypeData);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->body, "abc");
  f.stream->Close();
  EXPECT_FALSE(f.stream->TryWrite("abc", 3).ok());
}

using Recorder = backend::testing::RecordingHandler;
using backend::testing::HeldCallback;

// Bytes that came before StartDelivery go first, then every later frame's,
// all on one thread that is not the caller's; credit for delivered bytes
// goes back (more than a window is sent); the FIN, and the bytes that came
// with it, end the delivery with OK.
TEST(InlineDeliveryTest, BufferedThenLaterBytesInOrderWithCreditAndEnd) {
  RawFixture f;
  const size_t kFrame = 4096, kFrames = 100;
  const std::string all = Pattern(kFrame * (kFrames + 1) + 10, 2);
  ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, 0, 1, kFrame}, all.substr(0, kFrame)));
  ASSERT_TRUE(f.Settle());  // buffered, nobody reads yet
  Recorder rec;
  ASSERT_TRUE(f.stream->StartDelivery(&rec).ok());
  for (size_t i = 1; i <= kFrames; i++) {
    ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, 0, 1, kFrame}, all.substr(i * kFrame, kFrame)));
    // Beyond the first window only if credit came back for delivered bytes.
    if (i % 25 == 0) {
      ASSERT_TRUE(rec.WaitForBytes((i + 1) * kFrame)) << i;
    }
  }
  ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, kFlagFIN, 1, 10}, all.substr((kFrames + 1) * kFrame)));
  EXPECT_EQ(rec.WaitForEnd(), "OK");
  EXPECT_EQ(rec.got(), all);
  EXPECT_EQ(rec.ends(), 1);
  EXPECT_FALSE(rec.bytes_after_end());
  auto threads = rec.threads();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_FALSE(f.stream->StartDelivery(&rec).ok());  // once only
  EXPECT_FALSE(f.log.Contains("[ERR]"));
}

// Every way a stream ends reaches the handler once, after the bytes
// buffered before it.
TEST(InlineDeliveryTest, EveryEndIsDeliveredAfterTheBufferedBytes) {
  struct Case {
    const char* name;
    std::function<void(RawFixture&)> end;
    const char* want;
  };
  const Case cases[] = {
      {"peer FIN", [](RawFixture& f) { f.peer->Send(Header{kProtoVersion, kTypeWindowUpdate, kFlagFIN, 1, 0}); },
       "OK"},
      {"peer RST", [](RawFixture& f) { f.peer->Send(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, 1, 0}); },
       "connection reset"},
      {"peer hangs up", [](RawFixture& f) { f.peer->Close(); }, "EOF"},
      {"local Close", [](RawFixture& f) { f.stream->Close(); }, "stream closed"},
      {"session Close", [](RawFixture& f) { f.session->Close(); }, "session shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawFixture f;
    ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, 0, 1, 3}, "abc"));
    ASSERT_TRUE(f.Settle());
    Recorder rec;
    ASSERT_TRUE(f.stream->StartDelivery(&rec).ok());
    ASSERT_TRUE(rec.WaitForBytes(3));  // a local Close drops what is buffered
    c.end(f);
    EXPECT_EQ(rec.WaitForEnd(), c.want);
    EXPECT_EQ(rec.got(), "abc");
    EXPECT_EQ(rec.ends(), 1);
    f.stream->StopDelivery();
  }
}

// StopDelivery from within a callback ends delivery at once (no later
// bytes, no end); from another thread it returns only once the running
// callback has returned.
TEST(InlineDeliveryTest, StopDeliveryFromWithinAndFromAnotherThread) {
  {
    RawFixture f;
    Recorder rec;
    rec.on_bytes = [&] { f.stream->StopDelivery(); };
    ASSERT_TRUE(f.stream->StartDelivery(&rec).ok());
    ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, 0, 1, 3}, "abc"));
    ASSERT_TRUE(rec.WaitForBytes(3));
    ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, kFlagFIN, 1, 3}, "def"));
    ASSERT_TRUE(f.Settle());
    EXPECT_EQ(rec.got(), "abc");
    EXPECT_EQ(rec.ends(), 0);
    // The bytes stay readable the other way.
    char buf[8];
    auto r = f.stream->Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(buf, *r), "def");
  }
  {
    RawFixture f;
    Recorder rec;
    HeldCallback held(rec);
    ASSERT_TRUE(f.stream->StartDelivery(&rec).ok());
    ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, 0, 1, 3}, "abc"));
    ASSERT_TRUE(held.entered.WaitFor(10s));
    held.StopWhileHeld([&] { f.stream->StopDelivery(); });
    EXPECT_FALSE(held.returned_early.load());
    ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, kFlagFIN, 1, 3}, "def"));
    ASSERT_TRUE(f.Settle());
    EXPECT_EQ(rec.got(), "abc");
    EXPECT_EQ(rec.ends(), 0);
  }
}

// Close queues the FIN and returns, even while the transport takes nothing
// (the peer reads nothing); the FIN follows the stream's data once the
// peer reads again.
TEST(InlineDeliveryTest, CloseDoesNotWaitForTheFinToBeWritten) {
  RawFixture f(/*sndbuf=*/4096);
  const std::string data = Pattern(kInitialStreamWindow, 3);
  ASSERT_TRUE(f.stream->Write(data.data(), data.size()).ok());  // mostly queued
  base::Notification closed;
  std::thread closer([&] {
    f.stream->Close();
    closed.Notify();
  });
  // Well within the 10 s write time-out a waiting Close would take.
  EXPECT_TRUE(closed.WaitFor(5s));
  closer.join();
  std::string got;
  for (;;) {
    auto fr = f.peer->Read();
    ASSERT_TRUE(fr.has_value());
    if (fr->h.type == kTypeData) got += fr->body;
    if (fr->h.flags & kFlagFIN) break;
  }
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace yamux
