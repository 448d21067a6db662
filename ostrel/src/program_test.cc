// The agent program as a process: command line, start lines, serving on a
// Unix socket, SIGINT and SIGTERM, start-up failure.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <filesystem>

#include "base/test_process.h"
#include "ostrel/ttrpc/test_peer.h"
#include "protocols/agent.pb.h"

namespace ostrel {
namespace {

using base::testing::Process;
using ttrpc::testing::RawPeer;

constexpr char kRunningLine[] = "Server is running, press Ctrl + C to exit\n";

// The address sanitizer's runtime needs descriptors of its own (it probes
// memory through a pipe), so descriptor-limit tests cannot run under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRuntimeNeedsDescriptors = true;
#else
constexpr bool kRuntimeNeedsDescriptors = false;
#endif

std::unique_ptr<RawPeer> Dial(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
  return std::make_unique<RawPeer>(std::move(fd));
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel_program_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "agent.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string socket_;
};

TEST_F(ProgramTest, DashVAlonePrintsTheVersion) {
  Process p({OSTREL_BIN, "-v"});
  ASSERT_TRUE(p.started());
  const auto st = p.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
  EXPECT_EQ(p.out(), std::string(AGENT_VERSION_FOR_TEST) + "\n");
  EXPECT_EQ(p.err(), "");
}

TEST_F(ProgramTest, ServesUntilInterruptEvenWithACallRunning) {
  Process p({OSTREL_AT_BIN, "unix://" + socket_, "-v", "-v"});  // -v not alone: serves
  ASSERT_TRUE(p.WaitForOutput(kRunningLine)) << p.out();
  EXPECT_EQ(p.out(), "start server unix://" + socket_ + "\n" + kRunningLine);

  auto peer = Dial(socket_);
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->SendRequest(1, "oam.AgentService", "GetVersion"));
  auto frame = peer->ReadFrame();
  ASSERT_TRUE(frame.has_value());
  const auto response = ttrpc::testing::ParseResponse(frame->second);
  oam::GetVersionResponse version;
  ASSERT_TRUE(version.ParseFromString(response.payload()));
  EXPECT_EQ(version.agent_version(), AGENT_VERSION_FOR_TEST);

  // A client hanging up mid-call does not end the agent.
  {
    auto quitter = Dial(socket_);
    ASSERT_NE(quitter, nullptr);
    oam::RunCommandRequest sleep;
    sleep.set_command("sleep 1");
    ASSERT_TRUE(quitter->SendRequest(1, "oam.AgentService", "RunCommand", sleep.SerializeAsString()));
  }
  oam::RunCommandRequest forever;
  forever.set_command("exec sleep 60");
  ASSERT_TRUE(peer->SendRequest(3, "oam.AgentService", "RunCommand", forever.SerializeAsString()));
  ASSERT_TRUE(peer->SendRequest(5, "oam.AgentService", "GetVersion"));
  frame = peer->ReadFrame();  // the fast call answers while the slow one runs
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->first.stream_id, 5u);

  p.Signal(SIGINT);
  const auto st = p.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  EXPECT_TRUE(peer->WaitClosed());  // the running call gets no answer
}

TEST_F(ProgramTest, TerminationSignalKeepsItsDefaultAction) {
  Process p({OSTREL_AT_BIN, "unix://" + socket_});
  ASSERT_TRUE(p.WaitForOutput(kRunningLine));
  p.Signal(SIGTERM);
  const auto st = p.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM) << *st;
}

TEST_F(ProgramTest, BindFailureExits101WithDiagnostic) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"vsock://-1:port", "invalid address \"vsock://-1:port\": port is not an unsigned 32-bit number"},
      {"tcp://x:1", "scheme is neither vsock nor unix"},
      {"unix://" + (dir_ / "missing" / "a.sock").string(), "bind: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Process p({OSTREL_AT_BIN, c.address});
    const auto st = p.Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 101) << *st;
    EXPECT_EQ(p.out(), "start server " + c.address + "\n");
    EXPECT_NE(p.err().find("thread 'main' failed at ostrel/src/rpc_server.cc:"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find(c.error), std::string::npos) << p.err();
  }
}

// The agent under a descriptor limit: with only five descriptors the
// interrupt watcher's pipe cannot be made.
TEST_F(ProgramTest, WatcherSetUpFailureEndsTheMainThreadWith101) {
  if (kRuntimeNeedsDescriptors) GTEST_SKIP() << "descriptor limits and the address sanitizer do not mix";
  Process p({"/bin/sh", "-c", "ulimit -n 5 && exec \"$0\" \"$1\"", OSTREL_AT_BIN, "unix://" + socket_});
  const auto st = p.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 101) << *st;
  EXPECT_EQ(p.out(), "start server unix://" + socket_ + "\n");  // no running line
  EXPECT_NE(p.err().find("thread 'ctrl-c-setup' failed at ostrel/src/run.cc:"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("Error setting Ctrl-C handler: signal pipe: too many open files"), std::string::npos)
      << p.err();
  EXPECT_NE(p.err().find("thread 'main' failed at"), std::string::npos) << p.err();
}

// With eight descriptors (three standard streams, listener, wake-up event,
// signal pipe) one connection fits; a second waits in the accept queue and
// is served as soon as the first one's descriptor is free again.
TEST_F(ProgramTest, AcceptRecoversWhenDescriptorsAreFreed) {
  if (kRuntimeNeedsDescriptors) GTEST_SKIP() << "descriptor limits and the address sanitizer do not mix";
  Process p({"/bin/sh", "-c", "ulimit -n 8 && exec \"$0\" \"$1\"", OSTREL_AT_BIN, "unix://" + socket_});
  ASSERT_TRUE(p.WaitForOutput(kRunningLine)) << p.err();
  auto first = Dial(socket_);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->SendRequest(1, "oam.AgentService", "GetVersion"));
  ASSERT_TRUE(first->ReadFrame().has_value());
  auto second = Dial(socket_);  // queued by the kernel; accept fails for now
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->SendRequest(1, "oam.AgentService", "GetVersion"));
  first.reset();
  auto frame = second->ReadFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->first.stream_id, 1u);
  p.Signal(SIGINT);
  const auto st = p.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
}

TEST_F(ProgramTest, ArgumentThatIsNotUtf8Exits101) {
  Process p({OSTREL_AT_BIN, "unix://" + socket_, "\xff"});
  const auto st = p.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 101) << *st;
  EXPECT_NE(p.err().find("is not valid UTF-8"), std::string::npos) << p.err();
}

}  // namespace
}  // namespace ostrel
