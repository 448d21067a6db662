// Helpers for tests of the gRPC layer: a server on a fresh Unix socket and
// clients connected to it.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "pkg/backend/socket_conn.h"
#include "pkg/grpc/client.h"
#include "pkg/grpc/server.h"

namespace grpc::testing {

// Serves server on a Unix socket in a private temp directory until Stop().
class ServingServer {
 public:
  explicit ServingServer(Server& server) : server_(server) {
    char tmpl[] = "/tmp/grpc-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/sock";
    auto lis = backend::ListenUnix(path_);
    if (!lis.ok()) return;
    listener_ = std::move(*lis);
    // Served as loop-owned streams, as balsard serves its transports.
    thread_ = std::thread([this] { serve_result_ = server_.Serve(*listener_); });
  }
  ~ServingServer() { (void)Stop(); }

  bool ok() const { return listener_ != nullptr; }
  const std::string& path() const { return path_; }

  std::unique_ptr<Client> Connect() {
    auto conn = backend::DialUnix(path_);
    if (!conn.ok()) return nullptr;
    auto client = Client::Make(std::move(*conn));
    return client.ok() ? std::move(*client) : nullptr;
  }

  // Closes the listener and waits for Serve to return; its result.
  base::Status Stop() {
    if (listener_ && thread_.joinable()) {
      listener_->Close();
      thread_.join();
      ::unlink(path_.c_str());
      ::rmdir(dir_.c_str());
    }
    return serve_result_;
  }

 private:
  Server& server_;
  std::string dir_, path_;
  std::unique_ptr<backend::SocketListener> listener_;
  std::thread thread_;
  base::Status serve_result_;
};

}  // namespace grpc::testing
