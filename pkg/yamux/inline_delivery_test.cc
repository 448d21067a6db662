// Inline delivery: a stream's bytes handed to a backend::InlineReceiver on
// the receive thread, and TryWrite. The gRPC server fed that way is tested
// in pkg/grpc/yamux_inline_test.cc.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  RawFixture() {
    auto [a, b] = SocketPair();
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

// TryWrite writes a frame whole or nothing: it declines, writing nothing,
// what the send window does not cover, and succeeds once credit came.
TEST(InlineDeliveryTest, TryWriteIsAllOrNothingWithinTheWindow) {
  RawFixture f;
  const std::string big = Pattern(kInitialStreamWindow + 1, 1);
  auto r = f.stream->TryWrite(big.data(), big.size());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  r = f.stream->TryWrite(big.data(), kInitialStreamWindow);  // the whole window
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  auto data = f.peer->ReadType(kTypeData);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->body, big.substr(0, kInitialStreamWindow));  // one frame, nothing of the declined one
  r = f.stream->TryWrite("x", 1);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);  // window used up
  ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeWindowUpdate, 0, 1, 3}));
  ASSERT_TRUE(f.Settle());
  r = f.stream->TryWrite("abc", 3);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  data = f.peer->ReadType(kTypeData);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->body, "abc");
  f.stream->Close();
  EXPECT_FALSE(f.stream->TryWrite("abc", 3).ok());
}

// Collects what reaches the consumer, inline or through Read, in order.
class Collector : public backend::InlineReceiver {
 public:
  bool OnBytes(const uint8_t* data, size_t n) override {
    std::lock_guard<std::mutex> l(mu_);
    if (++calls_ % 3 == 0) return false;  // some go the Read way
    got_.append(reinterpret_cast<const char*>(data), n);
    inline_bytes_ += n;
    cv_.notify_all();
    return true;
  }
  void Add(const char* p, size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    got_.append(p, n);
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return got_.size() >= n; });
  }
  std::string got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  size_t inline_bytes() {
    std::lock_guard<std::mutex> l(mu_);
    return inline_bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::string got_;
  size_t inline_bytes_ = 0;
};

// Bytes reach the consumer in order whether the receiver takes or declines
// them; credit for bytes taken inline goes back (more than a window is
// sent); the FIN and the data that comes with it go through Read.
TEST(InlineDeliveryTest, BytesStayInOrderAndCreditReturns) {
  RawFixture f;
  Collector c;
  f.stream->SetInlineReceiver(&c);
  std::atomic<bool> eof{false};
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      auto n = f.stream->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) {
        eof = n.ok();
        return;
      }
      c.Add(buf, *n);
    }
  });
  // 400 KiB, beyond the initial window, in bursts: a burst's first frame
  // mostly finds the reader waiting, the rest often find bytes buffered.
  const size_t kFrame = 4096, kFrames = 100, kBurst = 5;
  const std::string all = Pattern(kFrame * kFrames + 10, 2);
  for (size_t i = 0; i < kFrames; i++) {
    ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, 0, 1, kFrame}, all.substr(i * kFrame, kFrame)));
    if ((i + 1) % kBurst == 0) {
      ASSERT_TRUE(c.WaitFor((i + 1) * kFrame)) << i;
    }
  }
  ASSERT_TRUE(f.peer->Send(Header{kProtoVersion, kTypeData, kFlagFIN, 1, 10}, all.substr(kFrames * kFrame)));
  reader.join();
  EXPECT_TRUE(eof);
  EXPECT_EQ(c.got(), all);
  EXPECT_GT(c.inline_bytes(), 0u);
  EXPECT_FALSE(f.log.Contains("[ERR]"));
  f.stream->SetInlineReceiver(nullptr);
}

}  // namespace
}  // namespace yamux
