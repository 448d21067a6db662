// A small unary gRPC client over one backend::Conn (plaintext HTTP/2), for
// host tools and tests. Calls on one Client may run from several threads at
// once; they share the connection as concurrent HTTP/2 streams.
//
// Threads: a reader thread reads the Conn and a writer thread writes it. A
// write that waits (for the peer's HTTP/2 or transport window, or a full
// socket) never stops the reading, so large requests and answers can flow
// both ways at once, and a call's time-out holds while its request is still
// waiting to go out.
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
  // Takes the connection, sends the HTTP/2 preface and starts the reader
  // and writer threads. Fails when the preface cannot be written.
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
