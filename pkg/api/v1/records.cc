/*
 * Converts records between the protocol's messages and the service's structs. FromProto copies out
 * of a const message, so the request stays intact for its caller, while ToProto takes over strings
 * from records that are finished with. The ServiceItem overload is built from the two smaller
 * ToProto overloads.
 */
#include "pkg/api/v1/records.h"

#include <utility>

namespace v1 {

service::VirtualServer FromProto(const VirtualServer& vs) {
  service::VirtualServer out;
  out.address = vs.address();
  out.protocol = vs.protocol();
  out.port = vs.port();
  out.scheduler = vs.scheduler();
  out.flags = vs.flags();
  out.timeout = vs.timeout();
  return out;
}

service::RealServer FromProto(const RealServer& rs) {
  service::RealServer out;
  out.address = rs.address();
  out.port = rs.port();
  out.weight = rs.weight();
  out.active_conn = rs.activeconn();
  out.inactive_conn = rs.inactiveconn();
  return out;
}

VirtualServer ToProto(service::VirtualServer&& vs) {
  VirtualServer out;
  out.set_address(std::move(vs.address));
  out.set_protocol(std::move(vs.protocol));
  out.set_port(vs.port);
  out.set_scheduler(std::move(vs.scheduler));
  out.set_flags(vs.flags);
  out.set_timeout(vs.timeout);
  return out;
}

RealServer ToProto(service::RealServer&& rs) {
  RealServer out;
  out.set_address(std::move(rs.address));
  out.set_port(rs.port);
  out.set_weight(rs.weight);
  out.set_activeconn(rs.active_conn);
  out.set_inactiveconn(rs.inactive_conn);
  return out;
}

ServiceItem ToProto(service::ServiceItem item) {
  ServiceItem out;
  *out.mutable_vs() = ToProto(std::move(item.vs));
  // Sizes the repeated field once, so adding the servers does not regrow its pointer array. An
  // empty rs leaves the field empty and the item carries vs alone.
  out.mutable_rs()->Reserve(static_cast<int>(item.rs.size()));
  for (auto& rs : item.rs) *out.add_rs() = ToProto(std::move(rs));
  return out;
}

}  // namespace v1
