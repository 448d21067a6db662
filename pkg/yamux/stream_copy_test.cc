// The copies at both ends of a stream run without the stream's lock: a
// writer sends straight from its own bytes when the transport is free, a
// reader copies out of chunks it has taken from the stream, and a frame
// that comes while a Read waits goes straight into that Read's buffer.
// These tests aim at the seams: frames the socket takes only in part, a
// frame larger than the waiting Read's buffer, and Close racing a reader.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/test_blocked.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"

namespace yamux {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Pattern;

struct Pair {
  LogCapture log;
  std::unique_ptr<Session> server, client;
  std::unique_ptr<Stream> out, in;  // client writes out, server reads in
};

// A session pair whose client socket has a tiny send buffer, so most
// frames written straight from the caller's bytes are taken only in part.
void StartPair(Pair& p, int client_sndbuf) {
  auto [a, b] = testing::SocketPair();
  if (client_sndbuf > 0) {
    ASSERT_EQ(::setsockopt(b.get(), SOL_SOCKET, SO_SNDBUF, &client_sndbuf, sizeof client_sndbuf), 0);
  }
  auto s = Session::Server(std::move(a), DefaultServerConfig(p.log.Sink()));
  auto c = Session::Client(std::move(b), DefaultServerConfig(p.log.Sink()));
  ASSERT_TRUE(s.ok() && c.ok());
  p.server = std::move(*s);
  p.client = std::move(*c);
  auto o = p.client->Open();
  ASSERT_TRUE(o.ok());
  auto i = p.server->AcceptStream();
  ASSERT_TRUE(i.ok());
  p.out = std::move(*o);
  p.in = std::move(*i);
}

TEST(StreamCopy, PartlyTakenFramesAndOddReadsKeepEveryByte) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(StartPair(p, 4096));
  const std::string sent = Pattern(3 * 1024 * 1024 + 7, 1);
  std::thread writer([&] {
    size_t off = 0;
    // Sizes around the frame and window sizes, and small ones between.
    const size_t sizes[] = {65536, 1, 300000, 4095, 65537, 262144, 12};
    for (size_t k = 0; off < sent.size(); k++) {
      size_t n = std::min(sizes[k % std::size(sizes)], sent.size() - off);
      base::Status st = p.out->Write(sent.data() + off, n);
      EXPECT_TRUE(st.ok()) << st.error().Text();  // not fatal: the thread must end
      if (!st.ok()) break;
      off += n;
    }
    EXPECT_TRUE(p.out->CloseWrite().ok());
  });
  std::string got;
  // Odd read sizes leave chunks partly read, to be put back in front.
  char buf[70001];
  for (size_t k = 1;; k = k * 7 % sizeof buf + 1) {
    auto r = p.in->Read(buf, k);
    EXPECT_TRUE(r.ok()) << r.error().Text();  // not fatal: the writer is joined below
    if (!r.ok() || *r == 0) break;
    got.append(buf, *r);
  }
  if (got.size() != sent.size()) p.client->Close();  // a writer left waiting for credit ends
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_FALSE(p.log.Contains("[ERR]"));
}

TEST(StreamCopy, FrameLargerThanAWaitingReadsBufferKeepsItsOrder) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(StartPair(p, 0));
  // Frames of 100000 bytes: the waiting Read takes the first 1000 of each
  // into its buffer, the rest must follow them, then the end.
  const std::string sent = Pattern(5 * 100000, 3);
  std::string got;
  std::atomic<size_t> have{0};
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = base::testing::ThisThreadId();
    char buf[1000];
    for (;;) {
      auto r = p.in->Read(buf, sizeof buf);
      EXPECT_TRUE(r.ok()) << r.error().Text();  // not fatal: the thread must end
      if (!r.ok() || *r == 0) return;
      got.append(buf, *r);
      have += *r;
    }
  });
  while (reader_tid == 0) std::this_thread::yield();
  bool written = true;
  for (size_t off = 0; written && off < sent.size(); off += 100000) {
    // Each frame once the reader has drained the last and is seen asleep
    // in its Read again, so the frame meets a waiting Read.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (have.load() < off && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(base::testing::WaitBlockedIn(reader_tid, {SYS_futex}));
    base::Status st = p.out->Write(sent.data() + off, 100000);
    EXPECT_TRUE(st.ok()) << st.error().Text();
    written = st.ok();
  }
  EXPECT_TRUE(p.out->CloseWrite().ok());
  if (!written) p.in->Close();  // the reader ends
  reader.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_FALSE(p.log.Contains("[ERR]"));
}

TEST(StreamCopy, CloseWhileAReaderCopiesEndsItCleanly) {
  // Each round closes the reading side at a different moment of a steady
  // flow; the reader must stop with "stream closed" having seen only an
  // in-order prefix (the sanitizer builds catch a buffer freed under it).
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(StartPair(p, 0));
    const std::string sent = Pattern(2 * 1024 * 1024, round);
    std::thread writer([&] {
      // Fails once the client session is closed below (the server drops
      // data after Close and returns no more credit).
      for (size_t off = 0; off < sent.size(); off += 65536) {
        if (!p.out->Write(sent.data() + off, 65536).ok()) return;
      }
    });
    std::atomic<size_t> read_bytes{0};
    std::string got, error;
    std::thread reader([&] {
      char buf[5000];
      for (;;) {
        auto r = p.in->Read(buf, sizeof buf);
        if (!r.ok()) {
          error = r.error().Text();
          return;
        }
        if (*r == 0) return;
        got.append(buf, *r);
        read_bytes += *r;
      }
    });
    const size_t close_at = 64 * 1024 * static_cast<size_t>(round + 1);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_bytes.load() < close_at && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();  // waiting for progress, not for time
    }
    p.in->Close();
    reader.join();
    p.client->Close();
    writer.join();
    EXPECT_GE(got.size(), close_at);
    EXPECT_EQ(error, "stream closed");
    EXPECT_TRUE(got == sent.substr(0, got.size()));
    char one;
    auto again = p.in->Read(&one, 1);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Text(), "stream closed");
  }
}

}  // namespace
}  // namespace yamux
