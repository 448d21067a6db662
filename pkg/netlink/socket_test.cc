// Exchanges with the host kernel's generic-netlink controller, which any
// process may query.
#include "pkg/netlink/socket.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "pkg/netlink/genl.h"

namespace netlink {
namespace {

TEST(SocketTest, ResolvesControllerAndRefusesUnknownFamily) {
  auto sock = Socket::Open(NETLINK_GENERIC);
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  EXPECT_NE(sock->port_id(), 0u);
  auto id = ResolveGenlFamily(*sock, "nlctrl");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, GENL_ID_CTRL);
  auto missing = ResolveGenlFamily(*sock, "no-such-family");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "no such file or directory");
  // The socket stays usable after a refusal.
  EXPECT_TRUE(ResolveGenlFamily(*sock, "nlctrl").ok());
}

TEST(SocketTest, DumpCollectsEveryPartUntilDone) {
  auto sock = Socket::Open(NETLINK_GENERIC);
  ASSERT_TRUE(sock.ok());
  Request req(GENL_ID_CTRL, NLM_F_DUMP | NLM_F_ACK);
  auto* g = req.PutHeader<genlmsghdr>();
  g->cmd = CTRL_CMD_GETFAMILY;
  g->version = 1;
  int families = 0;
  bool saw_ctrl = false;
  auto st = sock->Execute(req, [&](const nlmsghdr* m) -> base::Status {
    EXPECT_TRUE(m->nlmsg_flags & NLM_F_MULTI);
    AttrTable t;
    BASE_RETURN_IF_ERROR(t.ParseMessage(m, GENL_HDRLEN));
    if (t.Has(CTRL_ATTR_FAMILY_NAME) && GetString(t.Get(CTRL_ATTR_FAMILY_NAME)) == "nlctrl") saw_ctrl = true;
    ++families;
    return base::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_GT(families, 1);
  EXPECT_TRUE(saw_ctrl);
}

TEST(SocketTest, CallbackFailureStopsTheExchangeAndClosedSocketSaysSo) {
  auto sock = Socket::Open(NETLINK_GENERIC);
  ASSERT_TRUE(sock.ok());
  Request req(GENL_ID_CTRL, NLM_F_ACK);
  auto* g = req.PutHeader<genlmsghdr>();
  g->cmd = CTRL_CMD_GETFAMILY;
  req.PutStringZ(CTRL_ATTR_FAMILY_NAME, "nlctrl");
  auto st = sock->Execute(req, [](const nlmsghdr*) -> base::Status { return base::Error("stop"); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "stop");

  sock->Close();
  Request again(GENL_ID_CTRL, NLM_F_ACK);
  st = sock->Execute(again, nullptr);
  ASSERT_FALSE(st.ok());
}

TEST(SocketTest, KernelRefusalIsASystemError) {
  auto sock = Socket::Open(NETLINK_GENERIC);
  ASSERT_TRUE(sock.ok());
  Request req(GENL_ID_CTRL, NLM_F_ACK);
  auto* g = req.PutHeader<genlmsghdr>();
  g->cmd = 0xEE;  // no such controller command
  auto st = sock->Execute(req, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "operation not supported");
}

// A message of our sequence number sent by another netlink port is refused;
// one of another sequence number is skipped.
TEST(SocketTest, AnswersOfOtherSequenceSkippedOfOtherPortRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "sending to another netlink port needs CAP_NET_ADMIN";
  auto sock = Socket::Open(NETLINK_GENERIC);
  auto other = Socket::Open(NETLINK_GENERIC);
  ASSERT_TRUE(sock.ok() && other.ok());
  auto inject = [&](uint32_t seq) {
    nlmsghdr m{};
    m.nlmsg_len = sizeof m;
    m.nlmsg_type = GENL_ID_CTRL;
    m.nlmsg_seq = seq;
    m.nlmsg_pid = other->port_id();
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = sock->port_id();
    ASSERT_EQ(sendto(other->fd_for_test(), &m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof m));
  };
  inject(sock->last_seq() + 7);
  EXPECT_TRUE(ResolveGenlFamily(*sock, "nlctrl").ok());

  inject(sock->last_seq() + 1);
  auto st = ResolveGenlFamily(*sock, "nlctrl");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "Wrong pid " + std::to_string(other->port_id()) + ", expected " +
                                   std::to_string(sock->port_id()));
}

}  // namespace
}  // namespace netlink
