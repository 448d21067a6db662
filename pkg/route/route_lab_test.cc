// Route repair and the net handle against a real kernel. Every test runs in
// a network namespace of its own (unshare), so the shared guest keeps its
// tables and tests cannot see each other's devices.
//
// The namespace: nic1 (192.168.10.2/24, default route via 192.168.10.1),
// nic2 (192.168.20.2/24, plus 172.16.0.0/16 via 192.168.20.1 without a
// preferred source), nic3 (IPv6 only, with the IPv4 route 172.17.0.0/16),
// all up; dummy0 made by the net handle, down, holding the service address.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/netlink/socket.h"
#include "pkg/netlink/wire.h"
#include "pkg/route/rtnl.h"
#include "pkg/route/route.h"
#include "pkg/route/route_internal.h"

namespace route {
namespace {

IP P(const char* text) { return IP::Parse(text).value_or(IP()); }

// /sbin/ip is iproute2; a bare "ip" in the guest's busybox sh runs its applet.
int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// The local table's line for one destination, e.g.
// "local 10.96.0.10 dev dummy0 proto kernel scope host src 10.96.0.10".
std::string LocalRouteLine(const std::string& dst) {
  std::string all = Out("/sbin/ip route show table local");
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.rfind("local " + dst + " ", 0) == 0) return line;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

// Counts route notifications (IPv4 by default), to tell whether a call
// wrote a route.
class RouteWatcher {
 public:
  explicit RouteWatcher(uint32_t groups = RTMGRP_IPV4_ROUTE) {
    auto bound = netlink::OpenBound(NETLINK_ROUTE, groups, SOCK_NONBLOCK);
    if (bound.ok()) fd_ = std::move(bound->fd);
  }
  bool ok() const { return fd_.valid(); }
  // Notifications queued so far; the kernel queues them before it answers
  // the request that caused them, so no waiting is needed.
  int Drain() {
    int count = 0;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      ssize_t n = recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n <= 0) return count;
      size_t len = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); netlink::MessageOk(h, len);
           h = netlink::NextMessage(h, &len)) {
        if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) ++count;
      }
    }
  }

 private:
  base::Fd fd_;
};

class RouteLabTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs CAP_SYS_ADMIN";
    const char* setup[] = {
        "/sbin/ip link set lo up",
        "/sbin/ip link add nic1 type dummy && /sbin/ip link set nic1 up && /sbin/ip addr add 192.168.10.2/24 dev nic1",
        "/sbin/ip link add nic2 type dummy && /sbin/ip link set nic2 up && /sbin/ip addr add 192.168.20.2/24 dev nic2",
        "/sbin/ip link add nic3 type dummy && /sbin/ip link set nic3 up && /sbin/ip addr add 2001:db8:3::2/64 dev nic3 nodad",
        "/sbin/ip route add default via 192.168.10.1 dev nic1",
        "/sbin/ip route add 172.16.0.0/16 via 192.168.20.1 dev nic2",
        "/sbin/ip route add 172.17.0.0/16 dev nic3",
    };
    for (const char* cmd : setup) ASSERT_EQ(Sh(cmd), 0) << cmd;
    auto h = OpenLinuxRtnl();
    ASSERT_TRUE(h.ok()) << h.error().Text();
    handle = std::move(*h);
    ASSERT_TRUE(handle->AddDummyLink("dummy0").ok());
    auto link = handle->LinkByName("dummy0");
    ASSERT_TRUE(link.ok()) << link.error().Text();
    dummy = *link;
  }

  void Bind(const char* addr) {
    auto st = handle->AddAddr(dummy.index, P(addr));
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }

  std::unique_ptr<Rtnl> handle;
  Link dummy;
};

TEST_F(RouteLabTest, LinksAndAddresses) {
  EXPECT_EQ(dummy.name, "dummy0");
  EXPECT_EQ(dummy.kind, "dummy");
  EXPECT_EQ(dummy.txqlen, 0u);
  EXPECT_EQ(dummy.flags & IFF_UP, 0u);
  EXPECT_GT(dummy.index, 0);

  auto again = handle->AddDummyLink("dummy0");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Errno(), EEXIST);
  EXPECT_EQ(again.error().Text(), "file exists");
  auto missing = handle->LinkByName("nosuch0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Errno(), ENODEV);

  for (const char* addr : {"10.96.0.10", "2001:db8:96::10"}) {
    SCOPED_TRACE(addr);
    Bind(addr);
    auto dup = handle->AddAddr(dummy.index, P(addr));
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().Errno(), EEXIST);
    ASSERT_TRUE(handle->DelAddr(dummy.index, P(addr)).ok());
    auto gone = handle->DelAddr(dummy.index, P(addr));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().Errno(), EADDRNOTAVAIL);
  }
  // The mapped form is bound as the IPv4 host address.
  Bind("::ffff:10.96.0.11");
  EXPECT_NE(Out("/sbin/ip -4 addr show dev dummy0").find("inet 10.96.0.11/32"), std::string::npos);

  // A device too small for IPv6 has no IPv6 state: ENXIO.
  ASSERT_EQ(Sh("/sbin/ip link add nic4 mtu 1000 type dummy"), 0);
  auto nic4 = handle->LinkByName("nic4");
  ASSERT_TRUE(nic4.ok());
  auto no_v6 = handle->DelAddr(nic4->index, P("2001:db8:4::1"));
  ASSERT_FALSE(no_v6.ok());
  EXPECT_EQ(no_v6.error().Errno(), ENXIO);
  EXPECT_EQ(no_v6.error().Text(), "no such device or address");
}

TEST_F(RouteLabTest, ReviseSetsTheChosenSourceAndWritesOnlyOnChange) {
  Bind("10.96.0.10");
  RouteWatcher watch;
  ASSERT_TRUE(watch.ok());

  auto src = ReviseDummyRoute(P("10.96.0.10"), {P("192.168.20.7")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->String(), "192.168.20.2");
  EXPECT_EQ(LocalRouteLine("10.96.0.10"), "local 10.96.0.10 dev dummy0 proto kernel scope host src 192.168.20.2 ");
  EXPECT_EQ(watch.Drain(), 1);

  src = ReviseDummyRoute(P("10.96.0.10"), {P("192.168.20.9"), P("8.8.8.8")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->String(), "192.168.20.2");
  EXPECT_EQ(watch.Drain(), 0) << "an unchanged source must not be written";

  // Only the default route leads there, and it has no source: nic1's address.
  src = ReviseDummyRoute(P("10.96.0.10"), {P("8.8.8.8")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->String(), "192.168.10.2");
  // A gateway route without a source: the first address of its device.
  src = ReviseDummyRoute(P("::ffff:10.96.0.10"), {P("172.16.3.3")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->String(), "192.168.20.2");
  EXPECT_EQ(LocalRouteLine("10.96.0.10"), "local 10.96.0.10 dev dummy0 proto kernel scope host src 192.168.20.2 ");
  EXPECT_EQ(Out("/sbin/ip route show table local | grep -c '^local 10.96.0.10 '"), "1\n");
}

TEST_F(RouteLabTest, ReviseCreatesTheLocalRouteOfAnAddressWithoutOne) {
  Bind("10.96.0.12");
  ASSERT_EQ(Sh("/sbin/ip route del table local local 10.96.0.12 dev dummy0"), 0);
  ASSERT_EQ(LocalRouteLine("10.96.0.12"), "");
  auto src = ReviseDummyRoute(P("10.96.0.12"), {P("192.168.10.50")});
  ASSERT_TRUE(src.ok()) << src.error().Text();
  EXPECT_EQ(src->String(), "192.168.10.2");
  // iproute2 leaves out "proto boot", the protocol a created route gets.
  EXPECT_EQ(LocalRouteLine("10.96.0.12"), "local 10.96.0.12 dev dummy0 scope host src 192.168.10.2 ");
  EXPECT_NE(Out("/sbin/ip -d route show table local 10.96.0.12").find(" proto boot "), std::string::npos);
}

TEST_F(RouteLabTest, ReviseFailures) {
  Bind("10.96.0.10");
  const std::string before = LocalRouteLine("10.96.0.10");
  struct Case {
    const char* dummy;
    std::vector<IP> eps;
    std::string want;
  } cases[] = {
      {"10.96.0.99", {P("192.168.20.7")}, "failed to get or create the local route ,please check the net admin rights"},
      {"10.96.0.10", {}, "error: not found target in local route dst range"},
      {"10.96.0.10", {P("2001:db8::1")}, "error: not found target in local route dst range"},
      // nic3 holds IPv6 addresses only, which cannot be an IPv4 source.
      {"10.96.0.10", {P("172.17.1.1")},
       "error: failed to get src via device " + std::to_string(if_nametoindex("nic3"))},
  };
  ASSERT_EQ(Sh("/sbin/ip route del default"), 0);  // so IPv6 endpoints meet no route
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dummy);
    auto src = ReviseDummyRoute(P(c.dummy), c.eps);
    ASSERT_FALSE(src.ok());
    EXPECT_EQ(src.error().Text(), c.want);
    EXPECT_EQ(LocalRouteLine("10.96.0.10"), before);
  }
}

TEST_F(RouteLabTest, IPv6ServiceAddress) {
  Bind("2001:db8:96::10");
  const std::string before = Out("/sbin/ip -6 route show table local");
  ASSERT_NE(before.find("local 2001:db8:96::10 dev dummy0 "), std::string::npos) << before;
  RouteWatcher watch(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  ASSERT_TRUE(watch.ok());

  // The kernel refuses an IPv4 preferred source for the address's IPv6
  // local route, which is what choosing a source from the IPv4 tables gives:
  // the 4-byte RTA_PREFSRC fails the IPv6 attribute policy (16 bytes).
  Route mixed = NewLocalRoute(P("2001:db8:96::10"), dummy.index);
  SetPrefSrc(mixed, P("192.168.20.2"));
  auto refused = NewLinuxRtnl()->ReplaceRoute(mixed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "numerical result out of range");

  // So an IPv6 service address is left alone: success, no source, no write.
  for (const char* ep : {"2001:db8:3::7", "192.168.20.7"}) {
    SCOPED_TRACE(ep);
    auto src = ReviseDummyRoute(P("2001:db8:96::10"), {P(ep)});
    ASSERT_TRUE(src.ok()) << src.error().Text();
    EXPECT_TRUE(src->empty()) << src->String();
  }
  EXPECT_EQ(watch.Drain(), 0);
  EXPECT_EQ(Out("/sbin/ip -6 route show table local"), before);
  EXPECT_TRUE(CleanSvcLocaRoute(P("2001:db8:96::10")).ok());
  EXPECT_EQ(Out("/sbin/ip -6 route show table local"), before) << "clean-up deletes IPv4 routes only";
}

TEST_F(RouteLabTest, CleanRemovesTheLocalRoutes) {
  Bind("10.96.0.10");
  Bind("10.96.0.13");
  ASSERT_TRUE(ReviseDummyRoute(P("10.96.0.10"), {P("192.168.20.7")}).ok());
  // Once the source was changed, removing the address leaves its local route.
  ASSERT_TRUE(handle->DelAddr(dummy.index, P("10.96.0.10")).ok());
  ASSERT_NE(LocalRouteLine("10.96.0.10"), "");
  ASSERT_EQ(Sh("/sbin/ip route add table local local 10.96.0.10 dev nic1 metric 7"), 0);

  auto st = CleanSvcLocaRoute(P("10.96.0.10"));
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(Out("/sbin/ip route show table local | grep -c ' 10.96.0.10 '"), "0\n");
  EXPECT_NE(LocalRouteLine("10.96.0.13"), "") << "other addresses keep their routes";
  EXPECT_TRUE(CleanSvcLocaRoute(P("10.96.0.10")).ok()) << "nothing left to delete";
}

TEST_F(RouteLabTest, CleanOfAnEmptyLocalTable) {
  ASSERT_EQ(Sh("/sbin/ip route flush table local"), 0);
  auto st = CleanSvcLocaRoute(P("10.96.0.10"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "error: Local route is empty");
  auto src = ReviseDummyRoute(P("10.96.0.10"), {P("192.168.20.7")});
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().Text(), "failed to get or create the local route ,please check the net admin rights");
}

}  // namespace
}  // namespace route
