// Multi-NIC services end to end inside the guest: balsard runs as a program
// with --enable-multi-nic-svc in a network namespace of its own (so it starts
// without dummy0 and with an empty IPVS table), is called over vsock
// loopback with the project's gRPC client, and every effect is read back
// from the kernel with iproute2 and ipvsadm.
//
// Each test makes a fresh namespace with two NICs (dummy devices, up):
//   nic1 192.168.10.2/24, 2001:db8:10::2/64; default route via 192.168.10.1;
//        10.1.0.0/16 via 192.168.10.1 without a source
//   nic2 192.168.20.2/24 + 192.168.20.3/24, 2001:db8:20::2/64;
//        10.2.0.0/16 via 192.168.20.1 src 192.168.20.3; 10.2.5.0/24 without
//        a source; 2001:db8:100::/48 via 2001:db8:20::1
#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/api/v1/api.pb.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/grpc/client.h"
#include "tests/lab/e2e/guest_daemon.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopbackCid = 1;
constexpr uint32_t kPort = 10010;
constexpr char kLog[] = "/tmp/multinic-balsard.log";
constexpr char kMonitorLog[] = "/tmp/multinic-monitor.log";

v1::VirtualServer VS(const std::string& addr) {
  v1::VirtualServer vs;
  vs.set_address(addr);
  vs.set_protocol("tcp");
  vs.set_port(80);
  vs.set_scheduler("rr");
  return vs;
}

template <typename Req>
Req Dest(const std::string& vs, const std::string& rs, int64_t weight = 1) {
  Req req;
  *req.mutable_vs() = VS(vs);
  req.mutable_rs()->set_address(rs);
  req.mutable_rs()->set_port(8080);
  req.mutable_rs()->set_weight(weight);
  return req;
}

template <typename Req>
Req Svc(const std::string& addr) {
  Req req;
  *req.mutable_vs() = VS(addr);
  return req;
}

v1::SetMultiNICSupportRequest Enable(bool on) {
  v1::SetMultiNICSupportRequest req;
  req.set_enable(on);
  return req;
}

// The command's output, runs of blanks squeezed.
std::string Ip(const std::string& args) { return Squeeze(Shell("/sbin/ip " + args)); }

// The line of `ip route show table local` (family -4 or -6) for dst, or "".
std::string LocalRoute(const std::string& family, const std::string& dst) {
  const std::string all = Ip(family + " route show table local");
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    if (line.rfind("local " + dst + " ", 0) == 0) return line;
    pos = end + 1;
  }
  return "";
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MultiNicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN";
    const char* setup[] = {
        "link set lo up",
        "link add nic1 type dummy",
        "link set nic1 up",
        "addr add 192.168.10.2/24 dev nic1",
        "addr add 2001:db8:10::2/64 dev nic1 nodad",
        "link add nic2 type dummy",
        "link set nic2 up",
        "addr add 192.168.20.2/24 dev nic2",
        "addr add 192.168.20.3/24 dev nic2",
        "addr add 2001:db8:20::2/64 dev nic2 nodad",
        "route add default via 192.168.10.1 dev nic1",
        "route add 10.1.0.0/16 via 192.168.10.1 dev nic1",
        "route add 10.2.0.0/16 via 192.168.20.1 dev nic2 src 192.168.20.3",
        "route add 10.2.5.0/24 dev nic2",
        "route add 2001:db8:100::/48 via 2001:db8:20::1 dev nic2",
    };
    for (const char* cmd : setup) {
      std::string out = Shell(std::string("/sbin/ip ") + cmd + " && echo ok");
      ASSERT_TRUE(Has(out, "ok\n")) << cmd << ": " << out;
    }
  }

  void TearDown() override {
    client_.reset();
    daemon_.reset();  // kills balsard
  }

  // Starts balsard (behind `wrapper`, if any) in this test's namespace and
  // connects to it.
  void Start(std::vector<std::string> flags, std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = std::move(wrapper);
    for (const char* a : {"/lab/bin/balsard", "--type", "vsock", "--vsock-port"}) argv.push_back(a);
    argv.push_back(std::to_string(kPort));
    for (auto& f : flags) argv.push_back(std::move(f));
    auto d = Daemon::Start(argv, kLog);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    daemon_ = std::make_unique<Daemon>(std::move(*d));
    auto fd = DialVsockWhenReady(kLoopbackCid, kPort, 120s);
    ASSERT_TRUE(fd.ok()) << fd.error().Text() << "\nbalsard output:\n" << daemon_->Output();
    auto client = grpc::Client::Make(std::make_unique<backend::SocketConn>(std::move(*fd)));
    ASSERT_TRUE(client.ok()) << client.error().Text();
    client_ = std::move(*client);
  }

  grpc::Status Call(const std::string& method, const google::protobuf::MessageLite& req, std::string* raw = nullptr) {
    std::string answer;
    grpc::Status st = client_->Call("/v1.IPVSService/" + method, req.SerializeAsString(), &answer, 60s);
    if (raw != nullptr) *raw = answer;
    return st;
  }

  // SetMultiNICSupport's answer; fails the test on a call error.
  bool Switch(const v1::SetMultiNICSupportRequest& req) {
    std::string raw;
    grpc::Status st = Call("SetMultiNICSupport", req, &raw);
    EXPECT_TRUE(st.ok()) << st.ToString();
    v1::SetMultiNICSupportResponse resp;
    EXPECT_TRUE(resp.ParseFromString(raw));
    return resp.result();
  }

  // Waits for an operation-log message (the part after "] ").
  void ExpectLogged(const std::string& message) {
    auto st = daemon_->WaitForOutput("] " + message + "\n", 60s);
    EXPECT_TRUE(st.ok()) << st.error().Text();
  }

  // The whole output line that holds text, or "".
  std::string LineWith(const std::string& text) {
    const std::string out = daemon_->Output();
    size_t at = out.find(text);
    if (at == std::string::npos) return "";
    size_t begin = out.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return out.substr(begin, out.find('\n', at) - begin);
  }

  std::string Ipvsadm() { return Squeeze(Shell("/sbin/ipvsadm -Ln")); }

  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<grpc::Client> client_;
};

// The whole life of an IPv4 multi-NIC service: dummy0 made at start and
// usable at once, the address bound, the local route's source following the
// real servers across both NICs, the revision error of the last deletion,
// and the unbinding with its local routes gone.
TEST_F(MultiNicTest, ServiceLifeAcrossTwoNics) {
  ASSERT_TRUE(Has(Shell("/sbin/ip link show dummy0"), "does not exist")) << "a fresh namespace has no dummy0";
  Start({"--enable-multi-nic-svc"});
  ExpectLogged("ensure dummy device successfully");
  EXPECT_TRUE(Has(Ip("link show dummy0"), "dummy0: <BROADCAST,NOARP> ")) << Ip("link show dummy0");
  EXPECT_TRUE(Has(Ip("-d link show dummy0"), "\n dummy ")) << Ip("-d link show dummy0");

  const std::string vip = "10.96.0.10";
  ASSERT_TRUE(Call("NewService", Svc<v1::NewServiceRequest>(vip)).ok());
  ExpectLogged("bind cluster [10.96.0.10] to dummy");
  EXPECT_TRUE(Has(Ip("-4 addr show dev dummy0"), "inet 10.96.0.10/32 ")) << Ip("-4 addr show dev dummy0");
  EXPECT_EQ(LocalRoute("-4", vip), "local 10.96.0.10 dev dummy0 proto kernel scope host src 10.96.0.10 ");

  // Each step: the real-server change, the source the revision must choose
  // and the endpoints it saw (the kernel lists real servers newest first).
  struct Step {
    const char* op;
    const char* rs;
    const char* src;
    const char* eps;
    const char* why;
  } steps[] = {
      {"NewDestination", "10.2.0.5", "192.168.20.3", "10.2.0.5", "nic2's /16 names its source"},
      {"NewDestination", "10.1.0.5", "192.168.10.2", "10.1.0.5 10.2.0.5", "equal /16s: nic1's, listed first"},
      {"NewDestination", "10.2.5.5", "192.168.20.2", "10.2.5.5 10.1.0.5 10.2.0.5", "nic2's /24 beats both"},
      {"DelDestination", "10.2.5.5", "192.168.10.2", "10.1.0.5 10.2.0.5", "back to nic1"},
      {"DelDestination", "10.1.0.5", "192.168.20.3", "10.2.0.5", "nic2 again"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.op) + " " + s.rs + ": " + s.why);
    grpc::Status st = s.op == std::string("NewDestination")
                          ? Call(s.op, Dest<v1::NewDestinationRequest>(vip, s.rs))
                          : Call(s.op, Dest<v1::DelDestinationRequest>(vip, s.rs));
    ASSERT_TRUE(st.ok()) << st.ToString() << "\n" << daemon_->Output();
    ExpectLogged(std::string("do dummy revise route successfully, src: [") + s.src + "], ep: [[" + s.eps + "]]");
    EXPECT_EQ(LocalRoute("-4", vip), std::string("local 10.96.0.10 dev dummy0 proto kernel scope host src ") + s.src +
                                         " ");
  }

  // A change that keeps the source writes nothing: no route notification
  // for the address between two markers written around the call.
  {
    auto monitor = Daemon::Start({"/sbin/ip", "-o", "monitor", "route"}, kMonitorLog);
    ASSERT_TRUE(monitor.ok()) << monitor.error().Text();
    // The monitor subscribes a moment after it starts: a probe route goes
    // in (again) until the monitor has reported it.
    bool listening = false;
    for (int i = 0; i < 30 && !listening; i++) {
      ASSERT_TRUE(Has(Shell("/sbin/ip route del 10.251.0.0/16 2>/dev/null; "
                            "/sbin/ip route add 10.251.0.0/16 dev nic1 && echo ok"),
                      "ok"));
      listening = monitor->WaitForOutput("10.251.0.0/16", 2s).ok();
    }
    ASSERT_TRUE(listening) << monitor->Output();
    ASSERT_TRUE(Call("UpdateDestination", Dest<v1::UpdateDestinationRequest>(vip, "10.2.0.5", 5)).ok());
    ASSERT_TRUE(Has(Shell("/sbin/ip route add 10.252.0.0/16 dev nic1 && echo ok"), "ok"));
    ASSERT_TRUE(monitor->WaitForOutput("10.252.0.0/16", 60s).ok()) << monitor->Output();
    EXPECT_FALSE(Has(monitor->Output(), "10.96.0.10")) << monitor->Output();
    ExpectLogged("dummy route revise for update ep: [10.2.0.5], svc: [10.96.0.10]");
    EXPECT_TRUE(Has(Ipvsadm(), "-> 10.2.0.5:8080 Masq 5 0 0")) << Ipvsadm();
  }

  // The last real server goes from the kernel table, yet the call fails
  // with the revision's error; the route keeps its source.
  EXPECT_EQ(Call("DelDestination", Dest<v1::DelDestinationRequest>(vip, "10.2.0.5")),
            grpc::Status(grpc::Code::kUnknown,
                         "failed to revise route for multi nic svc crossing, svc:[10.96.0.10], eps:[[]]: "
                         "error: not found target in local route dst range"));
  const std::string table = Ipvsadm();
  EXPECT_TRUE(Has(table, "TCP 10.96.0.10:80 rr")) << table;
  EXPECT_FALSE(Has(table, ":8080")) << table;
  EXPECT_EQ(LocalRoute("-4", vip), "local 10.96.0.10 dev dummy0 proto kernel scope host src 192.168.20.3 ");

  // Deleting the service unbinds the address; the revised local route (which
  // the kernel's own clean-up no longer recognises) is deleted too.
  ASSERT_TRUE(Call("DelService", Svc<v1::DelServiceRequest>(vip)).ok()) << daemon_->Output();
  ExpectLogged("unbind cluster [10.96.0.10] to dummy");
  ExpectLogged("clean svc [10.96.0.10] local route successfully");
  EXPECT_FALSE(Has(Ip("addr show dev dummy0"), "10.96.0.10")) << Ip("addr show dev dummy0");
  EXPECT_FALSE(Has(Ip("route show table local"), "10.96.0.10")) << Ip("route show table local");
  EXPECT_FALSE(Has(Ipvsadm(), "10.96.0.10")) << Ipvsadm();
}

// IPv6 service addresses are bound and unbound like IPv4 ones; the route
// repair, which reads IPv4 tables only, leaves their local route (the
// kernel's own) alone instead of writing an IPv4 source into it.
TEST_F(MultiNicTest, IPv6ServiceAddress) {
  Start({"--enable-multi-nic-svc"});
  const std::string vip = "2001:db8:96::10";
  ASSERT_TRUE(Call("NewService", Svc<v1::NewServiceRequest>(vip)).ok()) << daemon_->Output();
  ExpectLogged("bind cluster [2001:db8:96::10] to dummy");
  EXPECT_TRUE(Has(Ip("-6 addr show dev dummy0"), "inet6 2001:db8:96::10/128 ")) << Ip("-6 addr show dev dummy0");
  const std::string local = LocalRoute("-6", vip);
  EXPECT_TRUE(Has(local, "local 2001:db8:96::10 dev dummy0 ")) << Ip("-6 route show table local");

  for (const char* rs : {"2001:db8:100::5", "2001:db8:10::7"}) {
    SCOPED_TRACE(rs);
    grpc::Status st = Call("NewDestination", Dest<v1::NewDestinationRequest>(vip, rs));
    ASSERT_TRUE(st.ok()) << st.ToString() << "\n" << daemon_->Output();
  }
  ExpectLogged("do dummy revise route successfully, src: [<nil>], ep: [[2001:db8:10::7 2001:db8:100::5]]");
  EXPECT_EQ(LocalRoute("-6", vip), local);
  EXPECT_TRUE(Has(Ipvsadm(), "-> [2001:db8:100::5]:8080 Masq 1 0 0")) << Ipvsadm();

  for (const char* rs : {"2001:db8:100::5", "2001:db8:10::7"}) {
    SCOPED_TRACE(rs);
    grpc::Status st = Call("DelDestination", Dest<v1::DelDestinationRequest>(vip, rs));
    EXPECT_TRUE(st.ok()) << st.ToString();
  }
  ExpectLogged("do dummy revise route successfully, src: [<nil>], ep: [[]]");

  ASSERT_TRUE(Call("DelService", Svc<v1::DelServiceRequest>(vip)).ok()) << daemon_->Output();
  ExpectLogged("unbind cluster [2001:db8:96::10] to dummy");
  ExpectLogged("clean svc [2001:db8:96::10] local route successfully");
  EXPECT_FALSE(Has(Ip("-6 addr show dev dummy0"), "2001:db8:96::10")) << Ip("-6 addr show dev dummy0");
  EXPECT_EQ(LocalRoute("-6", vip), "") << Ip("-6 route show table local");
}

// The switch with the dummy step done: the flag off leaves the gate off
// (nothing bound, no revision); SetMultiNICSupport turns it on and off.
TEST_F(MultiNicTest, SwitchWhenTheDummyDeviceIsThere) {
  ASSERT_TRUE(Has(Shell("/sbin/ip link add dummy0 type dummy && echo ok"), "ok"));
  Start({});
  ExpectLogged("ensure dummy device successfully");

  ASSERT_TRUE(Call("NewService", Svc<v1::NewServiceRequest>("10.96.0.20")).ok());
  ASSERT_TRUE(Call("NewDestination", Dest<v1::NewDestinationRequest>("10.96.0.20", "10.1.0.5")).ok());
  ExpectLogged("dummy route revise for new ep: [10.1.0.5], svc: [10.96.0.20]");
  EXPECT_FALSE(Has(daemon_->Output(), "to dummy")) << daemon_->Output();
  EXPECT_FALSE(Has(daemon_->Output(), "do dummy revise route")) << daemon_->Output();
  EXPECT_FALSE(Has(Ip("addr show dev dummy0"), "10.96.0.20"));

  EXPECT_TRUE(Switch(Enable(true)));
  ExpectLogged("multi nic svc support status is set to [true]");
  ASSERT_TRUE(Call("NewService", Svc<v1::NewServiceRequest>("10.96.0.21")).ok());
  EXPECT_TRUE(Has(Ip("-4 addr show dev dummy0"), "inet 10.96.0.21/32 ")) << Ip("-4 addr show dev dummy0");
  ASSERT_TRUE(Call("NewDestination", Dest<v1::NewDestinationRequest>("10.96.0.21", "10.1.0.5")).ok());
  EXPECT_EQ(LocalRoute("-4", "10.96.0.21"), "local 10.96.0.21 dev dummy0 proto kernel scope host src 192.168.10.2 ");
  // A service made while the gate was off has no address there to revise.
  EXPECT_EQ(Call("NewDestination", Dest<v1::NewDestinationRequest>("10.96.0.20", "10.2.0.5")),
            grpc::Status(grpc::Code::kUnknown,
                         "failed to revise route for multi nic svc crossing, svc:[10.96.0.20], eps:[[10.2.0.5 "
                         "10.1.0.5]]: failed to get or create the local route ,please check the net admin rights"));

  EXPECT_FALSE(Switch(Enable(false)));
  ExpectLogged("multi nic svc support status is set to [false]");
  EXPECT_TRUE(Switch(Enable(true)));
  EXPECT_FALSE(Switch(v1::SetMultiNICSupportRequest())) << "an empty request turns the gate off";
  ASSERT_TRUE(Call("DelService", Svc<v1::DelServiceRequest>("10.96.0.21")).ok());
  EXPECT_TRUE(Has(Ip("-4 addr show dev dummy0"), "inet 10.96.0.21/32 ")) << "gate off: the address stays bound";
}

// A start whose dummy step really fails: balsard runs in a user namespace
// of its own (busybox unshare -r), so it holds no CAP_NET_ADMIN over the
// network namespace and the kernel refuses to create dummy0. The switch then
// answers false whatever is asked. (Its IPVS requests are refused as well,
// so only the switch and the log are looked at.)
TEST_F(MultiNicTest, SwitchWhenTheDummyStepFailed) {
  Start({"--enable-multi-nic-svc"}, {"/bin/busybox", "unshare", "-r"});
  ExpectLogged("failed to ensure dummy device: operation not permitted");
  EXPECT_EQ(LineWith("failed to ensure dummy device").substr(0, 1), "E") << "at error level:\n" << daemon_->Output();
  EXPECT_FALSE(Has(daemon_->Output(), "ensure dummy device successfully")) << daemon_->Output();
  EXPECT_TRUE(Has(Shell("/sbin/ip link show dummy0"), "does not exist"));

  EXPECT_FALSE(Switch(Enable(true)));
  ExpectLogged("multi nic svc support status is set to [false]");
  EXPECT_FALSE(Switch(Enable(false)));
  EXPECT_FALSE(Switch(Enable(true)));
}

}  // namespace
}  // namespace e2e
