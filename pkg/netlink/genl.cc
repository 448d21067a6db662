/*
 * Turns a generic-netlink family name into its numeric id with one request to the controller,
 * whose answer the callback parses while Execute runs.
 */
#include "pkg/netlink/genl.h"

#include <errno.h>
#include <linux/genetlink.h>

namespace netlink {

base::Result<uint16_t> ResolveGenlFamily(Socket& sock, const std::string& name) {
  Request req(GENL_ID_CTRL, NLM_F_ACK);
  auto* genl = req.PutHeader<genlmsghdr>();
  genl->cmd = CTRL_CMD_GETFAMILY;
  genl->version = 1;
  req.PutStringZ(CTRL_ATTR_FAMILY_NAME, name);

  // Outside the uint16_t range, so a negative value after success can only mean that no answer
  // carried an id.
  int found = -1;
  auto status = sock.Execute(req, [&](const nlmsghdr* m) -> base::Status {
    if (m->nlmsg_type != GENL_ID_CTRL) return base::Ok();
    AttrTable attrs;
    BASE_RETURN_IF_ERROR(attrs.ParseMessage(m, GENL_HDRLEN));
    auto id = GetU16(attrs.Get(CTRL_ATTR_FAMILY_ID));
    if (!id.ok()) return std::move(id).error();
    found = *id;
    return base::Ok();
  });
  if (!status.ok()) return std::move(status).error();
  if (found < 0) return base::Error::Sys(ENOENT);
  return static_cast<uint16_t>(found);
}

}  // namespace netlink
