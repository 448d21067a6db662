// A unary-only gRPC server over plaintext HTTP/2 (libnghttp2), serving any
// backend::Listener: a vsock listener, a yamux session, a test's Unix socket.
//
// Usage: build one Server at start-up, RegisterMethod() every method (or let a
// service's Register function do it), SetInterceptor() once, then call
// Serve(listener) for each listener the transport hands out, for ever.
//
// Threads: Serve() runs on the caller's thread until its listener ends.
// balsard's transports hand out loop-owned streams (Listener::AsStreams):
// each connection then lives on its stream's loop (the socket loop, or the
// serial port's session loop), which feeds its codec and writes its
// output; calls run on a bounded worker pool and post their answers back
// to the loop (stream_connection.h). So an idle connection costs memory
// only, and no thread ever waits for a slow peer. Listeners that hand out
// Conns (a yamux session of the client library in tests) are still served
// by the older driver (connection.h): delivery by the Conn's thread, and a
// writer task while a slow peer makes a write wait.
//
// Budgets (see ServerOptions): at most max_connections connections (a new
// one past it is closed at once, with a record to refusal_log); at most
// max_concurrent_streams calls per connection; request bytes buffered by
// all connections (unfinished messages and the requests of running calls)
// at most request_budget, past which new and growing streams are refused
// with REFUSED_STREAM; a connection's unfinished messages hold at most
// max_buffered_per_connection (see codec.h for how credit enforces it). A thread that cannot be started refuses the
// call or connection that needed it, never ends the process.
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
#include "pkg/backend/stream.h"
#include "pkg/grpc/call.h"
#include "pkg/grpc/status.h"

namespace grpc {

class ServerCore;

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
  size_t max_buffered_per_connection = 16 * 1024 * 1024;  // unfinished messages of one connection
  size_t request_budget = 64 * 1024 * 1024;  // process-wide, buffered request bytes
  size_t max_connections = 4096;
  size_t max_call_threads = 64;   // calls beyond wait in a queue ...
  size_t max_queued_calls = 4096; // ... of at most this many, then are refused
  size_t max_writer_threads = 256;  // writers waiting for slow peers
  // Receives one line per connection that ends on an error (bad preface,
  // protocol error, stalled peer), e.g. for the structured log. Optional.
  std::function<void(const std::string&)> conn_error_log;
  // Receives one line per connection or call refused for a spent budget or
  // a thread that could not be started. Optional.
  std::function<void(const std::string&)> refusal_log;
  // Runs each time the last connection has ended and been released (on
  // the server's timer thread), e.g. to give idle memory back. Optional.
  std::function<void()> on_idle;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  // Closes every connection and waits for their calls and writers to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a handler under its full path "/<service>/<method>". Call
  // before the first Serve(); a second registration of a path replaces it.
  void RegisterMethod(std::string_view full_method, MethodHandler handler);

  // The handler registered for a path, or the status that answers a call
  // of it ("unknown service ...", "unknown method ...", "malformed method
  // name: ...").
  Status Route(std::string_view path, const MethodHandler** handler) const;

  // Installs the unary interceptor. Call before the first Serve().
  void SetInterceptor(UnaryInterceptor interceptor);

  // Accepts and serves connections until Accept() fails; then closes the
  // listener and returns the accept error. A listener that hands out
  // loop-owned streams (Listener::AsStreams) is served as such, see below. Passing failures (out of
  // descriptors or memory, an aborted connection) are retried after a
  // pause of 5 ms doubling up to 1 s instead. Connections already accepted keep
  // being served after Serve returns (until they end or the server is
  // destroyed). May be called again, with a new listener, after it returns.
  base::Status Serve(backend::Listener& listener);

  // Serves the streams listener hands out, each on its own loop (see
  // stream_connection.h), until listener.Run returns; then closes the
  // listener and returns Run's result. Connections already adopted keep
  // being served after Serve returns.
  base::Status ServeStreams(backend::StreamListener& listener);

  // Serves one already-accepted connection and waits until it ends (or is
  // refused). For tests.
  void ServeConn(std::unique_ptr<backend::Conn> conn);

  // Connections being served right now (for tests and diagnostics).
  size_t ActiveConnections() const;
  // Request bytes buffered right now, against options().request_budget.
  size_t BufferedRequestBytes() const;

  const ServerOptions& options() const;

 private:
  std::unique_ptr<ServerCore> core_;
};

}  // namespace grpc
