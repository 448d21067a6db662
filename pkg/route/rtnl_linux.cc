// Rtnetlink requests on the kernel of the process's network namespace. Each
// request opens a netlink socket of its own and closes it before returning,
// so nothing is shared between threads and no socket outlives a call.
#include "pkg/route/rtnl_linux.h"

#include <linux/rtnetlink.h>

#include <errno.h>

#include <optional>

#include "pkg/netlink/socket.h"
#include "pkg/route/rtnl.h"

namespace route {

// The request is taken by value because each caller passes a freshly encoded temporary. The socket
// is a local, so no return path keeps it beyond the call.
base::Status RtnlExchange(netlink::Request req, const netlink::Socket::MessageFn& on_message,
                          const std::function<void()>& restart) {
  // Checked before the socket is opened, so an oversized request is refused without using a
  // descriptor.
  if (req.overflowed()) return base::Error::Sys(EMSGSIZE);
  auto sock = netlink::Socket::Open(NETLINK_ROUTE);
  if (!sock.ok()) return std::move(sock).error();
  static const netlink::Socket::MessageFn kIgnore = [](const nlmsghdr*) { return base::Ok(); };
  return sock->Execute(req, on_message ? on_message : kIgnore, restart);
}

base::Status AppendListedRoute(const nlmsghdr* nlh, std::vector<Route>& routes) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return base::Ok();
  // nlmsg_len counts the 16-byte header too: a 60-byte message leaves 44 bytes, 12 of rtmsg and 32
  // of attributes.
  auto r = ParseRoute(reinterpret_cast<const uint8_t*>(nlh) + NLMSG_HDRLEN, nlh->nlmsg_len - NLMSG_HDRLEN);
  if (!r) return base::Error::Sys(EINVAL);
  // Cached exceptions (PMTU, redirects) are no routes of a table.
  if (r->hdr.rtm_flags & RTM_F_CLONED) return base::Ok();
  // ParseRoute copied the attribute bytes out of the message, so the stored route does not depend
  // on the receive buffer.
  routes.push_back(std::move(*r));
  return base::Ok();
}

namespace {

const void* PayloadOf(const nlmsghdr* nlh) { return reinterpret_cast<const uint8_t*>(nlh) + NLMSG_HDRLEN; }
// The subtraction is unsigned, so nlmsg_len must be at least NLMSG_HDRLEN.
size_t PayloadLen(const nlmsghdr* nlh) { return nlh->nlmsg_len - NLMSG_HDRLEN; }

// Has no data members: each method encodes a request with sequence 0, which the socket replaces on
// sending, and leaves the rest to RtnlExchange.
class LinuxRtnl : public Rtnl {
 public:
  base::Result<std::vector<Route>> ListRoutes() override {
    std::vector<Route> routes;
    auto on_message = [&routes](const nlmsghdr* nlh) { return AppendListedRoute(nlh, routes); };
    // A restarted dump begins again from the first route, so the routes gathered so far are
    // cleared; otherwise they would be listed twice.
    BASE_RETURN_IF_ERROR(RtnlExchange(EncodeRouteDump(0), on_message, [&routes] { routes.clear(); }));
    return routes;
  }

  base::Result<std::vector<Addr>> ListAddrs() override {
    std::vector<Addr> addrs;
    auto on_message = [&addrs](const nlmsghdr* nlh) -> base::Status {
      if (nlh->nlmsg_type != RTM_NEWADDR) return base::Ok();
      auto a = ParseAddr(PayloadOf(nlh), PayloadLen(nlh));
      // One malformed address fails the whole listing, so a caller never takes a partial list for
      // a complete one.
      if (!a) return base::Error::Sys(EINVAL);
      addrs.push_back(std::move(*a));
      return base::Ok();
    };
    BASE_RETURN_IF_ERROR(RtnlExchange(EncodeAddrDump(0), on_message, [&addrs] { addrs.clear(); }));
    return addrs;
  }

  base::Status ReplaceRoute(const Route& route) override {
    return RtnlExchange(EncodeReplaceRoute(0, route), nullptr, nullptr);
  }
  base::Status DeleteRoute(const Route& route) override {
    return RtnlExchange(EncodeDeleteRoute(0, route), nullptr, nullptr);
  }

  base::Status GetLink(int index) override {
    // The link message in the answer goes to the ignoring handler; only the status of the exchange
    // matters here.
    return RtnlExchange(EncodeGetLinkByIndex(0, index), nullptr, nullptr);
  }

  base::Result<Link> LinkByName(const std::string& name) override {
    std::optional<Link> found;
    auto on_message = [&found](const nlmsghdr* nlh) -> base::Status {
      if (nlh->nlmsg_type != RTM_NEWLINK) return base::Ok();
      found = ParseLink(PayloadOf(nlh), PayloadLen(nlh));
      return found ? base::Ok() : base::Status(base::Error::Sys(EINVAL));
    };
    BASE_RETURN_IF_ERROR(RtnlExchange(EncodeGetLinkByName(0, name), on_message, nullptr));
    // A refusal by the kernel has already returned above. This covers an exchange that succeeded
    // without delivering a link, so that *found is never read empty.
    if (!found) return base::Error::Sys(ENODEV);
    return *found;
  }

  base::Status AddDummyLink(const std::string& name) override {
    return RtnlExchange(EncodeNewDummyLink(0, name), nullptr, nullptr);
  }
  base::Status AddAddr(int link_index, const IP& addr) override {
    // The message type also selects the flags in EncodeAddr: only RTM_NEWADDR gets CREATE and
    // EXCL.
    return RtnlExchange(EncodeAddr(0, RTM_NEWADDR, link_index, addr), nullptr, nullptr);
  }
  base::Status DelAddr(int link_index, const IP& addr) override {
    return RtnlExchange(EncodeAddr(0, RTM_DELADDR, link_index, addr), nullptr, nullptr);
  }
};

}  // namespace

std::unique_ptr<Rtnl> NewLinuxRtnl() { return std::make_unique<LinuxRtnl>(); }

base::Result<std::unique_ptr<Rtnl>> OpenLinuxRtnl() {
  // Requests use sockets of their own; opening one here tells the caller
  // at once whether rtnetlink can be reached at all.
  auto probe = netlink::Socket::Open(NETLINK_ROUTE);
  // The probe socket is not handed on, so a later request opens its own and can still fail.
  if (!probe.ok()) return std::move(probe).error();
  return NewLinuxRtnl();
}

}  // namespace route
