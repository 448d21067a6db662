/*
 * Decides from context ids and an environment variable whether a vsock peer is served.
 * VsockPeerAdmittedHere gathers the guest's own id and the variable, then leaves the decision to
 * VsockPeerAdmitted.
 */
#include "base/vsock_peer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
// linux/vm_sockets.h needs sys/socket.h first.
#include <linux/vm_sockets.h>

#include <cstdlib>
#include <cstring>

#include "base/fd.h"

namespace base {

bool VsockPeerAdmitted(uint32_t peer_cid, uint32_t own_cid, const char* allow_local) {
  if (peer_cid == VMADDR_CID_HOST) return true;
  const bool local_allowed = allow_local != nullptr && std::strcmp(allow_local, "1") == 0;
  // VMADDR_CID_ANY stands for an unknown own id: no peer carries it.
  const bool local = peer_cid == VMADDR_CID_LOCAL || (peer_cid == own_cid && own_cid != VMADDR_CID_ANY);
  return local && local_allowed;
}

bool VsockPeerAdmittedHere(uint32_t peer_cid) {
  // Initialized once, even when first calls race. A failed read is kept too: own_cid then stays
  // VMADDR_CID_ANY until the process ends, whereas the variable is read again on each call.
  static const uint32_t own_cid = [] {
    auto cid = LocalVsockCid();
    return cid.ok() ? *cid : uint32_t{VMADDR_CID_ANY};
  }();
  return VsockPeerAdmitted(peer_cid, own_cid, std::getenv(kAllowLocalVsockVariable));
}

Result<uint32_t> LocalVsockCid() {
  Fd dev(::open("/dev/vsock", O_RDONLY | O_CLOEXEC));
  if (!dev) return LastSysError();
  unsigned int cid = 0;
  // The error is built before dev is destroyed, so closing the descriptor cannot change errno
  // first.
  if (::ioctl(dev.get(), IOCTL_VM_SOCKETS_GET_LOCAL_CID, &cid) < 0) return LastSysError();
  return static_cast<uint32_t>(cid);
}

}  // namespace base
