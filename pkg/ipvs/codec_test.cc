/*
 * Tests the codec in both directions without talking to a kernel. Decoding is checked against
 * captured kernel answers read from a hex file, and against messages built here for cases the
 * capture does not hold. Encoding is checked byte by byte once, and otherwise by parsing the
 * finished request back into an attribute table. Messages and tables are views into byte buffers,
 * so each test keeps its buffer in a named variable while it is in use.
 */
#include "pkg/ipvs/codec.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/ip_vs.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ipvs {
namespace {

using Bytes = std::vector<uint8_t>;

// The kernel's answers captured in the lab, by name.
std::map<std::string, Bytes> KernelAnswers() {
  // IPVS_TESTDATA has to be a string literal, as it is joined with the file name at compile time.
  // If the file cannot be opened, the loop does not run and the map comes back empty.
  std::ifstream in(IPVS_TESTDATA "/kernel_answers.hex");
  std::map<std::string, Bytes> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, hex;
    fields >> name >> hex;
    Bytes b;
    // Two hex digits make one byte, so "0a" becomes 10; an odd digit at the end is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out[name] = b;
  }
  return out;
}

// A view, not a copy: b must outlive the returned pointer.
const nlmsghdr* Msg(const Bytes& b) { return reinterpret_cast<const nlmsghdr*>(b.data()); }

// What follows the netlink header. The tests using it do not call PutGenlHeader, so the first byte
// belongs to the SERVICE or DEST nest.
Bytes Body(const netlink::Request& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(r.header()) + NLMSG_HDRLEN;
  return Bytes(p, p + r.header()->nlmsg_len - NLMSG_HDRLEN);
}

// An address written as its bytes (4 or 16), and back.
IP A(const Bytes& b) { return IP::FromBytes(b.data(), b.size()).value_or(IP()); }
// Lets a test write a mapped address from its four bytes: {10, 1, 0, 1} becomes ::ffff:10.1.0.1.
IP To16(const Bytes& b) { return A(b).To16(); }
// Takes only the size() bytes in use, not the whole 16-byte storage behind data().
Bytes Raw(const IP& ip) { return Bytes(ip.data(), ip.data() + ip.size()); }

// 2001:db8::1, the address the capture tool gives its IPv6 service.
const IP kV6Addr = A({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// The expected values are those the capture tool sets on its three services, apart from the flag
// bit the kernel adds by itself.
TEST(CodecTest, DecodesTheKernelsServiceListing) {
  auto answers = KernelAnswers();
  // Stops here if the data is incomplete: operator[] would make an empty entry for an unknown
  // name, and the decoder would get a message without bytes.
  ASSERT_EQ(answers.size(), 5u) << "testdata missing";

  auto v4 = DecodeService(Msg(answers["services_1"]));
  ASSERT_TRUE(v4.ok()) << v4.error().Text();
  EXPECT_EQ(v4->address_family, 2);
  EXPECT_EQ(v4->protocol, 6);
  EXPECT_EQ(v4->address, A({10, 0, 0, 1}));  // 16 bytes on the wire, 4 by the family
  EXPECT_EQ(v4->port, 80);
  EXPECT_EQ(v4->sched_name, "rr");
  EXPECT_EQ(v4->flags, 2u);  // the kernel's "hashed"
  EXPECT_EQ(v4->netmask, 0xFFFFFFFFu);
  EXPECT_EQ(v4->fwmark, 0u);

  auto v6 = DecodeService(Msg(answers["services_2"]));
  ASSERT_TRUE(v6.ok()) << v6.error().Text();
  EXPECT_EQ(v6->address_family, 10);
  EXPECT_EQ(v6->protocol, 17);
  EXPECT_EQ(v6->address, kV6Addr);
  EXPECT_EQ(v6->port, 53);
  EXPECT_EQ(v6->sched_name, "wrr");
  // The tool sets 1 and the kernel adds 2, which makes 3.
  EXPECT_EQ(v6->flags, 3u);  // persistent | hashed
  EXPECT_EQ(v6->timeout, 300u);
  EXPECT_EQ(v6->netmask, 128u);

  auto fw = DecodeService(Msg(answers["services_3"]));
  ASSERT_TRUE(fw.ok()) << fw.error().Text();
  EXPECT_EQ(fw->fwmark, 7u);
  EXPECT_EQ(fw->protocol, 0);  // not listed for a mark service
  EXPECT_TRUE(fw->address.empty());
  EXPECT_EQ(fw->sched_name, "sh");
}

TEST(CodecTest, DecodesTheKernelsRealServersAtFullWidth) {
  auto answers = KernelAnswers();
  auto d4 = DecodeDestination(Msg(answers["dests_v4_1"]));
  ASSERT_TRUE(d4.ok()) << d4.error().Text();
  EXPECT_EQ(d4->address, A({10, 1, 0, 1}));
  EXPECT_EQ(d4->address_family, 2);
  EXPECT_EQ(d4->port, 8080);
  // Needs more than 16 bits: cut to that width it would read 4464.
  EXPECT_EQ(d4->weight, 70000u);
  EXPECT_EQ(d4->fwd_method, 0u);

  auto d6 = DecodeDestination(Msg(answers["dests_v6_1"]));
  ASSERT_TRUE(d6.ok()) << d6.error().Text();
  // Changing the last byte of 2001:db8::1 to 2 gives 2001:db8::2, the tool's IPv6 real server.
  Bytes want_bytes = Raw(kV6Addr);
  want_bytes[15] = 2;
  IP want = A(want_bytes);
  EXPECT_EQ(d6->address, want);
  EXPECT_EQ(d6->address_family, 10);
  EXPECT_EQ(d6->port, 5353);
  EXPECT_EQ(d6->fwd_method, 3u);
  EXPECT_EQ(d6->weight, 1u);
  EXPECT_EQ(d6->upper_threshold, 10u);
}

// The service holds a mapped address under family 2, so the conversion to 4 bytes is tested along
// with the layout.
TEST(CodecTest, EncodesServiceAttributesAsTheKernelReadsThem) {
  KernelService s;
  s.address_family = 2, s.protocol = 132, s.address = To16({192, 168, 1, 2}), s.port = 443;
  s.sched_name = "rr", s.flags = 1, s.timeout = 60, s.netmask = 0xFFFFFFFF;
  // The family number 0x20 goes into the netlink header, which Body cuts off, so it plays no part
  // in the comparison.
  netlink::Request r(0x20, 0);
  PutService(r, s);
  // Each attribute is a 2-byte length, a 2-byte type and a payload padded to 4 bytes. The length
  // leaves out the padding: "rr" with its zero byte is 4 + 3 = 7, yet takes 8 bytes. The nest's 72
  // is its own 4-byte header, seven attributes of 8 bytes and the 12 of FLAGS. Lengths and plain
  // numbers are in little-endian host order; only the port is in network order.
  Bytes want = {
      72, 0, 1, 0,                              // SERVICE nest
      6, 0, 1, 0, 2, 0, 0, 0,                   // AF 2
      6, 0, 2, 0, 132, 0, 0, 0,                 // PROTOCOL sctp
      8, 0, 3, 0, 192, 168, 1, 2,               // ADDR: 4 bytes for family 2, even from the mapped form
      6, 0, 4, 0, 0x01, 0xbb, 0, 0,             // PORT 443, network order
      7, 0, 6, 0, 'r', 'r', 0, 0,               // SCHED_NAME
      12, 0, 7, 0, 1, 0, 0, 0, 255, 255, 255, 255,  // FLAGS with the full mask
      8, 0, 8, 0, 60, 0, 0, 0,                  // TIMEOUT
      8, 0, 9, 0, 255, 255, 255, 255,           // NETMASK
  };
  // Comparing the whole body fixes the order of the attributes too, and shows that no PE_NAME is
  // sent while the name is empty.
  EXPECT_EQ(Body(r), want);

  // An IPv6 service sends 16 bytes, also for an IPv4-mapped address; a PE
  // name goes out when set.
  s.address_family = 10, s.address = A({10, 0, 0, 9}), s.pe_name = "sip";
  netlink::Request r6(0x20, 0);
  PutService(r6, s);
  Bytes body6 = Body(r6);  // the table points into it
  netlink::AttrTable t;
  ASSERT_TRUE(t.ParseNested(reinterpret_cast<const nlattr*>(body6.data())).ok());
  ASSERT_TRUE(t.Has(IPVS_SVC_ATTR_ADDR));
  // The expected bytes are ten zeros, ff ff, then 10, 0, 0, 9.
  EXPECT_EQ(Bytes(netlink::Payload(t.Get(IPVS_SVC_ATTR_ADDR)), netlink::Payload(t.Get(IPVS_SVC_ATTR_ADDR)) + 16),
            Raw(To16({10, 0, 0, 9})));
  EXPECT_EQ(netlink::PayloadLen(t.Get(IPVS_SVC_ATTR_ADDR)), 16u);
  EXPECT_EQ(netlink::GetString(t.Get(IPVS_SVC_ATTR_PE_NAME)), "sip");
}

// Protocol, address and port are all filled in, so their absence from the request is due to the
// mark and not to unset fields.
TEST(CodecTest, FirewallMarkReplacesProtocolAddressAndPort) {
  KernelService s;
  s.address_family = 2, s.protocol = 6, s.address = A({1, 2, 3, 4}), s.port = 80, s.fwmark = 9, s.sched_name = "rr";
  netlink::Request r(0x20, 0);
  PutService(r, s);
  Bytes body = Body(r);  // the table points into it
  netlink::AttrTable t;
  ASSERT_TRUE(t.ParseNested(reinterpret_cast<const nlattr*>(body.data())).ok());
  EXPECT_EQ(*netlink::GetU32(t.Get(IPVS_SVC_ATTR_FWMARK)), 9u);
  EXPECT_FALSE(t.Has(IPVS_SVC_ATTR_PROTOCOL));
  EXPECT_FALSE(t.Has(IPVS_SVC_ATTR_ADDR));
  EXPECT_FALSE(t.Has(IPVS_SVC_ATTR_PORT));
  EXPECT_FALSE(t.Has(IPVS_SVC_ATTR_PE_NAME));
}

TEST(CodecTest, RealServerCarriesItsOwnAddressFamily) {
  // wire_len and family are what the request must carry, whatever form the address is held in.
  struct Case {
    const char* name;
    IP address;
    size_t wire_len;
    uint16_t family;
  } cases[] = {
      {"ipv4", A({10, 1, 0, 1}), 4, 2},
      {"ipv4-mapped", To16({10, 1, 0, 1}), 4, 2},
      {"ipv6", kV6Addr, 16, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelDestination d;
    d.address = c.address, d.port = 8080, d.fwd_method = 2, d.weight = 70000, d.upper_threshold = 5;
    d.lower_threshold = 1, d.address_family = 99;  // ignored on the way out
    netlink::Request r(0x20, 0);
    PutDestination(r, d);
    Bytes body = Body(r);
    const auto* nest = reinterpret_cast<const nlattr*>(body.data());
    // An exact match, so the type carries no extra bits such as the nested flag.
    EXPECT_EQ(nest->nla_type, IPVS_CMD_ATTR_DEST);
    netlink::AttrTable t;
    ASSERT_TRUE(t.ParseNested(nest).ok());
    // The mapped case expects 4 bytes and family 2, so length and family have to agree with each
    // other.
    EXPECT_EQ(netlink::PayloadLen(t.Get(IPVS_DEST_ATTR_ADDR)), c.wire_len);
    EXPECT_EQ(*netlink::GetU16(t.Get(IPVS_DEST_ATTR_ADDR_FAMILY)), c.family);
    EXPECT_EQ(*netlink::GetBe16(t.Get(IPVS_DEST_ATTR_PORT)), 8080);
    EXPECT_EQ(*netlink::GetU32(t.Get(IPVS_DEST_ATTR_FWD_METHOD)), 2u);
    EXPECT_EQ(*netlink::GetU32(t.Get(IPVS_DEST_ATTR_WEIGHT)), 70000u);
    EXPECT_EQ(*netlink::GetU32(t.Get(IPVS_DEST_ATTR_U_THRESH)), 5u);
    EXPECT_EQ(*netlink::GetU32(t.Get(IPVS_DEST_ATTR_L_THRESH)), 1u);
  }
}

// A real server listed without ADDR_FAMILY, as older kernels send it.
Bytes DestAnswer(const Bytes& addr) {
  // NLM_F_MULTI marks the message as one part of a listing, as in a kernel's dump.
  netlink::Request r(0x20, NLM_F_MULTI);
  PutGenlHeader(r, IPVS_CMD_NEW_DEST);
  nlattr* nest = r.BeginNest(IPVS_CMD_ATTR_DEST);
  r.PutBytes(IPVS_DEST_ATTR_ADDR, addr.data(), addr.size());
  r.PutBe16(IPVS_DEST_ATTR_PORT, 80);
  // The top bit is set, so a weight that is narrowed on the way would not come back equal.
  r.PutU32(IPVS_DEST_ATTR_WEIGHT, 0x80000001u);
  r.EndNest(nest);
  // Keeps the netlink header, unlike Body, because the decoder starts from it. The bytes are
  // copied out since r ends with this function.
  const auto* p = reinterpret_cast<const uint8_t*>(r.header());
  return Bytes(p, p + r.header()->nlmsg_len);
}

TEST(CodecTest, RealServerFamilyInferredFromAddressBytes) {
  // The first four bytes hold the address and the other twelve are zero, which is the pattern
  // InferFamily takes for IPv4.
  Bytes padded_v4 = {10, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Mostly zeros as well, but the first four bytes are zero, so it must not be taken for padded
  // IPv4.
  Bytes zero_lead_v6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // ::1
  struct Case {
    const char* name;
    Bytes wire;
    uint16_t family;
    IP address;
  } cases[] = {
      {"4 bytes", {10, 1, 0, 1}, 2, A({10, 1, 0, 1})},
      {"ipv4 padded to 16", padded_v4, 2, A({10, 1, 0, 1})},
      {"ipv6", Raw(kV6Addr), 10, kV6Addr},
      {"ipv6 with leading zeros", zero_lead_v6, 10, A(zero_lead_v6)},
      {"ipv4-mapped", Raw(To16({10, 1, 0, 1})), 10, To16({10, 1, 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes msg = DestAnswer(c.wire);
    auto d = DecodeDestination(Msg(msg));
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->address_family, c.family);
    // Compares the form too: a mapped address starts with zeros, is inferred as family 10 and
    // stays 16 bytes, although IsV4() holds for it.
    EXPECT_EQ(d->address, c.address);
    EXPECT_EQ(d->weight, 0x80000001u);
  }
  // Sixteen zeros fit both families and 8 bytes fit neither; both must end in an error instead of
  // a guess.
  for (const Bytes& bad : {Bytes(16, 0), Bytes{1, 2, 3, 4, 5, 6, 7, 8}}) {
    Bytes msg = DestAnswer(bad);
    auto d = DecodeDestination(Msg(msg));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), "could not parse IP family from address data");
  }
}

TEST(CodecTest, AddressShorterThanItsFamilyIsRefused) {
  // Family 10 with a 4-byte address: decoding follows the family and finds
  // too few bytes rather than reading past the attribute.
  netlink::Request r(0x20, NLM_F_MULTI);
  PutGenlHeader(r, IPVS_CMD_NEW_SERVICE);
  nlattr* nest = r.BeginNest(IPVS_CMD_ATTR_SERVICE);
  // Given explicitly, so AddressOf wants 16 bytes and does not fall back on the length it finds.
  r.PutU16(IPVS_SVC_ATTR_AF, 10);
  Bytes four = {1, 2, 3, 4};
  r.PutBytes(IPVS_SVC_ATTR_ADDR, four.data(), four.size());
  r.EndNest(nest);
  // Decodes straight from the request's own buffer, which stays valid as r is still in scope.
  auto s = DecodeService(r.header());
  ASSERT_FALSE(s.ok());
  // The text of EINVAL, which AddressOf returns for a payload that is too short.
  EXPECT_EQ(s.error().Text(), "invalid argument");
}

}  // namespace
}  // namespace ipvs
