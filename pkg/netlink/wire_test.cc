/*
 * Checks the message walk, the appends and OpenBound. The walk runs over buffers that hold little
 * more than length fields, so truncation and bad lengths can be set exactly. The append test
 * compares bytes and then probes the limits of nla_len and cap. The last test opens real netlink
 * sockets and compares their state with what the kernel reports.
 */
#include "pkg/netlink/wire.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkg/netlink/socket.h"

namespace netlink {
namespace {

// A buffer of messages with the given nlmsg_len values, each placed at the
// aligned end of the one before; `total` cuts (or extends) the buffer.
std::vector<uint32_t> Walk(const std::vector<uint32_t>& lens, size_t total) {
  // The 16 spare zero words keep storage behind `total`, even for an empty buffer.
  std::vector<uint32_t> words(total / 4 + 16, 0);  // 4-byte aligned storage
  auto* base = reinterpret_cast<uint8_t*>(words.data());
  size_t off = 0;
  for (uint32_t len : lens) {
    if (off + sizeof(uint32_t) <= total) std::memcpy(base + off, &len, sizeof len);
    // A length below a header still takes up a header's room, so {20, 0, 16} lays out as 20 + 16 +
    // 16 = 52 bytes.
    off += NLMSG_ALIGN(len < NLMSG_HDRLEN ? NLMSG_HDRLEN : len);
  }
  std::vector<uint32_t> seen;
  size_t remaining = total;
  for (const auto* m = reinterpret_cast<const nlmsghdr*>(base); MessageOk(m, remaining);
       m = NextMessage(m, &remaining)) {
    seen.push_back(m->nlmsg_len);
    // One entry more than was laid out already proves the failure, so the loop can stop there.
    if (seen.size() > lens.size()) break;  // a walk that never ends
  }
  return seen;
}

TEST(WireTest, WalksWholeMessagesOnly) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lens;
    size_t total;
    std::vector<uint32_t> want;
  };
  // In "last cut short", 40 - 20 leaves 20 bytes for a message of 24; in "header cut short", 30 -
  // 20 leaves 10, less than the 16-byte header.
  const Case cases[] = {
      {"two aligned", {20, 16}, 36, {20, 16}},
      {"last unaligned, unpadded", {20, 17}, 37, {20, 17}},
      {"last cut short", {20, 24}, 40, {20}},
      {"header cut short", {20, 16}, 30, {20}},
      {"length below a header stops the walk", {20, 0, 16}, 52, {20}},
      {"empty buffer", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(c.lens, c.total), c.want);
  }
}

TEST(WireTest, AppendsAreCheckedAndPadded) {
  // 256 KiB, so that nla_len and not cap is the limit when the nest below takes two 60000-byte
  // payloads.
  std::vector<uint32_t> words(64 * 1024, 0xffffffff);  // dirty, to see the zeroing
  auto* buf = reinterpret_cast<uint8_t*>(words.data());
  const size_t cap = words.size() * 4;
  nlmsghdr* nlh = StartMessage(buf);
  EXPECT_EQ(nlh->nlmsg_len, NLMSG_HDRLEN);
  EXPECT_EQ(nlh->nlmsg_type, 0);

  ASSERT_NE(AppendHeader(nlh, cap, 3), nullptr);
  ASSERT_TRUE(AppendAttrStrz(nlh, cap, 3, "abc"));
  ASSERT_TRUE(AppendAttrStr(nlh, cap, 4, "dummy"));
  nlattr* nest = BeginNest(nlh, cap, 5);
  ASSERT_NE(nest, nullptr);
  ASSERT_TRUE(AppendAttrU32(nlh, cap, 1, 0x01020304));
  ASSERT_TRUE(EndNest(nlh, nest));
  // Each attribute starts with its length and then its type, 16 bits each with the low byte first.
  const std::vector<uint8_t> want = {
      0, 0, 0, 0,                                 // family header, 3 bytes zeroed + pad
      8, 0, 3, 0, 'a', 'b', 'c', 0,               // NUL-terminated
      9, 0, 4, 0, 'd', 'u', 'm', 'm', 'y', 0, 0, 0,  // no NUL, padded with zeros
      12, 0, 5, 0, 8, 0, 1, 0, 4, 3, 2, 1,        // nest without NLA_F_NESTED
  };
  ASSERT_EQ(nlh->nlmsg_len, NLMSG_HDRLEN + want.size());
  EXPECT_EQ(std::vector<uint8_t>(buf + NLMSG_HDRLEN, buf + nlh->nlmsg_len), want);

  // Refusals write nothing: a payload nla_len cannot hold, a part past cap.
  const uint32_t before = nlh->nlmsg_len;
  // With the 4-byte header this makes 65536, one more than nla_len holds; 65531 characters plus a
  // NUL come to the same.
  std::string big(65532, 'x');
  EXPECT_FALSE(AppendAttr(nlh, cap, 6, big.data(), big.size()));
  EXPECT_FALSE(AppendAttrStrz(nlh, cap, 6, std::string(65531, 'x')));
  EXPECT_TRUE(AppendAttrStrz(nlh, cap, 6, std::string(65530, 'x')));  // 65535 with the NUL
  // Resetting the length is enough to drop the large attribute, because the tail is computed from
  // it.
  nlh->nlmsg_len = before;
  // A u32 attribute needs 4 + 4 = 8 bytes and only 7 are left; the next two calls need 4 and have
  // 3.
  EXPECT_FALSE(AppendAttrU32(nlh, before + 7, 6, 1));
  EXPECT_EQ(AppendHeader(nlh, before + 3, 4), nullptr);
  EXPECT_EQ(BeginNest(nlh, before + 3, 6), nullptr);
  EXPECT_EQ(nlh->nlmsg_len, before);

  // A nest whose content outgrows nla_len is refused at its end.
  nest = BeginNest(nlh, cap, 7);
  ASSERT_TRUE(AppendAttr(nlh, cap, 1, big.data(), 60000));
  ASSERT_TRUE(AppendAttr(nlh, cap, 1, big.data(), 60000));
  // The nest has grown to 4 + 2 * 60004 = 120012 bytes.
  EXPECT_FALSE(EndNest(nlh, nest));
}

TEST(WireTest, OpenBoundGetsPortIdCloexecAndFlags) {
  auto a = OpenBound(NETLINK_ROUTE, RTMGRP_LINK, SOCK_NONBLOCK);
  auto b = OpenBound(NETLINK_ROUTE);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_NE(a->port_id, 0u);
  // Both sockets are open at the same time, so the kernel cannot give them the same port id.
  EXPECT_NE(a->port_id, b->port_id);
  EXPECT_TRUE(fcntl(a->fd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(a->fd.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(fcntl(b->fd.get(), F_GETFL) & O_NONBLOCK);
  sockaddr_nl addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(a->fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(addr.nl_pid, a->port_id);
  EXPECT_EQ(addr.nl_groups, static_cast<uint32_t>(RTMGRP_LINK));

  // A bus number the kernel does not support must come back as its errno.
  auto bad = OpenBound(12345);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Errno(), EPROTONOSUPPORT);
}

}  // namespace
}  // namespace netlink
