// The vsock backend: every serve cycle listens on one vsock port of the
// guest, bound to the guest's own context id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "pkg/backend/backend.h"

namespace vsock {

inline constexpr uint32_t kPortAny = 0xFFFFFFFF;  // VMADDR_PORT_ANY
inline constexpr int kBacklog = 4096;

// Implements backend::BackEnd over AF_VSOCK stream sockets.
//
// Listen: reads the local context id from /dev/vsock (request 0x7b9), binds
// a close-on-exec stream socket to it and port (0 means any free port, as
// does 0xFFFFFFFF), listens with a backlog of 4096 and returns a listener
// whose LocalAddress() reads e.g. "vm(3):1024". Every failure closes what
// was made and is returned as "new vsock: <system error>".
// Accept serves the host (context id 2) only: any other peer is closed at
// once with a warning record naming its id, and accepting goes on.
// BALSA_ALLOW_LOCAL_VSOCK=1 in the environment admits guest-local peers too
// (base/vsock_peer.h).
// Teardown: nothing to undo (the server has closed the listener; accepted
// connections end by themselves); always succeeds.
// Thread safety: called from the serve loop's thread only.
class vsockConn : public backend::BackEnd {
 public:
  explicit vsockConn(uint32_t port) : port_(port) {}

  base::Result<std::unique_ptr<backend::Listener>> Listen() override;
  base::Status Teardown() override { return base::Ok(); }

  uint32_t port() const { return port_; }
  // The local address of the latest successful Listen ("" before one).
  const std::string& listener() const { return listener_; }

 private:
  const uint32_t port_;
  std::string listener_;
};

// The guest's own context id, as the vsock device reports it.
base::Result<uint32_t> LocalCID();

// "hypervisor(0)", "local(1)", "host(2)" or "vm(<cid>)", then ":<port>".
std::string AddressText(uint32_t cid, uint32_t port);

}  // namespace vsock
