// Frames written straight by their sender (Transport::TryWriteV) must interleave
// with the send thread's writes without losing or reordering a byte, also
// when the transport takes only part of a frame at once.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/backend/socket_conn.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"

namespace yamux {
namespace {

using testing::Pattern;

// A socket transport whose non-blocking write takes at most a few bytes and
// refuses every third try, so direct writes are mostly partial; and it is
// slow about it, so other streams' frames queue up meanwhile.
struct Counts {
  std::atomic<uint64_t> tries{0}, took{0};
};

class StingyTransport : public backend::SocketConn {
 public:
  // counts outlives the transport, which the session destroys on its own
  // thread once the peer hangs up.
  StingyTransport(base::Fd fd, std::shared_ptr<Counts> counts) : SocketConn(std::move(fd)), counts_(counts) {}
  size_t TryWriteV(const iovec* iov, int n) override {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow device, not a synchronisation
    if (counts_->tries++ % 3 == 2 || n == 0) return 0;
    ssize_t r = ::send(fd(), iov[0].iov_base, std::min<size_t>(iov[0].iov_len, 7), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) counts_->took += static_cast<size_t>(r);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }

 private:
  const std::shared_ptr<Counts> counts_;
};

TEST(DirectWrite, PartialDirectWritesKeepEveryStreamInOrder) {
  auto [a, b] = testing::SocketPair();
  auto counts = std::make_shared<Counts>();
  auto transport = std::make_unique<StingyTransport>(std::move(a), counts);
  testing::LogCapture log;
  auto server = Session::Server(std::move(transport), DefaultServerConfig(log.Sink()));
  auto client = Session::Client(std::move(b), DefaultServerConfig(log.Sink()));
  ASSERT_TRUE(server.ok() && client.ok());

  constexpr int kStreams = 4;
  std::vector<std::string> sent(kStreams), got(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; i++) {
    auto c = (*client)->Open();
    ASSERT_TRUE(c.ok());
    auto s = (*server)->AcceptStream();
    ASSERT_TRUE(s.ok());
    sent[i] = Pattern(200 * 1000 + static_cast<size_t>(i), i);
    // Small writes of varying size, as answers and window updates are.
    threads.emplace_back([&, i, st = std::move(*s)] {
      size_t off = 0;
      for (size_t k = 1; off < sent[i].size(); k = k % 3000 + 97) {
        size_t n = std::min(k, sent[i].size() - off);
        base::Status w = st->Write(sent[i].data() + off, n);
        // Not fatal: the thread ends, and its reader with it (the stream
        // is reset), so the test fails instead of hanging.
        EXPECT_TRUE(w.ok()) << w.error().Text();
        if (!w.ok()) {
          st->Close();
          return;
        }
        off += n;
      }
      EXPECT_TRUE(st->CloseWrite().ok());
    });
    threads.emplace_back([&, i, st = std::move(*c)] {
      char buf[4096];
      for (;;) {
        auto r = st->Read(buf, sizeof buf);
        if (!r.ok() || *r == 0) break;
        got[i].append(buf, *r);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size(), sent[i].size());
    EXPECT_TRUE(got[i] == sent[i]);
  }
  // The direct path was taken (and, by the transport's design, left
  // remainders to the send thread).
  EXPECT_GT(counts->took.load(), 0u);
  EXPECT_FALSE(log.Contains("[ERR]"));
}

}  // namespace
}  // namespace yamux
