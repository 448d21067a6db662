#include "pkg/ipaddr/ip.h"

#include <arpa/inet.h>

#include <algorithm>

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

// RFC 5952 text, also for addresses whose first 96 bits are zero (no
// IPv4-compatible dotted tail); only an IPv4-mapped address prints dotted.
TEST(IPTest, V6TextIsRfc5952) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"::1:2", "::1:2"},
      {"::102:304", "::102:304"},
      {"::0.1.0.2", "::1:2"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},  // the longer run
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:1:0:0", "::1:0:0"},
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"0:0:0:0:0:fffe:0:1", "::fffe:0:1"},
      {"2001:DB8:ABCD:0012:0000:0000:0000:0000", "2001:db8:abcd:12::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(P(c.in).String(), c.out);
    EXPECT_TRUE(P(P(c.in).String().c_str()).Equal(P(c.in)));  // the text reads back as the same address
  }
}

// Outside the ::/96 block the C library writes the same RFC 5952 text; a
// spread of addresses with zero runs of every length and place.
TEST(IPTest, V6TextAgreesWithInetNtopOutsideCompatBlock) {
  uint32_t seed = 12345;
  for (int n = 0; n < 4000; ++n) {
    uint8_t b[16] = {};
    for (int g = 0; g < 8; ++g) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 3 == 0) continue;  // a zero group, a third of the time
      b[2 * g] = static_cast<uint8_t>(seed >> 8);
      b[2 * g + 1] = static_cast<uint8_t>(seed >> 24);
    }
    const IP ip = *IP::FromBytes(b, 16);
    const bool compat = std::all_of(b, b + 12, [](uint8_t x) { return x == 0; });
    if (compat || ip.IsV4()) continue;
    char buf[INET6_ADDRSTRLEN];
    ASSERT_TRUE(inet_ntop(AF_INET6, b, buf, sizeof buf));
    ASSERT_EQ(ip.String(), buf);
  }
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
