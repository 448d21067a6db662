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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/service/bench_client.h"
#include "pkg/backend/vsock/vsock.h"
#include "pkg/api/v1/service_server.h"
#include "pkg/grpc/server.h"
#include "pkg/service/service.h"

namespace {

using bench::Clock;
using bench::Since;
constexpr uint32_t kPort = 7421;

class Ctx : public grpc::CallContext {
 public:
  std::string_view FullMethod() const override { return "/v1.IPVSService/Bench"; }
  bool Cancelled() const override { return false; }
  grpc::Status Intercept(const std::function<grpc::Status()>& next) override { return next(); }
};

bool Fill(v1::IPVSServiceServer& svc, int n) {
  Ctx ctx;
  if (!svc.Flush(ctx, {}).ok()) return false;
  for (int i = 0; i < n; ++i) {
    v1::NewServiceRequest s;
    *s.mutable_vs() = bench::Service(i);
    if (auto r = svc.NewService(ctx, s); !r.ok()) {
      std::fprintf(stderr, "new service: %s\n", r.error().Text().c_str());
      return false;
    }
    for (int net : {200, 201}) {
      v1::NewDestinationRequest d;
      *d.mutable_vs() = s.vs();
      *d.mutable_rs() = bench::Real(net, i);
      if (auto r = svc.NewDestination(ctx, d); !r.ok()) {
        std::fprintf(stderr, "new destination: %s\n", r.error().Text().c_str());
        return false;
      }
    }
  }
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
  v1::ServiceServer impl(std::move(*svc));
  grpc::Server server;
  v1::RegisterIPVSServiceServer(server, impl);
  vsock::vsockConn backend(kPort);
  auto listener = backend.Listen();
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().Text().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(**listener); });
  auto client = bench::DialLoopback(kPort);
  if (!client || !Fill(impl, n)) return 1;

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

  const int calls = 500;
  bench::Percentiles get, add;
  if (!bench::OperationLatencies(*client, n, calls, &get, &add)) return 1;
  long rss = RssKiB();

  std::printf("service bench: %d services x 2 real servers, gRPC over vsock loopback (guest under TCG)\n", n);
  std::printf("  GetServiceList: %.3f s (%zu bytes), ipvsadm -Ln %.3f s, ratio %.2f (target <= 1.5)\n", ours,
              out.size(), theirs, ours / theirs);
  std::printf("  GetService:     p50 %.0f us, p99 %.0f us (%d calls)\n", get.p50_us, get.p99_us, calls);
  std::printf("  NewDestination: p50 %.0f us, p99 %.0f us (%d calls)\n", add.p50_us, add.p99_us, calls);
  std::printf("  RSS after load: %.1f MB (server, object and client in one process)\n", rss / 1024.0);

  Ctx ctx;
  (void)impl.Flush(ctx, {});
  client.reset();
  (*listener)->Close();
  serving.join();
  return 0;
}
