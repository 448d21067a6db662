// Fuzz target: bytes from a client, fed through the server's HTTP/2 session,
// request framing, routing and the v1.IPVSService handlers (message
// decoding included), exactly as a connection would deliver them.
//
// The first input byte picks the read size (1..256 bytes per Read), so
// frames and messages also arrive split at every boundary.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pkg/api/v1/api_service.h"
#include "pkg/grpc/server.h"

namespace {

// A Conn that hands out the input and swallows the server's output.
class InputConn : public backend::Conn {
 public:
  InputConn(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (closed_) return base::Error("use of closed network connection");
    const size_t take = std::min({n, chunk_, size_ - off_});
    std::memcpy(buf, data_ + off_, take);
    off_ += take;
    return take;  // 0 at the end: the peer hung up
  }
  base::Status Write(const void*, size_t) override {
    if (closed_) return base::Error("use of closed network connection");
    return base::Ok();
  }
  void Close() override { closed_ = true; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t off_ = 0;
  const size_t chunk_;
  std::atomic<bool> closed_{false};  // Close() may come from a call thread
};

grpc::Server& TheServer() {
  static auto* impl = new v1::UnimplementedIPVSServiceServer();
  static auto* server = [] {
    auto* s = new grpc::Server();
    v1::RegisterIPVSServiceServer(*s, *impl);
    s->SetInterceptor([](grpc::CallContext&, const std::function<grpc::Status()>& next) { return next(); });
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t{data[0]} + 1;
  TheServer().ServeConn(std::make_unique<InputConn>(data + 1, size - 1, chunk));
  return 0;
}
