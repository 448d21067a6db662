#include "pkg/ipaddr/ip.h"

#include <gtest/gtest.h>

namespace ipaddr {
namespace {

IP P(const char* text) {
  auto ip = IP::Parse(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IP());
}

TEST(IPTest, EqualityAcrossMappedForm) {
  struct Case {
    IP a, b;
    bool equal;
  } cases[] = {
      {P("10.0.0.1"), P("::ffff:10.0.0.1"), true},
      {P("::ffff:10.0.0.1"), P("10.0.0.1"), true},
      {P("10.0.0.1"), P("10.0.0.2"), false},
      {P("10.0.0.1"), P("::a00:1"), false},  // IPv4-compatible is not mapped
      {P("2001:db8::1"), P("2001:db8::1"), true},
      {IP(), IP(), true},
      {IP(), P("0.0.0.0"), false},
      {P("0.0.0.0"), P("::"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.String() + " vs " + c.b.String());
    EXPECT_EQ(c.a.Equal(c.b), c.equal);
    EXPECT_EQ(c.b.Equal(c.a), c.equal);
  }
}

TEST(IPTest, TextForms) {
  EXPECT_EQ(IP().String(), "<nil>");
  EXPECT_EQ(P("192.168.1.10").String(), "192.168.1.10");
  EXPECT_EQ(P("::ffff:192.168.1.10").String(), "192.168.1.10");
  EXPECT_EQ(P("2001:DB8:0:0:0:0:0:1").String(), "2001:db8::1");
  EXPECT_EQ(P("2001:db8:0:1:1:1:1:1").String(), "2001:db8:0:1:1:1:1:1");  // one zero group stays
  EXPECT_EQ(IPListString({}), "[]");
  EXPECT_EQ(IPListString({P("10.0.0.1"), P("fe80::1")}), "[10.0.0.1 fe80::1]");
}

TEST(IPTest, FromBytesAndCanonical) {
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  auto ip = IP::FromBytes(mapped, 16);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->IsV4());
  EXPECT_EQ(ip->Canonical().size(), 4u);
  EXPECT_TRUE(ip->Canonical().Equal(IP::V4(10, 1, 2, 3)));
  EXPECT_FALSE(IP::FromBytes(mapped, 5));
  EXPECT_FALSE(IP::Parse("10.0.0"));
  EXPECT_FALSE(P("fe80::1").IsV4());
}

// The kernel is sent the form it asks for: 4 bytes for an IPv4 service,
// 16 for an IPv6 one (an IPv4 address becomes IPv4-mapped).
using Bytes = std::vector<uint8_t>;
IP A(const Bytes& b) { return IP::FromBytes(b.data(), b.size()).value_or(IP()); }
IP To4(const IP& ip) { return ip.To4(); }
IP To4(const Bytes& b) { return A(b).To4(); }
IP To16(const Bytes& b) { return A(b).To16(); }
IP To16(const IP& ip) { return ip.To16(); }
const IP kV6Addr = A({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(IPTest, ConvertsBetweenForms) {
  EXPECT_EQ(To4({1, 2, 3, 4}), A({1, 2, 3, 4}));
  EXPECT_EQ(To4(To16({1, 2, 3, 4})), A({1, 2, 3, 4}));
  EXPECT_TRUE(To4(kV6Addr).empty());
  EXPECT_TRUE(To4(Bytes{}).empty());
  EXPECT_EQ(To16({1, 2, 3, 4}), A({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
  EXPECT_EQ(To16(kV6Addr), kV6Addr);
  EXPECT_TRUE(To16({1, 2, 3}).empty());
}

// operator== compares the form held; Equal looks through the mapped form.
TEST(IPTest, BytesEqualityKeepsTheForm) {
  const IP v4 = IP::V4(10, 0, 0, 1);
  EXPECT_FALSE(v4 == v4.To16());
  EXPECT_TRUE(v4.Equal(v4.To16()));
  EXPECT_TRUE(v4 == v4.To16().To4());
  EXPECT_FALSE(IP() == v4);
  EXPECT_TRUE(IP() == IP());
}

}  // namespace
}  // namespace ipaddr
