// Local-route repair for service addresses held on the dummy device: pure
// logic over the rtnetlink seam (rtnl.h).
//
// The package keeps no state: each call reads the current IPv4 routes (and,
// where needed, addresses) through the seam, then writes at most one route
// (revision) or deletes the matching ones (clean-up). They take no lock, and
// of two concurrent revisions of one address the later write wins; the
// Linux seam uses a netlink socket per request, so the calls are safe from
// any thread. Nothing is logged here: callers log and wrap the errors.
#pragma once

#include <vector>

#include "base/result.h"
#include "pkg/ipaddr/ip.h"
#include "pkg/route/rtnl.h"

namespace route {

// Makes the local-table route of `dummyIP` carry, as preferred source, the
// address through which the guest reaches the endpoints: the preferred
// source of the most specific main-table route containing any endpoint, or
// else the first address of that route's device. The route is written only
// when its source changes; the chosen source is returned in both cases.
// When the address has no local route but is held by some device, a local
// route (table local, type local, scope host, host prefix) is created.
// The source is always an IPv4 address: a device's first IPv4 address when
// its route names none. An IPv6 service address is left alone: success, no
// source, nothing read or written (the routes looked at are IPv4 routes).
//
// Errors (texts as the clients see them):
//   "error: dummyIP should not be zero"                 empty dummyIP
//   "failed to get or create the local route ,please check the net admin rights"
//   "failed to list route : <cause>"                    main-table dump failed
//   "error: not found target in local route dst range"  no route to any endpoint
//   "error: failed to get src via device <index>"
//   "failed to add route {Ifindex: ...}: <cause>"      the write failed
//   "file exists"                                       the write met EEXIST
// Nothing is written on any failure but the last two.
base::Result<ipaddr::IP> ReviseDummyRoute(Rtnl& rtnl, const ipaddr::IP& dummyIP,
                                          const std::vector<ipaddr::IP>& endpoints);

// Deletes every local-table IPv4 route whose destination is `dummyIP`,
// whatever its prefix length, device, type or source. Errors: the local
// table's listing failure unwrapped; "error: Local route is empty" when the
// local table lists no IPv4 route; otherwise the texts of the failed
// deletions, latest first, joined by ": ". A failed deletion does not stop
// the others. No matching route is success.
base::Status CleanSvcLocaRoute(Rtnl& rtnl, const ipaddr::IP& dummyIP);

// The same on the Linux seam of the process's network namespace.
base::Result<ipaddr::IP> ReviseDummyRoute(const ipaddr::IP& dummyIP, const std::vector<ipaddr::IP>& endpoints);
base::Status CleanSvcLocaRoute(const ipaddr::IP& dummyIP);

}  // namespace route
