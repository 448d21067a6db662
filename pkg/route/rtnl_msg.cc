#include "pkg/route/rtnl_msg.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "pkg/netlink/wire.h"

namespace route {
namespace {

// Walks the attributes in [p, p+len); calls fn(type, payload, payload_len)
// for each. False when an attribute header or length overruns the buffer.
template <typename Fn>
bool ForEachAttr(const uint8_t* p, size_t len, Fn fn) {
  while (len >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.nla_len < sizeof(nlattr) || a.nla_len > len) return false;
    fn(a.nla_type & NLA_TYPE_MASK, p + sizeof(nlattr), a.nla_len - sizeof(nlattr));
    size_t step = NLA_ALIGN(a.nla_len);
    if (step >= len) return true;
    p += step;
    len -= step;
  }
  return true;
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

IP ReadIP(const uint8_t* p, size_t len) {
  auto ip = IP::FromBytes(p, len);
  return ip ? *ip : IP();
}

// Appends one attribute (header, payload, alignment padding) to out.
void AppendAttr(std::vector<uint8_t>& out, uint16_t type, const void* data, size_t len) {
  nlattr a{static_cast<uint16_t>(sizeof(nlattr) + len), type};
  const auto* hp = reinterpret_cast<const uint8_t*>(&a);
  out.insert(out.end(), hp, hp + sizeof a);
  const auto* dp = static_cast<const uint8_t*>(data);
  out.insert(out.end(), dp, dp + len);
  out.resize(out.size() + (NLA_ALIGN(len) - len), 0);
}

void AppendIP(std::vector<uint8_t>& out, uint16_t type, const IP& ip) {
  IP c = ip.Canonical();
  AppendAttr(out, type, c.data(), c.size());
}

int FamilyOf(const IP& ip) { return ip.IsV4() ? AF_INET : AF_INET6; }

// A message buffer: header, fixed part, attributes. The buffer grows to
// whatever is appended. An attribute longer than nla_len can express (64 KiB,
// far past any name the kernel takes) makes the message empty, which
// RtnlExchange refuses ("message too long") instead of sending it without.
class MsgBuilder {
 public:
  MsgBuilder(uint16_t type, uint16_t flags, uint32_t seq) : buf_(kInitial, 0) {
    nlmsghdr* nlh = netlink::StartMessage(buf_.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    nlh->nlmsg_seq = seq;
  }
  // The fixed part; the pointer is valid until the next append.
  template <typename T>
  T* Extra() {
    Reserve(sizeof(T));
    return static_cast<T*>(netlink::AppendHeader(nlh(), buf_.size(), sizeof(T)));
  }
  // Raw bytes that already are whole, aligned attributes.
  void RawAttrs(const std::vector<uint8_t>& attrs) {
    Reserve(attrs.size());
    // An empty vector may have no storage; memcpy from null is undefined.
    if (!attrs.empty()) std::memcpy(netlink::MessageTail(nlh()), attrs.data(), attrs.size());
    nlh()->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(nlh()->nlmsg_len) + NLMSG_ALIGN(attrs.size()));
  }
  void Attr(uint16_t type, const void* data, size_t len) {
    Reserve(NLA_HDRLEN + len);
    if (!netlink::AppendAttr(nlh(), buf_.size(), type, data, len)) whole_ = false;
  }
  void AttrStrz(uint16_t type, const std::string& s) {
    Reserve(NLA_HDRLEN + s.size() + 1);
    if (!netlink::AppendAttrStrz(nlh(), buf_.size(), type, s)) whole_ = false;
  }
  void AttrStr(uint16_t type, std::string_view s) { Attr(type, s.data(), s.size()); }
  void AttrU32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof v); }
  // A nest is kept as its offset: the buffer may move while it is open.
  size_t BeginNest(uint16_t type) {
    Reserve(NLA_HDRLEN);
    return static_cast<size_t>(reinterpret_cast<uint8_t*>(netlink::BeginNest(nlh(), buf_.size(), type)) -
                               buf_.data());
  }
  void EndNest(size_t offset) {
    if (!netlink::EndNest(nlh(), reinterpret_cast<nlattr*>(buf_.data() + offset))) whole_ = false;
  }
  std::vector<uint8_t> Done() {
    if (!whole_) return {};
    buf_.resize(nlh()->nlmsg_len);
    return std::move(buf_);
  }

 private:
  static constexpr size_t kInitial = 512;
  nlmsghdr* nlh() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  // Room for `len` more bytes (and their padding) at the aligned tail.
  void Reserve(size_t len) {
    const size_t need = NLMSG_ALIGN(nlh()->nlmsg_len) + NLMSG_ALIGN(len);
    if (need > buf_.size()) buf_.resize(std::max(need, 2 * buf_.size()), 0);
  }
  std::vector<uint8_t> buf_;
  bool whole_ = true;  // false once a part could not be written
};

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
  bool ok = ForEachAttr(p, alen, [&r](uint16_t type, const uint8_t* v, size_t n) {
    switch (type) {
      case RTA_OIF: if (n >= 4) r.oif = static_cast<int>(ReadU32(v)); break;
      case RTA_DST: r.dst = ReadIP(v, n); break;
      case RTA_PREFSRC: r.prefsrc = ReadIP(v, n); break;
      case RTA_GATEWAY: r.gw = ReadIP(v, n); break;
      case RTA_TABLE: if (n >= 4) r.table = ReadU32(v); break;
      case RTA_FLOW: if (n >= 4) r.realm = ReadU32(v); break;
      default: break;
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

void SetPrefSrc(Route& route, const IP& src) {
  std::vector<uint8_t> out;
  bool replaced = false;
  const uint8_t* p = route.attrs.data();
  size_t len = route.attrs.size();
  ForEachAttr(p, len, [&](uint16_t type, const uint8_t* v, size_t n) {
    if (type == RTA_PREFSRC) {
      if (!replaced && !src.empty()) AppendIP(out, RTA_PREFSRC, src);
      replaced = true;
      return;
    }
    // Copy the attribute as it stands: header, payload and padding (the
    // last attribute of a buffer may lack its padding).
    size_t offset = static_cast<size_t>(v - p) - sizeof(nlattr);
    size_t whole = std::min(NLA_ALIGN(sizeof(nlattr) + n), len - offset);
    out.insert(out.end(), p + offset, p + offset + whole);
    out.resize(NLA_ALIGN(out.size()), 0);
  });
  if (!replaced && !src.empty()) AppendIP(out, RTA_PREFSRC, src);
  route.attrs = std::move(out);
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
  AppendIP(r.attrs, RTA_DST, addr);
  uint32_t index = static_cast<uint32_t>(oif);
  AppendAttr(r.attrs, RTA_OIF, &index, sizeof index);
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
  const auto* p = static_cast<const uint8_t*>(payload) + NLMSG_ALIGN(sizeof ifa);
  size_t alen = len > NLMSG_ALIGN(sizeof ifa) ? len - NLMSG_ALIGN(sizeof ifa) : 0;
  IP local, address;
  bool ok = ForEachAttr(p, alen, [&](uint16_t type, const uint8_t* v, size_t n) {
    if (type == IFA_LOCAL) local = ReadIP(v, n);
    if (type == IFA_ADDRESS) address = ReadIP(v, n);
  });
  if (!ok) return std::nullopt;
  Addr a;
  a.ip = local.empty() ? address : local;
  a.prefix_len = ifa.ifa_prefixlen;
  a.index = static_cast<int>(ifa.ifa_index);
  return a;
}

std::optional<LinkInfo> ParseLink(const void* payload, size_t len) {
  if (len < sizeof(ifinfomsg)) return std::nullopt;
  ifinfomsg ifi;
  std::memcpy(&ifi, payload, sizeof ifi);
  LinkInfo l;
  l.index = ifi.ifi_index;
  l.flags = ifi.ifi_flags;
  const auto* p = static_cast<const uint8_t*>(payload) + NLMSG_ALIGN(sizeof ifi);
  size_t alen = len > NLMSG_ALIGN(sizeof ifi) ? len - NLMSG_ALIGN(sizeof ifi) : 0;
  auto str = [](const uint8_t* v, size_t n) {
    return std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), n));
  };
  bool ok = ForEachAttr(p, alen, [&](uint16_t type, const uint8_t* v, size_t n) {
    switch (type) {
      case IFLA_IFNAME: l.name = str(v, n); break;
      case IFLA_MTU: if (n >= 4) l.mtu = ReadU32(v); break;
      case IFLA_TXQLEN: if (n >= 4) l.txqlen = ReadU32(v); break;
      case IFLA_LINKINFO:
        ForEachAttr(v, n, [&](uint16_t t, const uint8_t* iv, size_t in) {
          if (t == IFLA_INFO_KIND) l.kind = str(iv, in);
        });
        break;
      default: break;
    }
  });
  if (!ok) return std::nullopt;
  return l;
}

std::vector<uint8_t> EncodeRouteDump(uint32_t seq) {
  MsgBuilder b(RTM_GETROUTE, NLM_F_DUMP, seq);
  b.Extra<rtmsg>()->rtm_family = AF_INET;
  return b.Done();
}

std::vector<uint8_t> EncodeAddrDump(uint32_t seq) {
  MsgBuilder b(RTM_GETADDR, NLM_F_DUMP, seq);
  b.Extra<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  return b.Done();
}

std::vector<uint8_t> EncodeReplaceRoute(uint32_t seq, const Route& route) {
  MsgBuilder b(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK, seq);
  rtmsg* rtm = b.Extra<rtmsg>();
  *rtm = route.hdr;
  if (rtm->rtm_protocol == RTPROT_UNSPEC) rtm->rtm_protocol = RTPROT_BOOT;
  rtm->rtm_flags &= ~kKernelStateFlags;
  b.RawAttrs(route.attrs);
  return b.Done();
}

std::vector<uint8_t> EncodeDeleteRoute(uint32_t seq, const Route& route) {
  MsgBuilder b(RTM_DELROUTE, NLM_F_ACK, seq);
  *b.Extra<rtmsg>() = route.hdr;
  b.RawAttrs(route.attrs);
  return b.Done();
}

std::vector<uint8_t> EncodeGetLinkByIndex(uint32_t seq, int index) {
  MsgBuilder b(RTM_GETLINK, 0, seq);
  ifinfomsg* ifi = b.Extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  return b.Done();
}

std::vector<uint8_t> EncodeGetLinkByName(uint32_t seq, const std::string& name) {
  MsgBuilder b(RTM_GETLINK, 0, seq);
  b.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  b.AttrStrz(IFLA_IFNAME, name);
  return b.Done();
}

std::vector<uint8_t> EncodeNewDummyLink(uint32_t seq, const std::string& name) {
  MsgBuilder b(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, seq);
  b.Extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  b.AttrStrz(IFLA_IFNAME, name);
  b.AttrU32(IFLA_TXQLEN, 0);
  size_t info = b.BeginNest(IFLA_LINKINFO);  // no NLA_F_NESTED, as the kernel's own messages
  b.AttrStr(IFLA_INFO_KIND, "dummy");
  b.EndNest(info);
  return b.Done();
}

std::vector<uint8_t> EncodeAddr(uint32_t seq, uint16_t type, int index, const IP& addr) {
  uint16_t flags = type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK : NLM_F_ACK;
  MsgBuilder b(type, flags, seq);
  ifaddrmsg* ifa = b.Extra<ifaddrmsg>();
  ifa->ifa_family = static_cast<uint8_t>(FamilyOf(addr));
  ifa->ifa_prefixlen = addr.IsV4() ? 32 : 128;
  ifa->ifa_index = static_cast<uint32_t>(index);
  IP c = addr.Canonical();
  b.Attr(IFA_LOCAL, c.data(), c.size());
  b.Attr(IFA_ADDRESS, c.data(), c.size());
  return b.Done();
}

}  // namespace route
