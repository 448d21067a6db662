/*
 * Implements the link and address operations as rtnetlink exchanges. Each method encodes one
 * request, hands it to RtnlExchange and returns its status; only LinkByName reads an answer, which
 * it copies into a Link. The class has no fields, so calls share nothing through the handle.
 */
#include <linux/rtnetlink.h>

#include "pkg/netlink/socket.h"
#include "pkg/route/net_handle.h"
#include "pkg/route/rtnl_linux.h"
#include "pkg/route/rtnl_msg.h"

namespace route {
namespace {

class LinuxNetHandle : public NetHandle {
 public:
  base::Result<Link> LinkByName(const std::string& name) override {
    std::optional<LinkInfo> found;
    auto on_message = [&found](const nlmsghdr* nlh) -> base::Status {
      if (nlh->nlmsg_type != RTM_NEWLINK) return base::Ok();
      found = ParseLink(reinterpret_cast<const uint8_t*>(nlh) + NLMSG_HDRLEN, nlh->nlmsg_len - NLMSG_HDRLEN);
      // A link message that ParseLink rejects becomes EINVAL, which keeps it apart from a missing
      // device.
      return found ? base::Ok() : base::Status(base::Error::Sys(EINVAL));
    };
    BASE_RETURN_IF_ERROR(RtnlExchange(EncodeGetLinkByName(0, name), on_message, nullptr));
    // The exchange can succeed without having delivered a link message; that too is reported as a
    // missing device.
    if (!found) return base::Error::Sys(ENODEV);
    Link l;
    l.index = found->index;
    l.name = found->name;
    l.kind = found->kind;
    l.flags = found->flags;
    l.mtu = found->mtu;
    l.txqlen = found->txqlen;
    return l;
  }

  base::Status AddDummyLink(const std::string& name) override {
    // No callback is passed: the outcome is the returned status alone.
    return RtnlExchange(EncodeNewDummyLink(0, name), nullptr, nullptr);
  }
  base::Status AddAddr(int link_index, const IP& addr) override {
    return RtnlExchange(EncodeAddr(0, RTM_NEWADDR, link_index, addr), nullptr, nullptr);
  }
  base::Status DelAddr(int link_index, const IP& addr) override {
    return RtnlExchange(EncodeAddr(0, RTM_DELADDR, link_index, addr), nullptr, nullptr);
  }
};

}  // namespace

base::Result<std::unique_ptr<NetHandle>> NewLinuxNetHandle() {
  // Requests use sockets of their own; opening one here tells the caller
  // at once whether rtnetlink can be reached at all.
  auto probe = netlink::Socket::Open(NETLINK_ROUTE);
  if (!probe.ok()) return std::move(probe).error();
  return std::unique_ptr<NetHandle>(std::make_unique<LinuxNetHandle>());
}

}  // namespace route
