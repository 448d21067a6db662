// The agent program under floods from peers on a Unix socket: headers that
// announce large bodies, a frame cut half way, idle connections, connections
// past the cap. In each, the agent's growth (smaps_rollup Rss) and threads
// stay within its budgets, and a well-behaved client is answered meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "base/test_process.h"
#include "ostrel/ttrpc/test_peer.h"

namespace ostrel {
namespace {

using base::testing::Process;
using ttrpc::testing::RawPeer;

constexpr char kRunningLine[] = "Server is running, press Ctrl + C to exit\n";
constexpr long kGrowthBudgetKiB = 64 * 1024;  // the server's shared budget
constexpr int kThreadsPerConnection = 4;       // one writer, three waiting readers

// Under a sanitizer the agent's memory is mostly the runtime's (shadow
// memory, per-thread state), so growth is not checked there; the thread
// sanitizer runs a thread of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsTheAgents = false;
#else
constexpr bool kMemoryIsTheAgents = true;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr int kRuntimeThreads = 1;
#else
constexpr int kRuntimeThreads = 0;
#endif
// main, accept, the interrupt watcher.
constexpr int kOwnThreads = 3 + kRuntimeThreads;

std::unique_ptr<RawPeer> Dial(const std::string& path) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
  return std::make_unique<RawPeer>(std::move(fd));
}

long ProcField(pid_t pid, const char* file, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}
long RssKiB(pid_t pid) { return ProcField(pid, "smaps_rollup", "Rss"); }
int Threads(pid_t pid) { return static_cast<int>(ProcField(pid, "status", "Threads")); }

// Bounded poll until pred holds; the limit is generous, never a window.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    ::poll(nullptr, 0, 10);
  }
  return pred();
}

bool AnswersGetVersion(RawPeer& peer, uint32_t id) {
  if (!peer.SendRequest(id, "oam.AgentService", "GetVersion")) return false;
  auto frame = peer.ReadFrame(/*timeout_ms=*/1000);
  return frame && frame->first.stream_id == id;
}

struct Row {
  const char* name;
  std::vector<std::string> options;  // of ostrel_at
  int peers;                         // connections the flood opens
  int served;                        // of them, still served once the flood is in place
  // Sends the flood's bytes on one connection (a refused one may fail to).
  std::function<void(RawPeer&)> send;
  // The warning the agent gives for the flood ("" for none).
  std::string warning;
};

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ostrel_flood_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "agent.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void RunRow(const Row& row);

  std::filesystem::path dir_;
  std::string socket_;
};

int HungUp(const std::vector<std::unique_ptr<RawPeer>>& peers) {
  int n = 0;
  for (const auto& peer : peers) n += peer->WaitHungUp(/*timeout_ms=*/0) ? 1 : 0;
  return n;
}

void FloodTest::RunRow(const Row& row) {
  std::vector<std::string> argv{OSTREL_AT_BIN};
  argv.insert(argv.end(), row.options.begin(), row.options.end());
  argv.push_back("unix://" + socket_);
  Process agent(argv);
  ASSERT_TRUE(agent.WaitForOutput(kRunningLine)) << agent.err();
  const pid_t pid = agent.pid();

  // The well-behaved client comes first and stays; it is idle during the
  // flood (past any frame deadline too).
  auto client = Dial(socket_);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(AnswersGetVersion(*client, 1));
  const int idle_threads = kOwnThreads + kThreadsPerConnection;
  EXPECT_TRUE(Eventually([&] { return Threads(pid) <= idle_threads; })) << Threads(pid);
  const long idle = RssKiB(pid);

  std::vector<std::unique_ptr<RawPeer>> flood;
  for (int i = 0; i < row.peers; ++i) {
    auto peer = Dial(socket_);
    ASSERT_NE(peer, nullptr) << "connection " << i;
    row.send(*peer);
    flood.push_back(std::move(peer));
  }
  // In place: the connections not served are closed, the served ones have
  // their threads.
  const int thread_bound = idle_threads + kThreadsPerConnection * row.served;
  EXPECT_TRUE(Eventually([&] { return HungUp(flood) >= row.peers - row.served && Threads(pid) == thread_bound; }))
      << HungUp(flood) << " closed, " << Threads(pid) << " threads";

  EXPECT_TRUE(AnswersGetVersion(*client, 3));
  EXPECT_EQ(HungUp(flood), row.peers - row.served);
  const long held = RssKiB(pid);
  if (kMemoryIsTheAgents) {
    EXPECT_LE(held - idle, kGrowthBudgetKiB) << idle << " kB idle, " << held << " kB in the flood";
  }
  EXPECT_LE(Threads(pid), thread_bound);

  flood.clear();
  EXPECT_TRUE(AnswersGetVersion(*client, 5));
  agent.Signal(SIGINT);
  ASSERT_TRUE(agent.Wait().has_value());
  if (!row.warning.empty()) {
    EXPECT_NE(agent.err().find(row.warning), std::string::npos) << agent.err();
  }
}

void HeaderOnly(RawPeer& peer) { (void)peer.SendHeader({4u << 20, 1, ttrpc::kTypeRequest, 0}); }

void CutHalfWay(RawPeer& peer) {
  HeaderOnly(peer);
  (void)peer.SendRaw(std::string(2u << 20, 'h'));
}

TEST_F(FloodTest, StaysWithinBudgetsAndServesOthers) {
  const Row rows[] = {
      {"100 header-only 4 MiB frames", {}, 100, 100, HeaderOnly, ""},
      // Given up at its deadline; the idle client, past the same deadline, stays.
      {"a frame cut half way", {"--frame-timeout-ms=300"}, 1, 0, CutHalfWay,
       "ttrpc warning: closing a connection: a frame was not whole within 300 ms (2097162 bytes of 4194314 "
       "received)"},
      {"300 idle connections", {}, 300, 255, [](RawPeer&) {},
       "ttrpc warning: refusing a connection: 256 connections are open, the most served"},
      {"connections past the cap", {"--max-connections=8"}, 20, 7, HeaderOnly,
       "ttrpc warning: refusing a connection: 8 connections are open, the most served"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunRow(row);
  }
}

}  // namespace
}  // namespace ostrel
