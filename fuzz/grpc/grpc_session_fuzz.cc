// Fuzz target: bytes from a client, fed to the server codec (HTTP/2 session,
// request framing, routing, flow control and budget) and every whole
// request run through the v1.IPVSService handlers (message decoding
// included) and answered, single-threaded, as a connection would.
//
// The first input byte picks the feed size (1..256 bytes per Feed), so
// frames and messages also arrive split at every boundary.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>
#include <string>

#include "pkg/api/v1/api_service.h"
#include "pkg/grpc/codec.h"
#include "pkg/grpc/server.h"

namespace {

class Events : public grpc::CodecEvents {
 public:
  explicit Events(grpc::Server& server) : server_(server) {}
  grpc::Status Route(std::string_view path, const grpc::MethodHandler** handler) override {
    return server_.Route(path, handler);
  }
  bool OnRequest(grpc::Request& req) override {
    pending_.push_back(std::move(req));
    return true;
  }
  void OnStreamClosed(int32_t) override {}
  void OnHandshake() override {}

  std::vector<grpc::Request> pending_;

 private:
  grpc::Server& server_;
};

class Ctx : public grpc::CallContext {
 public:
  explicit Ctx(std::string path) : path_(std::move(path)) {}
  std::string_view FullMethod() const override { return path_; }
  bool Cancelled() const override { return false; }
  grpc::Status Intercept(const std::function<grpc::Status()>& next) override { return next(); }

 private:
  std::string path_;
};

grpc::Server& TheServer() {
  static auto* impl = new v1::UnimplementedIPVSServiceServer();
  static auto* server = [] {
    auto* s = new grpc::Server();
    v1::RegisterIPVSServiceServer(*s, *impl);
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  grpc::ByteBudget budget(64 << 20);
  Events events(TheServer());
  grpc::ServerCodec codec(grpc::CodecOptions{}, budget, events);
  if (!codec.Start().ok()) return 0;
  std::string out;
  for (size_t off = 1; off < size && !codec.Finished(); off += chunk) {
    if (!codec.Feed(data + off, std::min(chunk, size - off)).ok()) break;
    for (grpc::Request& req : events.pending_) {
      Ctx ctx(req.path);
      std::string response;
      grpc::Status st = (*req.handler)(ctx, req.message, &response);
      codec.Answer(req.stream_id, st, std::move(response));
    }
    events.pending_.clear();
    out.clear();
    if (!codec.TakeOutput(&out, SIZE_MAX).ok()) break;
  }
  return 0;
}
