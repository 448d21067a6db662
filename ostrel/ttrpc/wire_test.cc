/*
 * Tests the wire check with hand-written bytes, then the envelope functions built around it. A
 * table runs CheckWire against a small outer shape with one nested message and compares the
 * complete error texts. The later tests decode a whole request and compare the two ways of
 * encoding an OK response.
 */
#include "ostrel/ttrpc/wire.h"

#include <gtest/gtest.h>

#include "ostrel/ttrpc/envelope.h"

namespace ttrpc {
namespace {

const MessageShape kInner{"Inner", {{1, FieldKind::kString}}};
const MessageShape kOuter{"Outer",
                         {{1, FieldKind::kString},
                          {2, FieldKind::kBytes},
                          {3, FieldKind::kVarint},
                          {4, FieldKind::kMessage, &kInner}}};

// Takes ints so that values such as 0xff need no cast in the tables, and so that zero bytes stay
// in the string.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(WireTest, CheckTable) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  // A tag is the field number times 8 plus the wire type: 0x0a is field 1 with type 2, 0x22 is
  // field 4 with type 2, and 0x2b is field 5 with type 3. Fields 5 to 8 are not in kOuter, so they
  // exercise the skipping of unknown fields. Errors inside field 4 start with "Inner", since the
  // message whose shape was being checked is named.
  const Case cases[] = {
      {"empty", "", nullptr},
      {"all fields", B({0x0a, 1, 'a', 0x12, 2, 0xff, 0x00, 0x18, 0x96, 0x01, 0x22, 3, 0x0a, 1, 'b'}), nullptr},
      {"bytes need not be UTF-8", B({0x12, 1, 0xff}), nullptr},
      {"unknown varint, fixed32, fixed64, len skipped",
       B({0x28, 1, 0x35, 1, 2, 3, 4, 0x39, 1, 2, 3, 4, 5, 6, 7, 8, 0x42, 1, 'x'}), nullptr},
      {"ten-byte varint", B({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), nullptr},
      {"string not UTF-8", B({0x0a, 1, 0xff}), "Outer: field 1 is not valid UTF-8"},
      {"nested string not UTF-8", B({0x22, 3, 0x0a, 1, 0xc0}), "Inner: field 1 is not valid UTF-8"},
      {"varint field sent length-delimited", B({0x1a, 1, 0}), "Outer: field 3 has wire type 2, want 0"},
      {"string field sent as varint", B({0x08, 1}), "Outer: field 1 has wire type 0, want 2"},
      {"length past the end", B({0x0a, 5, 'a'}), "Outer: truncated length-delimited field 1"},
      {"truncated varint", B({0x18, 0x80}), "Outer: truncated varint in field 3"},
      {"eleven-byte varint", B({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "Outer: truncated varint in field 3"},
      {"truncated tag", B({0x80}), "Outer: truncated tag"},
      {"field number zero", B({0x00, 0x01}), "Outer: invalid field number 0"},
      {"group wire type", B({0x2b}), "Outer: unsupported wire type 3 in field 5"},
      {"wire type 7", B({0x2f}), "Outer: unsupported wire type 7 in field 5"},
      {"unknown fixed32 truncated", B({0x35, 1, 2}), "Outer: truncated field 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = CheckWire(c.bytes, kOuter);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error().Text();
    } else {
      // Stops the test here, so that error() is read only from a failed status.
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().Text(), c.error);
    }
  }
}

TEST(WireTest, DecodeRequestEnvelope) {
  // service "demo.Echo", method "Ping", payload 0a 01 78, timeout 5, metadata k=v
  const std::string body = B({0x0a, 9, 'd', 'e', 'm', 'o', '.', 'E', 'c', 'h', 'o', 0x12, 4, 'P', 'i', 'n', 'g',
                              0x1a, 3, 0x0a, 1, 'x', 0x20, 5, 0x2a, 6, 0x0a, 1, 'k', 0x12, 1, 'v'});
  auto req = DecodeRequest(body);
  ASSERT_TRUE(req.ok()) << req.error().Text();
  EXPECT_EQ(req->service(), "demo.Echo");
  EXPECT_EQ(req->method(), "Ping");
  EXPECT_EQ(req->payload(), B({0x0a, 1, 'x'}));
  EXPECT_EQ(req->timeout_nano(), 5);
  ASSERT_EQ(req->metadata_size(), 1);
  EXPECT_EQ(req->metadata(0).value(), "v");

  // Field 5 holds two bytes, an inner tag for field 1 and a length of 5 with nothing after it. The
  // outer length is right, so the error must come from the nested KeyValue.
  auto bad = DecodeRequest(B({0x2a, 2, 0x0a, 5}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "KeyValue: truncated length-delimited field 1");
}

}  // namespace
}  // namespace ttrpc

namespace ttrpc {
namespace {

TEST(EnvelopeTest, OkResponseFromAMessageEqualsTheTwoStepEncoding) {
  // The sizes make the length prefix of the encoded answer grow: 120 fits in one byte, 200 needs
  // two, 70000 three and 3 << 20 four. A direct encoding that computed a prefix wrongly would
  // differ at one of these steps.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{120}, size_t{200}, size_t{70000}, size_t{3} << 20}) {
    SCOPED_TRACE(n);
    envelope::KeyValue answer;  // any message
    answer.set_value(std::string(n, 'v'));
    const std::string direct = EncodeOkResponse(answer);
    EXPECT_EQ(direct, EncodeOkResponse(answer.SerializeAsString()));
    envelope::Response parsed;
    ASSERT_TRUE(parsed.ParseFromString(direct));
    // The status must be present even though its code is the default 0.
    EXPECT_TRUE(parsed.has_status());
    EXPECT_EQ(parsed.status().code(), 0);
  }
}

}  // namespace
}  // namespace ttrpc
