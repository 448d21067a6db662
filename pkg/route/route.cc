#include "pkg/route/route.h"

#include <string>

#include "pkg/route/route_internal.h"

namespace route {

std::vector<Route> TableRoutes(const std::vector<Route>& routes, uint32_t table) {
  std::vector<Route> out;
  for (const Route& r : routes) {
    if (r.table == table) out.push_back(r);
  }
  return out;
}

int maskOnes(const uint8_t* mask, size_t len) {
  int ones = 0;
  size_t i = 0;
  for (; i < len && mask[i] == 0xff; ++i) ones += 8;
  if (i == len) return ones;
  uint8_t b = mask[i];
  while (b & 0x80) {
    ++ones;
    b = static_cast<uint8_t>(b << 1);
  }
  if (b != 0) return 0;  // a one after a zero
  for (++i; i < len; ++i) {
    if (mask[i] != 0) return 0;
  }
  return ones;
}

Containment routeContainIP(const IP& ip, const Route& route) {
  if (route.dst.empty()) return {true, 0};
  // Containment is tested in the prefix's family: IPv4 (also mapped) in an
  // IPv4 prefix, IPv6 in an IPv6 prefix.
  const IP dst = route.dst.Canonical();
  const IP addr = ip.Canonical();
  const size_t n = dst.size();
  if (addr.size() != n || route.dst_len() > static_cast<int>(n * 8)) return {};
  uint8_t mask[16] = {};
  for (int bit = 0; bit < route.dst_len(); ++bit) mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  for (size_t i = 0; i < n; ++i) {
    if ((addr.data()[i] & mask[i]) != (dst.data()[i] & mask[i])) return {};
  }
  return {true, maskOnes(mask, n)};
}

base::Result<Route> findBestRoute(const std::vector<IP>& endpoints, const std::vector<Route>& routes) {
  int best_len = kNoMatch;
  const Route* best = nullptr;
  for (const Route& r : routes) {
    for (const IP& ep : endpoints) {
      Containment c = routeContainIP(ep, r);
      if (c.contained && c.prefix_len > best_len) {
        best_len = c.prefix_len;
        best = &r;
      }
    }
  }
  if (best == nullptr) return base::Error("no route contains any endpoint");
  return *best;
}

base::Result<IP> findSrcViaDev(Rtnl& rtnl, int index, const IP& family) {
  BASE_RETURN_IF_ERROR(rtnl.GetLink(index));
  auto addrs = rtnl.ListAddrs();
  if (!addrs.ok()) return std::move(addrs).error();
  // The kernel takes a preferred source only of the route's own family: an
  // IPv6 source for an IPv4 route is refused with EINVAL (an IPv4 source
  // for an IPv6 route with ERANGE).
  for (const Addr& a : *addrs) {
    if (a.index == index && !a.ip.empty() && a.ip.IsV4() == family.IsV4()) return a.ip;
  }
  return base::Error("device has no address of the family");
}

std::optional<Route> getOriginLocalDummyRoute(Rtnl& rtnl, const IP& dummyIP) {
  auto listed = rtnl.ListRoutes();
  if (listed.ok()) {
    std::vector<Route> local = TableRoutes(*listed, kTableLocal);
    // A namespace whose local table is empty has no usable addresses either.
    if (local.empty()) return std::nullopt;
    for (const Route& r : local) {
      if (!r.dst.empty() && r.dst.Equal(dummyIP)) return r;
    }
  }
  // A failed listing counts as "no route found": the address search below
  // may still make the route.
  auto addrs = rtnl.ListAddrs();
  if (!addrs.ok()) return std::nullopt;
  for (const Addr& a : *addrs) {
    if (a.ip.Equal(dummyIP)) return NewLocalRoute(dummyIP, a.index);
  }
  return std::nullopt;
}

base::Result<SrcDecision> detectOriginRouteWithBiggerSrc(Rtnl& rtnl, const Route& local,
                                                         const std::vector<IP>& endpoints) {
  auto listed = rtnl.ListRoutes();
  if (!listed.ok()) return base::Error::Wrap("failed to list route ", std::move(listed).error());
  auto best = findBestRoute(endpoints, TableRoutes(*listed, kTableMain));
  if (!best.ok()) return base::Error("error: not found target in local route dst range");

  SrcDecision d;
  d.src = best->prefsrc;
  if (d.src.empty()) {
    auto via_dev = findSrcViaDev(rtnl, best->oif, local.dst);
    if (!via_dev.ok()) return base::Error("error: failed to get src via device " + std::to_string(best->oif));
    d.src = *via_dev;
  }
  if (local.prefsrc.Equal(d.src)) return d;
  Route changed = local;
  SetPrefSrc(changed, d.src);
  d.to_write = std::move(changed);
  return d;
}

base::Status tryReplaeTargetRoute(Rtnl& rtnl, const Route& route) {
  base::Status st = rtnl.ReplaceRoute(route);
  if (st.ok()) return st;
  // EEXIST is passed up bare; callers see the kernel's own text.
  if (st.error().Text().find("file exists") != std::string::npos) return st;
  return base::Error::Wrap("failed to add route " + RouteString(route), std::move(st).error());
}

base::Result<IP> ReviseDummyRoute(Rtnl& rtnl, const IP& dummyIP, const std::vector<IP>& endpoints) {
  if (dummyIP.empty()) return base::Error("error: dummyIP should not be zero");
  // The repair works on IPv4 routes only, which say nothing about where IPv6
  // endpoints are reached, and the kernel refuses an IPv4 source for an IPv6
  // route. An IPv6 service address keeps the local route the kernel made for
  // it (its own address as source); nothing is read or written.
  if (!dummyIP.IsV4()) return IP();
  std::optional<Route> local = getOriginLocalDummyRoute(rtnl, dummyIP);
  if (!local) {
    return base::Error("failed to get or create the local route ,please check the net admin rights");
  }
  auto decision = detectOriginRouteWithBiggerSrc(rtnl, *local, endpoints);
  if (!decision.ok()) return std::move(decision).error();
  if (decision->to_write) BASE_RETURN_IF_ERROR(tryReplaeTargetRoute(rtnl, *decision->to_write));
  return decision->src;
}

base::Status CleanSvcLocaRoute(Rtnl& rtnl, const IP& dummyIP) {
  auto listed = rtnl.ListRoutes();
  if (!listed.ok()) return std::move(listed).error();
  std::vector<Route> local = TableRoutes(*listed, kTableLocal);
  if (local.empty()) return base::Error("error: Local route is empty");

  std::optional<base::Error> failures;
  for (const Route& r : local) {
    if (r.dst.empty() || !r.dst.Equal(dummyIP)) continue;
    base::Status st = rtnl.DeleteRoute(r);
    if (st.ok()) continue;
    // The latest failure goes in front: "third: second: first".
    if (!failures) {
      failures = std::move(st).error();
    } else {
      failures = base::Error::Wrap(st.error().Text(), std::move(*failures));
    }
  }
  if (failures) return std::move(*failures);
  return base::Ok();
}

base::Result<IP> ReviseDummyRoute(const IP& dummyIP, const std::vector<IP>& endpoints) {
  return ReviseDummyRoute(*NewLinuxRtnl(), dummyIP, endpoints);
}

base::Status CleanSvcLocaRoute(const IP& dummyIP) { return CleanSvcLocaRoute(*NewLinuxRtnl(), dummyIP); }

}  // namespace route
