// The control protocol's records (v1.VirtualServer, v1.RealServer,
// v1.ServiceItem) to and from the virtual-service object's (pkg/service,
// records.h), field by field: nothing is checked or normalised here, the
// service does that.
#pragma once

#include <optional>

#include "pkg/api/v1/api.pb.h"
#include "pkg/service/records.h"

namespace v1 {

service::VirtualServer FromProto(const VirtualServer& vs);
service::RealServer FromProto(const RealServer& rs);

// A request's vs (and rs), empty when the request does not carry one.
template <typename Req>
service::ServiceRequest ServiceRequestOf(const Req& req) {
  service::ServiceRequest out;
  if (req.has_vs()) out.vs = FromProto(req.vs());
  return out;
}
template <typename Req>
service::DestinationRequest DestinationRequestOf(const Req& req) {
  service::DestinationRequest out;
  if (req.has_vs()) out.vs = FromProto(req.vs());
  if (req.has_rs()) out.rs = FromProto(req.rs());
  return out;
}

// The strings are moved out of the service's records; an item is taken
// whole, so that its records are gone once it is converted.
VirtualServer ToProto(service::VirtualServer&& vs);
RealServer ToProto(service::RealServer&& rs);
ServiceItem ToProto(service::ServiceItem item);

}  // namespace v1
