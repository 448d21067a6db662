/*
 * Checks the text form of vsock addresses without a socket, then binds real sockets through
 * vsockConn to check free-port binding, a port conflict and Accept after Close. The socket tests
 * skip themselves where no vsock socket can be opened or the local context id cannot be read. They
 * learn the bound port from the listener's address text, so they also depend on the format
 * AddressText gives.
 */
#include "pkg/backend/vsock/vsock.h"

#include <gtest/gtest.h>
#include <linux/vm_sockets.h>
#include <sys/socket.h>

#include "base/fd.h"

namespace vsock {
namespace {

// Skips the test where this machine has no usable vsock.
#define REQUIRE_VSOCK()                                                          \
  do {                                                                           \
    base::Fd probe(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));           \
    if (!probe || !LocalCID().ok()) GTEST_SKIP() << "AF_VSOCK is not available"; \
  } while (0)

// Searches for the last colon, so "vm(3):1024" gives 1024; std::stoul throws if no digits follow
// it.
uint32_t PortOf(const backend::Listener& l) {
  const std::string addr = l.LocalAddress();
  return static_cast<uint32_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
}

TEST(VsockAddressTest, Text) {
  EXPECT_EQ(AddressText(0, 1), "hypervisor(0):1");
  EXPECT_EQ(AddressText(1, 1024), "local(1):1024");
  EXPECT_EQ(AddressText(2, 80), "host(2):80");
  EXPECT_EQ(AddressText(3, 4294967295u), "vm(3):4294967295");
}

TEST(VsockConnTest, AnyPortForZeroAndMinusOne) {
  REQUIRE_VSOCK();
  uint32_t cid = LocalCID().value();
  // -1 narrowed to 32 bits is 4294967295, which equals kPortAny; ListenOn maps 0 to the same
  // value, so both rounds ask for any free port.
  for (uint32_t port : {0u, static_cast<uint32_t>(int64_t{-1})}) {
    SCOPED_TRACE(port);
    vsockConn conn(port);
    auto l = conn.Listen();
    ASSERT_TRUE(l.ok()) << l.error().Text();
    uint32_t bound = PortOf(**l);
    EXPECT_NE(bound, 0u);
    EXPECT_NE(bound, kPortAny);
    EXPECT_EQ((*l)->LocalAddress(), AddressText(cid, bound));
    EXPECT_EQ(conn.listener(), (*l)->LocalAddress());
    (*l)->Close();
    EXPECT_TRUE(conn.Teardown().ok());
  }
}

TEST(VsockConnTest, PortInUseFailsUntilFreed) {
  REQUIRE_VSOCK();
  vsockConn first(0);
  auto held = first.Listen();
  ASSERT_TRUE(held.ok()) << held.error().Text();
  uint32_t port = PortOf(**held);

  vsockConn second(port);
  // The second round shows that a failed Listen leaves nothing behind that changes the next one's
  // error.
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto busy = second.Listen();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().Text(), "new vsock: address already in use");
    EXPECT_EQ(busy.error().Errno(), EADDRINUSE);
  }
  held = base::Error("released");  // destroys the first listener and its socket
  auto again = second.Listen();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(PortOf(**again), port);
  // Closing makes Accept fail as the serve loop expects.
  (*again)->Close();
  auto accepted = (*again)->Accept();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().Text(), "use of closed network connection");
  EXPECT_TRUE(second.Teardown().ok());
}

}  // namespace
}  // namespace vsock
