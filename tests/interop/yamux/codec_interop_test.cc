// The yamux codec, driven by a small poll loop, against the hashicorp yamux
// client over a socketpair: streams opened from many goroutines at once
// (their SYNs in any order), echoed past both windows.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/fd.h"
#include "pkg/yamux/codec.h"
#include "tests/interop/yamux/go_peer.h"

namespace yamux {
namespace {

using interop::GoPeer;

// Echoes every stream: what arrives waits in `pending` until Write takes
// it, and only then is Consumed, so the peer's window paces it; the peer's
// FIN is answered once everything went back.
class EchoLoop : public CodecEvents {
 public:
  explicit EchoLoop(base::Fd fd) : fd_(std::move(fd)) { ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK); }

  // Runs until the peer hangs up, a failure, or the time limit; returns
  // why it ended ("EOF" after a clean hang-up).
  std::string Run(std::chrono::seconds limit) {
    const auto deadline = Codec::Clock::now() + limit;
    std::vector<uint8_t> buf(64 * 1024);
    while (Codec::Clock::now() < deadline) {
      pollfd p{fd_.get(), static_cast<short>(POLLIN | (codec_.OutputBytes() > 0 ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 1000) < 0) return "poll failed";
      if (codec_.OutputBytes() > 0) {
        iovec iov[64];
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = codec_.Output(iov, 64);
        ssize_t w = ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL);
        if (w > 0) codec_.Written(static_cast<size_t>(w));
        // The peer may hang up before our last frames (a FIN answering its
        // own, credit) reach it; its bytes are still to be read.
        if (w < 0 && errno == EPIPE) codec_.Written(codec_.OutputBytes());
        if (w < 0 && errno != EAGAIN && errno != EPIPE) return "write failed";
      }
      ssize_t r = ::read(fd_.get(), buf.data(), buf.size());
      // A peer that closes with our last frames unread shows as a reset.
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return codec_.AtEndOfInput().Text();
      if (r < 0 && errno != EAGAIN) return "read failed";
      if (r > 0) {
        auto st = codec_.Feed(buf.data(), static_cast<size_t>(r));
        if (!st.ok()) return st.error().Text();
      }
    }
    return "time limit";
  }

  int opened = 0, resets = 0;
  std::vector<std::string> logs;
  const Codec& codec() const { return codec_; }

  void OnStreamOpened(uint32_t id) override {
    opened++;
    EXPECT_TRUE(codec_.Accept(id).ok());
    streams_[id];
  }
  void OnStreamData(uint32_t id, const uint8_t* data, size_t n) override {
    streams_[id].pending.append(reinterpret_cast<const char*>(data), n);
    Flush(id);
  }
  void OnStreamFin(uint32_t id) override {
    streams_[id].fin = true;
    Flush(id);
  }
  void OnStreamReset(uint32_t id) override {
    resets++;
    streams_.erase(id);
  }
  void OnStreamWritable(uint32_t id) override { Flush(id); }
  void OnGoAway(uint32_t) override {}
  void OnPingReply(uint32_t) override {}
  void OnLog(std::string_view message) override { logs.emplace_back(message); }

 private:
  struct Echo {
    std::string pending;
    bool fin = false;
  };

  void Flush(uint32_t id) {
    Echo& e = streams_[id];
    if (!e.pending.empty()) {
      auto took = codec_.Write(id, reinterpret_cast<const uint8_t*>(e.pending.data()), e.pending.size());
      ASSERT_TRUE(took.ok()) << took.error().Text();
      e.pending.erase(0, *took);
      codec_.Consumed(id, *took);
    }
    if (e.fin && e.pending.empty()) {
      streams_.erase(id);
      codec_.CloseWrite(id, Codec::Clock::now());
    }
  }

  base::Fd fd_;
  Codec codec_{Role::kServer, CodecOptions{}, *this};
  std::map<uint32_t, Echo> streams_;
};

TEST(HashicorpClientOnCodec, ThirtyTwoStreamsOpenedAtOnceAreEchoed) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd ours(sv[0]), theirs(sv[1]);
  // Each of 32 goroutines opens a stream and sends 600 KiB and a bit,
  // more than two windows, while reading the echo back.
  GoPeer peer(YAMUX_PEER, {"client-echo", "32", "614400"}, std::move(theirs));
  EchoLoop loop(std::move(ours));
  EXPECT_EQ(loop.Run(std::chrono::seconds(120)), "EOF");
  EXPECT_TRUE(peer.Succeeded());
  EXPECT_EQ(loop.opened, 32);
  EXPECT_EQ(loop.resets, 0);
  EXPECT_EQ(loop.codec().Streams(), 0u);
  EXPECT_EQ(loop.codec().HalfClosed(), 0u);
  for (const std::string& l : loop.logs) ADD_FAILURE() << l;
}

}  // namespace
}  // namespace yamux
