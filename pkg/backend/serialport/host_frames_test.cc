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
      {"broken framing stops the scan", {Frame(0, 0, 1, "", 7) + syn1, syn1}, {24, 12}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFrames frames;
    std::string pending;
    for (size_t i = 0; i < c.chunks.size(); i++) {
      pending += c.chunks[i];
      bool cut = false;
      size_t n = frames.Scan(reinterpret_cast<const uint8_t*>(pending.data()), pending.size(), &cut);
      EXPECT_EQ(n, c.passed[i]) << "chunk " << i;
      EXPECT_EQ(cut, static_cast<int>(i) == c.cut_at) << "chunk " << i;
      pending.erase(0, n);  // what was not passed comes again with the next bytes
    }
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
