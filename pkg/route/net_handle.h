// NetHandle: the links and addresses the virtual-service object needs from
// rtnetlink: find the dummy device, create it, and bind or unbind service
// addresses on it. The Linux implementation talks to the kernel of the
// process's network namespace; tests above this seam use a fake.
//
// Kernel refusals come back as base::Error::Sys(errno), so callers can test
// Errno() (EEXIST for an address or link that is already there, ENXIO or
// EADDRNOTAVAIL for a missing one, ENODEV for an unknown device) and the
// text is the lower-case system description ("file exists").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "pkg/ipaddr/ip.h"

namespace route {

// A link as the kernel reported it. An empty name means "no link".
struct Link {
  int index = 0;
  std::string name;
  std::string kind;     // IFLA_INFO_KIND, e.g. "dummy"; empty if not reported
  uint32_t flags = 0;   // ifi_flags (IFF_UP, ...)
  uint32_t mtu = 0;     // IFLA_MTU
  uint32_t txqlen = 0;  // IFLA_TXQLEN
};

class NetHandle {
 public:
  virtual ~NetHandle() = default;

  // RTM_GETLINK by IFLA_IFNAME. A missing device is Sys(ENODEV).
  virtual base::Result<Link> LinkByName(const std::string& name) = 0;

  // RTM_NEWLINK with NLM_F_CREATE|NLM_F_EXCL|NLM_F_ACK, carrying only the
  // name, IFLA_TXQLEN 0 and IFLA_LINKINFO{IFLA_INFO_KIND "dummy"}; the device
  // is not brought up. An existing device of that name is Sys(EEXIST).
  virtual base::Status AddDummyLink(const std::string& name) = 0;

  // RTM_NEWADDR with NLM_F_CREATE|NLM_F_EXCL|NLM_F_ACK: `addr` as a host
  // prefix (/32 for IPv4 incl. the mapped form, /128 otherwise) on the link,
  // with no label, flags or scope. Already present: Sys(EEXIST).
  virtual base::Status AddAddr(int link_index, const ipaddr::IP& addr) = 0;

  // RTM_DELADDR of that host prefix from the link. The kernel answers
  // EADDRNOTAVAIL for an absent address and ENXIO for an IPv6 address on a
  // device without IPv6 state.
  virtual base::Status DelAddr(int link_index, const ipaddr::IP& addr) = 0;
};

// Opens the rtnetlink handle of the process's network namespace. Fails with
// the socket's error when no rtnetlink socket can be opened. Each request
// then runs on a netlink socket of its own, so the handle may be used from
// any thread.
base::Result<std::unique_ptr<NetHandle>> NewLinuxNetHandle();

}  // namespace route
