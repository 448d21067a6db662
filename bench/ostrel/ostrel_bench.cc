// Prints the agent's figures (no pass/fail; the targets are for reading):
//   GetVersion round trip over a Unix socket, p50 and p99  (target p50 <= 25 us)
//   idle RSS (smaps_rollup) and threads of the agent        (target <= 1 MB)
//   RSS while a client that never reads asks for 300 x 4 MB (target: idle + budget)
//   peak RSS and threads under two floods, and whether a client is answered
//   meanwhile: 100 connections each sending only the header of a 4 MiB frame
//   (target: at most 64 MiB above idle), 1,028 idle connections under a
//   limit of 1,024 descriptors (target: at most 4 threads per connection served)
//   size of the stripped static binary                     (target <= 3 MB)
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/socket.h"
#include "base/test_process.h"
#include "ostrel/ttrpc/test_peer.h"
#include "protocols/agent.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connects, giving up after timeout (a full backlog is retried until then).
std::unique_ptr<ttrpc::testing::RawPeer> Dial(const std::string& path,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto fd = base::Dial(base::SocketAddress::Unix(path), timeout);
  if (!fd.ok()) return nullptr;
  return std::make_unique<ttrpc::testing::RawPeer>(std::move(*fd));
}

// Resident memory in KiB from /proc/PID/smaps_rollup (its Rss line is exact;
// VmRSS lags for threaded processes on older kernels).
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return -1;
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The agent gives memory back a moment after it goes idle (once the ended
// threads are gone): waits, bounded, until two samples 20 ms apart agree.
void WaitSettled(pid_t pid) {
  long last = -2;
  for (int i = 0; i < 100; ++i) {
    const long now = RssKiB(pid);
    if (now == last) return;
    last = now;
    ::poll(nullptr, 0, 20);
  }
}

void PrintProcess(pid_t pid, const char* when) {
  WaitSettled(pid);
  std::printf("RSS (%s): %ld kB, threads: %d   (target idle RSS <= 1 MB)\n", when, RssKiB(pid), Threads(pid));
}

void PrintThreadNames(pid_t pid) {
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    names += (names.empty() ? "" : ", ") + n;
  }
  std::printf("  threads: %s\n", names.c_str());
}

// Waits (bounded) until the process runs at most n threads: the set-up
// thread ends just after the running line, a closed connection's threads
// shortly after the hang-up.
void WaitThreadsAtMost(pid_t pid, int n) {
  for (int i = 0; i < 5000 && Threads(pid) > n; ++i) ::poll(nullptr, 0, 1);
}

// A client that asks for 300 reads of a 4 MB file in one go and never reads
// its socket: the agent's memory after two seconds, against its budget.
void NeverReadingClient(const std::string& socket, const std::string& file, pid_t pid) {
  auto peer = Dial(socket);
  if (!peer) return;
  const long before = RssKiB(pid);
  std::string frames;
  for (uint32_t i = 0; i < 300; ++i) {
    oam::ReadFileByOffsetRequest req;
    req.set_path(file);
    req.set_length(4u << 20);
    const std::string body = ttrpc::testing::RequestBody("oam.AgentService", "ReadFileByOffset",
                                                         req.SerializeAsString());
    uint8_t header[ttrpc::kHeaderLength];
    ttrpc::EncodeHeader({static_cast<uint32_t>(body.size()), 2 * i + 1, ttrpc::kTypeRequest, 0}, header);
    frames.append(reinterpret_cast<char*>(header), sizeof header).append(body);
  }
  if (!peer->SendRaw(frames)) return;
  ::poll(nullptr, 0, 2000);
  const long held = RssKiB(pid);
  std::printf("never-reading client, 300 x ReadFileByOffset of 4 MB: RSS %ld kB (+%ld kB over %ld kB before), "
              "threads %d   (target: at most the 16384 kB budget above idle)\n",
              held, held - before, before, Threads(pid));
  peer.reset();
  WaitThreadsAtMost(pid, 3);
  PrintProcess(pid, "after the never-reading client hung up");
}

// Opens n connections (each sending header, when not empty) while a client
// connected before stays; prints the agent's peak RSS and threads over a
// second of the flood, and whether the client is answered within 1 s.
void Flood(const std::string& socket, pid_t pid, const char* what, int n, const std::string& header) {
  auto client = Dial(socket);
  if (!client || !client->SendRequest(1, "oam.AgentService", "GetVersion") || !client->ReadFrame(5000)) return;
  WaitThreadsAtMost(pid, 3 + 4);
  WaitSettled(pid);
  const long idle = RssKiB(pid);
  std::vector<std::unique_ptr<ttrpc::testing::RawPeer>> peers;
  int refused = 0;
  for (int i = 0; i < n; ++i) {
    auto peer = Dial(socket, std::chrono::milliseconds(200));
    if (!peer) {
      ++refused;  // the backlog stayed full (nobody accepts)
      continue;
    }
    if (!header.empty()) (void)peer->SendRaw(header);
    peers.push_back(std::move(peer));
  }
  long peak = 0;
  int threads = 0;
  for (int i = 0; i < 100; ++i) {
    peak = std::max(peak, RssKiB(pid));
    threads = std::max(threads, Threads(pid));
    ::poll(nullptr, 0, 10);
  }
  int closed = 0;
  for (auto& p : peers) closed += p->WaitHungUp(0) ? 1 : 0;
  const auto t0 = Clock::now();
  const bool answered = client->SendRequest(3, "oam.AgentService", "GetVersion") && client->ReadFrame(1000);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("%s: peak RSS %ld kB (+%ld kB over %ld kB idle), threads %d, %d of %d connections closed by the "
              "agent, %d not connected; a client %s (%.1f ms)\n",
              what, peak, peak - idle, idle, threads, closed, n, refused,
              answered ? "is answered" : "is NOT answered within 1 s", ms);
  peers.clear();
  client.reset();
  WaitThreadsAtMost(pid, 3);
}

// The floods, against a fresh agent under a limit of 1,024 descriptors (the
// default of a service without LimitNOFILE).
void Floods(const std::string& at_bin, const std::string& socket) {
  // The idle flood needs more descriptors than the usual 1,024 here.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  base::testing::Process agent(
      {"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$1\"", at_bin, "unix://" + socket});
  if (!agent.WaitForOutput("Server is running, press Ctrl + C to exit\n")) return;
  WaitThreadsAtMost(agent.pid(), 3);
  uint8_t raw[ttrpc::kHeaderLength];
  ttrpc::EncodeHeader({4u << 20, 1, ttrpc::kTypeRequest, 0}, raw);
  Flood(socket, agent.pid(), "flood, 100 header-only 4 MiB frames (target <= +65536 kB, <= 4 threads a connection)",
        100, std::string(reinterpret_cast<char*>(raw), sizeof raw));
  Flood(socket, agent.pid(), "flood, 1028 idle connections (target <= 4 threads a connection served)", 1028, "");
  agent.Signal(SIGINT);
  agent.Wait(5000);
  const std::string& err = agent.err();
  size_t warnings = 0;
  for (size_t at = err.find("ttrpc warning:"); at != std::string::npos; at = err.find("ttrpc warning:", at + 1)) {
    ++warnings;
  }
  std::printf("  the agent's warnings during the floods: %zu line(s)%s%s", warnings, warnings ? ", first: " : "",
              warnings ? err.substr(err.find("ttrpc warning:"), err.find('\n', err.find("ttrpc warning:")) -
                                                                     err.find("ttrpc warning:") + 1).c_str()
                       : "\n");
}

bool RoundTrips(ttrpc::testing::RawPeer& peer, int n, uint32_t* id, std::vector<double>* micros) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!peer.SendRequest(*id, "oam.AgentService", "GetVersion")) return false;
    auto f = peer.ReadFrame();
    const auto t1 = Clock::now();
    if (!f || f->first.stream_id != *id) return false;
    *id += 2;
    if (micros) micros->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return true;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

// ostrel_bench [OSTREL_AT OSTREL]: the programs to measure (default: the
// ones of this build; the guest lab passes its own paths, and the binary
// size is printed only for this build's).
int main(int argc, char** argv) {
  const std::string at_bin = argc > 2 ? argv[1] : OSTREL_AT_BIN;
  const std::string agent_bin = argc > 2 ? argv[2] : OSTREL_BIN;
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string socket = (dir / "agent.sock").string();

  base::testing::Process agent({at_bin, "unix://" + socket});
  if (!agent.WaitForOutput("Server is running, press Ctrl + C to exit\n")) {
    std::fprintf(stderr, "agent did not start: %s\n", agent.err().c_str());
    return 1;
  }
  WaitThreadsAtMost(agent.pid(), 3);
  PrintProcess(agent.pid(), "started");

  auto peer = Dial(socket);
  if (!peer) return 1;
  uint32_t id = 1;
  std::vector<double> micros;
  constexpr int kWarmup = 2000, kCalls = 20000;
  if (!RoundTrips(*peer, kWarmup, &id, nullptr) || !RoundTrips(*peer, kCalls, &id, &micros)) {
    std::fprintf(stderr, "round trip failed\n");
    return 1;
  }
  std::printf("GetVersion round trip over a Unix socket, %d calls: p50 %.1f us, p99 %.1f us   (target p50 <= 25 us)\n",
              kCalls, Percentile(micros, 0.50), Percentile(micros, 0.99));
  PrintProcess(agent.pid(), "one connection open");
  peer.reset();
  WaitThreadsAtMost(agent.pid(), 3);
  PrintProcess(agent.pid(), "after the connection closed");
  PrintThreadNames(agent.pid());
  const std::string file = (dir / "four_mb").string();
  std::ofstream(file, std::ios::binary) << std::string(4u << 20, 'x');
  NeverReadingClient(socket, file, agent.pid());
  agent.Signal(SIGINT);
  const auto st = agent.Wait();
  std::printf("exit on SIGINT: %s\n", st && WIFEXITED(*st) ? std::to_string(WEXITSTATUS(*st)).c_str() : "?");
  Floods(at_bin, socket);

  // The agent itself on vsock port 2048, where this machine lets it bind.
  {
    base::testing::Process real({agent_bin});
    if (real.WaitForOutput("Server is running, press Ctrl + C to exit\n", 5000)) {
      WaitThreadsAtMost(real.pid(), 3);
      PrintProcess(real.pid(), "ostrel on vsock://-1:2048");
      real.Signal(SIGINT);
      real.Wait();
    } else {
      std::printf("ostrel on vsock://-1:2048 did not start here (%s); figures above are of the same program on a Unix socket\n",
                  real.err().substr(0, real.err().find('\n')).c_str());
    }
  }

  if (argc > 2) {
    std::filesystem::remove_all(dir);
    return 0;
  }
  const std::string stripped = (dir / "ostrel.stripped").string();
  base::testing::Process strip({STRIP_BIN, "-o", stripped, OSTREL_BIN});
  strip.Wait();
  struct stat sb {};
  struct stat unstripped {};
  ::stat(OSTREL_BIN, &unstripped);
  if (::stat(stripped.c_str(), &sb) == 0) {
    std::printf("ostrel binary: %.2f MB stripped (%.2f MB as built)   (target <= 3 MB)\n", sb.st_size / 1048576.0,
                unstripped.st_size / 1048576.0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
