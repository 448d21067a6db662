/*
 * Compares two service tables through maps with normalized keys and lists the calls that turn the
 * first into the second. MakePlan walks the wanted table, placing a service's own call before
 * those PlanServers adds for its real servers, then walks the current table for services to
 * delete. The maps point into the two input lists, while the planned calls hold copies and can
 * outlive them. ServiceLanes groups by the same keys, so both agree on what one service is.
 */
#include "tools/balsactl/plan.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "pkg/ipaddr/ip.h"
#include "tools/balsactl/table.h"

namespace balsactl {
namespace {

constexpr uint32_t kPersistent = 0x1;

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

using ServiceKey = std::tuple<std::string, std::string, uint32_t>;
using ServerKey = std::pair<std::string, uint32_t>;

// "tcp" at 2001:db8:0::1 and "TCP" at 2001:db8::1 with the same port give equal keys.
ServiceKey KeyOf(const v1::VirtualServer& vs) {
  return {Upper(vs.protocol()), CanonicalAddress(vs.address()), vs.port()};
}
// Unique only within one service, which is why PlanServers builds its maps anew for each.
ServerKey KeyOf(const v1::RealServer& rs) { return {CanonicalAddress(rs.address()), rs.port()}; }

bool SameSettings(const v1::VirtualServer& a, const v1::VirtualServer& b) {
  return a.scheduler() == b.scheduler() && a.flags() == b.flags() && a.timeout() == b.timeout();
}

PlannedCall MakeCall(PlannedCall::Kind kind, const v1::VirtualServer& vs, const v1::RealServer& rs = {}) {
  PlannedCall c{kind, vs, rs};
  return c;
}

// A null have means the service is new: current stays empty and each wanted server becomes a
// NewDestination.
void PlanServers(const v1::ServiceItem* have, const v1::ServiceItem& want, Plan* plan) {
  using K = PlannedCall::Kind;
  std::map<ServerKey, const v1::RealServer*> current, wanted;
  if (have) {
    for (const auto& rs : have->rs()) current[KeyOf(rs)] = &rs;
  }
  for (const auto& rs : want.rs()) wanted[KeyOf(rs)] = &rs;
  if (have) {
    for (const auto& rs : have->rs()) {
      if (!wanted.count(KeyOf(rs))) {
        // Uses the wanted service's fields; its key equals the current one's, so the call falls
        // into the same lane.
        plan->calls.push_back(MakeCall(K::kDelDestination, want.vs(), rs));
        ++plan->removed;
      }
    }
  }
  // Walks the list, not the map, to keep the wanted table's order instead of key order.
  for (const auto& rs : want.rs()) {
    const auto it = current.find(KeyOf(rs));
    if (it == current.end()) {
      plan->calls.push_back(MakeCall(K::kNewDestination, want.vs(), rs));
      ++plan->added;
    } else if (it->second->weight() != rs.weight()) {
      plan->calls.push_back(MakeCall(K::kUpdateDestination, want.vs(), rs));
      ++plan->updated;
    } else {
      ++plan->unchanged;
    }
  }
}

}  // namespace

std::string CanonicalAddress(const std::string& address) {
  // ipaddr's text (RFC 5952 for IPv6), except that an IPv4-mapped IPv6
  // address keeps its form: an IPv6 service at ::ffff:10.0.0.1 is not the
  // IPv4 service at 10.0.0.1.
  const auto ip = ipaddr::IP::Parse(address);
  // Text that does not parse is still usable as a key, but then matches only the identical text.
  if (!ip) return address;
  // For example, ::ffff:a00:1 becomes ::ffff:10.0.0.1.
  if (ip->size() == 16 && ip->IsV4()) return "::ffff:" + ip->To4().String();
  return ip->String();
}

std::string PlannedCall::Method() const {
  switch (kind) {
    case Kind::kNewService: return "NewService";
    case Kind::kUpdateService: return "UpdateService";
    case Kind::kDelService: return "DelService";
    case Kind::kNewDestination: return "NewDestination";
    case Kind::kUpdateDestination: return "UpdateDestination";
    case Kind::kDelDestination: return "DelDestination";
  }
  return "?";
}

// PlannedCall's operator== compares this text, so a field left out here, such as the time-out of a
// service without kPersistent, does not count towards equality.
std::string PlannedCall::Describe() const {
  std::string s = Method() + " " + Upper(vs.protocol()) + " " + HostPort(CanonicalAddress(vs.address()), vs.port());
  switch (kind) {
    case Kind::kNewService:
    case Kind::kUpdateService:
      s += " -s " + vs.scheduler();
      if (vs.flags() & kPersistent) s += " -p " + std::to_string(vs.timeout());
      // Prints the whole flags value, kPersistent included: flags 3 with time-out 300 gives "-p
      // 300 --flags 3", flags 1 only "-p 300".
      if (vs.flags() & ~kPersistent) s += " --flags " + std::to_string(vs.flags());
      return s;
    case Kind::kDelService:
      return s;
    case Kind::kNewDestination:
    case Kind::kUpdateDestination:
      return s + " -> " + HostPort(CanonicalAddress(rs.address()), rs.port()) + " -w " + std::to_string(rs.weight());
    case Kind::kDelDestination:
      return s + " -> " + HostPort(CanonicalAddress(rs.address()), rs.port());
  }
  return s;
}

Plan MakePlan(const v1::ServiceList& current, const v1::ServiceList& wanted) {
  using K = PlannedCall::Kind;
  Plan plan;
  std::map<ServiceKey, const v1::ServiceItem*> have, want;
  for (const auto& si : current.si()) have[KeyOf(si.vs())] = &si;
  for (const auto& si : wanted.si()) want[KeyOf(si.vs())] = &si;
  for (const auto& si : wanted.si()) {
    const auto it = have.find(KeyOf(si.vs()));
    const v1::ServiceItem* old = it == have.end() ? nullptr : it->second;
    if (!old) {
      plan.calls.push_back(MakeCall(K::kNewService, si.vs()));
      ++plan.added;
    } else if (!SameSettings(old->vs(), si.vs())) {
      plan.calls.push_back(MakeCall(K::kUpdateService, si.vs()));
      ++plan.updated;
    } else {
      ++plan.unchanged;
    }
    // Runs for unchanged services too, since their servers may differ. With only one server's
    // weight changed, the plan counts the service as unchanged and the server as updated.
    PlanServers(old, si, &plan);
  }
  for (const auto& si : current.si()) {
    if (!want.count(KeyOf(si.vs()))) {
      plan.calls.push_back(MakeCall(K::kDelService, si.vs()));
      ++plan.removed;
    }
  }
  return plan;
}

std::vector<std::vector<size_t>> ServiceLanes(const Plan& plan) {
  std::vector<std::vector<size_t>> lanes;
  std::map<ServiceKey, size_t> lane_of;
  for (size_t i = 0; i < plan.calls.size(); ++i) {
    // lanes.size() is the index the next lane will get; a known key keeps its old one. Calls for
    // services A, A, B give the lanes {0, 1} and {2}.
    const auto [it, fresh] = lane_of.try_emplace(KeyOf(plan.calls[i].vs), lanes.size());
    if (fresh) lanes.emplace_back();
    lanes[it->second].push_back(i);
  }
  return lanes;
}

}  // namespace balsactl
