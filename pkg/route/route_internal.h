// The steps of the route repair, over the rtnetlink seam (rtnl.h). Only
// route.cc and the tests include this header.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "pkg/ipaddr/ip.h"
#include "pkg/route/rtnl.h"
#include "pkg/route/rtnl_msg.h"

namespace route {

// Prefix length that stands for "no route contains the address".
constexpr int kNoMatch = -1024;

// The routes of one table, in listed order.
std::vector<Route> TableRoutes(const std::vector<Route>& routes, uint32_t table);

// Leading one bits of a mask; 0 when the mask is not a run of ones followed
// by zeros.
int maskOnes(const uint8_t* mask, size_t len);

struct Containment {
  bool contained = false;
  int prefix_len = kNoMatch;
};
Containment routeContainIP(const IP& ip, const Route& route);

// The first listed route with the longest prefix containing any endpoint.
base::Result<Route> findBestRoute(const std::vector<IP>& endpoints, const std::vector<Route>& routes);

// The first address of device `index` in the family of `family` (IPv4,
// also mapped, or IPv6), without its prefix.
base::Result<IP> findSrcViaDev(Rtnl& rtnl, int index, const IP& family);

// The local route of dummyIP: the first local-table route to it, else a new
// local route when some device holds the address, else none.
std::optional<Route> getOriginLocalDummyRoute(Rtnl& rtnl, const IP& dummyIP);

struct SrcDecision {
  IP src;
  std::optional<Route> to_write;  // the local route with the new source
};
base::Result<SrcDecision> detectOriginRouteWithBiggerSrc(Rtnl& rtnl, const Route& local,
                                                         const std::vector<IP>& endpoints);

base::Status tryReplaeTargetRoute(Rtnl& rtnl, const Route& route);

}  // namespace route
