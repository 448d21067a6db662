// Which vsock peers the guest's daemons serve. Their one legitimate peer is
// the host (context id 2): a process inside the guest reaching the vsock
// loopback (context id 1, or the guest's own id) must not drive them. Tests
// and the lab talk to the daemons over that loopback and admit it by setting
// BALSA_ALLOW_LOCAL_VSOCK=1 in the daemons' environment; no other value does.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace base {

inline constexpr char kAllowLocalVsockVariable[] = "BALSA_ALLOW_LOCAL_VSOCK";

// Whether a peer with context id peer_cid is served by a daemon of the guest
// whose own id is own_cid. allow_local is the value of
// BALSA_ALLOW_LOCAL_VSOCK (nullptr when unset): exactly "1" admits the
// guest-local peers (1 and own_cid) as well as the host; anything else, the
// host alone. Pure.
bool VsockPeerAdmitted(uint32_t peer_cid, uint32_t own_cid, const char* allow_local);

// VsockPeerAdmitted for the process's environment. own_cid is read from the
// vsock device at the first call (when that fails, no id is taken for the
// guest's own).
bool VsockPeerAdmittedHere(uint32_t peer_cid);

// The guest's own context id, as the vsock device reports it
// (IOCTL_VM_SOCKETS_GET_LOCAL_CID on /dev/vsock).
Result<uint32_t> LocalVsockCid();

}  // namespace base
