// The route repair's decisions on routing tables given as data. A small
// stateful fake stands in for the kernel below the Rtnl seam; the kernel
// itself is exercised by the lab test.
#include <errno.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "pkg/route/route.h"
#include "pkg/route/route_internal.h"

namespace route {
namespace {

// Text that does not parse turns into the empty IP without failing the test here, so a mistyped
// literal shows up later as an empty address.
IP P(const char* text) { return IP::Parse(text).value_or(IP()); }

// A route of `table` toward "a.b.c.d/len" ("default" for none).
Route R(const std::string& dst, uint32_t table, int oif, const char* src = nullptr) {
  // The decoded fields (table, oif, dst) and the raw header are filled separately and must agree:
  // the repair picks routes by the decoded fields, while the prefix length is given through the
  // header alone.
  Route r;
  r.hdr.rtm_family = AF_INET;
  r.hdr.rtm_table = static_cast<uint8_t>(table);
  r.hdr.rtm_protocol = RTPROT_KERNEL;
  // Mirrors the kernel's own tables: routes in the local table are of type local, those elsewhere
  // here are unicast.
  r.hdr.rtm_type = table == kTableLocal ? RTN_LOCAL : RTN_UNICAST;
  r.table = table;
  r.oif = oif;
  if (dst != "default") {
    size_t slash = dst.find('/');
    r.dst = P(dst.substr(0, slash).c_str());
    r.hdr.rtm_dst_len = static_cast<uint8_t>(std::stoi(dst.substr(slash + 1)));
  }
  if (src != nullptr) SetPrefSrc(r, P(src));
  return r;
}

// The middle value is 24 for IPv4 and IPv6 addresses alike; the repair reads just ip and index, so
// it has no effect on the results.
Addr A(const char* ip, int index) { return Addr{P(ip), 24, index}; }

// Answers from the preset tables and failures, and records the writes it accepted. Accepted writes
// do not change `routes`: a second call in the same test sees the tables as the test left them,
// not as the first call would have made them.
class FakeRtnl : public Rtnl {
 public:
  std::vector<Route> routes;
  std::vector<Addr> addrs;
  std::set<int> links;
  // Entry n answers the n-th ListRoutes call, counted from 0; nullopt or a missing entry means
  // success. In a revision, call 0 looks for the local route and call 1 reads the main table, so
  // {nullopt, EBUSY} fails just the second step.
  std::vector<std::optional<base::Error>> list_failures;  // by call number
  std::optional<base::Error> addr_failure;
  std::optional<base::Error> replace_failure;
  // Routes that print the same share one outcome, so routes meant to fail differently must differ
  // in device, destination, source or another printed part.
  std::map<std::string, int> delete_errno;  // by RouteString

  std::vector<Route> replaced;
  std::vector<Route> deleted;
  // Indexes list_failures, so it has to go back to 0 before a call that should meet entry 0 again.
  int list_calls = 0;

  base::Result<std::vector<Route>> ListRoutes() override {
    // The counter moves on failing calls too, so each entry of list_failures is used once.
    size_t n = static_cast<size_t>(list_calls++);
    if (n < list_failures.size() && list_failures[n]) return *list_failures[n];
    return routes;
  }
  base::Result<std::vector<Addr>> ListAddrs() override {
    // Unlike a listing failure, this one stays in force for each call until the test resets it.
    if (addr_failure) return *addr_failure;
    return addrs;
  }
  base::Status GetLink(int index) override {
    if (links.count(index) == 0) return base::Error::Sys(ENODEV);
    return base::Ok();
  }
  base::Status ReplaceRoute(const Route& route) override {
    // A refused write is not recorded, so `replaced` holds accepted routes only.
    if (replace_failure) return *replace_failure;
    replaced.push_back(route);
    return base::Ok();
  }
  base::Status DeleteRoute(const Route& route) override {
    auto it = delete_errno.find(RouteString(route));
    if (it != delete_errno.end()) return base::Error::Sys(it->second);
    deleted.push_back(route);
    return base::Ok();
  }
  // The repair never touches links or addresses by name: a call fails the
  // test that made it.
  base::Result<Link> LinkByName(const std::string&) override { return Unexpected("LinkByName"); }
  base::Status AddDummyLink(const std::string&) override { return Unexpected("AddDummyLink"); }
  base::Status AddAddr(int, const IP&) override { return Unexpected("AddAddr"); }
  base::Status DelAddr(int, const IP&) override { return Unexpected("DelAddr"); }

 private:
  static base::Error Unexpected(const char* what) {
    // ADD_FAILURE marks the test as failed but lets it run on, so an error is still returned for
    // the caller to handle.
    ADD_FAILURE() << what << " called by the route repair";
    return base::Error(std::string(what) + " is not part of the route repair");
  }
};

// A result of 0 means either no leading ones or a broken mask. ff ff ff 80 counts three whole
// bytes (24) and one more bit, giving 25. ff ff fe 01 reaches 23, then meets the stray one in the
// last byte and drops to 0. The single byte fe checks a mask that ends inside the partly filled
// byte.
TEST(MaskOnesTest, CountsOnlyContiguousMasks) {
  struct Case {
    std::vector<uint8_t> mask;
    int want;
  } cases[] = {
      {{0xff, 0xff, 0xff, 0x00}, 24}, {{0xff, 0xff, 0xff, 0x80}, 25}, {{0xff, 0xff, 0xff, 0xff}, 32},
      {{0x00, 0x00, 0x00, 0x00}, 0},  {{0xff, 0x00, 0xff, 0x00}, 0},  {{0xff, 0xff, 0xfe, 0x01}, 0},
      {{0xf0, 0x0f, 0x00, 0x00}, 0},  {{0xfe}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.mask));
    EXPECT_EQ(maskOnes(c.mask.data(), c.mask.size()), c.want);
  }
}

// Misses must report kNoMatch, not 0, because 0 is the real length of a default route. For the /25
// cases the last mask byte is 0x80: 200 & 0x80 is 128 and differs from the prefix's 0, while 100 &
// 0x80 is 0 and matches.
TEST(RouteContainIPTest, Cases) {
  struct Case {
    const char* ip;
    Route route;
    bool contained;
    int len;
  } cases[] = {
      {"10.1.2.3", R("default", kTableMain, 2), true, 0},
      {"2001:db8::1", R("default", kTableMain, 2), true, 0},
      {"10.1.2.3", R("10.1.2.0/24", kTableMain, 2), true, 24},
      {"::ffff:10.1.2.3", R("10.1.2.0/24", kTableMain, 2), true, 24},
      {"10.1.3.3", R("10.1.2.0/24", kTableMain, 2), false, kNoMatch},
      {"10.1.2.200", R("10.1.2.0/25", kTableMain, 2), false, kNoMatch},
      {"10.1.2.100", R("10.1.2.0/25", kTableMain, 2), true, 25},
      {"10.1.2.3", R("10.1.2.3/32", kTableMain, 2), true, 32},
      {"10.1.2.3", R("0.0.0.0/0", kTableMain, 2), true, 0},
      {"2001:db8::1", R("0.0.0.0/0", kTableMain, 2), false, kNoMatch},  // IPv6 in an IPv4 prefix
      {"::a01:203", R("10.1.2.0/24", kTableMain, 2), false, kNoMatch},   // not a mapped address
      {"10.1.2.3", R("10.1.2.0/33", kTableMain, 2), false, kNoMatch},   // impossible length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " in " + RouteString(c.route));
    Containment got = routeContainIP(P(c.ip), c.route);
    EXPECT_EQ(got.contained, c.contained);
    EXPECT_EQ(got.prefix_len, c.len);
  }
}

// Routes are walked in listed order and replaced only by a strictly longer prefix. In "/25 beats
// both /24s" net_a sets 24, net_b and net_c merely tie, and half raises it to 25. In "two /24s"
// net_b wins because it is listed first, although the first endpoint lies in net_a.
TEST(FindBestRouteTest, Cases) {
  const Route def = R("default", kTableMain, 1);
  const Route net_a = R("192.168.1.0/24", kTableMain, 2, "192.168.1.5");
  const Route net_b = R("192.168.2.0/24", kTableMain, 3, "192.168.2.5");
  const Route half = R("192.168.3.0/25", kTableMain, 4, "192.168.3.5");
  const Route net_c = R("192.168.3.0/24", kTableMain, 5, "192.168.3.9");
  struct Case {
    const char* name;
    std::vector<Route> routes;
    std::vector<IP> eps;
    int want_oif;  // 0: no route
  } cases[] = {
      {"only the default route", {def, net_a}, {P("8.8.8.8")}, 1},
      {"specific beats default", {def, net_a}, {P("192.168.1.7")}, 2},
      {"two /24s: first listed wins", {def, net_b, net_a}, {P("192.168.1.7"), P("192.168.2.7")}, 3},
      {"/25 beats both /24s", {net_a, net_b, net_c, half}, {P("192.168.1.7"), P("192.168.2.7"), P("192.168.3.7")}, 4},
      {"/24 when the /25 misses", {net_c, half}, {P("192.168.3.200")}, 5},
      {"tie keeps the first", {net_c, R("192.168.3.0/24", kTableMain, 6)}, {P("192.168.3.1")}, 5},
      {"IPv6 endpoints reach only the default", {net_a, def}, {P("2001:db8::1")}, 1},
      {"IPv6 endpoints, no default", {net_a}, {P("2001:db8::1")}, 0},
      {"no endpoints", {def, net_a}, {}, 0},
      {"no routes", {}, {P("192.168.1.7")}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto best = findBestRoute(c.eps, c.routes);
    // No route in these cases uses device 0, so 0 is free to stand for "no result".
    if (c.want_oif == 0) {
      EXPECT_FALSE(best.ok());
    } else {
      ASSERT_TRUE(best.ok());
      EXPECT_EQ(best->oif, c.want_oif);
    }
  }
}

class ReviseTest : public testing::Test {
 protected:
  // Device 2 carries the default route, which names no source, so its address must be looked up;
  // device 3 carries a /24 that names its own. Device 9 holds the service address 10.96.0.1.
  void SetUp() override {
    // Positions matter: tests reach the service address's local route as routes[2], and resize(2)
    // leaves just the two main-table routes.
    k.routes = {R("default", kTableMain, 2), R("192.168.1.0/24", kTableMain, 3, "192.168.1.5"),
                R("10.96.0.1/32", kTableLocal, 9, "10.96.0.1"), R("192.168.1.5/32", kTableLocal, 3, "192.168.1.5")};
    k.addrs = {A("10.96.0.1", 9), A("10.0.2.15", 2), A("fe80::1", 2), A("192.168.1.5", 3)};
    k.links = {2, 3, 9};
  }
  FakeRtnl k;
};

TEST_F(ReviseTest, WritesTheLocalRouteWithOnlyItsSourceChanged) {
  auto src = ReviseDummyRoute(k, P("10.96.0.1"), {P("192.168.1.20")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->String(), "192.168.1.5");
  ASSERT_EQ(k.replaced.size(), 1u);
  // The expected route is the listed one with its source swapped. Comparing attributes and header
  // bytes shows that protocol, type and the rest are carried over, not rebuilt.
  Route want = k.routes[2];
  SetPrefSrc(want, P("192.168.1.5"));
  EXPECT_EQ(k.replaced[0].attrs, want.attrs);
  EXPECT_EQ(0, memcmp(&k.replaced[0].hdr, &want.hdr, sizeof want.hdr));
}

TEST_F(ReviseTest, UnchangedSourceWritesNothing) {
  // The local route gets its source in mapped form while the main route names it as plain IPv4.
  // The two must count as equal, or each revision would write the route again.
  SetPrefSrc(k.routes[2], P("::ffff:192.168.1.5"));
  auto src = ReviseDummyRoute(k, P("10.96.0.1"), {P("192.168.1.20")});
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(src->String(), "192.168.1.5");
  EXPECT_TRUE(k.replaced.empty());
}

TEST_F(ReviseTest, DefaultRouteWithoutSourceUsesFirstAddressOfItsDevice) {
  auto src = ReviseDummyRoute(k, P("10.96.0.1"), {P("8.8.8.8")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->String(), "10.0.2.15");
  ASSERT_EQ(k.replaced.size(), 1u);
  EXPECT_EQ(k.replaced[0].prefsrc.String(), "10.0.2.15");
}

// A source is only ever of the service address's family: the kernel
// refuses the other family as a preferred source (EINVAL).
TEST_F(ReviseTest, SourceViaDeviceIsTheFirstAddressOfTheServiceFamily) {
  k.routes.insert(k.routes.begin(), R("172.17.0.0/16", kTableMain, 4));
  k.links.insert(4);
  // The two IPv6 addresses are put ahead of the IPv4 one on purpose: taking the device's first
  // address regardless of family would give 2001:db8:4::2.
  k.addrs.insert(k.addrs.begin(), {A("2001:db8:4::2", 4), A("fe80::4", 4), A("172.17.0.2", 4)});
  auto src = ReviseDummyRoute(k, P("10.96.0.1"), {P("172.17.3.3")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->String(), "172.17.0.2");
  ASSERT_EQ(k.replaced.size(), 1u);
  EXPECT_EQ(k.replaced[0].prefsrc.String(), "172.17.0.2");
}

TEST_F(ReviseTest, IPv6ServiceAddressIsLeftAlone) {
  // Only the IPv4 default route "contains" an IPv6 endpoint, and its device
  // has IPv4 and IPv6 addresses: still nothing is chosen or written.
  k.addrs.push_back(A("2001:db8:96::10", 9));
  k.addrs.push_back(A("2001:db8:2::15", 2));
  for (const char* ep : {"2001:db8:100::5", "192.168.1.20"}) {
    SCOPED_TRACE(ep);
    auto src = ReviseDummyRoute(k, P("2001:db8:96::10"), {P(ep)});
    ASSERT_TRUE(src.ok()) << src.error().Text();
    EXPECT_TRUE(src->empty()) << src->String();
    EXPECT_TRUE(k.replaced.empty());
    EXPECT_EQ(k.list_calls, 0) << "no table is read for an IPv6 service address";
  }
  // Without any route at all the answer is the same: not an error.
  k.routes.clear();
  // With no routes and no endpoints an IPv4 address would fail here; the IPv6 answer comes before
  // either is looked at.
  auto src = ReviseDummyRoute(k, P("2001:db8:96::10"), {});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_TRUE(k.replaced.empty());
  // The IPv4-mapped form is an IPv4 service address and is revised.
  k.routes = {R("192.168.1.0/24", kTableMain, 3, "192.168.1.5"), R("10.96.0.1/32", kTableLocal, 9, "10.96.0.1")};
  src = ReviseDummyRoute(k, P("::ffff:10.96.0.1"), {P("192.168.1.20")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->String(), "192.168.1.5");
  EXPECT_EQ(k.replaced.size(), 1u);
}

TEST_F(ReviseTest, AddressOnlyOnADeviceCreatesTheLocalRoute) {
  // Removes the service address's local route but leaves that of 192.168.1.5. The local table must
  // not become empty, since that ends the search before the device addresses are tried.
  k.routes.erase(k.routes.begin() + 2);
  auto src = ReviseDummyRoute(k, P("10.96.0.1"), {P("192.168.1.20")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  ASSERT_EQ(k.replaced.size(), 1u);
  const Route& r = k.replaced[0];
  EXPECT_EQ(RouteString(r), "{Ifindex: 9 Dst: 10.96.0.1/32 Src: 192.168.1.5 Gw: <nil> Flags: [] Table: 255 Realm: 0}");
  EXPECT_EQ(r.hdr.rtm_type, RTN_LOCAL);
  EXPECT_EQ(r.hdr.rtm_scope, RT_SCOPE_HOST);
  EXPECT_EQ(r.hdr.rtm_protocol, 0);

  // When the chosen source is the address itself, the new route needs no write.
  k.replaced.clear();
  k.routes.push_back(R("10.96.0.0/24", kTableMain, 9, "10.96.0.1"));
  src = ReviseDummyRoute(k, P("10.96.0.1"), {P("10.96.0.7")});
  ASSERT_TRUE(src.ok());
  EXPECT_TRUE(k.replaced.empty());
}

TEST_F(ReviseTest, FindingTheLocalRoute) {
  // A main-table route to the address is not its local route.
  k.routes.insert(k.routes.begin(), R("10.96.0.2/32", kTableMain, 3, "192.168.1.5"));
  // Device 9 here against device 3 in the main-table route lets the checks below tell a route made
  // from the address list from the one listed in the main table.
  k.addrs.push_back(A("10.96.0.2", 9));
  auto found = getOriginLocalDummyRoute(k, P("10.96.0.2"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->table, kTableLocal);
  EXPECT_EQ(found->oif, 9);

  k.list_failures = {base::Error::Sys(EPERM)};  // a failed listing falls back to the addresses
  EXPECT_TRUE(getOriginLocalDummyRoute(k, P("10.96.0.1")));
  k.addr_failure = base::Error::Sys(EPERM);
  // Makes the next listing call 0, the one list_failures answers with EPERM. With the address
  // listing failing as well, there is nothing to build a route from.
  k.list_calls = 0;
  EXPECT_FALSE(getOriginLocalDummyRoute(k, P("10.96.0.1")));
}

TEST_F(ReviseTest, Failures) {
  struct Case {
    const char* name;
    // Changes the fake after the common tables are in place; nullptr leaves them as they are.
    std::function<void(FakeRtnl&)> setup;
    IP dummy;
    std::vector<IP> eps;
    std::string want;
  } cases[] = {
      {"empty service address", nullptr, IP(), {P("192.168.1.20")}, "error: dummyIP should not be zero"},
      {"address nowhere", nullptr, P("10.96.0.99"), {P("192.168.1.20")},
       "failed to get or create the local route ,please check the net admin rights"},
      {"empty local table", [](FakeRtnl& f) { f.routes.resize(2); }, P("10.96.0.1"), {P("192.168.1.20")},
       "failed to get or create the local route ,please check the net admin rights"},
      {"main listing fails", [](FakeRtnl& f) { f.list_failures = {std::nullopt, base::Error::Sys(EBUSY)}; },
       P("10.96.0.1"), {P("192.168.1.20")}, "failed to list route : device or resource busy"},
      {"no endpoints", nullptr, P("10.96.0.1"), {}, "error: not found target in local route dst range"},
      {"no route to endpoints", [](FakeRtnl& f) { f.routes.erase(f.routes.begin()); }, P("10.96.0.1"),
       {P("8.8.8.8")}, "error: not found target in local route dst range"},
      {"device gone", [](FakeRtnl& f) { f.links.erase(2); }, P("10.96.0.1"), {P("8.8.8.8")},
       "error: failed to get src via device 2"},
      {"device without addresses", [](FakeRtnl& f) { f.addrs = {A("10.96.0.1", 9)}; }, P("10.96.0.1"),
       {P("8.8.8.8")}, "error: failed to get src via device 2"},
      {"device with IPv6 addresses only", [](FakeRtnl& f) { f.addrs = {A("10.96.0.1", 9), A("fe80::1", 2)}; },
       P("10.96.0.1"), {P("8.8.8.8")}, "error: failed to get src via device 2"},
      {"replace refused", [](FakeRtnl& f) { f.replace_failure = base::Error::Sys(EINVAL); }, P("10.96.0.1"),
       {P("192.168.1.20")},
       "failed to add route {Ifindex: 9 Dst: 10.96.0.1/32 Src: 192.168.1.5 Gw: <nil> Flags: [] Table: 255 "
       "Realm: 0}: invalid argument"},
      {"replace meets EEXIST", [](FakeRtnl& f) { f.replace_failure = base::Error::Sys(EEXIST); }, P("10.96.0.1"),
       {P("192.168.1.20")}, "file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture object, so the tables are refilled and the failures, records and
    // call counter cleared by hand. A case that sets another field of the fake needs a reset for
    // it here.
    SetUp();
    k.list_failures.clear();
    k.replace_failure.reset();
    k.replaced.clear();
    k.list_calls = 0;
    if (c.setup) c.setup(k);
    auto src = ReviseDummyRoute(k, c.dummy, c.eps);
    ASSERT_FALSE(src.ok());
    EXPECT_EQ(src.error().Text(), c.want);
    EXPECT_TRUE(k.replaced.empty());
  }
}

class CleanTest : public testing::Test {
 protected:
  void SetUp() override {
    k.routes = {R("10.96.0.1/32", kTableMain, 3, "192.168.1.5"), R("10.96.0.1/32", kTableLocal, 9, "10.96.0.1"),
                R("10.96.0.2/32", kTableLocal, 9, "10.96.0.2"), R("10.96.0.1/32", kTableLocal, 3, "192.168.1.5"),
                R("10.96.0.1/24", kTableLocal, 4, "10.96.0.1")};
  }
  FakeRtnl k;
};

TEST_F(CleanTest, DeletesEveryLocalRouteToTheAddress) {
  // The mapped form must match the IPv4 destinations. The /24 route counts too, since the
  // destination address is compared without its length.
  ASSERT_TRUE(CleanSvcLocaRoute(k, P("::ffff:10.96.0.1")).ok());
  ASSERT_EQ(k.deleted.size(), 3u);
  // Deletions follow the listed order: devices 9, 3, 4.
  EXPECT_EQ(k.deleted[0].oif, 9);
  EXPECT_EQ(k.deleted[1].oif, 3);
  EXPECT_EQ(k.deleted[2].oif, 4);
  for (const Route& r : k.deleted) EXPECT_EQ(r.table, kTableLocal);
}

TEST_F(CleanTest, NothingToDeleteIsSuccess) {
  EXPECT_TRUE(CleanSvcLocaRoute(k, P("10.96.0.50")).ok());
  // Clean-up has no early exit for IPv6 as the revision has; the address simply equals none of the
  // listed destinations.
  EXPECT_TRUE(CleanSvcLocaRoute(k, P("2001:db8::1")).ok());
  EXPECT_TRUE(k.deleted.empty());
}

TEST_F(CleanTest, ListingFailures) {
  k.list_failures = {base::Error::Sys(EPERM)};
  auto st = CleanSvcLocaRoute(k, P("10.96.0.1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "operation not permitted");

  // The failure set above covers call 0 only, so this second listing succeeds and the empty local
  // table is what gets reported.
  k.routes.resize(1);  // only a main-table route left
  st = CleanSvcLocaRoute(k, P("10.96.0.1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "error: Local route is empty");
}

TEST_F(CleanTest, FailuresAreJoinedLatestFirstAndDoNotStopTheWalk) {
  // The first and last of the three matching routes fail, with the one on device 3 between them.
  // Its deletion shows that the walk goes on after ESRCH, and the later EPERM ends up in front of
  // the text.
  k.delete_errno[RouteString(k.routes[1])] = ESRCH;
  k.delete_errno[RouteString(k.routes[4])] = EPERM;
  auto st = CleanSvcLocaRoute(k, P("10.96.0.1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "operation not permitted: no such process");
  ASSERT_EQ(k.deleted.size(), 1u);
  EXPECT_EQ(k.deleted[0].oif, 3);

  // A third failure shows that the joined text is wrapped as a whole each time. The route on
  // device 3 is still listed and is deleted again in this call, so just the text is checked.
  k.routes.push_back(R("10.96.0.1/30", kTableLocal, 5));
  k.delete_errno[RouteString(k.routes.back())] = EINVAL;
  st = CleanSvcLocaRoute(k, P("10.96.0.1"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid argument: operation not permitted: no such process");
}

}  // namespace
}  // namespace route
