/*
 * Translates between the IPVS structures and generic-netlink messages. For a request,
 * PutGenlHeader comes first and then PutService, followed by PutDestination where a real server is
 * concerned. Decoding runs the other way: ParseNest steps over the generic header and opens the
 * nest, Read copies the optional numbers, and AddressOf cuts the address to the family's size. The
 * family must therefore be known before the address is read, and the first error ends the
 * decoding.
 */
#include "pkg/ipvs/codec.h"

#include <errno.h>
#include <linux/genetlink.h>
#include <linux/ip_vs.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace ipvs {

namespace {

using netlink::AttrTable;

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The address bytes of an attribute, cut to the size of the family.
base::Result<IP> AddressOf(const nlattr* a, uint16_t family) {
  // Family 2 takes 4 bytes and family 10 takes 16; 0 marks a family that is neither, including one
  // left at zero because its attribute was absent.
  size_t want = family == kFamilyIPv4 ? 4 : family == kFamilyIPv6 ? 16 : 0;
  if (want == 0) return base::Error("unknown address family " + std::to_string(family));
  // Only a payload that is too short is refused. A longer one is cut: 16 bytes listed for family 2
  // give the first 4.
  if (a == nullptr || netlink::PayloadLen(a) < want) return base::Error::Sys(EINVAL);
  // want is 4 or 16 here, the two lengths FromBytes accepts, so the optional holds a value.
  return *IP::FromBytes(netlink::Payload(a), want);
}

// A listed real server without ADDR_FAMILY: the family follows from the
// bytes (a kernel pads an IPv4 address with zeros to 16 bytes).
base::Result<uint16_t> InferFamily(const nlattr* a) {
  // A missing attribute counts as length 0 and ends in the error at the bottom.
  size_t n = a ? netlink::PayloadLen(a) : 0;
  const uint8_t* p = a ? netlink::Payload(a) : nullptr;
  if (n == 4) return kFamilyIPv4;
  if (n == 16) {
    if (AllZero(p, 16)) return base::Error("could not parse IP family from address data");
    if (!AllZero(p, 4) && AllZero(p + 4, 12)) return kFamilyIPv4;
    return kFamilyIPv6;
  }
  return base::Error("could not parse IP family from address data");
}

// Copies one optional attribute into *out. T has to match both the getter's result and the field,
// so a getter of the wrong width does not compile.
template <typename T>
base::Status Read(const AttrTable& t, uint16_t type, base::Result<T> (*get)(const nlattr*), T* out) {
  if (!t.Has(type)) return base::Ok();  // absent: the field keeps its zero
  auto v = get(t.Get(type));
  // A malformed attribute is an error, unlike an absent one, and *out is left as it was.
  if (!v.ok()) return std::move(v).error();
  *out = *v;
  return base::Ok();
}

// Opens the one nest that holds the data of an answer. The resulting table points into the
// message, so m must outlive it.
base::Status ParseNest(const nlmsghdr* m, uint16_t type, AttrTable* out) {
  AttrTable top;
  BASE_RETURN_IF_ERROR(top.ParseMessage(m, GENL_HDRLEN));
  // An answer without the expected nest is refused rather than decoded into an empty structure.
  if (!top.Has(type)) return base::Error::Sys(EINVAL);
  return out->ParseNested(top.Get(type));
}

}  // namespace

// Must run before attributes are added, because the generic header stands between the netlink
// header and the first attribute.
void PutGenlHeader(netlink::Request& req, uint8_t cmd) {
  auto* g = req.PutHeader<genlmsghdr>();
  g->cmd = cmd;
  g->version = 1;
}

void PutService(netlink::Request& req, const KernelService& s) {
  nlattr* nest = req.BeginNest(IPVS_CMD_ATTR_SERVICE);
  req.PutU16(IPVS_SVC_ATTR_AF, s.address_family);
  // A service with a mark is identified by the mark, so protocol, address and port are left out
  // even if they are set.
  if (s.fwmark != 0) {
    req.PutU32(IPVS_SVC_ATTR_FWMARK, s.fwmark);
  } else {
    req.PutU16(IPVS_SVC_ATTR_PROTOCOL, s.protocol);
    IP addr = s.address_family == kFamilyIPv4 ? s.address.To4() : s.address.To16();
    if (addr.empty()) addr = s.address;  // not convertible: sent as given, the kernel judges
    req.PutBytes(IPVS_SVC_ATTR_ADDR, addr.data(), addr.size());
    req.PutBe16(IPVS_SVC_ATTR_PORT, s.port);
  }
  req.PutStringZ(IPVS_SVC_ATTR_SCHED_NAME, s.sched_name);
  if (!s.pe_name.empty()) req.PutStringZ(IPVS_SVC_ATTR_PE_NAME, s.pe_name);
  // The mask covers all 32 bits, so the flags are set as a whole, with cleared bits included.
  ip_vs_flags flags{s.flags, 0xFFFFFFFFu};
  req.PutBytes(IPVS_SVC_ATTR_FLAGS, &flags, sizeof flags);
  req.PutU32(IPVS_SVC_ATTR_TIMEOUT, s.timeout);
  req.PutU32(IPVS_SVC_ATTR_NETMASK, s.netmask);
  req.EndNest(nest);
}

// The empty address is not IPv4 and so yields family 10.
uint16_t DestinationFamily(const IP& address) {
  return address.IsV4() ? kFamilyIPv4 : kFamilyIPv6;
}

void PutDestination(netlink::Request& req, const KernelDestination& d) {
  nlattr* nest = req.BeginNest(IPVS_CMD_ATTR_DEST);
  // Here the address itself picks the form, IPv4 first, in agreement with DestinationFamily below.
  // An empty address stays empty through both fallbacks.
  IP addr = d.address.To4();
  if (addr.empty()) addr = d.address.To16();
  if (addr.empty()) addr = d.address;
  req.PutBytes(IPVS_DEST_ATTR_ADDR, addr.data(), addr.size());
  req.PutBe16(IPVS_DEST_ATTR_PORT, d.port);
  req.PutU32(IPVS_DEST_ATTR_FWD_METHOD, d.fwd_method);
  req.PutU32(IPVS_DEST_ATTR_WEIGHT, d.weight);
  req.PutU32(IPVS_DEST_ATTR_U_THRESH, d.upper_threshold);
  req.PutU32(IPVS_DEST_ATTR_L_THRESH, d.lower_threshold);
  req.PutU16(IPVS_DEST_ATTR_ADDR_FAMILY, DestinationFamily(d.address));
  req.EndNest(nest);
}

base::Result<KernelService> DecodeService(const nlmsghdr* m) {
  AttrTable t;
  BASE_RETURN_IF_ERROR(ParseNest(m, IPVS_CMD_ATTR_SERVICE, &t));
  KernelService s;
  // Read before ADDR, since AddressOf needs the family to know how many bytes to take.
  BASE_RETURN_IF_ERROR(Read(t, IPVS_SVC_ATTR_AF, netlink::GetU16, &s.address_family));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_SVC_ATTR_PROTOCOL, netlink::GetU16, &s.protocol));
  // A mark service is listed without an address; s.address then stays empty and this is no error.
  if (t.Has(IPVS_SVC_ATTR_ADDR)) {
    auto addr = AddressOf(t.Get(IPVS_SVC_ATTR_ADDR), s.address_family);
    if (!addr.ok()) return std::move(addr).error();
    s.address = std::move(*addr);
  }
  BASE_RETURN_IF_ERROR(Read(t, IPVS_SVC_ATTR_PORT, netlink::GetBe16, &s.port));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_SVC_ATTR_FWMARK, netlink::GetU32, &s.fwmark));
  if (t.Has(IPVS_SVC_ATTR_SCHED_NAME)) s.sched_name = netlink::GetString(t.Get(IPVS_SVC_ATTR_SCHED_NAME));
  if (t.Has(IPVS_SVC_ATTR_PE_NAME)) s.pe_name = netlink::GetString(t.Get(IPVS_SVC_ATTR_PE_NAME));
  // FLAGS is {flags, mask}; the kernel always sends the mask as all ones.
  BASE_RETURN_IF_ERROR(Read(t, IPVS_SVC_ATTR_FLAGS, netlink::GetU32, &s.flags));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_SVC_ATTR_TIMEOUT, netlink::GetU32, &s.timeout));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_SVC_ATTR_NETMASK, netlink::GetU32, &s.netmask));
  return s;
}

base::Result<KernelDestination> DecodeDestination(const nlmsghdr* m) {
  AttrTable t;
  BASE_RETURN_IF_ERROR(ParseNest(m, IPVS_CMD_ATTR_DEST, &t));
  KernelDestination d;
  if (t.Has(IPVS_DEST_ATTR_ADDR_FAMILY)) {
    BASE_RETURN_IF_ERROR(Read(t, IPVS_DEST_ATTR_ADDR_FAMILY, netlink::GetU16, &d.address_family));
  } else {
    // Without the attribute the family is guessed from the address bytes, and a guess that fails
    // ends the decoding.
    auto family = InferFamily(t.Get(IPVS_DEST_ATTR_ADDR));
    if (!family.ok()) return std::move(family).error();
    d.address_family = *family;
  }
  // There is no Has check as in DecodeService: a real server must have an address, and AddressOf
  // answers a null attribute with EINVAL.
  auto addr = AddressOf(t.Get(IPVS_DEST_ATTR_ADDR), d.address_family);
  if (!addr.ok()) return std::move(addr).error();
  d.address = std::move(*addr);
  BASE_RETURN_IF_ERROR(Read(t, IPVS_DEST_ATTR_PORT, netlink::GetBe16, &d.port));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_DEST_ATTR_FWD_METHOD, netlink::GetU32, &d.fwd_method));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_DEST_ATTR_WEIGHT, netlink::GetU32, &d.weight));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_DEST_ATTR_U_THRESH, netlink::GetU32, &d.upper_threshold));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_DEST_ATTR_L_THRESH, netlink::GetU32, &d.lower_threshold));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_DEST_ATTR_ACTIVE_CONNS, netlink::GetU32, &d.active_connections));
  BASE_RETURN_IF_ERROR(Read(t, IPVS_DEST_ATTR_INACT_CONNS, netlink::GetU32, &d.inactive_connections));
  return d;
}

}  // namespace ipvs
