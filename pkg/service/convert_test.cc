/*
 * Checks the record conversions in both directions with tables of inputs and expected fields, plus
 * the exact error texts for null, unparsable and unhashed records. Small helpers build addresses
 * from raw bytes and a filled-in virtual server, so that a case states only what it varies. The
 * conversions are called directly, without a kernel or a service object, and the tests share no
 * state.
 */
#include "pkg/service/convert.h"

#include <gtest/gtest.h>

namespace service {
namespace {

// Builds the expected address from raw bytes, so the comparison does not lean on the text parser
// being tested. If FromBytes gives no value for a length, the result is an empty IP.
ipaddr::IP Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int x : b) out.push_back(static_cast<uint8_t>(x));
  return ipaddr::IP::FromBytes(out.data(), out.size()).value_or(ipaddr::IP());
}

// Scheduler, flags and timeout are fixed values that the service table test expects back
// unchanged.
VirtualServer VS(const std::string& addr, const std::string& proto, uint32_t port) {
  VirtualServer vs;
  vs.address = addr;
  vs.protocol = proto;
  vs.port = port;
  vs.scheduler = "rr";
  vs.flags = 1;
  vs.timeout = 300;
  return vs;
}

TEST(ToIPVSServiceTest, Table) {
  struct Case {
    const char* addr;
    const char* proto;
    uint32_t port;
    uint16_t family, protocol, kport;
    ipaddr::IP bytes;
    uint32_t netmask;
  };
  // Port 65616 is 65536 + 80, so the 16-bit cast leaves 80. The mapped address expects family 2
  // and four bytes, and "icmp" and the empty name both convert with protocol 0 instead of failing.
  const Case cases[] = {
      {"10.0.0.1", "tcp", 80, 2, 6, 80, Bytes({10, 0, 0, 1}), 0xFFFFFFFF},
      {"10.0.0.1", "Tcp", 80, 2, 6, 80, Bytes({10, 0, 0, 1}), 0xFFFFFFFF},
      {"10.0.0.1", "TCP", 65616, 2, 6, 80, Bytes({10, 0, 0, 1}), 0xFFFFFFFF},
      {"010.001.000.001", "udp", 53, 2, 17, 53, Bytes({10, 1, 0, 1}), 0xFFFFFFFF},
      {"::ffff:10.0.0.1", "SCTP", 9, 2, 132, 9, Bytes({10, 0, 0, 1}), 0xFFFFFFFF},
      {"10.0.0.1", "icmp", 1, 2, 0, 1, Bytes({10, 0, 0, 1}), 0xFFFFFFFF},
      {"10.0.0.1", "", 1, 2, 0, 1, Bytes({10, 0, 0, 1}), 0xFFFFFFFF},
      {"2001:db8::1", "tcp", 443, 10, 6, 443,
       Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " " + c.proto);
    auto vs = VS(c.addr, c.proto, c.port);
    auto svc = toIPVSService(&vs);
    // ASSERT leaves the test here on failure, because the checks below read through svc, which
    // holds no value then.
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    EXPECT_EQ(svc->address_family, c.family);
    EXPECT_EQ(svc->protocol, c.protocol);
    EXPECT_EQ(svc->port, c.kport);
    EXPECT_EQ(svc->address, c.bytes);
    EXPECT_EQ(svc->netmask, c.netmask);
    EXPECT_EQ(svc->sched_name, "rr");
    EXPECT_EQ(svc->flags, 1u);
    EXPECT_EQ(svc->timeout, 300u);
    // toIPVSService does not set these two, so they must keep their defaults.
    EXPECT_EQ(svc->fwmark, 0u);
    EXPECT_EQ(svc->pe_name, "");
  }
}

TEST(ToIPVSServiceTest, Failures) {
  EXPECT_EQ(toIPVSService(nullptr).error().Text(), "virtual server should not be empty");
  // Empty text, a prefix length and a zone are refused, and the quote inside the last text must
  // come out escaped.
  const std::pair<const char*, const char*> bad[] = {
      {"", R"(parse ip from "")"},
      {"10.0.0.1/32", R"(parse ip from "10.0.0.1/32")"},
      {"fe80::1%eth0", R"(parse ip from "fe80::1%eth0")"},
      {"a\"b", R"(parse ip from "a\"b")"},
  };
  for (const auto& [addr, text] : bad) {
    SCOPED_TRACE(addr);
    auto vs = VS(addr, "tcp", 80);
    auto svc = toIPVSService(&vs);
    ASSERT_FALSE(svc.ok());
    EXPECT_EQ(svc.error().Text(), text);
  }
}

TEST(ToIPVSDestinationTest, PortWeightAndAddress) {
  struct Case {
    const char* addr;
    uint32_t port;
    int64_t weight;
    ipaddr::IP bytes;
    uint16_t kport;
    uint32_t kweight;
  };
  // Weights keep their low 32 bits: 0x100000005 is 2^32 + 5 and becomes 5, while 70000 passes
  // whole, since only ports are cut to 16 bits.
  const Case cases[] = {
      {"192.168.1.2", 8080, 1, Bytes({192, 168, 1, 2}), 8080, 1},
      {"192.168.1.2", 65616, 70000, Bytes({192, 168, 1, 2}), 80, 70000},
      {"::ffff:192.168.1.2", 1, 0x100000005LL, Bytes({192, 168, 1, 2}), 1, 5},
      {"192.168.1.2", 1, -1, Bytes({192, 168, 1, 2}), 1, 0xFFFFFFFF},
      {"::1", 1, 0, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    RealServer rs;
    rs.address = c.addr;
    rs.port = c.port;
    rs.weight = c.weight;
    rs.active_conn = 7;  // ignored on the way in
    auto d = toIPVSDestination(&rs);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->address, c.bytes);
    EXPECT_EQ(d->port, c.kport);
    EXPECT_EQ(d->weight, c.kweight);
    EXPECT_EQ(d->fwd_method, 0u);
    EXPECT_EQ(d->upper_threshold, 0u);
    EXPECT_EQ(d->lower_threshold, 0u);
    EXPECT_EQ(d->active_connections, 0u);
    // Stays 0 because the conversion does not derive a family from the address; FakeIPVS fills it
    // in from the service.
    EXPECT_EQ(d->address_family, 0u);
  }
  EXPECT_EQ(toIPVSDestination(nullptr).error().Text(), "real server should not be empty");
  RealServer bad;
  bad.address = "1.2.3";
  EXPECT_EQ(toIPVSDestination(&bad).error().Text(), R"(parse ip from "1.2.3")");
}

TEST(ToVirtualServerTest, Table) {
  struct Case {
    const char* name;
    uint16_t family, protocol;
    ipaddr::IP addr;
    uint32_t flags;
    const char* address;
    const char* proto;
    uint32_t outFlags;
  };
  // Flags 0x3 lose the hashed bit and give 1, and protocol 1 has no name here. The v6 address has
  // two zero runs of equal length, and the text form shortens the first one. Without an address,
  // the family alone picks the text.
  const Case cases[] = {
      {"v4 persistent", 2, 6, Bytes({10, 0, 0, 1}), 0x3, "10.0.0.1", "TCP", 1},
      {"hashed only", 2, 17, Bytes({10, 0, 0, 1}), 0x2, "10.0.0.1", "UDP", 0},
      {"sctp", 2, 132, Bytes({10, 0, 0, 1}), 0x2, "10.0.0.1", "SCTP", 0},
      {"other protocol", 2, 1, Bytes({10, 0, 0, 1}), 0x2, "10.0.0.1", "", 0},
      {"mapped", 2, 6, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}), 0x2, "10.0.0.1", "TCP", 0},
      {"v6", 10, 6, Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), 0x2, "2001:db8::1:0:0:1",
       "TCP", 0},
      {"no address v4", 2, 6, {}, 0x2, "0.0.0.0", "TCP", 0},
      {"no address v6", 10, 6, {}, 0x2, "::", "TCP", 0},
      {"no address other family", 0, 6, {}, 0x2, "::", "TCP", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipvs::KernelService svc;
    svc.address_family = c.family;
    svc.protocol = c.protocol;
    svc.address = c.addr;
    svc.port = 80;
    svc.sched_name = "wrr";
    svc.flags = c.flags;
    svc.timeout = 60;
    auto vs = toVirtualServer(&svc);
    ASSERT_TRUE(vs.ok()) << vs.error().Text();
    EXPECT_EQ(vs->address, c.address);
    EXPECT_EQ(vs->protocol, c.proto);
    EXPECT_EQ(vs->flags, c.outFlags);
    EXPECT_EQ(vs->port, 80u);
    EXPECT_EQ(vs->scheduler, "wrr");
    EXPECT_EQ(vs->timeout, 60u);
  }
}

TEST(ToVirtualServerTest, Failures) {
  EXPECT_EQ(toVirtualServer(nullptr).error().Text(), "ipvs svc should not be empty");
  // Flags 0x1 lack the hashed bit, so the record is refused although its address is valid.
  ipvs::KernelService unhashed;
  unhashed.address_family = 2;
  unhashed.address = Bytes({10, 0, 0, 1});
  unhashed.flags = 0x1;
  EXPECT_EQ(toVirtualServer(&unhashed).error().Text(),
            "flags of successfully created IPVS service should be >= 2 since every service is hashed into the "
            "service table");
}

TEST(ToRealServerTest, CopiesKernelValues) {
  ipvs::KernelDestination d;
  d.address = Bytes({192, 168, 1, 2});
  d.port = 8080;
  d.weight = 70000;
  d.active_connections = 3;
  // The largest 32-bit count must arrive as 4294967295 and not as -1.
  d.inactive_connections = 0xFFFFFFFF;
  auto rs = toRealServer(&d);
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs->address, "192.168.1.2");
  EXPECT_EQ(rs->port, 8080u);
  EXPECT_EQ(rs->weight, 70000);
  EXPECT_EQ(rs->active_conn, 3);
  EXPECT_EQ(rs->inactive_conn, 4294967295LL);

  d.address = ipaddr::IP();
  EXPECT_EQ(toRealServer(&d)->address, "<nil>");
  EXPECT_EQ(toRealServer(nullptr).error().Text(), "ipvs destination should not be empty");
}

}  // namespace
}  // namespace service
