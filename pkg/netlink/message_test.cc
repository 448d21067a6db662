#include "pkg/netlink/message.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <string>
#include <vector>

namespace netlink {
namespace {

std::vector<uint8_t> Bytes(const Request& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(r.header());
  return std::vector<uint8_t>(p, p + r.header()->nlmsg_len);
}

TEST(RequestTest, EncodesHeaderAttributesAndNestLikeTheKernelExpects) {
  Request r(0x20, NLM_F_ACK);
  auto* g = r.PutHeader<genlmsghdr>();
  g->cmd = 1;
  g->version = 1;
  nlattr* nest = r.BeginNest(1);
  r.PutU16(1, 2);
  r.PutBe16(4, 80);
  r.PutStringZ(6, "rr");
  r.EndNest(nest);
  std::vector<uint8_t> want = {
      // nlmsghdr: len 48, type 0x20, flags REQUEST|ACK, seq 0, pid 0
      48, 0, 0, 0, 0x20, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      1, 1, 0, 0,                    // genlmsghdr
      28, 0, 1, 0,                   // nest type 1 without NLA_F_NESTED
      6, 0, 1, 0, 2, 0, 0, 0,        // u16 2, padded
      6, 0, 4, 0, 0, 80, 0, 0,       // port 80 in network order
      7, 0, 6, 0, 'r', 'r', 0, 0,    // "rr\0", padded
  };
  EXPECT_EQ(Bytes(r), want);
  EXPECT_FALSE(r.overflowed());
}

// Listed attribute bytes go out as they are, the last one padded; a request
// without a family header builds a block of attributes; a moved request
// keeps its bytes.
TEST(RequestTest, RawAttributesStringsAndBody) {
  Request r(0x18, 0);
  const uint8_t listed[] = {8, 0, 15, 0, 0xff, 0, 0, 0, 5, 0, 1, 0, 0xaa};  // last one unpadded
  r.PutRaw(listed, sizeof listed);
  r.PutString(3, "dummy");
  Request moved(std::move(r));
  const std::vector<uint8_t> body = {
      8, 0, 15, 0, 0xff, 0, 0, 0, 5, 0, 1, 0, 0xaa, 0, 0, 0,  // padded with zeros
      9, 0, 3, 0, 'd', 'u', 'm', 'm', 'y', 0, 0, 0,            // no NUL
  };
  EXPECT_EQ(moved.Body(), body);
  EXPECT_EQ(moved.Bytes().size(), NLMSG_HDRLEN + body.size());
  EXPECT_TRUE(r.overflowed()) << "a moved-from request is never sent";

  Request small(0x18, 0, NLMSG_HDRLEN + 8);
  small.PutRaw(listed, sizeof listed);
  EXPECT_TRUE(small.overflowed());
  EXPECT_EQ(small.Bytes().size(), NLMSG_HDRLEN);
}

TEST(RequestTest, OverflowIsRecordedNotWritten) {
  Request r(0x20, 0);
  std::string big(Request::kCapacity, 'x');
  r.PutU32(1, 7);
  uint32_t len = r.header()->nlmsg_len;
  r.PutBytes(2, big.data(), big.size());
  EXPECT_TRUE(r.overflowed());
  EXPECT_EQ(r.header()->nlmsg_len, len);
  EXPECT_EQ(r.BeginNest(3), nullptr);
}

TEST(AttrTableTest, IndexesAttributesAndReadsValues) {
  std::vector<uint8_t> data = {
      6, 0, 1, 0, 0x34, 0x12, 0, 0,   // u16 0x1234
      8, 0, 2, 0, 0x70, 0x11, 1, 0,   // u32 70000
      6, 0, 4, 0, 0x1f, 0x90, 0, 0,   // be16 8080
      7, 0, 6, 0, 'w', 'r', 0, 0,     // string
      4, 0, 0x45, 0x80,               // type 0x45 | NLA_F_NESTED: beyond the table, ignored
  };
  AttrTable t;
  ASSERT_TRUE(t.Parse(data.data(), data.size()).ok());
  EXPECT_EQ(*GetU16(t.Get(1)), 0x1234);
  EXPECT_EQ(*GetU32(t.Get(2)), 70000u);
  EXPECT_EQ(*GetBe16(t.Get(4)), 8080);
  EXPECT_EQ(GetString(t.Get(6)), "wr");
  EXPECT_FALSE(t.Has(3));
  EXPECT_EQ(t.Get(0x45), nullptr);
  // Reading a wider value than the attribute holds is refused.
  auto too_short = GetU32(t.Get(1));
  ASSERT_FALSE(too_short.ok());
  EXPECT_EQ(too_short.error().Errno(), EINVAL);
  EXPECT_FALSE(GetU16(nullptr).ok());
}

// Every attribute in order, duplicates included; a fault stops the walk
// after what came before it.
TEST(ForEachAttrTest, WalksInOrderAndStopsAtAFault) {
  std::vector<uint8_t> data = {
      5, 0, 7, 0, 0xaa, 0, 0, 0,  // unaligned payload
      4, 0, 2, 0,                 // empty payload
      5, 0, 7, 0, 0xbb, 0, 0, 0,  // same type again
      12, 0, 1, 0, 1, 2, 3, 4,    // runs past the end
  };
  std::vector<std::pair<int, size_t>> seen;
  auto st = ForEachAttr(data.data(), data.size(),
                        [&](const nlattr* a) { seen.emplace_back(a->nla_type, PayloadLen(a)); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Errno(), EINVAL);
  EXPECT_EQ(seen, (std::vector<std::pair<int, size_t>>{{7, 1}, {2, 0}, {7, 1}}));

  seen.clear();
  EXPECT_TRUE(ForEachAttr(data.data(), 22, [&](const nlattr* a) { seen.emplace_back(a->nla_type, 0); }).ok())
      << "a tail shorter than a header is ignored";
  EXPECT_EQ(seen.size(), 3u);
  AttrTable t;
  ASSERT_TRUE(t.Parse(data.data(), 20).ok());
  EXPECT_EQ(Payload(t.Get(7))[0], 0xbb) << "the last of a type wins";
}

TEST(AttrTableTest, RefusesAttributeRunningPastTheEnd) {
  std::vector<uint8_t> bad_len = {12, 0, 1, 0, 1, 2, 3, 4};
  std::vector<uint8_t> tiny_len = {2, 0, 1, 0, 1, 2, 3, 4};
  for (const auto* d : {&bad_len, &tiny_len}) {
    AttrTable t;
    auto st = t.Parse(d->data(), d->size());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "invalid argument");
  }
}

}  // namespace
}  // namespace netlink
