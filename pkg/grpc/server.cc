/*
 * Runs a gRPC server over two kinds of transport. Serve either accepts Conns in a blocking loop
 * and hands them to Add, or gives the core to a stream listener, whose streams enter through
 * Adopt. Both register the connection under an id in a map guarded by mu_ and start it after
 * unlocking. A Conn's connection leaves through Reap on the timer, a stream's through Forget. The
 * core's destructor shuts down what is left and blocks until the counts kept by these paths reach
 * zero.
 */
#include "pkg/grpc/server.h"

#include "pkg/backend/socket_conn.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "pkg/grpc/connection.h"
#include "pkg/grpc/server_core.h"
#include "pkg/grpc/stream_connection.h"
#include "pkg/grpc/wire.h"

namespace grpc {

namespace {

CodecOptions CodecOptionsOf(const ServerOptions& o) {
  CodecOptions c;
  c.max_receive_message = o.max_receive_message;
  c.max_concurrent_streams = o.max_concurrent_streams;
  c.max_header_list_size = o.max_header_list_size;
  c.initial_window_size = o.initial_window_size;
  c.connection_window_size = o.connection_window_size;
  c.max_buffered_per_connection = o.max_buffered_per_connection;
  return c;
}

WorkerPoolOptions PoolOptions(size_t max_threads, size_t max_queued, const char* name) {
  WorkerPoolOptions p;
  p.max_threads = max_threads;
  p.max_queued = max_queued;
  p.thread_name = name;
  return p;
}

}  // namespace

// ---- ServerCore ----

ServerCore::ServerCore(ServerOptions o)
    : options(std::move(o)),
      codec_options(CodecOptionsOf(options)),
      budget(options.request_budget),
      workers(PoolOptions(options.max_call_threads, options.max_queued_calls, "grpc-call")),
      // A writer waits for one slow peer; one per connection at most.
      writers(PoolOptions(options.max_writer_threads, options.max_connections, "grpc-writer")) {}

// Works on copies of the maps, because Shutdown can lead to Reap, which takes mu_ itself. The
// final wait keeps the pools, timer and maps in place while a reap callback or stream object may
// still use them.
ServerCore::~ServerCore() {
  std::map<uint64_t, std::shared_ptr<Connection>> live;
  std::map<uint64_t, std::shared_ptr<StreamConnection>> streams;
  {
    base::MutexLock lock(mu_);
    live = conns_;
    streams = streams_;
  }
  for (auto& [id, c] : live) c->Shutdown("server stopping");
  live.clear();
  // A stream connection is ended on its own loop; one whose loop has
  // stopped ended with its stream already.
  for (auto& [id, c] : streams) {
    // Taken before the Post, since the capture moves c out and leaves it null.
    loop::Loop& l = c->loop();
    l.Post([c = std::move(c)] { c->Shutdown("server stopping"); });
  }
  streams.clear();
  base::MutexLock lock(mu_);
  while (!conns_.empty() || reaping_ != 0 || stream_objects_ != 0) reaped_.Wait(mu_);
}

void ServerCore::Adopt(std::unique_ptr<backend::Stream> s) {
  std::shared_ptr<StreamConnection> c;
  {
    base::MutexLock lock(mu_);
    if (conns_.size() + streams_.size() >= options.max_connections) {
      lock.Unlock();
      if (options.refusal_log) {
        options.refusal_log("grpc connection refused: too many connections (" +
                            std::to_string(options.max_connections) + ")");
      }
      s->Close();
      return;
    }
    const uint64_t id = next_id_++;
    c = std::make_shared<StreamConnection>(*this, std::move(s), id);
    // Counts objects rather than map entries: Forget erases the entry while others may still hold
    // the object, so the destructor needs this count as well as the maps.
    stream_objects_++;
    streams_[id] = c;
  }
  base::Status st = c->Start();
  // A connection that could not start has ended and was forgotten.
  if (!st.ok() && options.refusal_log) options.refusal_log("grpc connection refused: " + st.error().Text());
}

void ServerCore::Refused(const base::Error& why) {
  if (options.refusal_log) options.refusal_log("grpc connection refused: " + why.Text());
}

void ServerCore::Forget(uint64_t id, base::Status why) {
  std::shared_ptr<StreamConnection> c;
  bool last = false;
  {
    base::MutexLock lock(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // Moved out so that, if this is the last reference, the connection is destroyed on return,
    // after mu_ is released and the callbacks have run.
    c = std::move(it->second);
    streams_.erase(it);
    last = streams_.empty() && conns_.empty();
  }
  if (!why.ok() && options.conn_error_log) options.conn_error_log("grpc connection ended: " + why.error().Text());
  if (last && options.on_idle) options.on_idle();
}

void ServerCore::ConnectionGone() {
  base::MutexLock lock(mu_);
  stream_objects_--;
  // Notified under mu_, so a waiting destructor cannot go on to destroy reaped_ during the call.
  reaped_.NotifyAll();
}

uint64_t ServerCore::Add(std::unique_ptr<backend::Conn> conn) {
  uint64_t id;
  std::shared_ptr<Connection> c;
  {
    base::MutexLock lock(mu_);
    // Checked before conn is moved, so the refusal still has a Conn to close. The id 0 returned
    // here tells ServeConn that there is nothing to wait for.
    if (conns_.size() >= options.max_connections) {
      lock.Unlock();
      Refuse(*conn, "too many connections (" + std::to_string(options.max_connections) + ")");
      return 0;
    }
    id = next_id_++;
    c = std::make_shared<Connection>(*this, std::move(conn), id);
    conns_[id] = c;
  }
  // Must run without mu_: a failing Start ends the connection, which may call Reap at once on this
  // thread.
  base::Status st = c->Start();
  if (!st.ok() && options.refusal_log) options.refusal_log("grpc connection refused: " + st.error().Text());
  // A connection that could not start ends and is reaped like any other.
  return id;
}

void ServerCore::Refuse(backend::Conn& conn, const std::string& why) {
  if (options.refusal_log) options.refusal_log("grpc connection refused: " + why);
  conn.Close();
}

// The entry is erased before the log and idle callbacks run, so the map alone would release the
// waiter too early. With id 7 erased but its callback still running, reaping_ is 1 and the wait
// goes on. Reaps of other connections delay it too.
void ServerCore::WaitReaped(uint64_t id) {
  base::MutexLock lock(mu_);
  while (conns_.count(id) != 0 || reaping_ != 0) reaped_.Wait(mu_);
}

void ServerCore::Reap(uint64_t id, base::Status why) {
  {
    base::MutexLock lock(mu_);
    reaping_++;
  }
  // The caller holds the connection's own mutex and may be on its delivering thread, where
  // StopDelivery is not allowed. A zero delay moves the work to the timer.
  timer.Arm(std::chrono::milliseconds(0), [this, id, why = std::move(why)] {
    std::shared_ptr<Connection> c;
    bool last = false;
    {
      base::MutexLock lock(mu_);
      auto it = conns_.find(id);
      if (it != conns_.end()) {
        c = std::move(it->second);
        conns_.erase(it);
        // Decided in the same locked section as the erase, so only the removal that empties both
        // maps reports idle. A new connection may arrive before on_idle runs.
        last = conns_.empty() && streams_.empty();
      }
    }
    if (c != nullptr) {
      // No delivery callback runs after this; the Connection goes with the
      // last task that still holds it.
      c->StopDelivery();
      c.reset();
      if (!why.ok() && options.conn_error_log) options.conn_error_log("grpc connection ended: " + why.error().Text());
      if (last && options.on_idle) options.on_idle();
    }
    base::MutexLock lock(mu_);
    // Lowered only after the reference is dropped and the callbacks have returned, since the
    // destructor may finish once this reaches zero.
    reaping_--;
    reaped_.NotifyAll();
  });
}

size_t ServerCore::Live() const {
  base::MutexLock lock(mu_);
  return conns_.size() + streams_.size();
}

// Sets handler only on success. The pointer refers into methods and is used later on a worker
// thread, so the entry must outlive the call.
Status ServerCore::Route(std::string_view path, const MethodHandler** handler) const {
  std::optional<MethodName> name = SplitMethodPath(path);
  if (!name) return Status(Code::kResourceExhausted, "malformed method name: " + Quote(path));
  auto service = methods.find(name->service);
  if (service == methods.end()) {
    return Status(Code::kUnimplemented, "unknown service " + std::string(name->service));
  }
  auto method = service->second.find(name->method);
  if (method == service->second.end()) {
    return Status(Code::kUnimplemented,
                  "unknown method " + std::string(name->method) + " for service " + std::string(name->service));
  }
  *handler = &method->second;
  return Status::Ok();
}

Status ServerCore::RunInterceptor(CallContext& ctx, const std::function<Status()>& next) const {
  if (!interceptor) return next();
  return interceptor(ctx, next);
}

// ---- Server ----

Server::Server(ServerOptions options) : core_(std::make_unique<ServerCore>(std::move(options))) {}

// Destroying core_ blocks until its connections are gone.
Server::~Server() = default;

// Takes no lock although Route reads the same map from connection threads, so registration belongs
// before serving. Registering a name twice keeps the later handler; a malformed name is ignored.
void Server::RegisterMethod(std::string_view full_method, MethodHandler handler) {
  std::optional<MethodName> name = SplitMethodPath(full_method);
  if (!name) return;
  core_->methods[std::string(name->service)][std::string(name->method)] = std::move(handler);
}

void Server::SetInterceptor(UnaryInterceptor interceptor) { core_->interceptor = std::move(interceptor); }

const ServerOptions& Server::options() const { return core_->options; }

Status Server::Route(std::string_view path, const MethodHandler** handler) const {
  return core_->Route(path, handler);
}

base::Status Server::Serve(backend::Listener& listener) {
  if (backend::StreamListener* streams = listener.AsStreams()) return ServeStreams(*streams);
  std::chrono::milliseconds pause{0};
  for (;;) {
    base::Result<std::unique_ptr<backend::Conn>> conn = listener.Accept();
    if (!conn.ok() && backend::TemporaryAcceptError(conn.error().Errno())) {
      // Doubles from 5 ms up to one second: 5, 10, 20 and so on to 640, then 1000, as 1280 is
      // capped. A successful accept resets it to zero.
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (!conn.ok()) {
      listener.Close();
      return std::move(conn).error();
    }
    pause = std::chrono::milliseconds(0);
    (void)core_->Add(std::move(*conn));
  }
}

base::Status Server::ServeStreams(backend::StreamListener& listener) {
  base::Status st = listener.Run(*core_);
  listener.Close();
  return st;
}

void Server::ServeConn(std::unique_ptr<backend::Conn> conn) {
  const uint64_t id = core_->Add(std::move(conn));
  if (id != 0) core_->WaitReaped(id);
}

size_t Server::ActiveConnections() const { return core_->Live(); }

size_t Server::BufferedRequestBytes() const { return core_->BufferedRequestBytes(); }

}  // namespace grpc
