// Rtnl: every rtnetlink request balsard makes, behind one seam: the route
// and address listings and route writes of the route repair, and the links
// and addresses of the virtual-service object (find the dummy device,
// create it, bind or unbind service addresses on it). The Linux
// implementation talks to the kernel of the process's network namespace;
// each request runs on a netlink socket of its own, opened and closed by
// the call, so one handle may be used from any thread and no socket
// outlives a call. Tests above this seam use a fake.
//
// Kernel refusals come back as base::Error::Sys(errno), so callers can test
// Errno() (EEXIST for an address or link that is already there, ENXIO or
// EADDRNOTAVAIL for a missing one, ENODEV for an unknown device) and the
// text is the lower-case system description ("file exists").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/ipaddr/ip.h"
#include "pkg/route/rtnl_msg.h"

namespace route {

class Rtnl {
 public:
  virtual ~Rtnl() = default;

  // Routes and addresses.

  // AF_INET route dump of every table, RTM_F_CLONED entries dropped, in the
  // kernel's order.
  virtual base::Result<std::vector<Route>> ListRoutes() = 0;
  // AF_UNSPEC address dump of every device, in the kernel's order.
  virtual base::Result<std::vector<Addr>> ListAddrs() = 0;
  // RTM_NEWROUTE with CREATE|REPLACE|ACK (see EncodeReplaceRoute).
  virtual base::Status ReplaceRoute(const Route& route) = 0;
  // RTM_DELROUTE with ACK, the route as listed.
  virtual base::Status DeleteRoute(const Route& route) = 0;

  // Links.

  // RTM_GETLINK for one index: success when the device exists.
  virtual base::Status GetLink(int index) = 0;
  // RTM_GETLINK by IFLA_IFNAME. A missing device is Sys(ENODEV).
  virtual base::Result<Link> LinkByName(const std::string& name) = 0;
  // RTM_NEWLINK with NLM_F_CREATE|NLM_F_EXCL|NLM_F_ACK, carrying only the
  // name, IFLA_TXQLEN 0 and IFLA_LINKINFO{IFLA_INFO_KIND "dummy"}; the device
  // is not brought up. An existing device of that name is Sys(EEXIST).
  virtual base::Status AddDummyLink(const std::string& name) = 0;

  // Addresses of a link.

  // RTM_NEWADDR with NLM_F_CREATE|NLM_F_EXCL|NLM_F_ACK: `addr` as a host
  // prefix (/32 for IPv4 incl. the mapped form, /128 otherwise) on the link,
  // with no label, flags or scope. Already present: Sys(EEXIST).
  virtual base::Status AddAddr(int link_index, const ipaddr::IP& addr) = 0;
  // RTM_DELADDR of that host prefix from the link. The kernel answers
  // EADDRNOTAVAIL for an absent address and ENXIO for an IPv6 address on a
  // device without IPv6 state.
  virtual base::Status DelAddr(int link_index, const ipaddr::IP& addr) = 0;
};

// The Linux seam. Nothing is opened until a request is made, so this never
// fails; a request fails with the socket's error when rtnetlink cannot be
// reached.
std::unique_ptr<Rtnl> NewLinuxRtnl();

// The Linux seam, after checking that an rtnetlink socket can be opened at
// all; fails with that socket's error.
base::Result<std::unique_ptr<Rtnl>> OpenLinuxRtnl();

}  // namespace route
