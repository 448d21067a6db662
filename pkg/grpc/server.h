// A unary-only gRPC server over plaintext HTTP/2 (libnghttp2), serving any
// backend::Listener: a vsock listener, a yamux session, a test's Unix socket.
//
// Usage: build one Server at start-up, RegisterMethod() every method (or let a
// service's Register function do it), SetInterceptor() once, then call
// Serve(listener) for each listener the transport hands out, for ever.
//
// Threads: Serve() runs the accept loop on the caller's thread. Each accepted
// connection gets a thread of its own that reads the Conn and drives its
// HTTP/2 session; each call runs on a thread of its own (idle call threads
// are reused), so a slow operation never blocks other calls of the same
// connection.
//
// HTTP/2 and gRPC limits (see ServerOptions for the defaults):
//   - SETTINGS sent first: MAX_FRAME_SIZE 16384, MAX_CONCURRENT_STREAMS 100,
//     MAX_HEADER_LIST_SIZE 64 KiB, INITIAL_WINDOW_SIZE 1 MiB (and a 4 MiB
//     connection window). Streams beyond the limit are refused.
//   - received messages over 4 MiB fail with RESOURCE_EXHAUSTED
//     "grpc: received message larger than max (<n> vs. 4194304)" before they
//     are buffered; answers up to 2 GiB - 1 are sent.
//   - the client preface and first SETTINGS must arrive within 120 s of
//     accept, else the connection is closed.
//   - a write to the peer that makes no progress for 120 s closes the
//     connection (a client that never reads cannot pin the server).
//   - protocol errors (bad preface, bad frames, floods) end only the
//     connection concerned; the server keeps accepting.
// Errors are answered Trailers-Only (one HEADERS frame with END_STREAM) with
// a percent-encoded grpc-message; successes as HEADERS, DATA, trailers.
//
// Routing and server-made statuses:
//   path without '/' between service and method -> 8 "malformed method name: %q"
//   unregistered service -> 12 "unknown service <service>"
//   unregistered method  -> 12 "unknown method <method> for service <service>"
//   compressed messages  -> 12/13 (only identity encoding is supported)
//   bad content-type     -> HTTP 415 with 3 "invalid gRPC request content-type %q"
// A request stream that ends without one whole message answers 2 "EOF"
// (nothing) or 2 "unexpected EOF" (truncated); END_STREAM on the HEADERS
// frame counts as an empty body. A call starts as soon as its one message
// is in; data after it is ignored, and an answer that goes out before the
// client's END_STREAM is followed by RST_STREAM(NO_ERROR).
//
// Not done: grpc-timeout is not turned into a server-side deadline (the
// client's own deadline still cancels the call with RST_STREAM); there is no
// keepalive ping and no ping-strike policy (nghttp2's flood limits on
// queued PING/SETTINGS answers and on stream resets apply instead).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "pkg/backend/conn.h"
#include "pkg/grpc/status.h"

namespace grpc {

class Timer;
class WorkerPool;

inline constexpr size_t kMaxReceiveMessage = 4 * 1024 * 1024;   // 4194304
inline constexpr size_t kMaxSendMessage = 2147483647;          // 2 GiB - 1

struct ServerOptions {
  size_t max_receive_message = kMaxReceiveMessage;
  size_t max_send_message = kMaxSendMessage;
  std::chrono::milliseconds handshake_timeout{120'000};
  std::chrono::milliseconds write_stall_timeout{120'000};
  uint32_t max_concurrent_streams = 100;
  uint32_t max_header_list_size = 64 * 1024;
  uint32_t initial_window_size = 1024 * 1024;
  uint32_t connection_window_size = 4 * 1024 * 1024;
  // Receives one line per connection that ends on an error (bad preface,
  // protocol error, stalled peer), e.g. for the structured log. Optional.
  std::function<void(const std::string&)> conn_error_log;
};

// What a call's handler and interceptor can see of the call.
// Thread safety: all methods may be called from any thread.
class CallContext {
 public:
  virtual ~CallContext() = default;
  // The full method path, e.g. "/v1.IPVSService/NewService".
  virtual std::string_view FullMethod() const = 0;
  // True once the client cancelled the call or the connection went away;
  // the answer of a cancelled call is dropped.
  virtual bool Cancelled() const = 0;
  // Runs next through the server's unary interceptor (or directly when
  // there is none) and returns what the interceptor returns. Handlers call
  // it after decoding the request, around the operation.
  virtual Status Intercept(const std::function<Status()>& next) = 0;
};

// One method: decodes request (the message bytes, without the 5-byte
// prefix), runs the operation and, on OK, sets *response to the encoded
// answer. A decoding failure is answered by the handler itself as
// 13 "grpc: error unmarshalling request: <err>".
using MethodHandler =
    std::function<Status(CallContext& ctx, std::string_view request, std::string* response)>;

// The unary interceptor: gets the call (ctx.FullMethod() names it) and the
// continuation that runs the operation; returns the call's status. The
// program installs BadRequestLogger here to time every call.
using UnaryInterceptor = std::function<Status(CallContext& ctx, const std::function<Status()>& next)>;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Closes every connection and waits for their threads and calls to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a handler under its full path "/<service>/<method>". Call
  // before the first Serve(); a second registration of a path replaces it.
  void RegisterMethod(std::string_view full_method, MethodHandler handler);

  // Installs the unary interceptor. Call before the first Serve().
  void SetInterceptor(UnaryInterceptor interceptor);

  // Accepts and serves connections until Accept() fails; then closes the
  // listener and returns the accept error. Passing failures (out of
  // descriptors or memory, an aborted connection) are retried after a
  // pause of 5 ms doubling up to 1 s instead. Connections already accepted keep
  // being served after Serve returns (until they end or the server is
  // destroyed). May be called again, with a new listener, after it returns.
  base::Status Serve(backend::Listener& listener);

  // Serves one already-accepted connection on the calling thread until it
  // ends. Used by Serve's connection threads, the fuzz target and tests.
  void ServeConn(std::unique_ptr<backend::Conn> conn);

  // Connections being served right now (for tests and diagnostics).
  size_t ActiveConnections() const;

  const ServerOptions& options() const { return options_; }

 private:
  friend class Connection;
  struct Methods;

  // Looks up the handler of a path or makes the routing status.
  Status Route(std::string_view path, const MethodHandler** handler) const;
  Status RunInterceptor(CallContext& ctx, const std::function<Status()>& next) const;

  const ServerOptions options_;
  std::unique_ptr<Timer> timer_;      // deadlines of all connections
  std::unique_ptr<WorkerPool> workers_;  // runs the calls of all connections
  std::unique_ptr<Methods> methods_;  // written before serving, read-only after
  UnaryInterceptor interceptor_;      // written before serving, read-only after

  mutable base::Mutex conns_mu_;  // guards the block below
  base::CondVar conns_cv_;
  std::map<uint64_t, backend::Conn*> live_conns_ GUARDED_BY(conns_mu_);
  uint64_t next_conn_id_ GUARDED_BY(conns_mu_) = 0;
  size_t conn_threads_ GUARDED_BY(conns_mu_) = 0;
  bool stopping_ GUARDED_BY(conns_mu_) = false;
};

}  // namespace grpc
