// The containerd ttrpc Go client against our ttrpc server: a scripted
// service for the server's own behaviour, the real agent for the operations.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "ostrel/src/rpc_server.h"
#include "base/test_process.h"
#include "ostrel/ttrpc/server.h"
#include "tests/interop/ttrpc/fake_service.h"

namespace interop {
namespace {

// Starts a ttrpc server inside the test process and runs a Go client against it as a child
// process, whose exit status is the verdict. A test calls Serve first, since the socket exists
// only from then on, and then RunScenario with the name of what the client should do. Some tests
// go on to check that the server's connection threads have ended. The fixture owns the server
// until TearDown shuts it down, and kSettle bounds both that shutdown and the wait for threads.
constexpr auto kSettle = std::chrono::seconds(30);

class GoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ttrpc_interop." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "agent.sock").string();
  }
  void TearDown() override {
    // Null when the test never got past Bind. The shutdown check is an EXPECT, so the directory is
    // removed even when it fails.
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(kSettle));
    }
    std::filesystem::remove_all(dir_);
  }

  void Serve(std::shared_ptr<const oam::AgentService> service) {
    auto server = ttrpc::Server::Bind("unix://" + socket_);
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    server_->Register(oam::create_agent_service(std::move(service)));
    ASSERT_TRUE(server_->Start().ok());
  }

  // Runs one scenario of the Go client; it checks the answers itself.
  void RunScenario(const std::string& scenario, const std::string& arg = "") {
    std::vector<std::string> argv = {TTRPC_GO_CLIENT, socket_, scenario};
    if (!arg.empty()) argv.push_back(arg);
    base::testing::Process client(argv, {std::string("AGENT_VERSION=") + AGENT_VERSION_FOR_TEST});
    ASSERT_TRUE(client.started());
    const auto st = client.Wait(120000);
    ASSERT_TRUE(st.has_value()) << "client timed out\n" << client.err();
    // WEXITSTATUS means something only after a normal exit, so a client killed by a signal fails
    // here too.
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << client.out() << client.err();
  }

  // Once every client has gone, only the accept thread is left (no thread
  // of a closed connection lingers).
  void ExpectConnectionThreadsGone() {
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    // Connection threads end some time after the client has exited, so the count is polled. The
    // deadline only stops the loop; the check below decides.
    while (server_->RunningThreads() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_EQ(server_->RunningThreads(), 1);
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<ttrpc::Server> server_;
};

TEST_F(GoClientTest, EveryMethodSucceedsAndFails) {
  // A new FakeService for each test matters: its "release" and "version-fails" commands set flags
  // that are never cleared.
  Serve(std::make_shared<FakeService>());
  RunScenario("methods");
  ExpectConnectionThreadsGone();
}

TEST_F(GoClientTest, UnknownPathIsInvalidArgument) {
  Serve(std::make_shared<FakeService>());
  RunScenario("unknown");
}

TEST_F(GoClientTest, FastAnswerOvertakesSlowCall) {
  Serve(std::make_shared<FakeService>());
  RunScenario("order");
}

TEST_F(GoClientTest, ManyConcurrentCalls) {
  Serve(std::make_shared<FakeService>());
  RunScenario("concurrent");
  ExpectConnectionThreadsGone();
}

TEST_F(GoClientTest, ClientHangingUpMidCall) {
  Serve(std::make_shared<FakeService>());
  RunScenario("hangup");
  ExpectConnectionThreadsGone();
}

TEST_F(GoClientTest, UndecodablePayloadClosesTheConnection) {
  Serve(std::make_shared<FakeService>());
  RunScenario("bad-payload");
  ExpectConnectionThreadsGone();
}

TEST_F(GoClientTest, RealAgentOperations) {
  Serve(std::make_shared<ostrel::AgentServer>());
  // Lies under dir_, so TearDown removes whatever the operations leave behind.
  const auto scratch = dir_ / "scratch";
  std::filesystem::create_directories(scratch);
  RunScenario("agent", scratch.string());
}

}  // namespace
}  // namespace interop
