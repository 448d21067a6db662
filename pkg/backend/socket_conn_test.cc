#include "pkg/backend/socket_conn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace backend {
namespace {

std::string TempSocketPath() {
  char tmpl[] = "/tmp/balsa-sock-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return std::string(tmpl) + "/s";
}

TEST(SocketConnTest, AcceptDialRoundTripAndEndOfStream) {
  auto path = TempSocketPath();
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ((*l)->LocalAddress(), path);
  auto c = DialUnix(path);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*c)->Write("ping", 4).ok());
  char buf[8];
  auto n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
  (*c)->Close();
  n = (*s)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(SocketConnTest, CloseFromAnotherThreadWakesAcceptAndRead) {
  auto path = TempSocketPath();
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok());
  std::thread closer([&] { (*l)->Close(); });
  auto a = (*l)->Accept();
  closer.join();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "use of closed network connection");

  auto l2 = ListenUnix(path);
  ASSERT_TRUE(l2.ok());
  auto c = DialUnix(path);
  ASSERT_TRUE(c.ok());
  auto s = (*l2)->Accept();
  ASSERT_TRUE(s.ok());
  std::thread closer2([&] { (*s)->Close(); });
  char buf[4];
  auto r = (*s)->Read(buf, sizeof buf);
  closer2.join();
  // Either the shutdown is seen as end of stream or as the closed error.
  EXPECT_TRUE(!r.ok() || *r == 0);
}

}  // namespace
}  // namespace backend
