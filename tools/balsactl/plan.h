// The apply planner: from the table balsard holds and the table wanted, the
// calls that turn one into the other. A pure function: no I/O, no daemon.
//
// Contract:
//   - Services are keyed by (protocol, address, port) and real servers by
//     (address, port) within their service; addresses are compared in
//     canonical form ("2001:db8:0::1" is "2001:db8::1"), protocols in any case.
//   - A wanted service that is missing: NewService, then NewDestination for
//     each of its real servers. One present whose scheduler, flags or
//     time-out differ: UpdateService. A wanted real server that is missing:
//     NewDestination; present with another weight: UpdateDestination.
//   - Real servers of kept services that are not wanted: DelDestination,
//     before the additions of that service. Services not wanted:
//     DelService (which takes their real servers along), after everything
//     else.
//   - Calls follow the wanted table's order (services, then their servers),
//     deletions of services follow the current table's order.
//   - Equal tables give no calls. The wanted table must hold no duplicate
//     keys (the file parser rejects them); the current one is what the
//     daemon listed. Connection counts are never compared.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/api/v1/api.pb.h"

namespace balsactl {

struct PlannedCall {
  enum class Kind { kNewService, kUpdateService, kDelService, kNewDestination, kUpdateDestination, kDelDestination };
  Kind kind;
  v1::VirtualServer vs;
  v1::RealServer rs;  // destination calls only

  // The gRPC method name, e.g. "NewDestination".
  std::string Method() const;
  // One line for the plan and the progress, e.g.
  //   "NewService TCP 10.0.0.1:80 -s rr -p 300"
  //   "UpdateDestination TCP 10.0.0.1:80 -> 192.168.0.2:8080 -w 3"
  std::string Describe() const;
  bool operator==(const PlannedCall& o) const { return Describe() == o.Describe(); }
};

struct Plan {
  std::vector<PlannedCall> calls;
  size_t added = 0;      // services and real servers created
  size_t updated = 0;    // services and real servers changed
  size_t removed = 0;    // services and real servers deleted (not counting servers of deleted services)
  size_t unchanged = 0;  // services and real servers already as wanted
};

Plan MakePlan(const v1::ServiceList& current, const v1::ServiceList& wanted);

// The plan's calls (indexes into plan.calls) grouped by service, in the
// order of each service's first call; within a group the plan's order.
// Calls of different groups touch different services and may run at once;
// the calls of one group must run in their order (NewService before its
// NewDestination).
std::vector<std::vector<size_t>> ServiceLanes(const Plan& plan);

// The canonical text of an IPv4 or IPv6 address: dotted decimal, RFC 5952
// for IPv6 with a dotted tail only in the IPv4-mapped form
// (::ffff:10.0.0.1); other text unchanged.
std::string CanonicalAddress(const std::string& address);

}  // namespace balsactl
