// budget_bench: what a misbehaving host can make the gRPC server hold.
// The server runs in a child process (so its figures are its own), serving
// an Echo method on a Unix socket and, behind our yamux, on a second one.
// The parent then measures the child's resident memory (Rss of
// /proc/PID/smaps_rollup; VmRSS lags for threaded processes) and threads:
//   1. idle: N plain connections, then N yamux streams, each past the
//      HTTP/2 handshake and then silent (targets: no thread added, at most
//      32 KiB each);
//   2. flood: C connections x S streams that announce 4 MiB messages and
//      withhold their last byte (target: growth at most 64 MiB), and the
//      latency of a well-behaved client's calls meanwhile.
// Usage: budget_bench [IDLE=1000] [FLOOD_CONNS=4] [FLOOD_STREAMS=100]
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/backend/socket_conn.h"
#include "pkg/grpc/client.h"
#include "pkg/grpc/flood_client.h"
#include "pkg/grpc/server.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/testing/served_mux.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long ProcField(pid_t pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}
long RssKiB(pid_t pid) { return ProcField(pid, "smaps_rollup", "Rss:"); }
long Threads(pid_t pid) { return ProcField(pid, "status", "Threads:"); }

// Waits until the child's RSS stops moving (threads and memory settle).
void Settle() { std::this_thread::sleep_for(1500ms); }

[[noreturn]] void ServeChild(const std::string& plain, const std::string& yamux_path) {
  // balsard's allocator settings (cmd/balsard/main.cc).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  grpc::Server server;
  server.RegisterMethod("/t.S/Echo", [](grpc::CallContext&, std::string_view req, std::string* resp) {
    *resp = req;
    return grpc::Status::Ok();
  });
  auto plain_lis = backend::ListenUnix(plain);
  auto yamux_lis = backend::ListenUnix(yamux_path);
  if (!plain_lis.ok() || !yamux_lis.ok()) _exit(2);
  std::thread([&] { (void)server.Serve(**plain_lis); }).detach();
  // One yamux session per Unix connection, each a Mux on a loop of its own
  // served like a listener, as balsard serves the serial port.
  yamux::Config config = yamux::DefaultServerConfig(nullptr);
  config.accept_backlog = 4096;  // the idle streams arrive in one burst
  yamux::testing::MuxPerConnection sessions(std::move(*yamux_lis), config,
                                            [&server](yamux::Mux& mux) { return server.ServeStreams(mux); });
  for (;;) ::pause();  // until the parent kills this process
}

const std::string kHandshake = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);

void Report(const char* what, pid_t pid, long rss0, long thr0, int n) {
  Settle();
  const long rss = RssKiB(pid), thr = Threads(pid);
  std::printf("%-34s rss %6ld KiB (+%ld KiB, %.1f KiB each), threads %ld (+%ld)\n", what, rss, rss - rss0,
              n > 0 ? double(rss - rss0) / n : 0.0, thr, thr - thr0);
}

}  // namespace

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int flood_conns = argc > 2 ? std::atoi(argv[2]) : 4;
  const int flood_streams = argc > 3 ? std::atoi(argv[3]) : 100;
  char tmpl[] = "/tmp/budget-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string plain = dir + "/plain", ypath = dir + "/yamux";
  const pid_t child = ::fork();
  if (child == 0) ServeChild(plain, ypath);
  for (int i = 0; i < 500 && ::access(ypath.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
  Settle();
  const long rss0 = RssKiB(child), thr0 = Threads(child);
  std::printf("server at rest                     rss %6ld KiB, threads %ld\n", rss0, thr0);

  {  // idle plain connections
    std::vector<std::unique_ptr<backend::SocketConn>> conns;
    for (int i = 0; i < idle; i++) {
      auto c = backend::DialUnix(plain);
      if (!c.ok()) break;
      (void)(*c)->Write(kHandshake.data(), kHandshake.size());
      conns.push_back(std::move(*c));
    }
    Report(("idle Unix connections x" + std::to_string(conns.size())).c_str(), child, rss0, thr0,
           static_cast<int>(conns.size()));
  }
  Settle();
  const long rss1 = RssKiB(child), thr1 = Threads(child);
  {  // idle yamux streams over one session
    auto c = backend::DialUnix(ypath);
    if (!c.ok()) return 1;
    yamux::Config cc;
    cc.accept_backlog = idle + 16;
    auto session = yamux::Session::Client(base::Fd(::dup((*c)->fd())), cc);
    if (!session.ok()) return 1;
    std::vector<std::unique_ptr<yamux::Stream>> streams;
    for (int i = 0; i < idle; i++) {
      auto s = (*session)->Open();
      if (!s.ok()) break;
      (void)(*s)->Write(kHandshake.data(), kHandshake.size());
      streams.push_back(std::move(*s));
    }
    Report(("idle yamux streams x" + std::to_string(streams.size())).c_str(), child, rss1, thr1,
           static_cast<int>(streams.size()));
    // Threads that wrote the burst of handshakes end after the pool's idle
    // limit (10 s); what stays is the cost of being idle.
    std::this_thread::sleep_for(11s);
    Report("  ... 11 s later, still idle", child, rss1, thr1, static_cast<int>(streams.size()));
  }
  Settle();
  const long rss2 = RssKiB(child), thr2 = Threads(child);
  {  // flood, and a well-behaved client meanwhile
    std::vector<std::unique_ptr<grpc::testing::FloodClient>> flooders;
    for (int i = 0; i < flood_conns; i++) {
      auto c = backend::DialUnix(plain);
      if (!c.ok()) return 1;
      flooders.push_back(std::make_unique<grpc::testing::FloodClient>(base::Fd(::dup((*c)->fd()))));
      flooders.back()->Open(flood_streams, 4 << 20);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> pumps;
    long peak = 0;
    for (auto& f : flooders) pumps.emplace_back([&f] { (void)f->PumpUntilStuck(6000ms); });
    std::thread watch([&] {
      while (!done) {
        peak = std::max(peak, RssKiB(child));
        std::this_thread::sleep_for(20ms);
      }
    });
    auto good_conn = backend::DialUnix(plain);
    auto good = grpc::Client::Make(std::move(*good_conn));
    std::vector<double> us;
    const auto end = Clock::now() + 5s;
    std::string resp;
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      grpc::Status st = (*good)->Call("/t.S/Echo", "well-behaved", &resp);
      if (!st.ok()) std::printf("well-behaved call failed: %s\n", st.ToString().c_str());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      std::this_thread::sleep_for(2ms);
    }
    for (auto& t : pumps) t.join();
    done = true;
    watch.join();
    int refused = 0;
    for (auto& f : flooders) refused += f->refused();
    std::sort(us.begin(), us.end());
    std::printf("flood %d conns x %d streams (4 MiB, last byte withheld): peak rss %ld KiB (+%ld KiB), refused %d streams\n",
                flood_conns, flood_streams, peak, peak - rss2, refused);
    if (!us.empty()) {
      std::printf("well-behaved calls during the flood: %zu, p50 %.0f us, p99 %.0f us\n", us.size(), us[us.size() / 2],
                  us[us.size() * 99 / 100]);
    }
    Report("after the flood (flooders connected)", child, rss2, thr2, 0);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::unlink(plain.c_str());
  ::unlink(ypath.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
