// service_bench: the virtual-service object behind the gRPC server on vsock
// loopback, in the guest.
//
// Fills the IPVS table with N services (default 10,000) of 2 real servers
// each through the object, then prints:
//   - GetServiceList over gRPC on vsock (the whole answer received and
//     decoded) against "ipvsadm -Ln" on the same table (target ratio <= 1.5);
//   - the median and 99th percentile latency of GetService and of
//     NewDestination over the same connection;
//   - this process's RSS after the load (server, object and client together).
// Figures only; nothing is asserted.
#include <sys/socket.h>
#include <unistd.h>
#include <linux/vm_sockets.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/backend/socket_conn.h"
#include "pkg/backend/vsock/vsock.h"
#include "pkg/grpc/client.h"
#include "pkg/grpc/server.h"
#include "pkg/service/service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPort = 7421;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string Addr(int net, int i) {
  return "10." + std::to_string(net) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

class Ctx : public grpc::CallContext {
 public:
  std::string_view FullMethod() const override { return "/v1.IPVSService/Bench"; }
  bool Cancelled() const override { return false; }
  grpc::Status Intercept(const std::function<grpc::Status()>& next) override { return next(); }
};

std::unique_ptr<grpc::Client> DialLoopback() {
  int fd = socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_vm sa{};
  sa.svm_family = AF_VSOCK;
  sa.svm_cid = VMADDR_CID_LOCAL;
  sa.svm_port = kPort;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return nullptr;
  }
  auto client = grpc::Client::Make(std::make_unique<backend::SocketConn>(base::Fd(fd)));
  return client.ok() ? std::move(*client) : nullptr;
}

bool Fill(service::IPVSService& svc, int n) {
  Ctx ctx;
  if (!svc.Flush(ctx, {}).ok()) return false;
  for (int i = 0; i < n; ++i) {
    v1::NewServiceRequest s;
    s.mutable_vs()->set_address(Addr(100, i));
    s.mutable_vs()->set_protocol("tcp");
    s.mutable_vs()->set_port(80);
    s.mutable_vs()->set_scheduler("rr");
    if (auto r = svc.NewService(ctx, s); !r.ok()) {
      std::fprintf(stderr, "new service: %s\n", r.error().Text().c_str());
      return false;
    }
    for (int net : {200, 201}) {
      v1::NewDestinationRequest d;
      *d.mutable_vs() = s.vs();
      d.mutable_rs()->set_address(Addr(net, i));
      d.mutable_rs()->set_port(8080);
      d.mutable_rs()->set_weight(1);
      if (auto r = svc.NewDestination(ctx, d); !r.ok()) {
        std::fprintf(stderr, "new destination: %s\n", r.error().Text().c_str());
        return false;
      }
    }
  }
  return true;
}

// Median and 99th percentile in microseconds of `calls` runs of one call.
bool Latency(grpc::Client& c, const char* method, const std::function<std::string(int)>& request, int calls,
             double* p50, double* p99) {
  std::vector<double> us;
  std::string out;
  for (int i = 0; i < calls; ++i) {
    std::string req = request(i);
    auto t0 = Clock::now();
    auto st = c.Call(method, req, &out);
    us.push_back(Since(t0) * 1e6);
    if (!st.ok()) {
      std::fprintf(stderr, "%s: %s\n", method, st.message().c_str());
      return false;
    }
  }
  std::sort(us.begin(), us.end());
  *p50 = us[us.size() / 2];
  *p99 = us[us.size() * 99 / 100];
  return true;
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto svc = service::NewIPVSService(false);
  if (!svc.ok()) {
    std::fprintf(stderr, "%s\n", svc.error().Text().c_str());
    return 1;
  }
  grpc::Server server;
  (*svc)->Register(server);
  vsock::vsockConn backend(kPort);
  auto listener = backend.Listen();
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(**listener); });
  auto client = DialLoopback();
  if (!client || !Fill(**svc, n)) return 1;

  std::string out;
  auto t0 = Clock::now();
  auto st = client->Call("/v1.IPVSService/GetServiceList", "", &out, std::chrono::seconds(600));
  v1::GetServiceListResponse list;
  bool parsed = st.ok() && list.ParseFromString(out);
  double ours = Since(t0);
  if (!parsed || list.sl().si_size() != n) {
    std::fprintf(stderr, "GetServiceList: %s (%d items)\n", st.message().c_str(), list.sl().si_size());
    return 1;
  }
  t0 = Clock::now();
  if (std::system("ipvsadm -Ln > /tmp/service_bench.list") != 0) return 1;
  double theirs = Since(t0);

  double g50 = 0, g99 = 0, n50 = 0, n99 = 0;
  auto get = [](int i) {
    v1::GetServiceRequest r;
    r.mutable_vs()->set_address(Addr(100, i % 10000));
    r.mutable_vs()->set_protocol("tcp");
    r.mutable_vs()->set_port(80);
    return r.SerializeAsString();
  };
  auto add = [](int i) {
    v1::NewDestinationRequest r;
    r.mutable_vs()->set_address(Addr(100, 0));
    r.mutable_vs()->set_protocol("tcp");
    r.mutable_vs()->set_port(80);
    r.mutable_rs()->set_address(Addr(202, i));
    r.mutable_rs()->set_port(8080);
    r.mutable_rs()->set_weight(1);
    return r.SerializeAsString();
  };
  const int calls = 500;
  if (!Latency(*client, "/v1.IPVSService/GetService", get, calls, &g50, &g99)) return 1;
  if (!Latency(*client, "/v1.IPVSService/NewDestination", add, calls, &n50, &n99)) return 1;
  long rss = RssKiB();

  std::printf("service bench: %d services x 2 real servers, gRPC over vsock loopback (guest under TCG)\n", n);
  std::printf("  GetServiceList: %.3f s (%zu bytes), ipvsadm -Ln %.3f s, ratio %.2f (target <= 1.5)\n", ours,
              out.size(), theirs, ours / theirs);
  std::printf("  GetService:     p50 %.0f us, p99 %.0f us (%d calls)\n", g50, g99, calls);
  std::printf("  NewDestination: p50 %.0f us, p99 %.0f us (%d calls)\n", n50, n99, calls);
  std::printf("  RSS after load: %.1f MB (server, object and client in one process)\n", rss / 1024.0);

  Ctx ctx;
  (void)(*svc)->Flush(ctx, {});
  client.reset();
  (*listener)->Close();
  serving.join();
  return 0;
}
