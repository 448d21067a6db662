// grpc_bench: unary round trips over a Unix socket to the in-process server
// (v1.IPVSService/SetMultiNICSupport on a trivial implementation, through
// the interceptor), measured from the client. Prints p50, p99 and the rate.
// Usage: grpc_bench [CALLS] [PARALLEL_CLIENTS]. Target: p50 <= 40 us.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkg/api/v1/api_service.h"
#include "pkg/grpc/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends the request's flag straight back, so a round trip measures the gRPC stack and message
// coding rather than any work in the handler. It keeps no state, so calls from several connections
// can overlap without a lock.
class EchoNIC : public v1::UnimplementedIPVSServiceServer {
 public:
  base::Result<v1::SetMultiNICSupportResponse> SetMultiNICSupport(Ctx&,
                                                                  const v1::SetMultiNICSupportRequest& r) override {
    v1::SetMultiNICSupportResponse resp;
    resp.set_result(r.enable());
    return resp;
  }
};

// Runs calls round trips on one client; returns each one's time in ns.
std::vector<double> Run(grpc::Client& client, int calls) {
  v1::SetMultiNICSupportRequest req;
  req.set_enable(true);
  // Encoded once, ahead of the loop: the timed span covers a call with ready bytes, and the answer
  // is left undecoded.
  const std::string bytes = req.SerializeAsString();
  std::vector<double> ns;
  ns.reserve(calls);
  std::string resp;
  for (int i = 0; i < calls; i++) {
    const auto t0 = Clock::now();
    grpc::Status st = client.Call("/v1.IPVSService/SetMultiNICSupport", bytes, &resp);
    const auto t1 = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "call failed: %s\n", st.ToString().c_str());
      // Ends the whole process, even when called from one of the parallel threads, so a failed
      // call never enters the figures.
      std::exit(1);
    }
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return ns;
}

double Percentile(std::vector<double>& v, double p) {
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 4;
  EchoNIC impl;
  grpc::Server server;
  v1::RegisterIPVSServiceServer(server, impl);
  server.SetInterceptor([](grpc::CallContext&, const std::function<grpc::Status()>& next) {
    const auto t0 = Clock::now();  // what the timing interceptor costs
    grpc::Status st = next();
    if (Clock::now() - t0 > std::chrono::milliseconds(500)) std::fprintf(stderr, "slow call\n");
    return st;
  });
  grpc::testing::ServingServer serving(server);
  if (!serving.ok()) return 1;

  auto client = serving.Connect();
  // The samples are dropped, which keeps the cost of the first calls out of the percentiles.
  Run(*client, 1000);  // warm-up
  std::vector<double> ns = Run(*client, calls);
  const double p50 = Percentile(ns, 0.50), p99 = Percentile(ns, 0.99);
  std::printf("grpc unary round trip, 1 client, %d calls: p50 %.1f us, p99 %.1f us (target p50 <= 40 us)\n", calls,
              p50 / 1000, p99 / 1000);

  std::vector<std::unique_ptr<grpc::Client>> clients;
  // Connected before the clock starts, so the rate does not include connection set-up.
  for (int i = 0; i < parallel; i++) clients.push_back(serving.Connect());
  std::vector<std::vector<double>> results(parallel);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < parallel; i++) {
    // i is captured by value because the loop goes on changing it. Each thread uses its own client
    // and writes its own element of the presized results, so no lock is needed. The division drops
    // a remainder, which is why the rate below counts the collected samples instead of using
    // calls.
    threads.emplace_back([&, i] { results[i] = Run(*clients[i], calls / parallel); });
  }
  // The elapsed time runs until the slowest thread has finished, and results may be read only
  // after these joins.
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& r : results) all.insert(all.end(), r.begin(), r.end());
  std::printf("grpc unary round trip, %d connections in parallel: %.0f calls/s, p50 %.1f us, p99 %.1f us\n",
              parallel, static_cast<double>(all.size()) / secs, Percentile(all, 0.5) / 1000,
              Percentile(all, 0.99) / 1000);
  return 0;
}
