// The eleven table operations over a fake kernel table.
#include <errno.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "pkg/service/service_fixture_test.h"

namespace service::testing {
namespace {

using OpsTest = ServiceFixture;


// A request that cannot be converted must leave no trace. The gate is on so that a call slipping
// past conversion could also touch dummy0's addresses or the routes, which the counters at the end
// would show.
TEST_F(OpsTest, FailedConversionNeverReachesTheKernel) {
  Make(/*gate=*/true);
  const std::string noVS = "convert to ipvs service: virtual server should not be empty";
  const std::string badVS = R"(convert to ipvs service: parse ip from "10.0.0.1/32")";
  const std::string emptyVS = R"(convert to ipvs service: parse ip from "")";
  const std::string noRS = "convert to ipvs dest: real server should not be empty";
  const std::string badRS = R"(convert to ipvs dest: parse ip from "[::1]")";
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  };
  const Case cases[] = {
      {"NewService without vs", [&] { return ErrText(svc->NewService(ctx, {})); }, noVS},
      {"NewService empty address",
       [&] {
         // The record is present but its address is empty, so the answer is the parse error with
         // "" in it, not the "should not be empty" text that a request without vs gets.
         v1::NewServiceRequest r;
         *r.mutable_vs() = VS("");
         return ErrText(svc->NewService(ctx, r));
       },
       emptyVS},
      {"GetService bad address",
       [&] {
         v1::GetServiceRequest r;
         *r.mutable_vs() = VS("10.0.0.1/32");
         return ErrText(svc->GetService(ctx, r));
       },
       badVS},
      {"UpdateService without vs", [&] { return ErrText(svc->UpdateService(ctx, {})); }, noVS},
      {"DelService bad address",
       [&] {
         v1::DelServiceRequest r;
         *r.mutable_vs() = VS("10.0.0.1/32");
         return ErrText(svc->DelService(ctx, r));
       },
       badVS},
      {"GetDestinations without vs", [&] { return ErrText(svc->GetDestinations(ctx, {})); }, noVS},
      {"NewDestination without rs",
       [&] {
         // vs is valid and rs is not set, so the first conversion passes and the failure comes
         // from the second, with the "ipvs dest" prefix.
         v1::NewDestinationRequest r;
         *r.mutable_vs() = VS("10.0.0.1");
         return ErrText(svc->NewDestination(ctx, r));
       },
       noRS},
      {"UpdateDestination bad rs",
       [&] { return ErrText(svc->UpdateDestination(ctx, DestReq<v1::UpdateDestinationRequest>("10.0.0.1", "[::1]"))); },
       badRS},
      {"DelDestination without vs",
       [&] {
         // The mirror case: rs is valid and vs is missing, which is reported as a service error.
         v1::DelDestinationRequest r;
         *r.mutable_rs() = RS("192.168.1.2");
         return ErrText(svc->DelDestination(ctx, r));
       },
       noVS},
      {"DelDestination bad vs and bad rs: vs first",
       [&] { return ErrText(svc->DelDestination(ctx, DestReq<v1::DelDestinationRequest>("10.0.0.1/32", "x"))); },
       badVS},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the trace puts
  // the case's name in the failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
  // These totals cover all the cases together. Make clears the start-up log lines, so an empty log
  // here means that the refused calls wrote nothing.
  EXPECT_EQ(ipvs->TotalCalls(), 0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(routes.revisions.empty());
  EXPECT_EQ(net->adds + net->dels, 0);
}

// With the gate off, the errors below come from the table alone and not from address binding or
// route revision. The texts are those of errno values and carry no prefix from the object.
TEST_F(OpsTest, KernelRefusalsPassUnchanged) {
  Make(/*gate=*/false);
  ASSERT_TRUE(AddService("10.0.0.1").ok());

  // Same address, port and protocol as the service just added, so the table refuses it. Both the
  // text and the errno have to survive the way up.
  auto again = AddService("10.0.0.1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "file exists");
  EXPECT_EQ(again.error().Errno(), EEXIST);

  v1::GetServiceRequest get;
  *get.mutable_vs() = VS("10.0.0.2");
  // A missing service answers with the text of ESRCH. The same text is expected when an update, a
  // deletion or a new real server names the unknown 10.0.0.2.
  EXPECT_EQ(ErrText(svc->GetService(ctx, get)), "no such process");
  v1::UpdateServiceRequest upd;
  *upd.mutable_vs() = VS("10.0.0.2");
  EXPECT_EQ(ErrText(svc->UpdateService(ctx, upd)), "no such process");
  EXPECT_EQ(DelService("10.0.0.2").error().Text(), "no such process");
  EXPECT_EQ(AddDest("10.0.0.2", "192.168.1.2").error().Text(), "no such process");
  // Here the service exists but the real server does not, which is a different refusal: the text
  // of ENOENT. Swapping the two would hide which half of the request was unknown.
  EXPECT_EQ(ErrText(svc->UpdateDestination(ctx, DestReq<v1::UpdateDestinationRequest>("10.0.0.1", "192.168.1.9"))),
            "no such file or directory");
  EXPECT_EQ(ErrText(svc->DelDestination(ctx, DestReq<v1::DelDestinationRequest>("10.0.0.1", "192.168.1.9"))),
            "no such file or directory");
  // Arms the fake so that Flush answers EPERM, a refusal that the table's contents would not
  // produce.
  ipvs->Fail("Flush", base::Error::Sys(EPERM));
  EXPECT_EQ(ErrText(svc->Flush(ctx, {})), "operation not permitted");
  // A refused real-server change writes no revision line.
  EXPECT_EQ(log.CountPrefix('I'), 0u);
}

TEST_F(OpsTest, ListingFailuresAreWrapped) {
  Make(/*gate=*/false);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  ASSERT_TRUE(AddService("10.0.0.2").ok());

  ipvs->FailFrom("GetDestinations", 2, base::Error::Sys(EPERM));
  // The second service's listing fails: the whole call fails, no partial list.
  EXPECT_EQ(ErrText(svc->GetServiceList(ctx, {})), "get ipvs destination: operation not permitted");
  // The failure stays armed, so the encoded form and the single listing below fail too.
  // GetDestinations has a prefix of its own, "get ipvs dest list".
  EXPECT_EQ(ErrText(svc->GetServiceListEncoded(ctx, {})), "get ipvs destination: operation not permitted");
  v1::GetDestinationsRequest gd;
  *gd.mutable_vs() = VS("10.0.0.1");
  EXPECT_EQ(ErrText(svc->GetDestinations(ctx, gd)), "get ipvs dest list: operation not permitted");

  // Both list operations read the services first, so this error wins although the GetDestinations
  // failure is still armed.
  ipvs->Fail("GetServices", base::Error::Sys(EPERM));
  EXPECT_EQ(ErrText(svc->GetServices(ctx, {})), "get ipvs svc list: operation not permitted");
  EXPECT_EQ(ErrText(svc->GetServiceList(ctx, {})), "get ipvs svc list: operation not permitted");
  EXPECT_EQ(ErrText(svc->GetServiceListEncoded(ctx, {})), "get ipvs svc list: operation not permitted");
}

TEST_F(OpsTest, KernelRecordsOutsideTheRulesFailTheAnswer) {
  Make(/*gate=*/false);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  // Written straight into the fake's table, because the record has to break a rule that one
  // created through NewService keeps. The value 1 is below the required minimum of 2.
  ipvs->table[0].svc.flags = 0x1;  // the hashed bit missing
  const std::string flags =
      "flags of successfully created IPVS service should be >= 2 since every service is hashed into the service "
      "table";
  v1::GetServiceRequest get;
  *get.mutable_vs() = VS("10.0.0.1");
  // GetService names no record in its error, since the client asked for one service. The listings
  // below print the offending record to tell which of many it was.
  EXPECT_EQ(ErrText(svc->GetService(ctx, get)), "convert result to virtual server: " + flags);

  // The record as the kernel side holds it: family 2 is AF_INET, protocol 6 is TCP, and the
  // netmask 4294967295 is all 32 bits set. PEName is empty, so its colon is followed directly by
  // the blank before Flags.
  const std::string rendered = "convert result {AddressFamily:2 Protocol:6 Address:10.0.0.1 Port:80 FWMark:0 "
                               "SchedName:rr PEName: Flags:1 Timeout:0 Netmask:4294967295} to virtual server: ";
  EXPECT_EQ(ErrText(svc->GetServices(ctx, {})), rendered + flags);
  EXPECT_EQ(ErrText(svc->GetServiceList(ctx, {})), rendered + flags);
  EXPECT_EQ(ErrText(svc->GetServiceListEncoded(ctx, {})), rendered + flags);
}

// Adds a service in unusual spelling, reads it back in normal form, reschedules it and flushes it.
TEST_F(OpsTest, ServiceRoundTrip) {
  Make(/*gate=*/false);
  v1::NewServiceRequest add;
  *add.mutable_vs() = VS("::ffff:10.0.0.1", 65616, "Tcp");
  // The flag and the timeout are set to values other than zero so that the later update, which
  // sends neither, has something to reset.
  add.mutable_vs()->set_flags(1);
  add.mutable_vs()->set_timeout(30);
  ASSERT_TRUE(svc->NewService(ctx, add).ok());
  ASSERT_EQ(ipvs->table.size(), 1u);
  EXPECT_EQ(ipvs->table[0].svc.address_family, 2);
  // Only the low 16 bits of the port are kept: 65616 - 65536 = 80.
  EXPECT_EQ(ipvs->table[0].svc.port, 80);

  v1::VirtualServer want = VS("10.0.0.1");
  want.set_flags(1);
  want.set_timeout(30);
  // An ASSERT inside the helper returns from the helper alone, so this wrapper is what stops the
  // test. The lookup uses the plain address and "TCP", which must find the service added in the
  // other form.
  ASSERT_NO_FATAL_FAILURE(ExpectServiceThenReschedule(*svc, ctx, VS("10.0.0.1", 80, "TCP"), want));
  auto all = svc->GetServices(ctx, {});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->vss_size(), 1);
  // The helper's update left "wrr" behind.
  EXPECT_EQ(all->vss(0).scheduler(), "wrr");
  // That update carried no flags, so the 1 set above is gone: an update replaces the flags and
  // does not merge them. The answer is 0 although a kernel record must have flags of at least 2,
  // so the hashed bit is not shown to clients.
  EXPECT_EQ(all->vss(0).flags(), 0u);

  ASSERT_TRUE(svc->Flush(ctx, {}).ok());
  all = svc->GetServices(ctx, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->vss_size(), 0);
  EXPECT_EQ(all->SerializeAsString(), "");
}

TEST_F(OpsTest, DestinationsRoundTrip) {
  Make(/*gate=*/false);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  auto req = DestReq<v1::NewDestinationRequest>("10.0.0.1", "192.168.1.2");
  // 70000 does not fit in 16 bits, so a narrowing of the weight on the way to the table or back
  // would show as another number, for instance 4464.
  req.mutable_rs()->set_weight(70000);
  ASSERT_TRUE(svc->NewDestination(ctx, req).ok());
  // An IPv6 real server under an IPv4 service: the two families are independent, and both
  // addresses must come back in their own form.
  ASSERT_TRUE(AddDest("10.0.0.1", "2001:db8::5").ok());
  v1::GetDestinationsRequest gd;
  *gd.mutable_vs() = VS("10.0.0.1");
  auto got = svc->GetDestinations(ctx, gd);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->rss_size(), 2);
  EXPECT_EQ(got->rss(0).address(), "2001:db8::5");  // the kernel's order: newest first
  EXPECT_EQ(got->rss(1).address(), "192.168.1.2");
  EXPECT_EQ(got->rss(1).weight(), 70000);
  EXPECT_EQ(got->rss(1).port(), 8080u);
}

TEST_F(OpsTest, GetServiceList) {
  Make(/*gate=*/false);
  auto empty = svc->GetServiceList(ctx, {});
  ASSERT_TRUE(empty.ok());
  // Even with no services the answer carries an empty sl, so a client can rely on the field being
  // there.
  EXPECT_TRUE(empty->has_sl());
  EXPECT_NE(empty->SerializeAsString(), "");  // sl is present on the wire

  ASSERT_TRUE(AddService("10.0.0.1").ok());
  ASSERT_TRUE(AddService("10.0.0.2").ok());
  ASSERT_TRUE(AddDest("10.0.0.1", "192.168.1.2").ok());
  ASSERT_TRUE(AddDest("10.0.0.1", "192.168.1.3").ok());
  ipvs::KernelDestination noAddr;  // a real server the kernel lists without an address
  noAddr.port = 9;
  // Pushed into the table directly, since a request without a real-server address would fail
  // conversion. The first service now holds three entries.
  ipvs->table[0].dsts.push_back(noAddr);

  auto list = svc->GetServiceList(ctx, {});
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->sl().si_size(), 2);
  const auto& first = list->sl().si(0);
  EXPECT_EQ(first.vs().address(), "10.0.0.1");
  // Three entries in the table, two in the answer: the one without an address is skipped and does
  // not fail the listing.
  ASSERT_EQ(first.rs_size(), 2);
  EXPECT_EQ(first.rs(0).address(), "192.168.1.3");
  EXPECT_EQ(first.rs(1).address(), "192.168.1.2");
  const auto& second = list->sl().si(1);
  EXPECT_EQ(second.vs().address(), "10.0.0.2");
  // A service without real servers keeps its item, with an empty list.
  EXPECT_EQ(second.rs_size(), 0);
  // One listing of services, one of real servers per service.
  EXPECT_EQ(ipvs->Calls("GetServices"), 2);
  // The earlier listing of the empty table accounts for one GetServices call and no
  // GetDestinations call, so both calls counted here belong to the second listing, one for each of
  // its two services.
  EXPECT_EQ(ipvs->Calls("GetDestinations"), 2);
}

// The encoded answer the server sends is the tree answer's encoding, byte
// for byte: empty table, services with and without real servers, a real
// server left out, and enough items that sl's length takes several bytes.
TEST_F(OpsTest, GetServiceListEncodedMatchesTheMessage) {
  Make(/*gate=*/false);
  // Fetches the same table in both forms. The ASSERTs inside return from the lambda alone, so a
  // failed check does not keep later sizes from being tried.
  auto check = [this](int services) {
    SCOPED_TRACE(std::to_string(services) + " services");
    auto tree = svc->GetServiceList(ctx, {});
    auto encoded = svc->GetServiceListEncoded(ctx, {});
    ASSERT_TRUE(tree.ok()) << tree.error().Text();
    ASSERT_TRUE(encoded.ok()) << encoded.error().ToString();
    EXPECT_EQ(tree->sl().si_size(), services);
    // Compares raw bytes, so field order and length prefixes must agree as well, not just the
    // decoded contents.
    EXPECT_EQ(*encoded, tree->SerializeAsString());
    // Decoding the bytes separately shows that they form a valid message with the expected number
    // of items, which equality of two encodings alone does not.
    v1::GetServiceListResponse decoded;
    ASSERT_TRUE(decoded.ParseFromString(*encoded));
    EXPECT_TRUE(decoded.has_sl());
    EXPECT_EQ(decoded.sl().si_size(), services);
  };
  check(0);

  ASSERT_TRUE(AddService("10.0.0.1").ok());
  ASSERT_TRUE(AddService("10.0.0.2").ok());
  ASSERT_TRUE(AddService("fd00::1").ok());
  ASSERT_TRUE(AddDest("10.0.0.1", "192.168.1.2").ok());
  ASSERT_TRUE(AddDest("10.0.0.1", "192.168.1.3").ok());
  ASSERT_TRUE(AddDest("fd00::1", "fd00::2").ok());
  ipvs::KernelDestination noAddr;  // left out of the answer
  noAddr.port = 9;
  // The second service has no other real server, so once this one is left out its item must be
  // encoded as if it had none.
  ipvs->table[1].dsts.push_back(noAddr);
  check(3);

  // Past 127 bytes of items, sl's length is a varint of several bytes.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(AddService("10.0.1." + std::to_string(i + 1)).ok());
  check(43);
}

// Concurrent calls never overlap on the kernel handle.
TEST_F(OpsTest, KernelCallsAreSerialised) {
  // The gate starts on so that changes of real servers also run route revisions, which happen
  // outside the lock and widen the interleavings.
  Make(/*gate=*/true);
  ASSERT_TRUE(AddService("10.0.0.1").ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // Every thread uses its own call context; the service object is what they share.
      NullCtx c;
      for (int i = 0; i < 50; ++i) {
        // The thread's number is the third octet, so no two threads touch the same real server:
        // t=2, i=9 gives 192.168.2.10.
        std::string rs = "192.168." + std::to_string(t) + "." + std::to_string(i + 1);
        (void)svc->NewDestination(c, DestReq<v1::NewDestinationRequest>("10.0.0.1", rs));
        (void)svc->GetServiceList(c, {});
        v1::SetMultiNICSupportRequest on;
        // Even rounds turn the gate on and odd ones off, while other threads are in the middle of
        // their calls. The results are dropped because an outcome may depend on the gate at that
        // moment.
        on.set_enable(i % 2 == 0);
        (void)svc->SetMultiNICSupport(c, on);
        (void)svc->DelDestination(c, DestReq<v1::DelDestinationRequest>("10.0.0.1", rs));
      }
    });
  }
  // The joins must come before the checks, because the table is read below without a lock.
  for (auto& th : threads) th.join();
  EXPECT_FALSE(ipvs->overlapped.load());
  // Each round removes the real server it added, so a leftover would mean a lost or misdirected
  // deletion.
  EXPECT_TRUE(ipvs->table[0].dsts.empty());
}

}  // namespace
}  // namespace service::testing
