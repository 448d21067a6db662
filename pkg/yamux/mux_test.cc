// The Mux over one end of a socketpair; the test plays the peer with
// literal frames on the other end.
#include "pkg/yamux/mux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "base/io.h"
#include "pkg/backend/socket_stream.h"
#include "pkg/backend/testing/stream_queue.h"

namespace yamux {
namespace {

using namespace std::chrono_literals;

std::string Frame(uint8_t type, uint16_t flags, uint32_t id, const std::string& body = "", uint32_t length = 0,
                  uint8_t version = 0) {
  Header h{version, type, flags, id, body.empty() ? length : static_cast<uint32_t>(body.size())};
  uint8_t b[kHeaderSize];
  EncodeHeader(h, b);
  return std::string(reinterpret_cast<char*>(b), kHeaderSize) + body;
}
std::string Syn(uint32_t id) { return Frame(kTypeWindowUpdate, kFlagSYN, id); }
std::string Data(uint32_t id, const std::string& body, uint16_t flags = 0) { return Frame(kTypeData, flags, id, body); }

// The peer's end: writes frames, reads back whole frames.
class Peer {
 public:
  explicit Peer(base::Fd fd) : fd_(std::move(fd)) {}
  // False when the session closed its end meanwhile.
  bool Send(const std::string& bytes) { return base::WriteAll(fd_.get(), bytes.data(), bytes.size()).ok(); }
  // The next frame from the session (header and Data body); nullopt at
  // end of stream or when none comes within 30 s.
  std::optional<std::pair<Header, std::string>> Next() {
    uint8_t h[kHeaderSize];
    if (!ReadFull(h, kHeaderSize)) return std::nullopt;
    Header hdr = DecodeHeader(h);
    std::string body(hdr.type == kTypeData ? hdr.length : 0, '\0');
    if (!body.empty() && !ReadFull(body.data(), body.size())) return std::nullopt;
    return std::make_pair(hdr, body);
  }
  // Frames until one of type on id with flags set; nullopt when none comes.
  std::optional<std::pair<Header, std::string>> Until(uint8_t type, uint32_t id, uint16_t flags) {
    for (;;) {
      auto f = Next();
      if (!f || (f->first.type == type && f->first.stream_id == id && (f->first.flags & flags) == flags)) return f;
    }
  }
  void Close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  bool ReadFull(void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      pollfd pfd{fd_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 30'000) <= 0) return false;
      ssize_t r = ::read(fd_.get(), c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  base::Fd fd_;
};

class MuxTest : public ::testing::Test {
 protected:
  void Start(Config config = DefaultServerConfig([](std::string_view) {})) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = std::make_unique<Peer>(base::Fd(sv[1]));
    auto l = loop::Loop::Start("mux-test");
    ASSERT_TRUE(l.ok());
    loop_ = std::move(*l);
    mux_ = std::make_unique<Mux>(std::make_unique<backend::SocketStream>(loop_, base::Fd(sv[0]), "test"), config);
    served_ = std::make_unique<backend::testing::StreamQueue>(*mux_);
  }
  void TearDown() override {
    if (mux_ != nullptr) mux_->Close();
    served_.reset();  // waits for Run
    if (loop_ != nullptr) loop_->StopAndWait();
    mux_.reset();
    loop_.reset();
  }
  // The session's end, as Run reported it.
  std::string EndReason() {
    auto r = served_->Accept();
    return r.ok() ? "a stream, not the end" : r.error().Text();
  }

  std::unique_ptr<Peer> peer_;
  std::shared_ptr<loop::Loop> loop_;
  std::unique_ptr<Mux> mux_;
  std::unique_ptr<backend::testing::StreamQueue> served_;
};

TEST_F(MuxTest, AStreamIsAcceptedEchoedAndClosed) {
  Start();
  ASSERT_TRUE(peer_->Send(Syn(1) + Data(1, "ping")));
  auto ack = peer_->Until(kTypeWindowUpdate, 1, kFlagACK);
  ASSERT_TRUE(ack.has_value());
  auto s = served_->Accept();
  ASSERT_TRUE(s.ok()) << s.error().Text();
  char buf[8];
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
  ASSERT_TRUE((*s)->Write("pong", 4).ok());
  auto data = peer_->Until(kTypeData, 1, 0);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->second, "pong");
  (*s)->Close();
  EXPECT_TRUE(peer_->Until(kTypeWindowUpdate, 1, kFlagFIN).has_value() ||
              peer_->Until(kTypeData, 1, kFlagFIN).has_value());
}

// How the session ends, and that its streams end with it.
TEST_F(MuxTest, TheSessionsEndReason) {
  const struct Case {
    const char* name;
    std::string bytes;  // after a SYN on stream 1
    bool hang_up;
    std::string reason;
  } cases[] = {
      {"hang-up between frames", "", true, "EOF"},
      {"hang-up inside a header", Data(1, "x").substr(0, 5), true, "unexpected EOF"},
      {"hang-up inside a body", Data(1, "0123456789").substr(0, 15), true, "unexpected EOF"},
      {"bad version", Frame(kTypeData, 0, 1, "x", 0, 1), false, "invalid protocol version"},
      {"data past the window", Frame(kTypeData, 0, 1, std::string(300 * 1024, 'a')), false, "recv window exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    ASSERT_TRUE(peer_->Send(Syn(1)));
    auto s = served_->Accept();
    ASSERT_TRUE(s.ok());
    // Everything the session wrote is read before a hang-up: a socket
    // closed with unread bytes is reset, which is another end.
    ASSERT_TRUE(peer_->Until(kTypeWindowUpdate, 1, kFlagACK).has_value());
    (void)peer_->Send(c.bytes);  // the session may have closed its end after a violation
    if (c.hang_up) peer_->Close();
    EXPECT_EQ(EndReason(), c.reason);
    // The stream ends with the session's reason, after any bytes it got.
    char buf[16];
    base::Result<size_t> r = size_t{1};
    while (r.ok() && *r > 0) r = (*s)->Read(buf, sizeof buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.reason);
    if (!c.hang_up) {
      // A protocol error is told to the peer with a go-away first.
      auto away = peer_->Until(kTypeGoAway, 0, 0);
      ASSERT_TRUE(away.has_value());
      EXPECT_EQ(away->first.length, kGoAwayProtoErr);
    }
    TearDown();
  }
}

TEST_F(MuxTest, AFinThatAnswersThePeersWaitsItsDelayAndDiesWithTheSession) {
  Config config = DefaultServerConfig([](std::string_view) {});
  config.fin_reply_delay = 50ms;
  Start(config);
  ASSERT_TRUE(peer_->Send(Syn(1) + Syn(3) + Data(1, "bye", kFlagFIN)));
  auto s1 = served_->Accept();
  auto s3 = served_->Accept();
  ASSERT_TRUE(s1.ok() && s3.ok());
  char buf[8];
  auto r = (*s1)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "bye");
  r = (*s1)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);  // the peer's FIN
  (*s1)->Close();
  // The delayed FIN comes, after the stream's ACK.
  EXPECT_TRUE(peer_->Until(kTypeWindowUpdate, 1, kFlagFIN).has_value());

  // The same, but the session ends before the FIN is due: none is written.
  ASSERT_TRUE(peer_->Send(Data(3, "", kFlagFIN)));
  r = (*s3)->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  (*s3)->Close();
  mux_->Close();
  EXPECT_EQ(EndReason(), "session shutdown");
  for (;;) {
    auto f = peer_->Next();
    if (!f) break;  // the session closed its end
    EXPECT_FALSE(f->first.stream_id == 3 && (f->first.flags & kFlagFIN)) << "a FIN after the session ended";
  }
}

TEST_F(MuxTest, APeerThatStopsReadingMeetsTheWriteTimeOut) {
  Config config = DefaultServerConfig([](std::string_view) {});
  config.connection_write_timeout = 200ms;
  Start(config);
  // Four windows' worth of answers is more than the socket's buffers take;
  // the peer reads none of it.
  const std::string big(250 * 1024, 'z');
  std::vector<std::unique_ptr<backend::Conn>> streams;
  for (uint32_t id : {1, 3, 5, 7}) {
    ASSERT_TRUE(peer_->Send(Syn(id)));
    auto s = served_->Accept();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->Write(big.data(), big.size()).ok());  // taken into the window
    streams.push_back(std::move(*s));
  }
  EXPECT_EQ(EndReason(), kErrConnectionWriteTimeout);
}

}  // namespace
}  // namespace yamux
