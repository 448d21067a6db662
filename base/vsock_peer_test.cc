#include "base/vsock_peer.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(VsockPeerTest, OnlyTheHostUnlessLocalPeersAreAllowed) {
  constexpr uint32_t kOwn = 7;
  struct Case {
    uint32_t peer;
    const char* allow_local;
    bool admitted;
  };
  const Case cases[] = {
      {2, nullptr, true},  // the host
      {2, "", true},
      {2, "1", true},
      {1, nullptr, false},  // vsock loopback
      {1, "", false},
      {1, "0", false},
      {1, "yes", false},
      {1, "1 ", false},
      {1, "1", true},
      {kOwn, nullptr, false},  // the guest's own id
      {kOwn, "1", true},
      {0, nullptr, false},  // the hypervisor
      {0, "1", false},
      {3, nullptr, false},  // another guest
      {3, "1", false},
      {0xFFFFFFFFu, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "peer " << c.peer << " allow_local "
                                      << (c.allow_local ? c.allow_local : "(unset)"));
    EXPECT_EQ(VsockPeerAdmitted(c.peer, kOwn, c.allow_local), c.admitted);
  }
  // An own id that could not be read admits no peer as local but 1.
  EXPECT_FALSE(VsockPeerAdmitted(3, 0xFFFFFFFFu, "1"));
  EXPECT_TRUE(VsockPeerAdmitted(1, 0xFFFFFFFFu, "1"));
}

}  // namespace
}  // namespace base
