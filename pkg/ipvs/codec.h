// Encoding of KernelService / KernelDestination into IPVS generic-netlink
// requests, and decoding of the kernel's answers. Internal to pkg/ipvs;
// separate so it can be tested against bytes the kernel really sent.
#pragma once

#include <linux/netlink.h>

#include <cstdint>

#include "base/result.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/netlink/message.h"

namespace ipvs {

// A request for an IPVS command: genl header (command, version 1).
void PutGenlHeader(netlink::Request& req, uint8_t cmd);

// The SERVICE nest: AF; FWMARK when not 0, else PROTOCOL, ADDR (4 bytes for
// family 2, 16 otherwise) and PORT; SCHED_NAME; PE_NAME when not empty;
// FLAGS with the mask 0xFFFFFFFF; TIMEOUT; NETMASK.
void PutService(netlink::Request& req, const KernelService& s);

// The DEST nest: ADDR (4 bytes for an IPv4 address, 16 otherwise), PORT,
// FWD_METHOD, WEIGHT, U_THRESH, L_THRESH, and ADDR_FAMILY taken from the
// address itself, so the kernel never reads an address as the service's
// family when it is not.
void PutDestination(netlink::Request& req, const KernelDestination& d);

// The family of a real server's address (2 for IPv4 and IPv4-mapped).
uint16_t DestinationFamily(const IP& address);

// Decoding of one answer message (genl header + CMD_ATTR_SERVICE or
// CMD_ATTR_DEST nest). Addresses are read by the family, not by the
// attribute's length.
base::Result<KernelService> DecodeService(const nlmsghdr* m);
base::Result<KernelDestination> DecodeDestination(const nlmsghdr* m);

}  // namespace ipvs
