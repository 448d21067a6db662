// How balsactl reaches balsard: a gRPC client over
//   - the host side of the guest's virtio serial port (a Unix socket), with
//     a yamux session in the client role and one stream for the calls;
//   - vsock (CID and port);
//   - a plain Unix socket that serves gRPC directly (tests, relays).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "pkg/grpc/client.h"
#include "pkg/yamux/session.h"

namespace balsactl {

struct Target {
  enum class Kind { kSerial, kVsock, kUnix };
  Kind kind = Kind::kSerial;
  std::string address;  // a socket path, or "CID:PORT"
};

// An open connection. The client goes before the session it runs on.
struct Connection {
  std::unique_ptr<yamux::Session> session;  // serial port only
  std::unique_ptr<grpc::Client> client;

  Connection() = default;
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;
  ~Connection() { client.reset(); }
};

// Connects within timeout. Errors name the target, e.g.
// "connect unix:/run/x.sock: connection refused".
base::Result<Connection> Connect(const Target& target, std::chrono::milliseconds timeout);

}  // namespace balsactl
