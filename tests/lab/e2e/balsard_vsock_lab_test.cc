// balsard end to end inside the guest: the real program serves
// v1.IPVSService on vsock, a client calls it over vsock loopback (CID 1),
// and the kernel's IPVS table is cross-checked with ipvsadm. The process
// moves into a network namespace of its own first, so balsard, its dummy
// device and the IPVS table it changes leave the shared guest untouched.
//
// balsard is always built with its IPVS service here: a call answered with
// status 2 "not implemented" means the wiring broke, and the tests fail.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "pkg/api/v1/api.pb.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/grpc/client.h"
#include "tests/lab/e2e/guest_daemon.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopbackCid = 1;
constexpr uint32_t kPort = 10000;
constexpr char kLog[] = "/tmp/e2e-balsard.log";
constexpr char kNotImplemented[] = "not implemented";
constexpr char kNotWired[] = "balsard answers \"not implemented\": its IPVS service is not wired in";

v1::VirtualServer VS(const std::string& addr, uint32_t port = 80) {
  v1::VirtualServer vs;
  vs.set_address(addr);
  vs.set_protocol("tcp");
  vs.set_port(port);
  vs.set_scheduler("rr");
  return vs;
}

v1::RealServer RS(const std::string& addr, int64_t weight) {
  v1::RealServer rs;
  rs.set_address(addr);
  rs.set_port(8080);
  rs.set_weight(weight);
  return rs;
}

class BalsardVsockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNET) != 0) {
      setup_error_ = new std::string("unshare(CLONE_NEWNET) failed: needs CAP_SYS_ADMIN");
      return;
    }
    Shell("/sbin/ip link set lo up");
    auto d = Daemon::Start({"/lab/bin/balsard", "--type", "vsock", "--vsock-port", std::to_string(kPort)}, kLog);
    if (!d.ok()) {
      setup_error_ = new std::string("start balsard: " + d.error().Text());
      return;
    }
    daemon_ = new Daemon(std::move(*d));
    auto client = Connect();
    if (!client.ok()) {
      setup_error_ = new std::string(client.error().Text() + "\nbalsard output:\n" + daemon_->Output());
      return;
    }
    client_ = client->release();
  }

  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    delete daemon_;  // kills balsard
    daemon_ = nullptr;
  }

  void SetUp() override { ASSERT_EQ(setup_error_, nullptr) << *setup_error_; }

  // A new client on a new vsock connection, once balsard listens.
  static base::Result<std::unique_ptr<grpc::Client>> Connect() {
    auto fd = DialVsockWhenReady(kLoopbackCid, kPort, 120s);
    if (!fd.ok()) return fd.error();
    return grpc::Client::Make(std::make_unique<backend::SocketConn>(std::move(*fd)));
  }

  static grpc::Status Call(const std::string& method, const google::protobuf::MessageLite& req,
                           std::string* raw = nullptr) {
    std::string answer;
    grpc::Status st = client_->Call("/v1.IPVSService/" + method, req.SerializeAsString(), &answer, 60s);
    if (raw != nullptr) *raw = answer;
    return st;
  }

  template <typename Resp>
  static grpc::Status CallFor(const std::string& method, const google::protobuf::MessageLite& req, Resp* resp) {
    std::string raw;
    grpc::Status st = Call(method, req, &raw);
    if (st.ok() && !resp->ParseFromString(raw)) return grpc::Status(grpc::Code::kInternal, "undecodable answer");
    return st;
  }

  // Whether balsard has its IPVS service, asked of balsard itself.
  static bool Wired() {
    grpc::Status st = Call("GetServices", v1::GetServicesRequest());
    return !(st.code() == grpc::Code::kUnknown && st.message() == kNotImplemented);
  }

  static std::string Ipvsadm() { return Squeeze(Shell("/sbin/ipvsadm -Ln")); }

  static inline std::string* setup_error_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline grpc::Client* client_ = nullptr;
};

// The transport works end to end and every method reaches the service.
TEST_F(BalsardVsockTest, ServesEveryMethodOverVsockLoopback) {
  ASSERT_TRUE(Wired()) << kNotWired;
  EXPECT_TRUE(Call("GetServices", v1::GetServicesRequest()).ok());
  // Every method is routed to the service: an empty request may be refused,
  // never with "not implemented". (SetMultiNICSupport would change state.)
  for (const char* m : {"NewService", "GetService", "UpdateService", "DelService", "Flush", "GetServices",
                        "NewDestination", "UpdateDestination", "DelDestination", "GetDestinations",
                        "GetServiceList"}) {
    SCOPED_TRACE(m);
    EXPECT_NE(Call(m, v1::FlushRequest()), grpc::Status(grpc::Code::kUnknown, kNotImplemented));
  }
  // A second connection is served next to the first.
  auto other = Connect();
  ASSERT_TRUE(other.ok()) << other.error().Text();
  std::string answer;
  grpc::Status st = (*other)->Call("/v1.IPVSService/GetServiceList", "", &answer, 60s);
  EXPECT_TRUE(st.ok()) << st.ToString();
}

TEST_F(BalsardVsockTest, EmptyTableListsArePresentButEmpty) {
  ASSERT_TRUE(Wired()) << kNotWired;
  ASSERT_TRUE(Call("Flush", v1::FlushRequest()).ok());
  EXPECT_EQ(Ipvsadm().find("TCP "), std::string::npos) << Ipvsadm();

  std::string raw;
  ASSERT_TRUE(Call("GetServiceList", v1::GetServiceListRequest(), &raw).ok());
  EXPECT_EQ(raw, std::string("\x0a\x00", 2)) << "sl must be present (and empty) on the wire";

  v1::GetServicesResponse services;
  ASSERT_TRUE(CallFor("GetServices", v1::GetServicesRequest(), &services).ok());
  EXPECT_EQ(services.vss_size(), 0);
}

TEST_F(BalsardVsockTest, ServiceLifecycleMatchesTheKernelTable) {
  ASSERT_TRUE(Wired()) << kNotWired;
  ASSERT_TRUE(Call("Flush", v1::FlushRequest()).ok());

  v1::NewServiceRequest add;
  *add.mutable_vs() = VS("10.0.0.1");
  ASSERT_TRUE(Call("NewService", add).ok());
  EXPECT_NE(Ipvsadm().find("TCP 10.0.0.1:80 rr"), std::string::npos) << Ipvsadm();

  // The kernel's refusal reaches the client unchanged.
  EXPECT_EQ(Call("NewService", add), grpc::Status(grpc::Code::kUnknown, "file exists"));

  v1::GetServiceRequest get;
  *get.mutable_vs() = VS("10.0.0.1");
  v1::GetServiceResponse got;
  ASSERT_TRUE(CallFor("GetService", get, &got).ok());
  EXPECT_EQ(got.vs().address(), "10.0.0.1");
  EXPECT_EQ(got.vs().protocol(), "TCP");
  EXPECT_EQ(got.vs().port(), 80u);
  EXPECT_EQ(got.vs().scheduler(), "rr");
  EXPECT_EQ(got.vs().flags(), 0u) << "the kernel's hashed bit is not answered";

  // A service without real servers is listed with vs only.
  v1::GetServiceListResponse list;
  ASSERT_TRUE(CallFor("GetServiceList", v1::GetServiceListRequest(), &list).ok());
  ASSERT_EQ(list.sl().si_size(), 1);
  EXPECT_EQ(list.sl().si(0).vs().address(), "10.0.0.1");
  EXPECT_EQ(list.sl().si(0).rs_size(), 0);

  for (auto [addr, weight] : {std::pair{"10.0.0.2", 1}, std::pair{"10.0.0.3", 2}}) {
    v1::NewDestinationRequest dest;
    *dest.mutable_vs() = VS("10.0.0.1");
    *dest.mutable_rs() = RS(addr, weight);
    ASSERT_TRUE(Call("NewDestination", dest).ok()) << addr;
  }
  const std::string table = Ipvsadm();
  EXPECT_NE(table.find("-> 10.0.0.2:8080 Masq 1 0 0"), std::string::npos) << table;
  EXPECT_NE(table.find("-> 10.0.0.3:8080 Masq 2 0 0"), std::string::npos) << table;

  v1::NewDestinationRequest no_rs;
  *no_rs.mutable_vs() = VS("10.0.0.1");
  EXPECT_EQ(Call("NewDestination", no_rs),
            grpc::Status(grpc::Code::kUnknown, "convert to ipvs dest: real server should not be empty"));

  ASSERT_TRUE(CallFor("GetServiceList", v1::GetServiceListRequest(), &list).ok());
  ASSERT_EQ(list.sl().si_size(), 1);
  ASSERT_EQ(list.sl().si(0).rs_size(), 2);
  for (const auto& rs : list.sl().si(0).rs()) {
    SCOPED_TRACE(rs.address());
    EXPECT_TRUE(rs.address() == "10.0.0.2" || rs.address() == "10.0.0.3");
    EXPECT_EQ(rs.port(), 8080u);
    EXPECT_EQ(rs.weight(), rs.address() == "10.0.0.2" ? 1 : 2);
  }

  v1::DelServiceRequest del;
  *del.mutable_vs() = VS("10.0.0.1");
  ASSERT_TRUE(Call("DelService", del).ok());
  EXPECT_EQ(Ipvsadm().find("10.0.0.1:80"), std::string::npos) << Ipvsadm();
  EXPECT_EQ(Call("DelService", del), grpc::Status(grpc::Code::kUnknown, "no such process"));

  // Flush empties a table that holds services.
  v1::NewServiceRequest a, b;
  *a.mutable_vs() = VS("10.0.1.1");
  *b.mutable_vs() = VS("10.0.1.2", 443);
  ASSERT_TRUE(Call("NewService", a).ok());
  ASSERT_TRUE(Call("NewService", b).ok());
  ASSERT_TRUE(Call("Flush", v1::FlushRequest()).ok());
  v1::GetServicesResponse services;
  ASSERT_TRUE(CallFor("GetServices", v1::GetServicesRequest(), &services).ok());
  EXPECT_EQ(services.vss_size(), 0);
  EXPECT_EQ(Ipvsadm().find("TCP "), std::string::npos) << Ipvsadm();
}

// Operation-log lines on standard error: severity letter, MMDD, local time
// with microseconds, the pid right-aligned in seven columns, file:line] and
// the message.
TEST_F(BalsardVsockTest, OperationLogLineLayout) {
  ASSERT_TRUE(Wired()) << kNotWired;
  ASSERT_TRUE(Call("Flush", v1::FlushRequest()).ok());
  v1::NewServiceRequest add;
  *add.mutable_vs() = VS("10.0.2.1");
  ASSERT_TRUE(Call("NewService", add).ok());
  v1::NewDestinationRequest dest;
  *dest.mutable_vs() = VS("10.0.2.1");
  *dest.mutable_rs() = RS("10.0.2.9", 1);
  ASSERT_TRUE(Call("NewDestination", dest).ok());

  const std::string message = "dummy route revise for new ep: [10.0.2.9], svc: [10.0.2.1]";
  ASSERT_TRUE(daemon_->WaitForOutput(message + "\n", 60s).ok()) << daemon_->Output();
  char pid[16];
  std::snprintf(pid, sizeof pid, "%7d", static_cast<int>(daemon_->pid()));
  const std::regex layout("I(0[1-9]|1[0-2])(0[1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\.[0-9]{6} " +
                          std::string(pid) + " [A-Za-z0-9_.-]+:[0-9]+\\] " + std::regex_replace(message, std::regex(R"([\[\]\.])"), R"(\$&)"));
  bool found = false;
  const std::string out = daemon_->Output();
  size_t start = 0;
  while (start < out.size() && !found) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    found = std::regex_match(out.substr(start, end - start), layout);
    start = end + 1;
  }
  EXPECT_TRUE(found) << "no operation-log line in the expected layout for \"" << message << "\" in:\n" << out;
  ASSERT_TRUE(Call("Flush", v1::FlushRequest()).ok());
}

}  // namespace
}  // namespace e2e
