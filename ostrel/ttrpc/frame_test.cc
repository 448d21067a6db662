/*
 * Pins the exact bytes of the frame codec and the wording of both size-limit texts, so a changed
 * byte order, field offset or phrase fails here.
 */
#include "ostrel/ttrpc/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace ttrpc {
namespace {

TEST(FrameTest, HeaderCodecTable) {
  struct Case {
    FrameHeader header;
    std::vector<uint8_t> bytes;
  };
  // 4194304 is 0x00400000, hence the bytes 0, 0x40, 0, 0. The last row sets every high bit, which
  // would expose sign extension in either direction.
  const Case cases[] = {
      {{0x11, 1, kTypeRequest, 0}, {0, 0, 0, 0x11, 0, 0, 0, 1, 1, 0}},
      {{0, 7, kTypeResponse, 0}, {0, 0, 0, 0, 0, 0, 0, 7, 2, 0}},
      {{kMaxMessageLength, 0x01020304, 3, 0x05}, {0, 0x40, 0, 0, 1, 2, 3, 4, 3, 5}},
      {{0xffffffff, 0xfffffffe, 0xff, 0xff}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.length);
    uint8_t out[kHeaderLength];
    EncodeHeader(c.header, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kHeaderLength), c.bytes);
    EXPECT_EQ(DecodeHeader(c.bytes.data()), c.header);
  }
}

TEST(FrameTest, ResponseFrameCarriesStreamIdTypeTwoAndZeroFlags) {
  // The explicit length 2 keeps the trailing zero byte, which conversion from a plain C string
  // would drop.
  const std::string frame = EncodeResponseFrame(9, std::string("\x0a\x00", 2));
  EXPECT_EQ(frame, std::string("\0\0\0\x02\0\0\0\x09\x02\0\x0a\x00", 12));
}

TEST(FrameTest, OversizeTexts) {
  EXPECT_EQ(OversizeRequestText(4194305), "message length 4194305 exceed maximum message size of 4194304");
  EXPECT_EQ(OversizeAnswerText(5000000), "answer message length 5000000 exceeds maximum message size of 4194304");
}

}  // namespace
}  // namespace ttrpc
