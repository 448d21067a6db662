#include "pkg/api/v1/records.h"

#include <gtest/gtest.h>

namespace v1 {
namespace {

// Every field set, each to a value no other field holds, so that a field
// dropped or crossed over shows.
VirtualServer FullVS() {
  VirtualServer vs;
  vs.set_address("10.0.0.1");
  vs.set_protocol("Tcp");
  vs.set_port(65616);
  vs.set_scheduler("wrr");
  vs.set_flags(3);
  vs.set_timeout(300);
  return vs;
}

RealServer FullRS() {
  RealServer rs;
  rs.set_address("fd00::2");
  rs.set_port(8080);
  rs.set_weight(-7);
  rs.set_activeconn(1);
  rs.set_inactiveconn(int64_t{1} << 40);
  return rs;
}

TEST(RecordsTest, EveryFieldCrossesBothWays) {
  service::VirtualServer vs = FromProto(FullVS());
  EXPECT_EQ(vs.address, "10.0.0.1");
  EXPECT_EQ(vs.protocol, "Tcp");
  EXPECT_EQ(vs.port, 65616u);
  EXPECT_EQ(vs.scheduler, "wrr");
  EXPECT_EQ(vs.flags, 3u);
  EXPECT_EQ(vs.timeout, 300u);
  EXPECT_EQ(ToProto(std::move(vs)).SerializeAsString(), FullVS().SerializeAsString());

  service::RealServer rs = FromProto(FullRS());
  EXPECT_EQ(rs.address, "fd00::2");
  EXPECT_EQ(rs.port, 8080u);
  EXPECT_EQ(rs.weight, -7);
  EXPECT_EQ(rs.active_conn, 1);
  EXPECT_EQ(rs.inactive_conn, int64_t{1} << 40);
  EXPECT_EQ(ToProto(std::move(rs)).SerializeAsString(), FullRS().SerializeAsString());

  service::ServiceItem item{FromProto(FullVS()), {FromProto(FullRS()), service::RealServer{}}};
  ServiceItem want;
  *want.mutable_vs() = FullVS();
  *want.add_rs() = FullRS();
  want.add_rs();
  EXPECT_EQ(ToProto(std::move(item)).SerializeAsString(), want.SerializeAsString());
}

// A record is missing only when the request does not carry it: one sent
// with every field at its default is present (and fails on its address in
// the service, not as missing).
TEST(RecordsTest, RequestsKeepWhetherARecordWasSent) {
  NewDestinationRequest none;
  NewDestinationRequest empty;
  empty.mutable_vs();
  empty.mutable_rs();
  NewDestinationRequest full;
  *full.mutable_vs() = FullVS();
  *full.mutable_rs() = FullRS();
  struct Case {
    const char* name;
    const NewDestinationRequest& req;
    bool present;
  };
  const Case cases[] = {{"none", none, false}, {"empty", empty, true}, {"full", full, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::DestinationRequest d = DestinationRequestOf(c.req);
    EXPECT_EQ(d.vs.has_value(), c.present);
    EXPECT_EQ(d.rs.has_value(), c.present);
    EXPECT_EQ(ServiceRequestOf(c.req).vs.has_value(), c.present);
  }
  EXPECT_EQ(DestinationRequestOf(full).vs->address, "10.0.0.1");
  EXPECT_EQ(DestinationRequestOf(full).rs->address, "fd00::2");
}

}  // namespace
}  // namespace v1
