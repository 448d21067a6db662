// grpc_interop_server: the real gRPC server with a test implementation of
// v1.IPVSService, on a Unix socket, for the foreign clients of the interop
// tests. Usage: grpc_interop_server SOCKET_PATH [WRITE_STALL_MS]
//
// Behaviour of the test implementation (kept in memory, no kernel):
//   NewService        stores vs; fails like the real conversion when vs is absent
//   GetService        the stored service with that address, or "no such service"
//   GetServices       all stored services (empty list: zero bytes)
//   Flush             forgets all services
//   UpdateService     with vs.scheduler "block": prints "blocking <method>",
//                     waits until the client cancels, prints "cancelled <method>"
//                     (stdout; also "grpc connection ended: ..." lines)
//   DelDestination    fails with the text in rs.address (tests grpc-message)
//   GetDestinations   answers vs.port real servers, each with a 100-byte address
//   SetMultiNICSupport  echoes enable
//   others            "not implemented"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/api/v1/api_service.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/grpc/server.h"

namespace {

class TestService : public v1::UnimplementedIPVSServiceServer {
 public:
  base::Result<v1::CommonResponse> NewService(Ctx&, const v1::NewServiceRequest& req) override {
    if (!req.has_vs()) {
      return base::Error::Wrap("convert to ipvs service", base::Error("virtual server should not be empty"));
    }
    std::lock_guard<std::mutex> lock(mu_);
    services_.push_back(req.vs());
    return v1::CommonResponse();
  }
  base::Result<v1::GetServiceResponse> GetService(Ctx&, const v1::GetServiceRequest& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& vs : services_) {
      if (vs.address() == req.vs().address()) {
        v1::GetServiceResponse resp;
        *resp.mutable_vs() = vs;
        return resp;
      }
    }
    return base::Error("no such service");
  }
  base::Result<v1::GetServicesResponse> GetServices(Ctx&, const v1::GetServicesRequest&) override {
    std::lock_guard<std::mutex> lock(mu_);
    v1::GetServicesResponse resp;
    for (const auto& vs : services_) *resp.add_vss() = vs;
    return resp;
  }
  base::Result<v1::CommonResponse> Flush(Ctx&, const v1::FlushRequest&) override {
    std::lock_guard<std::mutex> lock(mu_);
    services_.clear();
    return v1::CommonResponse();
  }
  base::Result<v1::CommonResponse> UpdateService(Ctx& ctx, const v1::UpdateServiceRequest& req) override {
    if (req.vs().scheduler() != "block") return v1::CommonResponse();
    std::printf("blocking %s\n", std::string(ctx.FullMethod()).c_str());
    std::fflush(stdout);
    // Polling keeps the test implementation trivial; the server sets the
    // flag when the client resets the stream or the connection goes away.
    for (int i = 0; i < 60000 && !ctx.Cancelled(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("cancelled %s\n", std::string(ctx.FullMethod()).c_str());
    std::fflush(stdout);
    return base::Error("was not cancelled");
  }
  base::Result<v1::CommonResponse> DelDestination(Ctx&, const v1::DelDestinationRequest& req) override {
    return base::Error(req.rs().address());
  }
  base::Result<v1::GetDestinationsResponse> GetDestinations(Ctx&, const v1::GetDestinationsRequest& req) override {
    v1::GetDestinationsResponse resp;
    for (uint32_t i = 0; i < req.vs().port(); i++) {
      v1::RealServer* rs = resp.add_rss();
      rs->set_address(std::string(100, 'a' + static_cast<char>(i % 26)));
      rs->set_port(i);
    }
    return resp;
  }
  base::Result<v1::SetMultiNICSupportResponse> SetMultiNICSupport(Ctx&,
                                                                  const v1::SetMultiNICSupportRequest& r) override {
    v1::SetMultiNICSupportResponse resp;
    resp.set_result(r.enable());
    return resp;
  }

 private:
  std::mutex mu_;  // guards services_
  std::vector<v1::VirtualServer> services_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH [WRITE_STALL_MS]\n", argv[0]);
    return 2;
  }
  grpc::ServerOptions options;
  if (argc > 2) options.write_stall_timeout = std::chrono::milliseconds(std::atoi(argv[2]));
  options.conn_error_log = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  static grpc::Server server(options);
  static TestService impl;
  v1::RegisterIPVSServiceServer(server, impl);
  server.SetInterceptor([](grpc::CallContext&, const std::function<grpc::Status()>& next) { return next(); });
  auto listener = backend::ListenUnix(argv[1]);
  if (!listener.ok()) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  base::Status st = server.Serve(**listener);
  std::fprintf(stderr, "serve: %s\n", st.ok() ? "ok" : st.error().Text().c_str());
  std::fflush(stderr);
  std::_Exit(1);  // connections may still run; nothing to clean up
}
