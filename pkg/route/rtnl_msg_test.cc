/*
 * Pins the rtnetlink codecs byte for byte: hand-written kernel payloads go through the parsers,
 * and encoded requests are compared with complete expected messages. Most route tests start from
 * one listed local route, change it or leave it alone, and check that its attributes come out
 * again in the same order. The last test feeds whole messages to AppendListedRoute, the
 * per-message step of a route dump, so no test needs a socket. Multi-byte integers are spelled out
 * in little-endian order and addresses in network order, so the expected bytes hold on
 * little-endian hosts.
 */
#include "pkg/route/rtnl_msg.h"

#include <errno.h>

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <sys/socket.h>

#include <vector>

#include "pkg/route/rtnl_linux.h"

namespace route {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The payload of the kernel's RTM_NEWROUTE for the local route of
// 10.96.0.1 on device 3, in the attribute order fib_dump_info uses.
const Bytes kLocalRtmsg = {0x02, 0x20, 0x00, 0x00, 0xff, 0x02, 0xfe, 0x02, 0x00, 0x00, 0x00, 0x00};
// Each attribute starts with a two-byte length that includes its four-byte header, then a two-byte
// type: 8 here means four bytes of value.
const Bytes kTableAttr = {0x08, 0x00, 0x0f, 0x00, 0xff, 0x00, 0x00, 0x00};
const Bytes kDstAttr = {0x08, 0x00, 0x01, 0x00, 0x0a, 0x60, 0x00, 0x01};
const Bytes kSrcSelf = {0x08, 0x00, 0x07, 0x00, 0x0a, 0x60, 0x00, 0x01};
// Same type and size as kSrcSelf, so swapping one for the other leaves the message length
// unchanged.
const Bytes kSrcNew = {0x08, 0x00, 0x07, 0x00, 0xc0, 0xa8, 0x32, 0x05};
const Bytes kOifAttr = {0x08, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00};

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
// with EXPECT_TRUE and an empty Route lets the calling test go on without dereferencing nullopt.
Route ListedLocalRoute() {
  Bytes payload = Cat({kLocalRtmsg, kTableAttr, kDstAttr, kSrcSelf, kOifAttr});
  auto r = ParseRoute(payload.data(), payload.size());
  EXPECT_TRUE(r.has_value());
  return r.value_or(Route());
}

// Builds the 16-byte nlmsghdr with port id 0. Only the low two bytes of the length and the low
// byte of the sequence number are written, so keep `len` below 65536 and `seq` below 256.
Bytes NlHeader(uint32_t len, uint16_t type, uint16_t flags, uint32_t seq) {
  return {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 0, 0,
          static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0};
}

TEST(RtnlMsgTest, ParsesListedRoute) {
  Route r = ListedLocalRoute();
  EXPECT_EQ(r.oif, 3);
  EXPECT_EQ(r.table, 255u);
  EXPECT_EQ(r.dst_len(), 32);
  EXPECT_EQ(r.dst.String(), "10.96.0.1");
  EXPECT_EQ(r.prefsrc.String(), "10.96.0.1");
  EXPECT_TRUE(r.gw.empty());
  EXPECT_EQ(RouteString(r),
            "{Ifindex: 3 Dst: 10.96.0.1/32 Src: 10.96.0.1 Gw: <nil> Flags: [] Table: 255 Realm: 0}");
}

TEST(RtnlMsgTest, RejectsOverrunningAttribute) {
  // The attribute claims 16 bytes but only 6 follow the rtmsg.
  Bytes payload = Cat({kLocalRtmsg, {0x10, 0x00, 0x01, 0x00, 0x0a, 0x60}});
  EXPECT_FALSE(ParseRoute(payload.data(), payload.size()));
  // 8 bytes are fewer than the 12 of an rtmsg, so this is refused before any attribute is looked
  // at.
  EXPECT_FALSE(ParseRoute(kLocalRtmsg.data(), 8));
}

TEST(RtnlMsgTest, ReplaceChangesOnlyThePreferredSource) {
  Route r = ListedLocalRoute();
  SetPrefSrc(r, *IP::Parse("192.168.50.5"));
  EXPECT_EQ(r.prefsrc.String(), "192.168.50.5");
  // Length 60 is 16 of header, 12 of rtmsg and four attributes of 8. Flags 0x505 are CREATE 0x400,
  // REPLACE 0x100, ACK 4 and REQUEST 1. The new source stands where the old one was, before the
  // device, and the rtmsg is unchanged because its protocol was already set.
  Bytes want = Cat({NlHeader(60, RTM_NEWROUTE, 0x505, 7), kLocalRtmsg, kTableAttr, kDstAttr, kSrcNew, kOifAttr});
  EXPECT_EQ(EncodeReplaceRoute(7, r).Bytes(), want);
}

TEST(RtnlMsgTest, DeleteSendsTheRouteAsListed) {
  Route r = ListedLocalRoute();
  // 0x005 is just ACK and REQUEST.
  Bytes want = Cat({NlHeader(60, RTM_DELROUTE, 0x005, 9), kLocalRtmsg, kTableAttr, kDstAttr, kSrcSelf, kOifAttr});
  EXPECT_EQ(EncodeDeleteRoute(9, r).Bytes(), want);
}

TEST(RtnlMsgTest, PreferredSourceIsAppendedWhenAbsentAndMappedFormIsSentAsIPv4) {
  Bytes payload = Cat({kLocalRtmsg, kTableAttr, kDstAttr, kOifAttr});
  auto r = ParseRoute(payload.data(), payload.size());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->prefsrc.empty());
  SetPrefSrc(*r, *IP::Parse("::ffff:192.168.50.5"));
  // With no source to replace, the new one goes after the last listed attribute, and the mapped
  // address is reduced to its four IPv4 bytes.
  EXPECT_EQ(r->attrs, Cat({kTableAttr, kDstAttr, kOifAttr, kSrcNew}));
}

TEST(RtnlMsgTest, ReplaceClearsNexthopStateAndDefaultsProtocolToBoot) {
  Route r = NewLocalRoute(*IP::Parse("10.96.0.1"), 3);
  // The flags add up to 16 + 1 + 4 = 21; clearing LINKDOWN and DEAD leaves 4, the value expected
  // in the rtmsg below.
  r.hdr.rtm_flags = RTNH_F_LINKDOWN | RTNH_F_DEAD | RTNH_F_ONLINK;
  // NewLocalRoute has already put the address itself last as the source, so this replaces it there
  // and the order stays destination, device, source.
  SetPrefSrc(r, *IP::Parse("192.168.50.5"));
  // rtmsg: table local, protocol boot (3), scope host, type local, onlink kept.
  Bytes rtm = {0x02, 0x20, 0x00, 0x00, 0xff, 0x03, 0xfe, 0x02, 0x04, 0x00, 0x00, 0x00};
  Bytes want = Cat({NlHeader(52, RTM_NEWROUTE, 0x505, 1), rtm, kDstAttr, kOifAttr, kSrcNew});
  EXPECT_EQ(EncodeReplaceRoute(1, r).Bytes(), want);
}

TEST(RtnlMsgTest, NewLocalRouteForIPv6) {
  IP v6 = *IP::Parse("2001:db8::5");
  Route r = NewLocalRoute(v6, 4);
  EXPECT_EQ(r.hdr.rtm_family, AF_INET6);
  EXPECT_EQ(r.dst_len(), 128);
  EXPECT_EQ(r.table, 255u);
  EXPECT_EQ(r.hdr.rtm_type, RTN_LOCAL);
  EXPECT_EQ(r.hdr.rtm_scope, RT_SCOPE_HOST);
  // The record keeps the protocol unset; RTPROT_BOOT is filled in only when EncodeReplaceRoute
  // builds the request.
  EXPECT_EQ(r.hdr.rtm_protocol, 0);
  EXPECT_TRUE(r.prefsrc.Equal(v6));
  // Destination and source take 4 + 16 bytes each, the device 4 + 4.
  EXPECT_EQ(r.attrs.size(), 20u + 8u + 20u);
}

TEST(RtnlMsgTest, DumpAndLinkRequests) {
  // 0x301 is NLM_F_DUMP (0x300) with REQUEST.
  EXPECT_EQ(EncodeRouteDump(5).Bytes(), Cat({NlHeader(28, RTM_GETROUTE, 0x301, 5), {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(EncodeAddrDump(6).Bytes(), Cat({NlHeader(24, RTM_GETADDR, 0x301, 6), Bytes(8, 0)}));
  Bytes ifi = {0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(EncodeGetLinkByIndex(2, 7).Bytes(), Cat({NlHeader(32, RTM_GETLINK, 0x001, 2), ifi}));
  // 68 is 16 + 16 + 12 + 8 + 16. The interface name counts its terminating NUL (4 + 6 + 1 = 11),
  // while the kind does not (4 + 5 = 9); both are padded to 12 bytes, and the enclosing nest is 4
  // + 12 = 16.
  Bytes dummy = Cat({NlHeader(68, RTM_NEWLINK, 0x605, 3), Bytes(16, 0),
                     {0x0b, 0x00, 0x03, 0x00, 'd', 'u', 'm', 'm', 'y', '0', 0x00, 0x00},
                     {0x08, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00},
                     {0x10, 0x00, 0x12, 0x00, 0x09, 0x00, 0x01, 0x00, 'd', 'u', 'm', 'm', 'y', 0, 0, 0}});
  EXPECT_EQ(EncodeNewDummyLink(3, "dummy0").Bytes(), dummy);
}

TEST(RtnlMsgTest, AddressRequests) {
  // The mapped address must go out as AF_INET with prefix 32, and the same four bytes appear as
  // both IFA_LOCAL and IFA_ADDRESS.
  Bytes v4 = Cat({NlHeader(40, RTM_NEWADDR, 0x605, 1), {0x02, 32, 0, 0, 5, 0, 0, 0},
                  {0x08, 0x00, 0x02, 0x00, 10, 96, 0, 1}, {0x08, 0x00, 0x01, 0x00, 10, 96, 0, 1}});
  EXPECT_EQ(EncodeAddr(1, RTM_NEWADDR, 5, *IP::Parse("::ffff:10.96.0.1")).Bytes(), v4);

  Bytes addr6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
  Bytes v6 = Cat({NlHeader(64, RTM_DELADDR, 0x005, 2), {10, 128, 0, 0, 5, 0, 0, 0},
                  {0x14, 0x00, 0x02, 0x00}, addr6, {0x14, 0x00, 0x01, 0x00}, addr6});
  EXPECT_EQ(EncodeAddr(2, RTM_DELADDR, 5, *IP::Parse("2001:db8::5")).Bytes(), v6);
}

TEST(RtnlMsgTest, ParsesAddressesAndLinks) {
  // Point-to-point: IFA_ADDRESS is the peer, IFA_LOCAL our end.
  Bytes ptp = Cat({{2, 32, 0, 0, 4, 0, 0, 0}, {0x08, 0x00, 0x01, 0x00, 10, 0, 0, 2},
                   {0x08, 0x00, 0x02, 0x00, 10, 0, 0, 1}});
  auto a = ParseAddr(ptp.data(), ptp.size());
  ASSERT_TRUE(a);
  // IFA_ADDRESS comes first in the payload, so the local end is chosen by attribute type and not
  // by position.
  EXPECT_EQ(a->ip.String(), "10.0.0.1");
  EXPECT_EQ(a->index, 4);
  EXPECT_EQ(a->prefix_len, 32);

  // Here the kind includes its NUL (length 10), unlike in the request, and must still read as
  // "dummy".
  Bytes link = Cat({{0, 0, 0, 0, 9, 0, 0, 0, 0x82, 0, 0, 0, 0, 0, 0, 0},
                    {0x0b, 0x00, 0x03, 0x00, 'd', 'u', 'm', 'm', 'y', '0', 0x00, 0x00},
                    {0x08, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x00},
                    {0x10, 0x00, 0x12, 0x00, 0x0a, 0x00, 0x01, 0x00, 'd', 'u', 'm', 'm', 'y', 0, 0, 0}});
  auto l = ParseLink(link.data(), link.size());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->index, 9);
  EXPECT_EQ(l->name, "dummy0");
  EXPECT_EQ(l->kind, "dummy");
  EXPECT_EQ(l->flags, 0x82u);
  EXPECT_EQ(l->txqlen, 0u);
}

TEST(RtnlMsgTest, RouteDumpDropsClonesAndKeepsOrder) {
  auto message = [](uint16_t type, Bytes rtm, Bytes attrs) {
    Bytes m = Cat({NlHeader(static_cast<uint32_t>(16 + rtm.size() + attrs.size()), type, 0x2, 1), rtm, attrs});
    return m;
  };
  Bytes cloned_rtm = kLocalRtmsg;
  // rtm_flags occupies bytes 8 to 11 of the rtmsg, low byte first, so RTM_F_CLONED (0x200) sets
  // byte 9.
  cloned_rtm[8] = RTM_F_CLONED & 0xff;
  cloned_rtm[9] = (RTM_F_CLONED >> 8) & 0xff;
  std::vector<Bytes> dump = {
      message(RTM_NEWROUTE, kLocalRtmsg, Cat({kTableAttr, kDstAttr, kSrcSelf, kOifAttr})),
      message(RTM_NEWROUTE, cloned_rtm, Cat({kTableAttr, kDstAttr, kOifAttr})),
      message(RTM_NEWADDR, Bytes(8, 0), {}),
      message(RTM_NEWROUTE, kLocalRtmsg, Cat({kTableAttr, kSrcNew, kOifAttr})),
  };
  std::vector<Route> routes;
  for (const Bytes& m : dump) {
    // Messages that are passed over also return success; otherwise the clone or the address would
    // end the dump.
    ASSERT_TRUE(AppendListedRoute(reinterpret_cast<const nlmsghdr*>(m.data()), routes).ok());
  }
  // Two of the four messages remain: the clone and the RTM_NEWADDR are left out. ASSERT stops the
  // test before the indexing below could run past the end.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].dst.String(), "10.96.0.1");
  // The last message has no RTA_DST, and the parsed destination stays empty even though the header
  // still says 32 bits.
  EXPECT_TRUE(routes[1].dst.empty());
  EXPECT_EQ(routes[1].prefsrc.String(), "192.168.50.5");

  // The message length is consistent, but its attribute claims 16 bytes and has only its 4-byte
  // header.
  Bytes bad = message(RTM_NEWROUTE, kLocalRtmsg, {0x10, 0x00, 0x01, 0x00});
  auto st = AppendListedRoute(reinterpret_cast<const nlmsghdr*>(bad.data()), routes);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Errno(), EINVAL);
}

}  // namespace
}  // namespace route
