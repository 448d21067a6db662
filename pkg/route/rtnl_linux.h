// One rtnetlink request on a socket of its own: the exchange under the
// Linux Rtnl (rtnl.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.h"
#include "pkg/netlink/socket.h"
#include "pkg/route/rtnl_msg.h"

namespace route {

// Opens a NETLINK_ROUTE socket, sends `req` (its sequence number and port
// id are set on sending; an overflowed request is Sys(EMSGSIZE), unsent)
// and reads the answers, handing each non-ack message to on_message (may be
// null). `restart` runs before an interrupted dump is asked again. Kernel
// refusals are base::Error::Sys(errno).
base::Status RtnlExchange(netlink::Request req, const netlink::Socket::MessageFn& on_message,
                          const std::function<void()>& restart);

// One message of an AF_INET route dump: an RTM_NEWROUTE is parsed and
// appended unless it is a cached clone (RTM_F_CLONED); other message types
// are passed over; a malformed route fails with EINVAL.
base::Status AppendListedRoute(const nlmsghdr* nlh, std::vector<Route>& routes);

}  // namespace route
