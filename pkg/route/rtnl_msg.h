// Rtnetlink records and their wire form: routes, addresses and the link and
// address requests. Pure codecs, no sockets.
//
// A listed route keeps the exact attribute bytes the kernel sent, so that it
// can be written back or deleted with every attribute it had; only the
// preferred source is ever changed (SetPrefSrc).
#pragma once

#include <linux/rtnetlink.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/netlink/message.h"
#include "pkg/ipaddr/ip.h"

namespace route {

// Addresses are balsard's one address type.
using ipaddr::IP;
using ipaddr::IPListString;

constexpr uint32_t kTableMain = RT_TABLE_MAIN;    // 254
constexpr uint32_t kTableLocal = RT_TABLE_LOCAL;  // 255

struct Route {
  rtmsg hdr{};                 // as listed (or as built for a new route)
  std::vector<uint8_t> attrs;  // attribute bytes after the rtmsg, as listed

  // Parsed from the above; kept in step by ParseRoute and SetPrefSrc.
  int oif = 0;          // RTA_OIF
  IP dst;               // RTA_DST; empty for a default route
  IP prefsrc;           // RTA_PREFSRC; empty when absent
  IP gw;                // RTA_GATEWAY
  uint32_t table = 0;   // RTA_TABLE, else rtm_table
  uint32_t realm = 0;   // RTA_FLOW

  int dst_len() const { return hdr.rtm_dst_len; }
};

// The route of one RTM_NEWROUTE message (payload: rtmsg + attributes), or
// nullopt when the message is too short or an attribute overruns it.
std::optional<Route> ParseRoute(const void* payload, size_t len);

// Sets the preferred source in the parsed view and in the attribute bytes:
// an existing RTA_PREFSRC is replaced where it stands, else one is appended.
// Every other attribute keeps its bytes and order.
void SetPrefSrc(Route& route, const IP& src);

// A new local-table route for an address held by device `oif`: host prefix
// (/32 IPv4, /128 IPv6), type local, scope host, preferred source the
// address itself, protocol unset.
Route NewLocalRoute(const IP& addr, int oif);

// "{Ifindex: 3 Dst: 10.0.0.1/32 Src: 10.0.0.1 Gw: <nil> Flags: [] Table: 255 Realm: 0}"
std::string RouteString(const Route& route);

// One entry of an address dump: IFA_LOCAL when present (the local end of a
// point-to-point address), else IFA_ADDRESS.
struct Addr {
  IP ip;
  int prefix_len = 0;
  int index = 0;
};
std::optional<Addr> ParseAddr(const void* payload, size_t len);

// A link as the kernel reported it (the attributes kept from an
// RTM_NEWLINK message). An empty name means "no link".
struct Link {
  int index = 0;
  std::string name;
  std::string kind;     // IFLA_INFO_KIND, e.g. "dummy"; empty if not reported
  uint32_t flags = 0;   // ifi_flags (IFF_UP, ...)
  uint32_t mtu = 0;     // IFLA_MTU
  uint32_t txqlen = 0;  // IFLA_TXQLEN
};
std::optional<Link> ParseLink(const void* payload, size_t len);

// Requests. Each is one complete netlink message with the given sequence
// number and port id 0, built once and sent as it is; a part that does not
// fit leaves the request overflowed, and it is refused ("message too long")
// instead of being sent.
netlink::Request EncodeRouteDump(uint32_t seq);  // AF_INET, NLM_F_DUMP
netlink::Request EncodeAddrDump(uint32_t seq);   // AF_UNSPEC, NLM_F_DUMP
// RTM_NEWROUTE with CREATE|REPLACE|ACK. A route with protocol unset goes out
// with RTPROT_BOOT; nexthop state flags the kernel reports (dead, linkdown,
// offload, trap) are cleared because the kernel refuses them in a request.
netlink::Request EncodeReplaceRoute(uint32_t seq, const Route& route);
// RTM_DELROUTE with ACK, carrying the route exactly as listed.
netlink::Request EncodeDeleteRoute(uint32_t seq, const Route& route);
netlink::Request EncodeGetLinkByIndex(uint32_t seq, int index);
netlink::Request EncodeGetLinkByName(uint32_t seq, const std::string& name);
// RTM_NEWLINK CREATE|EXCL|ACK: IFLA_IFNAME, IFLA_TXQLEN 0,
// IFLA_LINKINFO{IFLA_INFO_KIND "dummy"}; nothing else (not brought up).
netlink::Request EncodeNewDummyLink(uint32_t seq, const std::string& name);
// RTM_NEWADDR (CREATE|EXCL|ACK) or RTM_DELADDR (ACK) of a host prefix.
netlink::Request EncodeAddr(uint32_t seq, uint16_t type, int index, const IP& addr);

}  // namespace route
