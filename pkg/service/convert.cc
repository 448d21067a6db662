/*
 * Translates between the text-based service records and the kernel's IPVS records with stateless
 * functions, so callers need no lock for them. Towards the kernel, the address is parsed first,
 * and whether it is IPv4 or IPv6 then decides a service's family, byte length and netmask. Back
 * from the kernel, numbers are widened and addresses become text again. Null or unusable input
 * returns an error before a record is filled in.
 */
#include "pkg/service/convert.h"

#include <strings.h>

#include "pkg/log/text.h"
#include "pkg/ipaddr/ip.h"

namespace service {
namespace {

constexpr uint32_t kHashedFlag = 0x2;  // IP_VS_SVC_F_HASHED: set on every service the kernel holds

// An unknown or empty name yields 0, which ProtocolName turns into an empty string, so "icmp" does
// not come back after a round trip.
uint16_t ProtocolNumber(const std::string& name) {
  if (strcasecmp(name.c_str(), "tcp") == 0) return 6;
  if (strcasecmp(name.c_str(), "udp") == 0) return 17;
  if (strcasecmp(name.c_str(), "sctp") == 0) return 132;
  return 0;
}

std::string ProtocolName(uint16_t number) {
  switch (number) {
    case 6: return "TCP";
    case 17: return "UDP";
    case 132: return "SCTP";
    default: return "";
  }
}

// Quote escapes the text, so a"b appears as "a\"b" in the message.
base::Error ParseError(const std::string& text) {
  return base::Error("parse ip from " + logging::Quote(text));
}

}  // namespace

ipaddr::IP AddressOf(const ipaddr::IP& raw) { return raw; }

std::string AddressText(const ipaddr::IP& raw) { return raw.String(); }

base::Result<ipvs::KernelService> toIPVSService(const VirtualServer* vs) {
  if (vs == nullptr) return base::Error("virtual server should not be empty");
  auto ip = ipaddr::IP::Parse(vs->address);
  if (!ip) return ParseError(vs->address);
  ipvs::KernelService svc;
  svc.protocol = ProtocolNumber(vs->protocol);
  if (ip->IsV4()) {
    svc.address_family = ipvs::kFamilyIPv4;
    svc.address = ip->Canonical();
    svc.netmask = 0xFFFFFFFF;
  } else {
    svc.address_family = ipvs::kFamilyIPv6;
    svc.address = *ip;
    // For IPv6 the field holds a prefix length, 128 for a single host, where the IPv4 branch
    // stores a bit mask.
    svc.netmask = 128;
  }
  svc.port = static_cast<uint16_t>(vs->port);
  svc.sched_name = vs->scheduler;
  svc.flags = vs->flags;
  svc.timeout = vs->timeout;
  return svc;
}

base::Result<ipvs::KernelDestination> toIPVSDestination(const RealServer* rs) {
  if (rs == nullptr) return base::Error("real server should not be empty");
  auto ip = ipaddr::IP::Parse(rs->address);
  if (!ip) return ParseError(rs->address);
  ipvs::KernelDestination dst;
  dst.address = ip->Canonical();
  dst.port = static_cast<uint16_t>(rs->port);
  // The unsigned casts wrap instead of failing: 0x100000005 becomes 5 and -1 becomes 0xFFFFFFFF.
  dst.weight = static_cast<uint32_t>(static_cast<uint64_t>(rs->weight));
  return dst;
}

base::Result<VirtualServer> toVirtualServer(const ipvs::KernelService* svc) {
  if (svc == nullptr) return base::Error("ipvs svc should not be empty");
  // Flags 0x1 fail here, while 0x3 pass and leave as 1 once the bit is masked off below.
  if ((svc->flags & kHashedFlag) == 0) {
    return base::Error(
        "flags of successfully created IPVS service should be >= 2 since every service is hashed into the "
        "service table");
  }
  VirtualServer vs;
  // Any family other than IPv4, even 0, gets "::".
  if (svc->address.empty()) {
    vs.address = svc->address_family == ipvs::kFamilyIPv4 ? "0.0.0.0" : "::";
  } else {
    vs.address = AddressText(svc->address);
  }
  vs.protocol = ProtocolName(svc->protocol);
  vs.port = svc->port;
  vs.scheduler = svc->sched_name;
  vs.flags = svc->flags & ~kHashedFlag;
  vs.timeout = svc->timeout;
  return vs;
}

base::Result<RealServer> toRealServer(const ipvs::KernelDestination* dst) {
  if (dst == nullptr) return base::Error("ipvs destination should not be empty");
  RealServer rs;
  // An empty address is not replaced here, unlike in toVirtualServer, and comes out as "<nil>".
  rs.address = AddressText(dst->address);
  rs.port = dst->port;
  rs.weight = dst->weight;
  rs.active_conn = dst->active_connections;
  rs.inactive_conn = dst->inactive_connections;
  return rs;
}

std::string RenderService(const ipvs::KernelService& svc) {
  return "{AddressFamily:" + std::to_string(svc.address_family) +
         " Protocol:" + std::to_string(svc.protocol) + " Address:" + AddressText(svc.address) +
         " Port:" + std::to_string(svc.port) + " FWMark:" + std::to_string(svc.fwmark) +
         " SchedName:" + svc.sched_name + " PEName:" + svc.pe_name + " Flags:" + std::to_string(svc.flags) +
         " Timeout:" + std::to_string(svc.timeout) + " Netmask:" + std::to_string(svc.netmask) + "}";
}

std::string RenderDestination(const ipvs::KernelDestination& dst) {
  return "{Address:" + AddressText(dst.address) + " Port:" + std::to_string(dst.port) +
         " ConnectionFlags:" + std::to_string(dst.fwd_method) + " AddressFamily:" +
         std::to_string(dst.address_family) + " Weight:" + std::to_string(dst.weight) +
         " UpperThreshold:" + std::to_string(dst.upper_threshold) +
         " LowerThreshold:" + std::to_string(dst.lower_threshold) +
         " ActiveConnections:" + std::to_string(dst.active_connections) +
         " InactiveConnections:" + std::to_string(dst.inactive_connections) + "}";
}

}  // namespace service
