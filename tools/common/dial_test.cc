#include "tools/common/dial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
// linux/vm_sockets.h needs sys/socket.h first.
#include <linux/vm_sockets.h>

#include <filesystem>

namespace tools {
namespace {

TEST(ParseVsockAddress, CidPortAndDefaultPort) {
  auto a = ParseVsockAddress("3:1024");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->cid, 3u);
  EXPECT_EQ(a->port, 1024u);
  auto b = ParseVsockAddress("42", 2048);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->cid, 42u);
  EXPECT_EQ(b->port, 2048u);
  for (const std::string bad : {"3", "", ":1", "3:", "x:1", "3:1:2", "-1:2", "4294967296:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseVsockAddress(bad).ok());
  }
  EXPECT_EQ(ParseVsockAddress("3").error().Text(), "bad vsock address \"3\" (want CID:PORT)");
}

TEST(ParseDuration, UnitsAndErrors) {
  EXPECT_EQ(*ParseDuration("10"), std::chrono::seconds(10));
  EXPECT_EQ(*ParseDuration("1.5s"), std::chrono::milliseconds(1500));
  EXPECT_EQ(*ParseDuration("250ms"), std::chrono::milliseconds(250));
  EXPECT_EQ(*ParseDuration("2m"), std::chrono::minutes(2));
  for (const std::string bad : {"", "0", "s", "1x", "-1s", "1.2.3s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).ok());
  }
  EXPECT_EQ(FormatDuration(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(300)), "300ms");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
}

TEST(DialUnixTimeout, ConnectsOrSaysWhy) {
  const auto dir = std::filesystem::temp_directory_path() / ("dial_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s").string();
  base::Fd lis(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, path.size());
  ASSERT_EQ(::bind(lis.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  // Bound but not listening: refused.
  auto refused = DialUnixTimeout(path, std::chrono::seconds(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "connect unix:" + path + ": connection refused");

  ASSERT_EQ(::listen(lis.get(), 1), 0);
  auto ok = DialUnixTimeout(path, std::chrono::seconds(1));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(::write(ok->get(), "x", 1), 1);  // blocking again and connected

  auto missing = DialUnixTimeout((dir / "none").string(), std::chrono::seconds(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "connect unix:" + (dir / "none").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tools

namespace tools {
namespace {

// A vsock port on this host that nothing listens on: one the test holds
// bound without listening (the kernel picks it). Where there is no vsock,
// nothing can listen anywhere and any port will do.
class UnlistenedVsockPort {
 public:
  UnlistenedVsockPort() : fd_(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.valid()) return;
    sockaddr_vm sa{};
    sa.svm_family = AF_VSOCK;
    sa.svm_cid = VMADDR_CID_ANY;
    sa.svm_port = VMADDR_PORT_ANY;
    socklen_t len = sizeof sa;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = sa.svm_port;
    }
  }
  uint32_t port() const { return port_; }

 private:
  base::Fd fd_;
  uint32_t port_ = 47999;
};

// Nothing listens on the port at the host's own vsock loopback address (or
// there is no vsock at all): the attempt fails within the time-out and
// names the target.
TEST(DialVsock, FailsWithinTheTimeoutNamingTheTarget) {
  UnlistenedVsockPort free_port;
  const std::string target = "vsock:1:" + std::to_string(free_port.port());
  const auto start = std::chrono::steady_clock::now();
  auto r = DialVsock({1, free_port.port()}, std::chrono::milliseconds(500));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("connect " + target + ": ", 0), 0u) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tools
