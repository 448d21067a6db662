// The state a Server shares with its connections. Internal to pkg/grpc.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "pkg/backend/stream.h"
#include "pkg/grpc/budget.h"
#include "pkg/grpc/call.h"
#include "pkg/grpc/server.h"
#include "pkg/grpc/timer.h"
#include "pkg/grpc/worker_pool.h"

namespace grpc {

class Connection;
class StreamConnection;

class ServerCore : public backend::StreamSink {
 public:
  explicit ServerCore(ServerOptions options);
  // Ends every connection and waits until all are reaped.
  ~ServerCore() override;

  // On the stream's loop thread: serves s as one connection, or refuses it
  // (closed at once, with a record to refusal_log) past max_connections.
  void Adopt(std::unique_ptr<backend::Stream> s) override EXCLUDES(mu_);
  void Refused(const base::Error& why) override;
  // On the loop thread of a StreamConnection that ended: drops it from the
  // registry and reports its end.
  void Forget(uint64_t id, base::Status why) EXCLUDES(mu_);
  // From a StreamConnection's destructor (any thread).
  void ConnectionGone() EXCLUDES(mu_);

  // Takes a new connection: refused (closed at once, with a record to
  // refusal_log) past max_connections or when it cannot start. Returns its
  // id, 0 when refused.
  uint64_t Add(std::unique_ptr<backend::Conn> conn) EXCLUDES(mu_);
  // Waits until connection id is reaped.
  void WaitReaped(uint64_t id) EXCLUDES(mu_);
  // Called by a connection that has ended and is no longer used: it is
  // stopped, dropped and its end reported, on the timer thread (never on
  // the thread that delivers its bytes).
  void Reap(uint64_t id, base::Status why) EXCLUDES(mu_);
  size_t Live() const EXCLUDES(mu_);
  // Request bytes held by every connection's unfinished messages.
  size_t BufferedRequestBytes() const { return budget.used(); }

  Status Route(std::string_view path, const MethodHandler** handler) const;
  Status RunInterceptor(CallContext& ctx, const std::function<Status()>& next) const;

  const ServerOptions options;
  const CodecOptions codec_options;
  ByteBudget budget;
  // Declared before the connections: destroyed after them.
  Timer timer;          // deadlines and reaping
  WorkerPool workers;   // the calls of all connections
  WorkerPool writers;   // writes that have to wait for a slow peer
  // service -> method -> handler; written before serving, read-only after.
  std::map<std::string, std::map<std::string, MethodHandler, std::less<>>, std::less<>> methods;
  UnaryInterceptor interceptor;  // written before serving, read-only after

 private:
  void Refuse(backend::Conn& conn, const std::string& why);

  mutable base::Mutex mu_;  // guards the block below
  base::CondVar reaped_;
  std::map<uint64_t, std::shared_ptr<Connection>> conns_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  size_t reaping_ GUARDED_BY(mu_) = 0;  // reap callbacks armed and not yet done
  // Connections over loop-owned streams, and how many of them still exist
  // (a running call may hold one past its end).
  std::map<uint64_t, std::shared_ptr<StreamConnection>> streams_ GUARDED_BY(mu_);
  size_t stream_objects_ GUARDED_BY(mu_) = 0;
};

}  // namespace grpc
