// ostrel end to end inside the guest: the real agent on vsock port 2048,
// called over vsock loopback (CID 1) by a small ttrpc client: version, a
// chunked copy read back by offset, a command; then how it ends on SIGINT
// (status 0, even with a call running) and on SIGTERM (the signal).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "protocols/agent.pb.h"
#include "tests/lab/e2e/guest_daemon.h"
#include "tests/lab/e2e/ttrpc_call.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopbackCid = 1;
constexpr uint32_t kAgentPort = 2048;
constexpr char kService[] = "oam.AgentService";
constexpr char kRunningLine[] = "Server is running, press Ctrl + C to exit\n";

// Any stat failure counts as absent, not just a missing file.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as empty, which the SIGINT test relies on while it waits for
// the pid file.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A started agent with a connected caller.
struct Agent {
  // Members are destroyed in reverse order, so the caller goes before the daemon is killed.
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<TtrpcCaller> caller;
};

// Each early return after the start destroys the local Daemon, so a half-started agent does not
// stay behind holding the port.
base::Result<Agent> StartAgent(const std::string& log) {
  auto d = Daemon::Start({"/lab/bin/ostrel"}, log);
  if (!d.ok()) return d.error();
  Agent agent{std::make_unique<Daemon>(std::move(*d)), nullptr};
  // The interrupt handler is in place once the running line is out.
  if (auto st = agent.daemon->WaitForOutput(kRunningLine, 120s); !st.ok()) return st.error();
  auto fd = DialVsockWhenReady(kLoopbackCid, kAgentPort, 120s);
  if (!fd.ok()) return fd.error();
  agent.caller = std::make_unique<TtrpcCaller>(std::move(*fd));
  return agent;
}

class OstrelVsockTest : public ::testing::Test {
 protected:
  // One agent and one connection serve the whole suite. A failure here is only recorded; SetUp
  // then fails each test with that text before it can touch the null agent_.
  static void SetUpTestSuite() {
    auto a = StartAgent("/tmp/e2e-ostrel.log");
    if (!a.ok()) {
      setup_error_ = new std::string("start ostrel: " + a.error().Text());
      return;
    }
    agent_ = new Agent(std::move(*a));
  }
  static void TearDownTestSuite() {
    delete agent_;  // kills the agent
    agent_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(setup_error_, nullptr) << *setup_error_; }

  // An error result means that the exchange itself failed. A refusal by the agent is a good result
  // with a nonzero code, so tests check both.
  static base::Result<TtrpcReply> Call(const std::string& method, const google::protobuf::MessageLite& req) {
    return agent_->caller->Call(kService, method, req.SerializeAsString());
  }

  static inline std::string* setup_error_ = nullptr;
  static inline Agent* agent_ = nullptr;
};

TEST_F(OstrelVsockTest, StartLinesAndVersion) {
  // Compared whole, so any extra line the agent has written by now fails the test. StartAgent has
  // already waited for the second line.
  EXPECT_EQ(agent_->daemon->Output(), std::string("start server vsock://-1:2048\n") + kRunningLine);

  auto r = Call("GetVersion", oam::Empty());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->code, 0) << r->message;
  oam::GetVersionResponse version;
  ASSERT_TRUE(version.ParseFromString(r->payload));
  EXPECT_TRUE(std::regex_match(version.agent_version(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+-[0-9a-f]{40}")))
      << version.agent_version();
  // Shell merges standard error into the text, so this second run must print the version line and
  // nothing else on either stream.
  EXPECT_EQ(Shell("/lab/bin/ostrel -v"), version.agent_version() + "\n");
}

TEST_F(OstrelVsockTest, ChunkedCopyReadsBackByOffset) {
  // The test never creates this directory itself; it only names it in the request.
  const std::string dir = "/tmp/e2e-copy/" + std::to_string(::getpid()) + "/sub";
  const std::string dest = dir + "/payload.bin";
  const std::string tmp = dir + "/payload.tmp";
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string data(300001, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  const size_t chunk = 120000;

  // The 300001 bytes go out at offsets 0, 120000 and 240000, the last piece being 60001 bytes
  // because substr stops at the end of the data.
  for (size_t off = 0; off < data.size(); off += chunk) {
    SCOPED_TRACE("offset " + std::to_string(off));
    // At offset 120000 the sum is 240000, so more follows; at 240000 it is 360000, which passes
    // 300001 and marks the last chunk.
    const bool last = off + chunk >= data.size();
    EXPECT_EQ(Exists(dest), false) << "the destination appears only with the last chunk";
    oam::CopyFileRequest req;
    req.set_dir(dir);
    req.set_file_name("payload.bin");
    req.set_file_size(static_cast<int64_t>(data.size()));
    req.set_offset(static_cast<int64_t>(off));
    req.set_data(data.substr(off, chunk));
    auto r = Call("CopyFile", req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->code, 0) << r->message;
    if (!last) {
      // Comparing inside EXPECT_TRUE keeps the binary content out of the failure message.
      EXPECT_TRUE(ReadWhole(tmp) == data.substr(0, off + chunk)) << "the temporary file holds the chunks so far";
    }
  }
  EXPECT_FALSE(Exists(tmp));
  EXPECT_TRUE(ReadWhole(dest) == data) << "the copied file differs";

  // Read it back through the agent, piece by piece.
  std::string back;
  // Full answers need five rounds: four of 65536 bytes make 262144, and the fifth brings the
  // remaining 37857. The offset is what has arrived so far, so shorter answers also work, and the
  // limit of 100 stops an agent that sends only crumbs.
  for (int rounds = 0; back.size() < data.size() && rounds < 100; ++rounds) {
    oam::ReadFileByOffsetRequest req;
    req.set_path(dest);
    req.set_offset(back.size());
    req.set_length(65536);
    auto r = Call("ReadFileByOffset", req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->code, 0) << r->message;
    oam::ReadFileByOffsetResponse resp;
    ASSERT_TRUE(resp.ParseFromString(r->payload));
    EXPECT_EQ(resp.file_size(), data.size());
    // Without data the offset would not move; the comparison below then reports what is lacking.
    if (resp.data().empty()) break;
    back += resp.data();
  }
  EXPECT_TRUE(back == data) << "read back " << back.size() << " bytes of " << data.size();

  // Past the end: the size and no data.
  oam::ReadFileByOffsetRequest past;
  past.set_path(dest);
  // Offset 300011 lies beyond the last byte, yet the call must succeed.
  past.set_offset(data.size() + 10);
  past.set_length(100);
  auto r = Call("ReadFileByOffset", past);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->code, 0) << r->message;
  oam::ReadFileByOffsetResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r->payload));
  EXPECT_EQ(resp.file_size(), data.size());
  EXPECT_TRUE(resp.data().empty());

  Shell("rm -rf /tmp/e2e-copy");
}

TEST_F(OstrelVsockTest, FailuresAnswerStatusTwoAndTheAgentCarriesOn) {
  oam::ReadFileByOffsetRequest req;
  req.set_path("/tmp/e2e-no-such-file");
  req.set_length(10);
  auto r = Call("ReadFileByOffset", req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->code, 2);
  EXPECT_NE(r->message.find("is not a valid file or it does not exists in guest"), std::string::npos) << r->message;
  EXPECT_NE(r->message.find("/tmp/e2e-no-such-file"), std::string::npos) << r->message;

  // Sent on the same connection, so it shows that the failed request ended neither the agent nor
  // the connection.
  auto v = Call("GetVersion", oam::Empty());
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->code, 0) << v->message;
}

TEST_F(OstrelVsockTest, RunCommandAnswersTheOutput) {
  oam::RunCommandRequest req;
  // Only a shell expands the $(...) part, so finding "hello from ostrel" shows that the command
  // went through one.
  req.set_command("echo hello from $(basename /lab/bin/ostrel)");
  auto r = Call("RunCommand", req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->code, 0) << r->message;
  oam::RunCommandResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r->payload));
  EXPECT_NE(resp.output().find("hello from ostrel"), std::string::npos) << resp.output();
}

// A second agent per test, after the suite above has stopped its own.
TEST(OstrelSignals, SigintEndsWithStatusZeroWhileACallRuns) {
  auto a = StartAgent("/tmp/e2e-ostrel-sigint.log");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  const std::string pid_file = "/tmp/e2e-ostrel-sleep.pid";
  ::unlink(pid_file.c_str());

  // Written by the thread and read only after the join, so it needs no lock.
  base::Result<TtrpcReply> in_flight = base::Error("not run");
  std::thread call([&] {
    oam::RunCommandRequest req;
    // The shell writes its own pid and exec then keeps that pid, so the file names the sleep
    // itself. Its 600 seconds outlast the call's 300, so the command cannot finish by itself
    // during the test.
    req.set_command("echo $$ > " + pid_file + "; exec sleep 600");
    in_flight = a->caller->Call(kService, "RunCommand", req.SerializeAsString(), 300s);
  });
  // Wait until the command runs.
  base::Status running = base::Error("the command did not start");
  // At most 2400 looks with 50 ms pauses, about 120 seconds. The redirection creates the file
  // before echo fills it, so the test is for content, not existence.
  for (int i = 0; i < 2400 && !running.ok(); ++i) {
    if (!ReadWhole(pid_file).empty()) {
      running = base::Ok();
    } else {
      ::poll(nullptr, 0, 50);  // pause between two looks
    }
  }
  EXPECT_TRUE(running.ok());

  ASSERT_TRUE(a->daemon->Signal(SIGINT).ok());
  // Kept now and judged only after the join and the clean-up, so a time-out here does not leave
  // the thread or the sleeper behind.
  auto status = a->daemon->WaitExit(120s);
  // Whatever happened, the caller's connection ends with the agent.
  call.join();
  // The sleep is a process of its own and may outlive the agent. The text is empty if the command
  // never started; stoi stops at the newline.
  const std::string sleeper = ReadWhole(pid_file);
  if (!sleeper.empty()) ::kill(std::stoi(sleeper), SIGKILL);
  ::unlink(pid_file.c_str());

  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  // The agent must go without answering the call, which leaves the caller with an error instead of
  // a reply.
  EXPECT_FALSE(in_flight.ok()) << "the running call got an answer";
}

TEST(OstrelSignals, SigtermEndsByTheSignal) {
  auto a = StartAgent("/tmp/e2e-ostrel-sigterm.log");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(a->daemon->Signal(SIGTERM).ok());
  auto status = a->daemon->WaitExit(120s);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  // WaitExit gives the raw wait status, so death by signal can be told from an exit: an agent that
  // caught SIGTERM and exited with 0 would fail here.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
}

}  // namespace
}  // namespace e2e
