#include "pkg/grpc/server.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "pkg/grpc/connection.h"
#include "pkg/grpc/timer.h"
#include "pkg/grpc/wire.h"
#include "pkg/grpc/worker_pool.h"

namespace grpc {

// service -> method -> handler; transparent comparators let a request's
// string_views look up without copies.
struct Server::Methods {
  std::map<std::string, std::map<std::string, MethodHandler, std::less<>>, std::less<>> services;
};

Server::Server(ServerOptions options)
    : options_(std::move(options)), timer_(std::make_unique<Timer>()),
      workers_(std::make_unique<WorkerPool>()),
      methods_(std::make_unique<Methods>()) {}

Server::~Server() {
  base::MutexLock lock(conns_mu_);
  stopping_ = true;
  for (auto& [id, conn] : live_conns_) conn->Close();
  while (conn_threads_ != 0 || !live_conns_.empty()) conns_cv_.Wait(conns_mu_);
}

void Server::RegisterMethod(std::string_view full_method, MethodHandler handler) {
  std::optional<MethodName> name = SplitMethodPath(full_method);
  if (!name) return;
  methods_->services[std::string(name->service)][std::string(name->method)] = std::move(handler);
}

void Server::SetInterceptor(UnaryInterceptor interceptor) { interceptor_ = std::move(interceptor); }

Status Server::Route(std::string_view path, const MethodHandler** handler) const {
  std::optional<MethodName> name = SplitMethodPath(path);
  if (!name) return Status(Code::kResourceExhausted, "malformed method name: " + Quote(path));
  auto service = methods_->services.find(name->service);
  if (service == methods_->services.end()) {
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

Status Server::RunInterceptor(CallContext& ctx, const std::function<Status()>& next) const {
  if (!interceptor_) return next();
  return interceptor_(ctx, next);
}

namespace {

// Accept failures that pass (out of descriptors or memory, an aborted
// handshake): retried after a pause, as a full table of descriptors must
// not end a serve cycle.
bool TemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Status Server::Serve(backend::Listener& listener) {
  std::chrono::milliseconds pause{0};
  for (;;) {
    base::Result<std::unique_ptr<backend::Conn>> conn = listener.Accept();
    if (!conn.ok() && TemporaryAcceptError(conn.error().Errno())) {
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(pause);
      continue;
    }
    if (!conn.ok()) {
      listener.Close();
      return std::move(conn).error();
    }
    pause = std::chrono::milliseconds(0);
    {
      base::MutexLock lock(conns_mu_);
      conn_threads_++;
    }
    std::thread([this, c = std::move(*conn)]() mutable {
      ServeConn(std::move(c));
      base::MutexLock lock(conns_mu_);
      conn_threads_--;
      conns_cv_.NotifyAll();
    }).detach();
  }
}

void Server::ServeConn(std::unique_ptr<backend::Conn> conn) {
  uint64_t id;
  {
    base::MutexLock lock(conns_mu_);
    id = next_conn_id_++;
    live_conns_[id] = conn.get();
    if (stopping_) conn->Close();
  }
  base::Status st;
  {
    Connection c(*this, *conn, *timer_);
    st = c.Run();
  }
  if (!st.ok() && options_.conn_error_log) options_.conn_error_log("grpc connection ended: " + st.error().Text());
  base::MutexLock lock(conns_mu_);
  live_conns_.erase(id);
  conns_cv_.NotifyAll();
}

size_t Server::ActiveConnections() const {
  base::MutexLock lock(conns_mu_);
  return live_conns_.size();
}

}  // namespace grpc
