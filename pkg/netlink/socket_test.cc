// Exchanges with the host kernel's generic-netlink controller, which any
// process may query.
#include "pkg/netlink/socket.h"

#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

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

// The names of the generic-netlink families, from a dump of the controller
// as the listings collect theirs: restart drops what an interrupted attempt
// gave. `interrupt` is called before each request goes out.
struct FamilyDump {
  std::vector<std::string> names;
  int restarts = 0;
  base::Status status;
};
FamilyDump DumpFamilies(Socket& sock, const std::function<void()>& interrupt) {
  FamilyDump d;
  Request req(GENL_ID_CTRL, NLM_F_DUMP | NLM_F_ACK);
  auto* g = req.PutHeader<genlmsghdr>();
  g->cmd = CTRL_CMD_GETFAMILY;
  g->version = 1;
  interrupt();
  d.status = sock.Execute(
      req,
      [&](const nlmsghdr* m) -> base::Status {
        AttrTable t;
        BASE_RETURN_IF_ERROR(t.ParseMessage(m, GENL_HDRLEN));
        d.names.emplace_back(t.Has(CTRL_ATTR_FAMILY_NAME) ? GetString(t.Get(CTRL_ATTR_FAMILY_NAME)) : "?");
        return base::Ok();
      },
      [&] {
        d.restarts++;
        d.names.clear();
        interrupt();
      });
  return d;
}

// A dump answered with NLM_F_DUMP_INTR is asked again after restart, up to
// kDumpRetries attempts; then it fails with EINTR. The interruption is a
// message of the attempt's sequence number, carrying the flag, that another
// port puts ahead of the kernel's answers; nothing of an interrupted attempt
// reaches the caller.
TEST(SocketTest, InterruptedDumpIsRestartedUpToTheBound) {
  if (geteuid() != 0) GTEST_SKIP() << "sending to another netlink port needs CAP_NET_ADMIN";
  auto sock = Socket::Open(NETLINK_GENERIC);
  auto other = Socket::Open(NETLINK_GENERIC);
  ASSERT_TRUE(sock.ok() && other.ok());
  const FamilyDump clean = DumpFamilies(*sock, [] {});
  ASSERT_TRUE(clean.status.ok()) << clean.status.error().Text();
  ASSERT_GT(clean.names.size(), 1u);
  struct Case {
    int interrupted;  // attempts answered with NLM_F_DUMP_INTR
    bool ok;
    int restarts;
  };
  const Case cases[] = {
      {0, true, 0}, {1, true, 1}, {Socket::kDumpRetries - 1, true, Socket::kDumpRetries - 1},
      {Socket::kDumpRetries, false, Socket::kDumpRetries - 1},
      {Socket::kDumpRetries + 5, false, Socket::kDumpRetries - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interrupted);
    int left = c.interrupted;
    auto interrupt = [&] {
      if (left == 0) return;
      left--;
      struct {
        nlmsghdr h;
        genlmsghdr g;
      } m{};
      m.h.nlmsg_len = sizeof m;
      m.h.nlmsg_type = GENL_ID_CTRL;
      m.h.nlmsg_flags = NLM_F_MULTI | NLM_F_DUMP_INTR;
      m.h.nlmsg_seq = sock->last_seq() + 1;  // the attempt about to be sent
      m.h.nlmsg_pid = sock->port_id();
      m.g.cmd = CTRL_CMD_NEWFAMILY;
      sockaddr_nl to{};
      to.nl_family = AF_NETLINK;
      to.nl_pid = sock->port_id();
      ASSERT_EQ(sendto(other->fd_for_test(), &m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(sizeof m));
    };
    const FamilyDump d = DumpFamilies(*sock, interrupt);
    EXPECT_EQ(d.restarts, c.restarts);
    if (c.ok) {
      ASSERT_TRUE(d.status.ok()) << d.status.error().Text();
      EXPECT_EQ(d.names, clean.names);  // whole, and nothing twice
    } else {
      ASSERT_FALSE(d.status.ok());
      EXPECT_EQ(d.status.error().Text(), "dump interrupted: interrupted system call");
      EXPECT_EQ(d.status.error().Errno(), EINTR);
    }
    // Interruptions never asked for are not read as a later exchange's.
    EXPECT_EQ(left, c.interrupted - std::min(c.interrupted, Socket::kDumpRetries));
    // The socket serves the next exchange.
    EXPECT_TRUE(ResolveGenlFamily(*sock, "nlctrl").ok());
  }
}

}  // namespace
}  // namespace netlink
