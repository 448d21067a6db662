// The fixture of the service tests: one object over the fakes, called
// through the control protocol's server over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/service/fakes_test.h"
#include "pkg/service/requests_test.h"
#include "pkg/service/service.h"

namespace service::testing {

// A test calls Make first; until then svc and ipvs are null. The helpers send the same messages as
// a client would and reduce the answer to a status.
class ServiceFixture : public ::testing::Test {
 protected:
  static constexpr int kDummyIndex = 3;

  // Builds the object with the multi-NIC switch `gate`; "dummy0" exists
  // beforehand when withDummy.
  void Make(bool gate, bool withDummy = true) {
    // Seeds the fake network before the object is built, because the dummy device is ensured
    // during construction.
    if (withDummy) {
      route::Link l;
      l.index = kDummyIndex;
      l.name = "dummy0";
      l.kind = "dummy";
      net->links["dummy0"] = l;
    }
    // Building the object also fills in ipvs, through the pointer passed here.
    auto made = NewIPVSService(gate, FakeDependencies(&ipvs, net, &routes, &log));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    svc = std::make_unique<v1::ServiceServer>(std::move(*made));
    // Drops the start-up lines so that tests see only what their own operations log.
    log.lines.clear();
  }

  base::Status AddService(const std::string& addr, uint32_t port = 80) {
    v1::NewServiceRequest req;
    *req.mutable_vs() = VS(addr, port);
    auto r = svc->NewService(ctx, req);
    // Moves the error out, dropping the response type, so callers can compare its text or errno.
    if (!r.ok()) return std::move(r).error();
    return base::Ok();
  }
  base::Status DelService(const std::string& addr, uint32_t port = 80) {
    v1::DelServiceRequest req;
    *req.mutable_vs() = VS(addr, port);
    auto r = svc->DelService(ctx, req);
    if (!r.ok()) return std::move(r).error();
    return base::Ok();
  }
  template <typename Req>
  Req DestReq(const std::string& vsAddr, const std::string& rsAddr) {
    Req req;
    *req.mutable_vs() = VS(vsAddr);
    *req.mutable_rs() = RS(rsAddr);
    return req;
  }
  base::Status AddDest(const std::string& vsAddr, const std::string& rsAddr) {
    auto r = svc->NewDestination(ctx, DestReq<v1::NewDestinationRequest>(vsAddr, rsAddr));
    if (!r.ok()) return std::move(r).error();
    return base::Ok();
  }
  std::set<std::string> DummyAddrs() {
    // The network state has a mutex of its own. A device without addresses yields an empty set,
    // and the caller gets a copy.
    std::lock_guard<std::mutex> lock(net->m);
    return net->addrs[kDummyIndex];
  }

  // Valid only as long as svc is.
  FakeIPVS* ipvs = nullptr;  // owned by svc
  std::shared_ptr<NetState> net = std::make_shared<NetState>();
  FakeRoute routes;
  LogCapture log;
  NullCtx ctx;
  // Declared last and so destroyed first, while the routes and log whose addresses were given to
  // the object still exist.
  std::unique_ptr<v1::ServiceServer> svc;
};

}  // namespace service::testing
