/*
 * Checks the header encoding against literal hex, then the configuration checks and the log line
 * format. The frame tests compare with fixed bytes as well as decoding them again, since a round
 * trip alone would miss an encoder and decoder that share the same mistake.
 */
#include "pkg/yamux/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/yamux/config.h"

namespace yamux {
namespace {

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The data row uses id 0x01020304, whose four bytes all differ, so any swapped byte shows. Its
// flags SYN | FIN (1 + 4) must come out as 0005.
TEST(FrameTest, EncodesKnownFrames) {
  struct Case {
    const char* name;
    Header h;
    const char* hex;
  } cases[] = {
      {"client open", {0, kTypeWindowUpdate, kFlagSYN, 1, 0}, "000100010000000100000000"},
      {"server accept", {0, kTypeWindowUpdate, kFlagACK, 1, 0}, "000100020000000100000000"},
      {"reset", {0, kTypeWindowUpdate, kFlagRST, 1, 0}, "000100080000000100000000"},
      {"fin", {0, kTypeWindowUpdate, kFlagFIN, 1, 0}, "000100040000000100000000"},
      {"ping reply", {0, kTypePing, kFlagACK, 0, 0xdeadbeef}, "0002000200000000deadbeef"},
      {"go away protocol error", {0, kTypeGoAway, 0, 0, kGoAwayProtoErr}, "000300000000000000000001"},
      {"data", {0, kTypeData, kFlagSYN | kFlagFIN, 0x01020304, 0x00040000}, "000000050102030400040000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = EncodeFrame(c.h);
    EXPECT_EQ(Hex(bytes), c.hex);
    EXPECT_EQ(DecodeHeader(reinterpret_cast<const uint8_t*>(bytes.data())), c.h);
  }
}

// Decoding doesn't validate: version 255 and type 7 pass through. The id and length have their top
// bit set, so they would print as negative numbers if treated as signed.
TEST(FrameTest, DecodesAnyBytesAndPrintsThem) {
  const uint8_t raw[kHeaderSize] = {0xff, 0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x80, 0, 0, 1};
  Header h = DecodeHeader(raw);
  EXPECT_EQ(HeaderText(h), "Vsn:255 Type:7 Flags:65535 StreamID:4294967294 Length:2147483649");
}

// Each row starts from a valid default Config and breaks one setting, so the error text can come
// only from that setting.
TEST(ConfigTest, VerifyNamesTheBadSetting) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* error;
  } cases[] = {
      {"backlog", [](Config& c) { c.accept_backlog = 0; }, "backlog must be positive"},
      {"keepalive interval", [](Config& c) { c.keepalive_interval = {}; }, "keep-alive interval must be positive"},
      {"window", [](Config& c) { c.max_stream_window = 1000; }, "MaxStreamWindowSize must be larger than 262144"},
  };
  // The defaults must pass first, or the rows would prove nothing.
  EXPECT_TRUE(VerifyConfig(Config{}).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    auto st = VerifyConfig(config);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

TEST(ConfigTest, ServerDefaultsMatchTheSerialPortSettings) {
  // A null sink is enough, as nothing is logged here.
  Config c = DefaultServerConfig(nullptr);
  EXPECT_EQ(c.accept_backlog, 256);
  EXPECT_FALSE(c.enable_keepalive);
  EXPECT_EQ(c.keepalive_interval, std::chrono::seconds(30));
  EXPECT_EQ(c.connection_write_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c.max_stream_window, 262144u);
  EXPECT_EQ(c.stream_close_timeout, std::chrono::minutes(5));
}

TEST(LoggerTest, LinesCarryTheLocalTimePrefix) {
  std::string got;
  // Copies the line, because the view points into a string local to Printf.
  Logger log([&](std::string_view line) { got = line; });
  log.Printf("[WARN] yamux: backlog exceeded, %s", "forcing connection reset");
  // "YYYY/MM/DD HH:MM:SS " then the message and one line break.
  ASSERT_GE(got.size(), 20u);
  // The prefix is 20 characters: ten for the date, a space, eight for the time, a space. That puts
  // the slashes at 4 and 7 and the colons at 13 and 16.
  for (size_t i : {4u, 7u}) EXPECT_EQ(got[i], '/') << got;
  for (size_t i : {13u, 16u}) EXPECT_EQ(got[i], ':') << got;
  EXPECT_EQ(got[10], ' ');
  EXPECT_EQ(got[19], ' ');
  EXPECT_EQ(got.substr(20), "[WARN] yamux: backlog exceeded, forcing connection reset\n");
}

}  // namespace
}  // namespace yamux
