/*
 * Dials the target, wraps the descriptor as a backend::Conn and builds the gRPC client on top of
 * it. The vsock and plain Unix paths give the client the socket itself, while the remaining kind
 * runs a yamux client session over it and gives the client one opened stream. A failed step
 * returns at once, so a Connection comes back only after its client was made.
 */
#include "tools/balsactl/connect.h"

#include "pkg/backend/socket_conn.h"
#include "tools/common/dial.h"

namespace balsactl {

base::Result<Connection> Connect(const Target& target, std::chrono::milliseconds timeout) {
  Connection c;
  std::unique_ptr<backend::Conn> conn;
  if (target.kind == Target::Kind::kVsock) {
    auto addr = tools::ParseVsockAddress(target.address);
    if (!addr.ok()) return std::move(addr).error();
    auto fd = tools::DialVsock(*addr, timeout);
    if (!fd.ok()) return std::move(fd).error();
    conn = std::make_unique<backend::SocketConn>(std::move(*fd));
  } else {
    auto fd = tools::DialUnixTimeout(target.address, timeout);
    if (!fd.ok()) return std::move(fd).error();
    if (target.kind == Target::Kind::kUnix) {
      conn = std::make_unique<backend::SocketConn>(std::move(*fd));
    } else {
      yamux::Config config;
      config.enable_keepalive = false;  // one short-lived command
      config.connection_write_timeout = timeout;
      config.log_sink = [](std::string_view) {};  // failures reach the user as call errors
      auto session = yamux::Session::Client(std::move(*fd), std::move(config));
      if (!session.ok()) return base::Error::Wrap("yamux session", std::move(session).error());
      auto stream = (*session)->Open();
      if (!stream.ok()) return base::Error::Wrap("open yamux stream", std::move(stream).error());
      // The stream runs over the session, so c must own it: left local, it would be destroyed on
      // return.
      c.session = std::move(*session);
      conn = std::move(*stream);
    }
  }
  auto client = grpc::Client::Make(std::move(conn));
  if (!client.ok()) return base::Error::Wrap("grpc client", std::move(client).error());
  c.client = std::move(*client);
  return c;
}

}  // namespace balsactl
