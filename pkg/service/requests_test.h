// Requests and checks shared by the service tests over the fakes and the
// lab tests on the guest's kernel. The tests call the object through the
// control protocol's server over it (v1::ServiceServer), with the messages
// a client sends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/api/v1/api.pb.h"
#include "pkg/api/v1/api_service.h"
#include "pkg/api/v1/service_server.h"
#include "pkg/service/service.h"

namespace service::testing {

inline v1::VirtualServer VS(const std::string& addr, uint32_t port = 80, const std::string& proto = "tcp") {
  v1::VirtualServer vs;
  vs.set_address(addr);
  vs.set_port(port);
  vs.set_protocol(proto);
  vs.set_scheduler("rr");
  return vs;
}

inline v1::RealServer RS(const std::string& addr, uint32_t port = 8080, int64_t weight = 1) {
  v1::RealServer rs;
  rs.set_address(addr);
  rs.set_port(port);
  rs.set_weight(weight);
  return rs;
}

// The error's text, or "<ok>".
template <typename T>
std::string ErrText(const base::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().Text();
}

// An encoded answer's failure is already the status the client gets: an
// operation's error is 2 with the error's text, which this gives; any other
// status is given whole.
inline std::string ErrText(const v1::EncodedResult& r) {
  if (r.ok()) return "<ok>";
  return r.error().code() == grpc::Code::kUnknown ? r.error().message() : r.error().ToString();
}

// Looks a TCP service on port 80 up with GetService (lookup may name it in
// another form) and checks that the answer names it as want does, with
// want's flags and timeout; then changes its scheduler to "wrr" with
// UpdateService.
inline void ExpectServiceThenReschedule(v1::IPVSServiceServer& svc, grpc::CallContext& ctx, const v1::VirtualServer& lookup,
                                        const v1::VirtualServer& want) {
  v1::GetServiceRequest get;
  *get.mutable_vs() = lookup;
  auto got = svc.GetService(ctx, get);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->vs().address(), want.address());
  EXPECT_EQ(got->vs().protocol(), "TCP");
  EXPECT_EQ(got->vs().port(), 80u);
  EXPECT_EQ(got->vs().flags(), want.flags());
  EXPECT_EQ(got->vs().timeout(), want.timeout());

  v1::UpdateServiceRequest upd;
  *upd.mutable_vs() = VS(want.address());
  upd.mutable_vs()->set_scheduler("wrr");
  EXPECT_EQ(ErrText(svc.UpdateService(ctx, upd)), "<ok>");
}

}  // namespace service::testing
