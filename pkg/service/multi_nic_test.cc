// Multi-NIC handling: the dummy device at start, the gate, the binding of
// service addresses and the route revision after real-server changes.
#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "pkg/service/service_fixture_test.h"

namespace service::testing {
namespace {

using MultiNICTest = ServiceFixture;

// Covers both address families. The comparison is between sets, so the order of the two binds does
// not matter.
TEST_F(MultiNICTest, NewServiceBindsAddressToDummy) {
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  ASSERT_TRUE(AddService("2001:db8::1").ok());
  EXPECT_EQ(DummyAddrs(), (std::set<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_TRUE(log.Has("I try to bind cluster [10.0.0.1] to dummy"));
  EXPECT_TRUE(log.Has("I bind cluster [10.0.0.1] to dummy"));
  EXPECT_TRUE(log.Has("I bind cluster [2001:db8::1] to dummy"));

  // A second NewService is refused by the kernel before the device is touched.
  int adds = net->adds;
  // The error is the kernel's own text without a prefix, because NewService returns a failed
  // create unwrapped.
  EXPECT_EQ(AddService("10.0.0.1").error().Text(), "file exists");
  EXPECT_EQ(net->adds, adds);
}

TEST_F(MultiNICTest, BindingPassesOverAnAddressAlreadyThere) {
  Make(/*gate=*/true);
  // With the address already on the fake device, the add answers EEXIST. bindToDummy takes that as
  // bound, so the call succeeds and the line is logged at I, with the error text appended.
  net->addrs[kDummyIndex].insert("10.0.0.1");
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  EXPECT_TRUE(log.Has("I bind cluster [10.0.0.1] to dummy: file exists"));
}

TEST_F(MultiNICTest, BindingFailureKeepsTheService) {
  Make(/*gate=*/true);
  // Makes only the address add fail; the kernel create before it goes through.
  net->addError = base::Error::Sys(EPERM);
  auto st = AddService("10.0.0.1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to bind cluster [10.0.0.1] to dummy: operation not permitted");
  EXPECT_TRUE(log.Has("E failed to bind cluster [10.0.0.1] to dummy: operation not permitted"));
  // The create is not rolled back: the caller gets an error, yet the table holds the new service.
  EXPECT_EQ(ipvs->table.size(), 1u);
}

// Deleting a service takes its address off dummy0 and cleans its local routes. Comparing the whole
// cleans list also shows that NewService cleaned nothing.
TEST_F(MultiNICTest, DelServiceUnbindsAndCleansRoutes) {
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  ASSERT_TRUE(DelService("10.0.0.1").ok());
  EXPECT_TRUE(DummyAddrs().empty());
  EXPECT_EQ(routes.cleans, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_TRUE(log.Has("I try to unbind cluster [10.0.0.1] to dummy"));
  EXPECT_TRUE(log.Has("I unbind cluster [10.0.0.1] to dummy"));
  EXPECT_TRUE(log.Has("I clean svc [10.0.0.1] local route successfully"));
}

TEST_F(MultiNICTest, UnbindingPassesOverENXIOOnly) {
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  ASSERT_TRUE(AddService("10.0.0.2").ok());
  // ENXIO from the address removal counts as already unbound, so DelService succeeds and still
  // goes on to the route clean-up.
  net->delError = base::Error::Sys(ENXIO);
  ASSERT_TRUE(DelService("10.0.0.1").ok());
  EXPECT_TRUE(log.Has("I unbind cluster [10.0.0.1] to dummy: no such device or address"));
  EXPECT_EQ(routes.cleans.size(), 1u);

  // An address that is not on the device: the kernel says EADDRNOTAVAIL,
  // which is a failure; the service is gone and no route is cleaned.
  net->delError.reset();
  net->addrs[kDummyIndex].clear();
  auto st = DelService("10.0.0.2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to unbind cluster [10.0.0.2] to dummy: cannot assign requested address");
  EXPECT_TRUE(log.Has("E failed to unbind cluster [10.0.0.2] to dummy: cannot assign requested address"));
  EXPECT_EQ(routes.cleans.size(), 1u);
  EXPECT_TRUE(ipvs->table.empty());
}

// A failed route clean-up becomes the answer of DelService, wrapped with the service address, and
// the same text is logged at E.
TEST_F(MultiNICTest, CleanFailureEndsDelService) {
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  routes.cleanError = base::Error("error: Local route is empty");
  auto st = DelService("10.0.0.1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to clean svc [10.0.0.1] local route rule: error: Local route is empty");
  EXPECT_TRUE(log.Has("E failed to clean svc [10.0.0.1] local route rule: error: Local route is empty"));
}

TEST_F(MultiNICTest, GateOffOrNoDummyLeavesDeviceAlone) {
  // The first round has dummy0 but the gate off. The second has the gate on but no rtnetlink
  // handle, so dummyLinkUsable() is false. Either condition alone must keep NewService and
  // DelService away from the device.
  for (bool gate : {false, true}) {
    SCOPED_TRACE(gate ? "gate on, no dummy0 record" : "gate off");
    net = std::make_shared<NetState>();
    if (gate) net->openError = base::Error::Sys(EPERM);  // no handle, so no dummy0 record
    Make(gate, /*withDummy=*/!gate);
    ASSERT_TRUE(AddService("10.0.0.1").ok());
    ASSERT_TRUE(svc->Flush(ctx, {}).ok());
    // Flush emptied the table, so the same address can be created again without "file exists", and
    // DelService has a service to delete.
    ASSERT_TRUE(AddService("10.0.0.1").ok());
    ASSERT_TRUE(DelService("10.0.0.1").ok());
    EXPECT_EQ(net->adds + net->dels, 0);
    EXPECT_TRUE(routes.cleans.empty());
    // Not even a "try to bind" line appears, since bindToDummy writes it only after both
    // conditions have passed.
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST_F(MultiNICTest, FlushLeavesBoundAddresses) {
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  ASSERT_TRUE(svc->Flush(ctx, {}).ok());
  // The address outlives its service. A later NewService for it would meet EEXIST on the device
  // and pass over it.
  EXPECT_EQ(DummyAddrs(), (std::set<std::string>{"10.0.0.1"}));
  EXPECT_EQ(net->dels, 0);
  EXPECT_TRUE(routes.cleans.empty());
}

TEST_F(MultiNICTest, RealServerChangesWithGateOffOnlyLog) {
  Make(/*gate=*/false);
  ASSERT_TRUE(AddService("2001:db8::1").ok());
  ASSERT_TRUE(AddDest("2001:db8::1", "::ffff:192.168.1.2").ok());
  ASSERT_TRUE(svc->UpdateDestination(ctx, DestReq<v1::UpdateDestinationRequest>("2001:db8::1", "192.168.1.2")).ok());
  ASSERT_TRUE(svc->DelDestination(ctx, DestReq<v1::DelDestinationRequest>("2001:db8::1", "192.168.1.2")).ok());
  // The list is exact: each operation logs its intent whatever the gate says, and
  // setRouteForMultiNIC then returns before it lists or logs anything.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "I dummy route revise for new ep: [192.168.1.2], svc: [2001:db8::1]",
                           "I dummy route revise for update ep: [192.168.1.2], svc: [2001:db8::1]",
                           "I dummy route revise for del ep: [192.168.1.2], svc: [2001:db8::1]",
                       }));
  EXPECT_TRUE(routes.revisions.empty());
}

TEST_F(MultiNICTest, RevisionUsesAllCurrentRealServers) {
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  ASSERT_TRUE(AddDest("10.0.0.1", "192.168.1.2").ok());
  ASSERT_TRUE(AddDest("10.0.0.1", "192.168.1.3").ok());
  // Each added server causes one revision, and each revision lists the service again. The second
  // therefore carries both servers, not just the new one; the fake lists the newest first, hence
  // .3 before .2.
  ASSERT_EQ(routes.revisions.size(), 2u);
  EXPECT_EQ(routes.revisions[1], (std::pair<std::string, std::string>{"10.0.0.1", "[192.168.1.3 192.168.1.2]"}));
  EXPECT_TRUE(log.Has("I dummy route revise for new ep: [192.168.1.3], svc: [10.0.0.1]"));
  EXPECT_TRUE(
      log.Has("I do dummy revise route successfully, src: [192.168.1.1], ep: [[192.168.1.3 192.168.1.2]]"));
}

TEST_F(MultiNICTest, RevisionFailureKeepsTheKernelChange) {
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  ASSERT_TRUE(AddDest("10.0.0.1", "192.168.1.2").ok());
  // Set only after AddDest, so that the revision of the setup succeeds and the one after the
  // delete fails.
  routes.reviseError = base::Error("error: not found target in local route dst range");
  auto r = svc->DelDestination(ctx, DestReq<v1::DelDestinationRequest>("10.0.0.1", "192.168.1.2"));
  ASSERT_FALSE(r.ok());
  // eps is [[]] because the kernel delete comes before the listing: the service has no real server
  // left when its route is revised.
  const std::string want =
      "failed to revise route for multi nic svc crossing, svc:[10.0.0.1], eps:[[]]: error: not found target in "
      "local route dst range";
  EXPECT_EQ(r.error().Text(), want);
  EXPECT_TRUE(log.Has("E " + want));
  EXPECT_TRUE(ipvs->table[0].dsts.empty());
}

TEST_F(MultiNICTest, RevisionListingFailure) {
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  // Fails the listing inside setRouteForMultiNIC. The kernel add comes before it, so the table
  // keeps one real server, while the revision is never started.
  ipvs->Fail("GetDestinations", base::Error::Sys(EPERM));
  auto st = AddDest("10.0.0.1", "192.168.1.2");
  ASSERT_FALSE(st.ok());
  const std::string want =
      "failed to get destinations to revise route for multi nic svc crossing, svc: [10.0.0.1]: operation not "
      "permitted";
  EXPECT_EQ(st.error().Text(), want);
  EXPECT_TRUE(log.Has("E " + want));
  EXPECT_TRUE(routes.revisions.empty());
  EXPECT_EQ(ipvs->table[0].dsts.size(), 1u);
}

// The revision runs with mu released: a route step that needs the table
// (another call taking mu) goes through. Each operation runs on a thread of
// its own with a bounded wait, so a lock still held (or taken twice) shows
// as a failure instead of a hung test.
TEST_F(MultiNICTest, RealServerOperationsReleaseLockBeforeRevision) {
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  std::future<bool> probe;
  int released = 0, revisions = 0;
  routes.duringRevise = [&] {
    ++revisions;
    // The probe needs a thread of its own because mu is not re-entrant. GetServiceList takes mu
    // for its whole run, so it can finish only if the revising operation has let go of the lock.
    probe = std::async(std::launch::async, [this] {
      NullCtx c;
      return svc->GetServiceList(c, {}).ok();
    });
    // get() runs only once the probe is ready, so this line waits at most 30 seconds; a late or
    // failed probe leaves released behind revisions.
    if (probe.wait_for(std::chrono::seconds(30)) == std::future_status::ready && probe.get()) ++released;
  };
  const std::pair<const char*, std::function<bool()>> ops[] = {
      {"NewDestination", [this] { return AddDest("10.0.0.1", "192.168.1.2").ok(); }},
      {"UpdateDestination",
       [this] {
         // This body runs on a separate thread, so it brings its own context instead of using the
         // fixture's ctx.
         NullCtx c;
         return svc->UpdateDestination(c, DestReq<v1::UpdateDestinationRequest>("10.0.0.1", "192.168.1.2")).ok();
       }},
      {"DelDestination",
       [this] {
         NullCtx c;
         return svc->DelDestination(c, DestReq<v1::DelDestinationRequest>("10.0.0.1", "192.168.1.2")).ok();
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // Shared with the detached thread, so the promise stays alive for set_value whichever side
    // finishes first.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    // The init-capture copies op into the thread's lambda, so the callable does not depend on the
    // loop variable; C++17 also does not allow a structured binding to be captured by its plain
    // name.
    std::thread([op = op, done] { done->set_value(op()); }).detach();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not return: the service lock is held around the route revision";
      std::fflush(stdout);
      std::_Exit(1);  // the stuck thread still uses the fixture; end here
    }
    EXPECT_TRUE(result.get());
    // get() leaves a future invalid, so valid() is true here only for a probe that missed its 30
    // seconds. Waiting for it now keeps it from overlapping the next operation.
    if (probe.valid()) probe.wait();
  }
  // One revision for each of the three operations, the delete that leaves no real server included;
  // AddService causes none.
  EXPECT_EQ(revisions, 3);
  EXPECT_EQ(released, 3);
}

TEST_F(MultiNICTest, SetMultiNICSupportTruthTable) {
  struct Case {
    bool status, enable, want;
  };
  // The result is status AND enable: only the first row, with both true, turns the gate on.
  const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("status ") + (c.status ? "true" : "false") + " enable " + (c.enable ? "true" : "false"));
    net = std::make_shared<NetState>();
    if (!c.status) net->createError = base::Error::Sys(EPERM);  // dummy0 missing and not creatable
    routes.revisions.clear();
    // The gate starts at the opposite of the wanted value, so the call has to change it. In the
    // row {false, true, false} it starts on, and a request to enable turns it off because the
    // device is unavailable.
    Make(/*gate=*/!c.want, /*withDummy=*/c.status);
    v1::SetMultiNICSupportRequest req;
    req.set_enable(c.enable);
    auto r = svc->SetMultiNICSupport(ctx, req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->result(), c.want);
    EXPECT_TRUE(log.Has(std::string("I multi nic svc support status is set to [") + (c.want ? "true" : "false") + "]"));
    // The gate governs the route revision.
    ASSERT_TRUE(AddService("10.0.0.1").ok());
    ASSERT_TRUE(AddDest("10.0.0.1", "192.168.1.2").ok());
    EXPECT_EQ(routes.revisions.size(), c.want ? 1u : 0u);
  }
}

TEST_F(MultiNICTest, EmptyRequestTurnsGateOff) {
  Make(/*gate=*/true);
  // An unset protobuf bool reads as false, so an empty request equals enable=false. The false
  // result is a default value and is not written to the wire, hence the empty serialisation below.
  auto r = svc->SetMultiNICSupport(ctx, {});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->result());
  EXPECT_EQ(r->SerializeAsString(), "");
}

// --- the dummy device at start ---

class DummyDeviceTest : public ServiceFixture {
 protected:
  // Goes through NewIPVSService, so ensureDummyDevice runs against the fake network state. On
  // success the returned server owns the new service.
  base::Result<std::unique_ptr<v1::ServiceServer>> Build(bool gate) {
    auto made = NewIPVSService(gate, FakeDependencies(&ipvs, net, &routes, &log));
    if (!made.ok()) return std::move(made).error();
    return std::make_unique<v1::ServiceServer>(std::move(*made));
  }
};

TEST_F(DummyDeviceTest, PresentDeviceIsUsed) {
  route::Link l;
  l.index = kDummyIndex;
  l.name = "dummy0";
  net->links["dummy0"] = l;
  auto made = Build(true);
  ASSERT_TRUE(made.ok());
  svc = std::move(*made);
  // The first lookup finds the seeded record, so no create is attempted.
  EXPECT_EQ(net->creates, 0);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"I ensure dummy device successfully"}));
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  EXPECT_EQ(DummyAddrs(), (std::set<std::string>{"10.0.0.1"}));
}

// No dummy0 is seeded: the first lookup fails, the device is created once, and the second lookup
// brings the record that the bind needs, without a restart.
TEST_F(DummyDeviceTest, CreatedDeviceIsUsableAtOnce) {
  auto made = Build(true);
  ASSERT_TRUE(made.ok());
  svc = std::move(*made);
  EXPECT_EQ(net->creates, 1);
  ASSERT_TRUE(net->links.count("dummy0"));
  EXPECT_TRUE(log.Has("I ensure dummy device successfully"));
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  // The fake chose this index at the create, so it is read back rather than taken to be
  // kDummyIndex.
  int index = net->links["dummy0"].index;
  EXPECT_EQ(net->addrs[index], (std::set<std::string>{"10.0.0.1"}));
}

TEST_F(DummyDeviceTest, DeviceThatAppearedDuringCreateIsUsed) {
  // The create fails with EEXIST yet leaves the device behind. ensureDummyDevice then looks it up
  // again and replaces the error with success.
  net->createError = base::Error::Sys(EEXIST);
  net->createAppears = true;  // e.g. the dummy module created dummy0 as it loaded
  auto made = Build(true);
  ASSERT_TRUE(made.ok());
  svc = std::move(*made);
  EXPECT_TRUE(log.Has("I ensure dummy device successfully"));
  v1::SetMultiNICSupportRequest on;
  on.set_enable(true);
  // The answer is true only if status was true at construction, which shows that the EEXIST was
  // cleared and not just logged.
  EXPECT_TRUE(svc->SetMultiNICSupport(ctx, on)->result());
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  EXPECT_EQ(net->adds, 1);
}

TEST_F(DummyDeviceTest, FailuresLeaveSupportUnavailable) {
  struct Case {
    const char* name;
    std::function<void(NetState&)> setup;
    std::string line;
  };
  // In the second case createAppears is not set, so the repeated lookup fails too and the error of
  // the create remains the status. Only the third case carries a prefix, added where the handle is
  // opened.
  const Case cases[] = {
      {"create refused", [](NetState& s) { s.createError = base::Error::Sys(EPERM); },
       "E failed to ensure dummy device: operation not permitted"},
      {"file exists but still missing", [](NetState& s) { s.createError = base::Error::Sys(EEXIST); },
       "E failed to ensure dummy device: file exists"},
      {"no rtnetlink handle", [](NetState& s) { s.openError = base::Error::Sys(EMFILE); },
       "E failed to ensure dummy device: failed to new netlink handle: too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one fixture, so the network state, log and revisions that the checks count
    // are reset each time.
    net = std::make_shared<NetState>();
    c.setup(*net);
    log.lines.clear();
    routes.revisions.clear();
    auto made = Build(/*gate=*/true);
    ASSERT_TRUE(made.ok());
    svc = std::move(*made);
    EXPECT_EQ(log.lines, (std::vector<std::string>{c.line}));
    // The switch alone still turns the gate on, but nothing is bound.
    ASSERT_TRUE(AddService("10.0.0.1").ok());
    ASSERT_TRUE(AddDest("10.0.0.1", "192.168.1.2").ok());
    // The revision depends on the gate alone, while binding also needs dummyLinkUsable(); hence
    // one revision but no address add.
    EXPECT_EQ(routes.revisions.size(), 1u);
    EXPECT_EQ(net->adds, 0);
    v1::SetMultiNICSupportRequest on;
    on.set_enable(true);
    // status was fixed as false at construction, so an explicit enable cannot bring support back.
    EXPECT_FALSE(svc->SetMultiNICSupport(ctx, on)->result());
  }
}

TEST_F(DummyDeviceTest, IPVSHandleFailureFailsConstruction) {
  auto deps = FakeDependencies(&ipvs, net, &routes, &log);
  // The error injected here has the same words as the prefix that NewIPVSService adds, which is
  // why the expected text repeats them.
  deps.newIPVS = []() -> base::Result<std::unique_ptr<ipvs::Interface>> { return base::Error("new ipvs handle"); };
  auto made = NewIPVSService(false, deps);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Text(), "new ipvs handle: new ipvs handle");
  // No lookup took place, because the IPVS handle is opened before the dummy device is ensured.
  EXPECT_EQ(net->lookups, 0);
}

}  // namespace
}  // namespace service::testing
