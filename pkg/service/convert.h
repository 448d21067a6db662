// Conversions between the service's records (VirtualServer, RealServer;
// see records.h) and the kernel's (ipvs::KernelService,
// ipvs::KernelDestination).
//
// Requests to the kernel: toIPVSService and toIPVSDestination parse the
// address text (see pkg/ipaddr/ip.h), keep the low 16 bits of the port and the low
// 32 bits of the weight, and map the protocol name in any letter case (tcp 6,
// udp 17, sctp 132, anything else 0 without an error). A null record fails
// ("virtual server should not be empty", "real server should not be empty");
// an unparsable address fails with "parse ip from \"<text>\"".
//
// Answers from the kernel: toVirtualServer and toRealServer write addresses
// in their text form, drop the hashed bit 0x2 from the flags (and refuse a
// record without it, which the kernel never reports), and fill the
// unspecified address of the record's family for a service without one.
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/ipaddr/ip.h"
#include "pkg/service/records.h"

namespace service {

base::Result<ipvs::KernelService> toIPVSService(const VirtualServer* vs);
base::Result<ipvs::KernelDestination> toIPVSDestination(const RealServer* rs);
base::Result<VirtualServer> toVirtualServer(const ipvs::KernelService* svc);
base::Result<RealServer> toRealServer(const ipvs::KernelDestination* dst);

// The kernel record's address (empty when the record has none).
ipaddr::IP AddressOf(const ipaddr::IP& raw);
// The text form of a kernel address: dotted decimal for IPv4 (also mapped),
// RFC 5952 text for IPv6, "<nil>" for none.
std::string AddressText(const ipaddr::IP& raw);

// One-line renderings of kernel records for error texts.
std::string RenderService(const ipvs::KernelService& svc);
std::string RenderDestination(const ipvs::KernelDestination& dst);

}  // namespace service
