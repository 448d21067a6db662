// balsactl --serial against grpc-go behind a hashicorp yamux server session
// (go/main.go): our yamux client and gRPC client roles against
// implementations of their own, as the host reaches balsard.
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/common/test_process.h"

namespace {

namespace fs = std::filesystem;
using tools::testing::RunProgram;
using tools::testing::RunResult;

// Each ctl call below starts a new balsactl process, so the peer has to accept several yamux
// sessions in turn.
TEST(BalsactlGoPeer, ListErrorAndMultiNicOverYamux) {
  // The process id keeps test runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("balsactl_go." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string sock = (dir / "serial.sock").string();
  {
    tools::testing::Server peer({IPVS_PEER_BIN, sock});
    // Running balsactl before this line appears could dial a peer that is not ready yet.
    ASSERT_TRUE(peer.WaitForOutput("ready\n")) << peer.out();
    const auto ctl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {BALSACTL_BIN, "--serial", sock});
      return RunProgram(args);
    };
    auto list = ctl({"list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out,
              "Prot LocalAddress:Port Scheduler Flags\n"
              "  -> RemoteAddress:Port           Weight ActiveConn InActConn\n"
              "TCP  10.96.0.1:443 rr\n"
              "  -> 192.168.0.10:6443            1      7          2\n"
              "  -> 192.168.0.11:6443            2      0          0\n");
    // The listing above already holds this service. Exit code 1 shows that the error came back as
    // a gRPC answer; a broken connection would give 3.
    auto err = ctl({"add-service", "tcp", "10.96.0.1:443"});
    EXPECT_EQ(err.exit_code, 1);
    EXPECT_EQ(err.err, "balsactl: file exists\n");
    auto on = ctl({"--json", "multi-nic", "on"});
    EXPECT_EQ(on.exit_code, 0) << on.err;
    EXPECT_EQ(on.out, "{\"multiNIC\":true}\n");
  }
  fs::remove_all(dir);
}

}  // namespace
