#include "pkg/backend/vsock/vsock.h"

#include <linux/vm_sockets.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/socket.h"
#include "base/vsock_peer.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/log/logger.h"

namespace vsock {

using base::Error;
using base::Result;

static_assert(IOCTL_VM_SOCKETS_GET_LOCAL_CID == 0x7b9);
static_assert(VMADDR_PORT_ANY == kPortAny);

Result<uint32_t> LocalCID() { return base::LocalVsockCid(); }

std::string AddressText(uint32_t cid, uint32_t port) {
  std::string host;
  switch (cid) {
    case VMADDR_CID_HYPERVISOR: host = "hypervisor(0)"; break;
    case VMADDR_CID_LOCAL: host = "local(1)"; break;
    case VMADDR_CID_HOST: host = "host(2)"; break;
    default: host = "vm(" + std::to_string(cid) + ")"; break;
  }
  return host + ":" + std::to_string(port);
}

namespace {

// The peer check: a peer that is not admitted is closed as soon as it is
// accepted, with a warning record, and accepting goes on; the server sees
// only admitted connections.
bool AdmitPeer(int fd) {
  auto peer = base::PeerAddress(fd);
  // A peer gone before it is looked at has nothing to be served either.
  if (!peer.ok()) return false;
  const uint32_t cid = peer->vsock_cid();
  if (base::VsockPeerAdmittedHere(cid)) return true;
  logging::Logger().Warning("refusing a vsock peer with cid " + std::to_string(cid) + " (" +
                            AddressText(cid, peer->vsock_port()) + "): only the host (cid 2) is served");
  return false;
}

Result<std::unique_ptr<backend::Listener>> ListenOn(uint32_t port) {
  auto cid = LocalCID();
  if (!cid.ok()) return std::move(cid).error();
  auto fd = base::Listen(base::SocketAddress::Vsock(*cid, port == 0 ? kPortAny : port), {.backlog = kBacklog});
  if (!fd.ok()) return base::StepCause(fd.error());
  auto bound = base::BoundAddress(fd->get());
  if (!bound.ok()) return std::move(bound).error();
  auto listener = backend::SocketListener::Make(std::move(*fd), AddressText(bound->vsock_cid(), bound->vsock_port()),
                                                AdmitPeer);
  if (!listener.ok()) return std::move(listener).error();
  return std::unique_ptr<backend::Listener>(std::move(listener).value());
}

}  // namespace

Result<std::unique_ptr<backend::Listener>> vsockConn::Listen() {
  auto listener = ListenOn(port_);
  if (!listener.ok()) return Error::Wrap("new vsock", std::move(listener).error());
  listener_ = (*listener)->LocalAddress();
  return listener;
}

}  // namespace vsock
