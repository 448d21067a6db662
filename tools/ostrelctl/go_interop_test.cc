// ostrelctl's ttrpc client against a server on the containerd ttrpc Go
// library (go/main.go): frames, stream ids, payloads and statuses as another
// implementation writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/common/test_process.h"

namespace {

namespace fs = std::filesystem;
using tools::testing::RunProgram;
using tools::testing::RunResult;

class GoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrelctl_go." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    socket_ = (dir_ / "peer.sock").string();
    peer_ = std::make_unique<tools::testing::Server>(std::vector<std::string>{TTRPC_PEER_BIN, socket_});
    ASSERT_TRUE(peer_->WaitForOutput("ready\n")) << peer_->out();
  }
  void TearDown() override {
    peer_.reset();
    fs::remove_all(dir_);
  }
  RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {OSTRELCTL_BIN, "--unix", socket_});
    return RunProgram(args);
  }

  fs::path dir_;
  std::string socket_;
  std::unique_ptr<tools::testing::Server> peer_;
};

TEST_F(GoPeerTest, CallsAnswersAndStatuses) {
  auto v = Ctl({"version"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out, "go-ttrpc-peer\n");

  auto e = Ctl({"exec", "prog", "a b", "", "-c"});
  EXPECT_EQ(e.exit_code, 42);
  EXPECT_EQ(e.out, "prog|a b||-c\n");
  EXPECT_EQ(e.err, "to stderr\n");

  auto s = Ctl({"sh", "x\"y"});
  EXPECT_EQ(s.exit_code, 1);
  EXPECT_EQ(s.err, "ostrelctl: refused \"x\\\"y\"\n");
}

TEST_F(GoPeerTest, CopyVerifyAndCatInManyCalls) {
  std::string data(50000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::ofstream(dir_ / "src.bin", std::ios::binary) << data;
  // Many calls on one connection: odd stream ids 1, 3, 5, ... as the peer expects.
  auto cp = Ctl({"cp", "--verify", "--chunk-size", "1K", (dir_ / "src.bin").string(), (dir_ / "dst.bin").string()});
  EXPECT_EQ(cp.exit_code, 0) << cp.err;
  auto cat = Ctl({"cat", (dir_ / "dst.bin").string()});
  EXPECT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_TRUE(cat.out == data) << cat.out.size();

  // The peer stores corrupt.bin with its fourth byte changed.
  auto bad = Ctl({"cp", "--verify", (dir_ / "src.bin").string(), (dir_ / "corrupt.bin").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "ostrelctl: verify: " + (dir_ / "corrupt.bin").string() + " differs from the local file at byte 3\n");
}

}  // namespace
