// The virtual-service object on the guest's real kernel: IPVS table,
// dummy0, addresses and local routes, cross-checked with ipvsadm and
// iproute2. Each test runs in a network namespace of its own (unshare), so
// it starts without dummy0 and with an empty IPVS table.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/service/fakes_test.h"
#include "pkg/service/requests_test.h"
#include "pkg/service/service.h"

namespace service {
namespace {

// Gives the exit code, or -1 when the command did not exit normally, for instance because a signal
// ended it.
int Sh(const std::string& cmd) {
  int rc = std::system((cmd + " 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The command's output with every run of blanks made one blank.
std::string Out(const std::string& cmd) {
  std::string out;
  // Error output is merged in, so a failed check that prints the text also shows the tool's
  // complaint. The exit status is not reported, and a pipe that cannot be opened gives an empty
  // string.
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  std::string squeezed;
  for (char c : out) {
    // Collapses blanks only and keeps newlines, so column padding does not matter but the end of a
    // row can still be matched.
    if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
    squeezed += c;
  }
  return squeezed;
}

using testing::ErrText;
using testing::VS;

// Works for the request messages that carry both vs and rs. The service side uses VS's defaults:
// port 80, tcp, "rr".
template <typename Req>
Req Pair(const std::string& vs, const std::string& rs, int64_t weight = 1) {
  Req req;
  *req.mutable_vs() = VS(vs);
  req.mutable_rs()->set_address(rs);
  req.mutable_rs()->set_port(8080);
  req.mutable_rs()->set_weight(weight);
  return req;
}

class ServiceLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede Make, since a netlink socket belongs to the namespace in which it was created.
    // The shell commands inherit the namespace, so ipvsadm and ip see the same table and devices
    // as the object.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "needs CAP_SYS_ADMIN";
    const char* setup[] = {
        "/sbin/ip link set lo up",
        "/sbin/ip link add nic1 type dummy && /sbin/ip link set nic1 up && /sbin/ip addr add 192.168.10.2/24 dev nic1",
    };
    for (const char* cmd : setup) ASSERT_EQ(Sh(cmd), 0) << cmd;
  }

  void Make(bool gate) {
    Dependencies deps = LinuxDependencies();
    // Keep the lines for the checks, and still print them for the log file.
    auto print = deps.log;
    // The lock covers the list alone; printing happens after it is released. The lambda refers to
    // this fixture, so the object must not log once the fixture is gone.
    deps.log = [this, print](char sev, const char* file, int line, const std::string& msg) {
      {
        std::lock_guard<std::mutex> lock(logMu);
        lines.push_back(std::string(1, sev) + " " + msg);
      }
      print(sev, file, line, msg);
    };
    auto made = NewIPVSService(gate, deps);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    svc = std::make_unique<v1::ServiceServer>(std::move(*made));
  }

  // Matches whole lines, severity letter included, not parts of them.
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(logMu);
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }

  testing::NullCtx ctx;
  std::unique_ptr<v1::ServiceServer> svc;
  std::mutex logMu;
  std::vector<std::string> lines;
};

TEST_F(ServiceLabTest, TableOperationsMatchIpvsadm) {
  Make(/*gate=*/false);
  // The same odd spelling as in the tests over the fake, now against the real kernel: port 65616
  // keeps its low 16 bits, 65616 - 65536 = 80.
  v1::NewServiceRequest add;
  *add.mutable_vs() = VS("10.0.0.1", 65616, "Tcp");
  add.mutable_vs()->set_flags(1);  // persistent
  add.mutable_vs()->set_timeout(300);
  ASSERT_EQ(ErrText(svc->NewService(ctx, add)), "<ok>");
  // The identical request again, which the kernel refuses as a duplicate.
  EXPECT_EQ(ErrText(svc->NewService(ctx, add)), "file exists");
  ASSERT_EQ(ErrText(svc->NewDestination(ctx, Pair<v1::NewDestinationRequest>("10.0.0.1", "192.168.1.2", 70000))),
            "<ok>");
  std::string table = Out("ipvsadm -Ln");
  EXPECT_NE(table.find("TCP 10.0.0.1:80 rr persistent 300"), std::string::npos) << table;
  // The three numbers are the weight and the active and inactive connections. 70000 arriving whole
  // shows that the kernel takes more than 16 bits of weight.
  EXPECT_NE(table.find("-> 192.168.1.2:8080 Masq 70000 0 0"), std::string::npos) << table;

  v1::VirtualServer want = VS("10.0.0.1");
  want.set_flags(1);
  want.set_timeout(300);
  // Looks the service up by its IPv4-mapped form and expects the plain address in the answer. It
  // also leaves the scheduler at "wrr".
  ASSERT_NO_FATAL_FAILURE(ExpectServiceThenReschedule(*svc, ctx, VS("::ffff:10.0.0.1"), want));
  ASSERT_EQ(ErrText(svc->UpdateDestination(ctx, Pair<v1::UpdateDestinationRequest>("10.0.0.1", "192.168.1.2", 5))),
            "<ok>");
  table = Out("ipvsadm -Ln");
  // The newline right after "wrr" is the point of the check: the update sent no flags, so
  // "persistent 300" must have disappeared from the row.
  EXPECT_NE(table.find("TCP 10.0.0.1:80 wrr\n"), std::string::npos) << table;
  EXPECT_NE(table.find("-> 192.168.1.2:8080 Masq 5 0 0"), std::string::npos) << table;

  v1::GetServiceRequest get;
  *get.mutable_vs() = VS("10.0.0.9");
  EXPECT_EQ(ErrText(svc->GetService(ctx, get)), "no such process");
  EXPECT_EQ(ErrText(svc->DelDestination(ctx, Pair<v1::DelDestinationRequest>("10.0.0.1", "192.168.1.9"))),
            "no such file or directory");

  // An address in upper case with a redundant zero group, which must come back as 2001:db8::1.
  v1::NewServiceRequest v6;
  *v6.mutable_vs() = VS("2001:DB8::0:1", 53, "udp");
  ASSERT_EQ(ErrText(svc->NewService(ctx, v6)), "<ok>");
  auto list = svc->GetServiceList(ctx, {});
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->sl().si_size(), 2);
  // Items are told apart by address, because the test does not rely on the order in which the
  // kernel lists services.
  for (const auto& item : list->sl().si()) {
    if (item.vs().address() == "2001:db8::1") {
      EXPECT_EQ(item.vs().protocol(), "UDP");
      EXPECT_EQ(item.rs_size(), 0);  // a service without real servers
    } else {
      ASSERT_EQ(item.rs_size(), 1);
      EXPECT_EQ(item.rs(0).address(), "192.168.1.2");
      EXPECT_EQ(item.rs(0).weight(), 5);
    }
  }

  ASSERT_EQ(ErrText(svc->Flush(ctx, {})), "<ok>");
  table = Out("ipvsadm -Ln");
  EXPECT_EQ(table.find("10.0.0.1:80"), std::string::npos) << table;
  auto empty = svc->GetServiceList(ctx, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->has_sl());
  EXPECT_EQ(empty->sl().si_size(), 0);
}

TEST_F(ServiceLabTest, DummyDeviceIsCreatedAndUsableAtOnce) {
  // Makes sure the device is absent beforehand, so that its presence later is Make's doing. Sh
  // appends "2>&1" after the redirection, which silences the error output too.
  ASSERT_NE(Sh("/sbin/ip link show dummy0 >/dev/null"), 0);
  Make(/*gate=*/true);
  EXPECT_TRUE(Logged("I ensure dummy device successfully"));
  // A second rtnetlink handle, independent of the object's own, reads the device back from the
  // kernel.
  auto nl = route::OpenLinuxRtnl();
  ASSERT_TRUE(nl.ok()) << nl.error().Text();
  auto link = (*nl)->LinkByName("dummy0");
  ASSERT_TRUE(link.ok()) << link.error().Text();
  EXPECT_EQ(link->kind, "dummy");
  EXPECT_EQ(link->txqlen, 0u);
  // The device is left down; the additions below show that addresses can be bound to it all the
  // same.
  EXPECT_EQ(link->flags & IFF_UP, 0u);

  v1::NewServiceRequest add;
  *add.mutable_vs() = VS("10.96.0.1");
  ASSERT_EQ(ErrText(svc->NewService(ctx, add)), "<ok>");
  *add.mutable_vs() = VS("2001:db8::10");
  // The second service is IPv6, so both address families take the path from table to dummy0.
  ASSERT_EQ(ErrText(svc->NewService(ctx, add)), "<ok>");
  std::string addrs = Out("/sbin/ip addr show dev dummy0");
  // Addresses are bound with host-length prefixes, /32 for IPv4 and /128 for IPv6, so no wider
  // subnet is claimed by dummy0.
  EXPECT_NE(addrs.find("inet 10.96.0.1/32"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 2001:db8::10/128"), std::string::npos) << addrs;
  EXPECT_TRUE(Logged("I bind cluster [10.96.0.1] to dummy"));
}

TEST_F(ServiceLabTest, MultiNICServiceLifecycle) {
  Make(/*gate=*/true);
  v1::NewServiceRequest add;
  *add.mutable_vs() = VS("10.96.0.1");
  ASSERT_EQ(ErrText(svc->NewService(ctx, add)), "<ok>");

  // A real server behind nic1: the local route takes nic1's address as source.
  ASSERT_EQ(ErrText(svc->NewDestination(ctx, Pair<v1::NewDestinationRequest>("10.96.0.1", "192.168.10.5"))), "<ok>");
  std::string local = Out("/sbin/ip route show table local");
  EXPECT_NE(local.find("local 10.96.0.1 dev dummy0 proto kernel scope host src 192.168.10.2"), std::string::npos)
      << local;
  EXPECT_TRUE(Logged("I do dummy revise route successfully, src: [192.168.10.2], ep: [[192.168.10.5]]"));

  // The last real server gone: the revision has nothing to aim at.
  auto del = svc->DelDestination(ctx, Pair<v1::DelDestinationRequest>("10.96.0.1", "192.168.10.5"));
  ASSERT_FALSE(del.ok());
  // rfind at position 0 is a prefix test. The tail after the colon is the cause and is not fixed
  // here, while the empty endpoint list prints as [[]].
  EXPECT_EQ(del.error().Text().rfind("failed to revise route for multi nic svc crossing, svc:[10.96.0.1], eps:[[]]: ",
                                     0),
            0u)
      << del.error().Text();
  // The call failed, yet the real server is gone: the table is changed before the route is
  // revised, and a failed revision does not undo it. A caller must not take the error to mean that
  // nothing happened.
  EXPECT_EQ(Out("ipvsadm -Ln").find("192.168.10.5"), std::string::npos);

  v1::DelServiceRequest rm;
  *rm.mutable_vs() = VS("10.96.0.1");
  // With the gate on, deleting the service also takes its address off dummy0 and removes its local
  // route, as the two checks below confirm.
  ASSERT_EQ(ErrText(svc->DelService(ctx, rm)), "<ok>");
  EXPECT_EQ(Out("/sbin/ip addr show dev dummy0").find("10.96.0.1"), std::string::npos);
  EXPECT_EQ(Out("/sbin/ip route show table local").find("10.96.0.1"), std::string::npos);
  EXPECT_TRUE(Logged("I clean svc [10.96.0.1] local route successfully"));

  // A service whose address is not on dummy0: deleted, then the unbinding fails.
  ASSERT_EQ(ErrText(svc->SetMultiNICSupport(ctx, {})), "<ok>");
  // The request before this one left enable at its default, false, so this service enters the
  // table without its address being bound to dummy0.
  ASSERT_EQ(ErrText(svc->NewService(ctx, add)), "<ok>");
  v1::SetMultiNICSupportRequest on;
  on.set_enable(true);
  // The gate comes back on after the service exists, and turning it on does not bind addresses of
  // services already there.
  ASSERT_TRUE(svc->SetMultiNICSupport(ctx, on)->result());
  EXPECT_EQ(ErrText(svc->DelService(ctx, rm)),
            "failed to unbind cluster [10.96.0.1] to dummy: cannot assign requested address");
  // As with the real server above, the deletion stands although the call reported an error from
  // the step after it.
  EXPECT_EQ(Out("ipvsadm -Ln").find("10.96.0.1"), std::string::npos);
}

}  // namespace
}  // namespace service
