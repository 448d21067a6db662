#include "pkg/route/rtnl_msg.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "pkg/netlink/message.h"

namespace route {
namespace {

// The address in an attribute; empty when absent or of no address's size.
IP ReadIP(const nlattr* a) {
  if (a == nullptr) return IP();
  auto ip = IP::FromBytes(netlink::Payload(a), netlink::PayloadLen(a));
  return ip ? *ip : IP();
}

// A u32 attribute into *out; absent or shorter ones leave it alone.
template <typename T>
void ReadU32(const netlink::AttrTable& t, uint16_t type, T* out) {
  auto v = netlink::GetU32(t.Get(type));
  if (v.ok()) *out = static_cast<T>(*v);
}

// The attributes after a family header of `header` bytes in a message
// payload of `len` bytes.
base::Status ParseAfter(netlink::AttrTable& t, const void* payload, size_t len, size_t header) {
  const auto* p = static_cast<const uint8_t*>(payload) + NLMSG_ALIGN(header);
  return t.Parse(p, len > NLMSG_ALIGN(header) ? len - NLMSG_ALIGN(header) : 0);
}

int FamilyOf(const IP& ip) { return ip.IsV4() ? AF_INET : AF_INET6; }

void PutIP(netlink::Request& req, uint16_t type, const IP& ip) {
  IP c = ip.Canonical();
  req.PutBytes(type, c.data(), c.size());
}

// A request with the given sequence number (the socket sets its own on
// sending; encoders' tests pin it).
netlink::Request NewRequest(uint16_t type, uint16_t flags, uint32_t seq) {
  netlink::Request req(type, flags);
  req.header()->nlmsg_seq = seq;
  return req;
}

// Nexthop and offload state the kernel reports in rtm_flags but refuses in a
// new route ("can not contain DEAD or LINKDOWN").
constexpr uint32_t kKernelStateFlags = RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD |
                                       RTNH_F_TRAP | RTNH_F_UNRESOLVED | RTM_F_OFFLOAD |
                                       RTM_F_TRAP | RTM_F_OFFLOAD_FAILED;

}  // namespace

std::optional<Route> ParseRoute(const void* payload, size_t len) {
  if (len < sizeof(rtmsg)) return std::nullopt;
  Route r;
  std::memcpy(&r.hdr, payload, sizeof r.hdr);
  const auto* p = static_cast<const uint8_t*>(payload) + NLMSG_ALIGN(sizeof(rtmsg));
  size_t alen = len > NLMSG_ALIGN(sizeof(rtmsg)) ? len - NLMSG_ALIGN(sizeof(rtmsg)) : 0;
  r.attrs.assign(p, p + alen);
  r.table = r.hdr.rtm_table;
  netlink::AttrTable t;
  if (!ParseAfter(t, payload, len, sizeof(rtmsg)).ok()) return std::nullopt;
  ReadU32(t, RTA_OIF, &r.oif);
  r.dst = ReadIP(t.Get(RTA_DST));
  r.prefsrc = ReadIP(t.Get(RTA_PREFSRC));
  r.gw = ReadIP(t.Get(RTA_GATEWAY));
  ReadU32(t, RTA_TABLE, &r.table);
  ReadU32(t, RTA_FLOW, &r.realm);
  return r;
}

void SetPrefSrc(Route& route, const IP& src) {
  // The attributes are rebuilt as a block of their own: a request without
  // a family header, with room for every listed attribute and the source.
  netlink::Request out(0, 0, NLMSG_HDRLEN + NLA_ALIGN(route.attrs.size()) + NLA_HDRLEN + 16);
  bool replaced = false;
  const uint8_t* p = route.attrs.data();
  size_t len = route.attrs.size();
  // A malformed tail is dropped, as it would be by the kernel.
  (void)netlink::ForEachAttr(p, len, [&](const nlattr* a) {
    if ((a->nla_type & NLA_TYPE_MASK) == RTA_PREFSRC) {
      if (!replaced && !src.empty()) PutIP(out, RTA_PREFSRC, src);
      replaced = true;
      return;
    }
    // Copy the attribute as it stands: header, payload and padding (the
    // last attribute of a buffer may lack its padding, which is added).
    size_t offset = static_cast<size_t>(reinterpret_cast<const uint8_t*>(a) - p);
    size_t whole = std::min<size_t>(NLA_ALIGN(a->nla_len), len - offset);
    out.PutRaw(p + offset, whole);
  });
  if (!replaced && !src.empty()) PutIP(out, RTA_PREFSRC, src);
  route.attrs = out.Body();
  route.prefsrc = src;
}

Route NewLocalRoute(const IP& addr, int oif) {
  Route r;
  r.hdr.rtm_family = static_cast<uint8_t>(FamilyOf(addr));
  r.hdr.rtm_dst_len = addr.IsV4() ? 32 : 128;
  r.hdr.rtm_table = RT_TABLE_LOCAL;
  r.hdr.rtm_scope = RT_SCOPE_HOST;
  r.hdr.rtm_type = RTN_LOCAL;
  r.hdr.rtm_protocol = RTPROT_UNSPEC;
  netlink::Request attrs(0, 0);
  PutIP(attrs, RTA_DST, addr);
  attrs.PutU32(RTA_OIF, static_cast<uint32_t>(oif));
  r.attrs = attrs.Body();
  r.dst = addr.Canonical();
  r.oif = oif;
  r.table = RT_TABLE_LOCAL;
  SetPrefSrc(r, addr);
  return r;
}

std::string RouteString(const Route& r) {
  std::string dst = r.dst.empty() ? "<nil>" : r.dst.String() + "/" + std::to_string(r.dst_len());
  std::string flags;
  if (r.hdr.rtm_flags & RTNH_F_ONLINK) flags += "onlink";
  if (r.hdr.rtm_flags & RTNH_F_PERVASIVE) flags += flags.empty() ? "pervasive" : " pervasive";
  return "{Ifindex: " + std::to_string(r.oif) + " Dst: " + dst + " Src: " + r.prefsrc.String() +
         " Gw: " + r.gw.String() + " Flags: [" + flags + "] Table: " + std::to_string(r.table) +
         " Realm: " + std::to_string(r.realm) + "}";
}

std::optional<Addr> ParseAddr(const void* payload, size_t len) {
  if (len < sizeof(ifaddrmsg)) return std::nullopt;
  ifaddrmsg ifa;
  std::memcpy(&ifa, payload, sizeof ifa);
  netlink::AttrTable t;
  if (!ParseAfter(t, payload, len, sizeof ifa).ok()) return std::nullopt;
  IP local = ReadIP(t.Get(IFA_LOCAL));
  Addr a;
  a.ip = local.empty() ? ReadIP(t.Get(IFA_ADDRESS)) : local;
  a.prefix_len = ifa.ifa_prefixlen;
  a.index = static_cast<int>(ifa.ifa_index);
  return a;
}

std::optional<Link> ParseLink(const void* payload, size_t len) {
  if (len < sizeof(ifinfomsg)) return std::nullopt;
  ifinfomsg ifi;
  std::memcpy(&ifi, payload, sizeof ifi);
  Link l;
  l.index = ifi.ifi_index;
  l.flags = ifi.ifi_flags;
  netlink::AttrTable t;
  if (!ParseAfter(t, payload, len, sizeof ifi).ok()) return std::nullopt;
  if (t.Has(IFLA_IFNAME)) l.name = netlink::GetString(t.Get(IFLA_IFNAME));
  ReadU32(t, IFLA_MTU, &l.mtu);
  ReadU32(t, IFLA_TXQLEN, &l.txqlen);
  if (t.Has(IFLA_LINKINFO)) {
    // A malformed nest keeps what came before the fault.
    netlink::AttrTable info;
    (void)info.ParseNested(t.Get(IFLA_LINKINFO));
    if (info.Has(IFLA_INFO_KIND)) l.kind = netlink::GetString(info.Get(IFLA_INFO_KIND));
  }
  return l;
}

netlink::Request EncodeRouteDump(uint32_t seq) {
  netlink::Request b = NewRequest(RTM_GETROUTE, NLM_F_DUMP, seq);
  b.PutHeader<rtmsg>()->rtm_family = AF_INET;
  return b;
}

netlink::Request EncodeAddrDump(uint32_t seq) {
  netlink::Request b = NewRequest(RTM_GETADDR, NLM_F_DUMP, seq);
  b.PutHeader<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  return b;
}

netlink::Request EncodeReplaceRoute(uint32_t seq, const Route& route) {
  netlink::Request b = NewRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK, seq);
  rtmsg* rtm = b.PutHeader<rtmsg>();
  *rtm = route.hdr;
  if (rtm->rtm_protocol == RTPROT_UNSPEC) rtm->rtm_protocol = RTPROT_BOOT;
  rtm->rtm_flags &= ~kKernelStateFlags;
  b.PutRaw(route.attrs.data(), route.attrs.size());
  return b;
}

netlink::Request EncodeDeleteRoute(uint32_t seq, const Route& route) {
  netlink::Request b = NewRequest(RTM_DELROUTE, NLM_F_ACK, seq);
  *b.PutHeader<rtmsg>() = route.hdr;
  b.PutRaw(route.attrs.data(), route.attrs.size());
  return b;
}

netlink::Request EncodeGetLinkByIndex(uint32_t seq, int index) {
  netlink::Request b = NewRequest(RTM_GETLINK, 0, seq);
  ifinfomsg* ifi = b.PutHeader<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  return b;
}

netlink::Request EncodeGetLinkByName(uint32_t seq, const std::string& name) {
  netlink::Request b = NewRequest(RTM_GETLINK, 0, seq);
  b.PutHeader<ifinfomsg>()->ifi_family = AF_UNSPEC;
  b.PutStringZ(IFLA_IFNAME, name);
  return b;
}

netlink::Request EncodeNewDummyLink(uint32_t seq, const std::string& name) {
  netlink::Request b = NewRequest(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, seq);
  b.PutHeader<ifinfomsg>()->ifi_family = AF_UNSPEC;
  b.PutStringZ(IFLA_IFNAME, name);
  b.PutU32(IFLA_TXQLEN, 0);
  nlattr* info = b.BeginNest(IFLA_LINKINFO);  // no NLA_F_NESTED, as the kernel's own messages
  b.PutString(IFLA_INFO_KIND, "dummy");
  b.EndNest(info);
  return b;
}

netlink::Request EncodeAddr(uint32_t seq, uint16_t type, int index, const IP& addr) {
  uint16_t flags = type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK : NLM_F_ACK;
  netlink::Request b = NewRequest(type, flags, seq);
  ifaddrmsg* ifa = b.PutHeader<ifaddrmsg>();
  ifa->ifa_family = static_cast<uint8_t>(FamilyOf(addr));
  ifa->ifa_prefixlen = addr.IsV4() ? 32 : 128;
  ifa->ifa_index = static_cast<uint32_t>(index);
  IP c = addr.Canonical();
  b.PutBytes(IFA_LOCAL, c.data(), c.size());
  b.PutBytes(IFA_ADDRESS, c.data(), c.size());
  return b;
}

}  // namespace route
