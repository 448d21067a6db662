// Telling a new host's bytes from the old host's: the frame scan, and the
// device reader that ends the old host's stream there and keeps the rest.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/backend/serialport/test_frames.h"

namespace serialport {
namespace {

TEST(HostFramesTest, FindsTheFirstFrameOfANewHost) {
  const std::string syn1 = Syn(1), d1 = Data(1, "request"), syn3 = Syn(3);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // fed one after the other
    std::vector<size_t> passed;       // expected result per chunk
    int cut_at;                       // index of the chunk that reports the cut, or -1
  } cases[] = {
      {"ids that grow", {syn1 + d1 + syn3 + Data(3, "x")}, {2 * 12 + 7 + 12 + 13}, -1},
      {"id 1 again", {syn1 + d1 + syn1 + d1}, {12 + 19}, 0},
      {"a lower id", {syn3 + syn1}, {12}, 0},
      {"SYN on a Data frame", {syn1 + Frame(0, 1, 1, "new")}, {12}, 0},
      {"a body that looks like a SYN is skipped", {syn1 + Data(1, syn1 + syn1)}, {12 + 12 + 24}, -1},
      {"a ping request is no stream", {syn1 + Frame(2, 1, 0) + Frame(2, 1, 0)}, {36}, -1},
      {"header split across reads", {syn1 + syn1.substr(0, 5), syn1.substr(5) + d1}, {12, 0}, 1},
      {"body split across reads", {syn1 + Data(1, "abcdef").substr(0, 15), "def" + syn1}, {27, 3}, 1},
      {"bytes before the first frame are dropped up to a session start",
       {Frame(0, 0, 1, "", 7) + syn1 + d1, syn1},
       {12 + 19, 0},
       1},
      {"a first frame completed in a later read after dropped bytes",
       {Frame(0, 0, 1, "", 7) + Frame(0, 1, 1, "abc").substr(0, 14), "c"},
       {0, 15},
       -1},
      {"a frame on a stream never opened", {syn1 + Data(3, "x")}, {12}, 0},
      {"a Data body beyond the window", {syn1 + Frame(0, 0, 1).substr(0, 8) + std::string("\0\4\0\1", 4)}, {12}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFrames frames;
    std::string pending;
    for (size_t i = 0; i < c.chunks.size(); i++) {
      pending += c.chunks[i];
      bool cut = false;
      HostFrames::Step st = frames.Scan(reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
      cut = st.cut;
      EXPECT_EQ(st.pass, c.passed[i]) << "chunk " << i;
      EXPECT_EQ(cut, static_cast<int>(i) == c.cut_at) << "chunk " << i;
      pending.erase(0, st.skip + st.pass);  // what was not passed comes again with the next bytes
    }
  }
}

// Host A dies while writing its last frame, after any byte of it (its
// header, its body), and host B's bytes follow at once on the same stream.
// Whether B's bytes complete A's frame and break the framing after it, or
// leave it unfinished while B waits for answers (the input then stalls),
// A's stream ends and the next session gets exactly B's bytes, from B's
// first frame on. B's bytes come in one read after A's, in the same read,
// or byte by byte.
TEST(HostFramesTest, TheNextSessionStartsAtTheNextHostsFirstByte) {
  const std::string h2_settings("\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x64", 15);
  const std::string host_a = Syn(1) + Data(1, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Data(1, h2_settings);
  const std::string host_b = Syn(1) + Data(1, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Data(1, h2_settings) +
                             Frame(1, 0, 1, "") + Data(1, std::string("\0\0\x04\x08\0\0\0\0\0\0\x0f\0\x01", 13));
  for (size_t body : {size_t{20}, size_t{4000}}) {  // B's bytes fill A's last frame, or not
    const std::string last = Data(1, std::string(body, 'r'));
    for (size_t k = 0; k < last.size(); k++) {
      for (int feed = 0; feed < 3; feed++) {
        SCOPED_TRACE(testing::Message() << "body " << body << ", A cut after " << k << ", feed " << feed);
        const std::string a = host_a + last.substr(0, k);
        std::vector<std::string> reads;
        if (feed == 0) reads = {a, host_b};
        if (feed == 1) reads = {a + host_b};
        if (feed == 2) {
          reads = {a};
          for (char ch : host_b) reads.emplace_back(1, ch);
        }
        HostFrames frames;
        std::string pending, passed;
        bool cut = false;
        size_t r = 0;
        for (; r < reads.size() && !cut; r++) {
          pending += reads[r];
          HostFrames::Step st = frames.Scan(reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
          EXPECT_EQ(st.skip, 0u);
          passed += pending.substr(0, st.pass);
          pending.erase(0, st.pass);
          cut = st.cut;
        }
        // B waits for answers: the input stalls.
        if (!cut) cut = frames.Stalled(reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
        EXPECT_TRUE(cut) << "A's stream never ends";
        if (!cut) continue;
        EXPECT_EQ(passed.substr(0, host_a.size()), host_a) << "A's whole frames reach its session";
        bool search = false;
        std::string next = frames.TakeNext(&search);
        for (; r < reads.size(); r++) next += reads[r];  // read by the next session
        // The next session's reader.
        HostFrames b;
        if (search) b.Search();
        HostFrames::Step st = b.Scan(reinterpret_cast<const uint8_t*>(next.data()), next.size());
        EXPECT_FALSE(st.cut);
        EXPECT_EQ(next.substr(st.skip, st.pass), host_b);
      }
    }
  }
}

// A live host that goes quiet (inside a frame or between frames) is not
// cut, whatever its frames hold, unless a whole session start follows.
TEST(HostFramesTest, ALiveHostGoingQuietIsNoCut) {
  const std::string syn = Syn(1), more = Data(1, "more");
  const std::string quiet[] = {
      syn + Data(1, "abc").substr(0, 14),                          // inside a body
      syn + Data(1, syn + "and no frame after it").substr(0, 40),  // a start inside a body, then no frames
      syn + Data(1, "ends with a start" + syn),                    // a start alone at the end of a body
      syn + Data(1, "x") + Data(1, "y") + Data(1, "z") + Data(1, "w") + more,
  };
  for (const std::string& bytes : quiet) {
    SCOPED_TRACE(bytes.size());
    HostFrames frames;
    HostFrames::Step st = frames.Scan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(st.pass, bytes.size());
    EXPECT_FALSE(st.cut);
    EXPECT_FALSE(frames.Stalled(nullptr, 0));
  }
}

class PureFdCarry : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    device_ = base::Fd(sv[0]);
    host_ = base::Fd(sv[1]);
  }
  std::string ReadAll(pureFd& fd) {
    std::string got;
    char buf[7];  // small, so bytes come in several reads
    for (;;) {
      auto r = fd.Read(buf, sizeof buf);
      EXPECT_TRUE(r.ok());
      if (!r.ok() || *r == 0) return got;
      got.append(buf, *r);
    }
  }
  base::Fd device_, host_;
  std::shared_ptr<Carry> carry_ = std::make_shared<Carry>();
};

TEST_F(PureFdCarry, EndsTheOldHostsStreamAndKeepsTheNewHostsBytes) {
  const std::string old_host = Syn(1) + Data(1, "applied once");
  const std::string new_host = Syn(1) + Data(1, "for the next session");
  const std::string later = Data(1, " and more");
  {
    pureFd fd(std::move(device_), carry_);
    ASSERT_TRUE(Send(host_.get(), old_host + new_host.substr(0, 5)));
    char buf[64];
    auto r = fd.Read(buf, sizeof buf);  // the partial header is held back
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(std::string(buf, *r), old_host);
    ASSERT_TRUE(Send(host_.get(), new_host.substr(5)));
    r = fd.Read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);  // the old host's stream ends here
    // Frames of the old session no longer reach the device.
    ASSERT_TRUE(fd.Write("stale answer", 12).ok());
    ASSERT_TRUE(Send(host_.get(), later));
  }  // the device is handed over, not closed
  EXPECT_EQ(carry_->Size(), new_host.size());
  char sink[16];
  EXPECT_EQ(::recv(host_.get(), sink, sizeof sink, MSG_DONTWAIT), -1) << "the old session's write reached the host";
  base::Fd device = carry_->TakeDevice();
  ASSERT_TRUE(device.valid());

  // The next session reads the carried bytes first, then the device.
  pureFd next(std::move(device), carry_);
  ASSERT_TRUE(Send(host_.get(), Data(1, "!")));
  ::shutdown(host_.get(), SHUT_WR);
  EXPECT_EQ(ReadAll(next), new_host + later + Data(1, "!"));
  EXPECT_EQ(carry_->Size(), 0u);
}

TEST_F(PureFdCarry, AHangUpKeepsTheDeviceAndPassesAShortHeaderOn) {
  const std::string bytes = Syn(1) + Data(1, "x") + Syn(3).substr(0, 4);
  {
    pureFd fd(std::move(device_), carry_);
    ASSERT_TRUE(Send(host_.get(), bytes));
    ::shutdown(host_.get(), SHUT_WR);
    // The session sees the short header and then the end ("unexpected EOF").
    EXPECT_EQ(ReadAll(fd), bytes);
    EXPECT_TRUE(fd.Write("x", 1).ok());  // dropped: the host has left
  }
  EXPECT_EQ(carry_->Size(), 0u);
  EXPECT_TRUE(carry_->TakeDevice().valid());
}

// The host dies after a frame header; the next host's first bytes fill
// in part of that frame and it waits: the reader ends the old stream once
// the input stalls, and the next session reads the new host's bytes.
TEST_F(PureFdCarry, AStalledFrameFilledInByTheNextHostEndsTheOldStream) {
  const std::string old_host = Syn(1) + Frame(0, 0, 1).substr(0, 8) + std::string("\0\0\x10\0", 4);  // 4 KiB to come
  const std::string new_host = Syn(1) + Data(1, "first call");
  {
    pureFd fd(std::move(device_), carry_);
    ASSERT_TRUE(Send(host_.get(), old_host + new_host));
    EXPECT_EQ(ReadAll(fd), old_host + new_host);  // ends without a hang-up
    EXPECT_TRUE(fd.Write("stale answer", 12).ok());
  }
  char sink[16];
  EXPECT_EQ(::recv(host_.get(), sink, sizeof sink, MSG_DONTWAIT), -1) << "the old session's write reached the host";
  base::Fd device = carry_->TakeDevice();
  ASSERT_TRUE(device.valid());
  pureFd next(std::move(device), carry_);
  ::shutdown(host_.get(), SHUT_WR);
  EXPECT_EQ(ReadAll(next), new_host);
}

TEST_F(PureFdCarry, OtherEndsCloseTheDevice) {
  {
    pureFd fd(std::move(device_), carry_);
    ASSERT_TRUE(Send(host_.get(), Syn(1)));
    char buf[16];
    ASSERT_TRUE(fd.Read(buf, sizeof buf).ok());
    fd.Close();  // e.g. the session ended on a protocol error
  }
  EXPECT_FALSE(carry_->TakeDevice().valid());
  char sink[16];
  EXPECT_EQ(::recv(host_.get(), sink, sizeof sink, 0), 0) << "the device is still open";
}

}  // namespace
}  // namespace serialport
