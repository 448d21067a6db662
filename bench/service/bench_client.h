// Client-side helpers shared by the guest benchmarks that drive the IPVS
// service over gRPC on vsock loopback (service_bench, balsard_rss_bench):
// the benchmark's address plan, dialling, loading the table and timing
// calls. Header only; benchmarks print figures and assert nothing.
#pragma once

#include <sys/socket.h>
#include <unistd.h>
#include <linux/vm_sockets.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/v1/api.pb.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/grpc/client.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Address number i (0 <= i < 62,500) of the benchmark's network "10.<net>".
inline std::string Addr(int net, int i) {
  return "10." + std::to_string(net) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// Virtual service i of the load: 10.100.x.y:80/tcp, round robin.
inline v1::VirtualServer Service(int i) {
  v1::VirtualServer vs;
  vs.set_address(Addr(100, i));
  vs.set_protocol("tcp");
  vs.set_port(80);
  vs.set_scheduler("rr");
  return vs;
}

// Real server i of network net for a service: <addr>:8080, weight 1.
inline v1::RealServer Real(int net, int i) {
  v1::RealServer rs;
  rs.set_address(Addr(net, i));
  rs.set_port(8080);
  rs.set_weight(1);
  return rs;
}

// A gRPC client on a vsock stream to this machine's own port (loopback);
// null when the connection cannot be made.
inline std::unique_ptr<grpc::Client> DialLoopback(uint32_t port) {
  int fd = socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_vm sa{};
  sa.svm_family = AF_VSOCK;
  sa.svm_cid = VMADDR_CID_LOCAL;
  sa.svm_port = port;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return nullptr;
  }
  auto client = grpc::Client::Make(std::make_unique<backend::SocketConn>(base::Fd(fd)));
  return client.ok() ? std::move(*client) : nullptr;
}

// One unary call whose answer is not needed; false (and a line on stderr)
// when it fails.
inline bool CallOk(grpc::Client& c, const char* method, const std::string& request) {
  std::string out;
  auto st = c.Call(method, request, &out);
  if (!st.ok()) std::fprintf(stderr, "%s: %s\n", method, st.message().c_str());
  return st.ok();
}

// Loads services [0, n) with real servers in 10.200 and 10.201 through the
// server's NewService and NewDestination methods.
inline bool LoadOverGrpc(grpc::Client& c, int n) {
  for (int i = 0; i < n; ++i) {
    v1::NewServiceRequest s;
    *s.mutable_vs() = Service(i);
    if (!CallOk(c, "/v1.IPVSService/NewService", s.SerializeAsString())) return false;
    for (int net : {200, 201}) {
      v1::NewDestinationRequest d;
      *d.mutable_vs() = s.vs();
      *d.mutable_rs() = Real(net, i);
      if (!CallOk(c, "/v1.IPVSService/NewDestination", d.SerializeAsString())) return false;
    }
  }
  return true;
}

struct Percentiles {
  double p50_us = 0;
  double p99_us = 0;
};

// Median and 99th percentile in microseconds of `calls` runs of one call,
// request(i) giving the i-th request's bytes.
inline bool Latency(grpc::Client& c, const char* method, const std::function<std::string(int)>& request, int calls,
                    Percentiles* p) {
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
  p->p50_us = us[us.size() / 2];
  p->p99_us = us[us.size() * 99 / 100];
  return true;
}

// The GetService and NewDestination latencies of the service benchmark:
// GetService over the n loaded services, NewDestination adding real servers
// 10.202.x.y to service 0 (so the table grows by `calls` real servers).
inline bool OperationLatencies(grpc::Client& c, int n, int calls, Percentiles* get, Percentiles* add) {
  auto get_req = [n](int i) {
    v1::GetServiceRequest r;
    *r.mutable_vs() = Service(i % n);
    r.mutable_vs()->clear_scheduler();
    return r.SerializeAsString();
  };
  auto add_req = [](int i) {
    v1::NewDestinationRequest r;
    *r.mutable_vs() = Service(0);
    r.mutable_vs()->clear_scheduler();
    *r.mutable_rs() = Real(202, i);
    return r.SerializeAsString();
  };
  return Latency(c, "/v1.IPVSService/GetService", get_req, calls, get) &&
         Latency(c, "/v1.IPVSService/NewDestination", add_req, calls, add);
}

}  // namespace bench
