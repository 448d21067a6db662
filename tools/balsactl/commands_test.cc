/*
 * Checks the two text parsers that commands.h declares, with accepted and rejected input; no
 * daemon is needed.
 */
#include "tools/balsactl/commands.h"

#include <gtest/gtest.h>

namespace balsactl {
namespace {

TEST(ParseEndpoint, V4AndBracketedV6) {
  auto a = ParseEndpoint("10.0.0.1:80");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->address, "10.0.0.1");
  EXPECT_EQ(a->port, 80u);
  auto b = ParseEndpoint("[2001:db8::1]:65535");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->address, "2001:db8::1");
  EXPECT_EQ(b->port, 65535u);
  // The rejects cover a missing or out-of-range port, a host name, IPv6 without brackets, IPv4
  // inside them, a missing colon and empty text.
  for (const std::string bad : {"10.0.0.1", "10.0.0.1:", "10.0.0.1:65536", "10.0.0.1:-1", "host:80",
                                "2001:db8::1:80", "[2001:db8::1]", "[10.0.0.1]:80", "[::1]80", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseEndpoint(bad).ok());
  }
}

TEST(ParseProtocol, AnyCaseToUpper) {
  EXPECT_EQ(*ParseProtocol("tcp"), "TCP");
  EXPECT_EQ(*ParseProtocol("Udp"), "UDP");
  EXPECT_EQ(*ParseProtocol("SCTP"), "SCTP");
  EXPECT_FALSE(ParseProtocol("icmp").ok());
}

}  // namespace
}  // namespace balsactl
