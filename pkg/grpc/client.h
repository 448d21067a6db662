// A small unary gRPC client over one backend::Conn (plaintext HTTP/2), for
// host tools and tests. Calls on one Client may run from several threads at
// once; they share the connection as concurrent HTTP/2 streams.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/backend/conn.h"
#include "pkg/grpc/status.h"

namespace grpc {

class Client {
 public:
  // Takes the connection and starts its reader thread. The HTTP/2 preface
  // is sent at once.
  static base::Result<std::unique_ptr<Client>> Make(std::unique_ptr<backend::Conn> conn);
  // Closes the connection; calls still waiting fail with UNAVAILABLE.
  ~Client();

  // Sends request (encoded message bytes) to full_method, e.g.
  // "/v1.IPVSService/GetServices", and waits up to timeout for the answer.
  // OK: *response holds the answer bytes. Otherwise the server's status, or
  // UNAVAILABLE when the connection failed, DEADLINE_EXCEEDED on time-out.
  Status Call(std::string_view full_method, std::string_view request, std::string* response,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  class Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace grpc
