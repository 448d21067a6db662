// Generic-netlink helpers: the family id look-up through the controller.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "pkg/netlink/socket.h"

namespace netlink {

// Asks the generic-netlink controller (CTRL_CMD_GETFAMILY) for the id of the
// named family. An unknown family fails with the kernel's error, ENOENT
// ("no such file or directory").
base::Result<uint16_t> ResolveGenlFamily(Socket& sock, const std::string& name);

}  // namespace netlink
