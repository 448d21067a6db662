// balsard_rss_bench: balsard's own memory under the service benchmark's
// load, in the guest.
//
// Starts the real balsard ("--type vsock --vsock-port P") as a child
// process, waits until it serves, then from this separate process over
// vsock loopback: loads N services (default 10,000) of 2 real servers each
// through NewService/NewDestination, calls GetServiceList L times (default
// 3; the big answer is where memory peaks), times GetService and
// NewDestination, hangs up. balsard's VmRSS, VmHWM, RssAnon and threads are
// read from /proc/<pid>/status at each step; the largest mappings at the
// peak show where the memory lives. Figures only; nothing is asserted.
//
// Usage: balsard_rss_bench BALSARD [N] [LISTINGS] [PORT] [--load=restore]
//                          [--variant=NAME=VALUE]...
//   --load=restore   fill the table with "ipvsadm -R" instead of gRPC calls
//                    (faster under emulation; balsard's memory is the same)
//   --variant=NAME=VALUE  afterwards, a fresh balsard with that environment
//                    entry (e.g. a GLIBC_TUNABLES malloc setting) on port
//                    PORT+k lists the same table; its memory is reported.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/service/bench_client.h"

namespace {

using bench::Clock;
using bench::Since;

constexpr char kLog[] = "/tmp/balsard_rss_bench.log";
constexpr long kTargetKiB = 8 * 1024;

// A started balsard, killed when this goes out of scope.
class Child {
 public:
  Child(const std::string& path, uint32_t port, const std::vector<std::string>& env) {
    pid_ = fork();
    if (pid_ != 0) return;
    int log = open(kLog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::string p = std::to_string(port);
    execl(path.c_str(), path.c_str(), "--type", "vsock", "--vsock-port", p.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits up to 60 s for balsard's "rpc serve begin" log line.
bool WaitServing(const Child& child) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (ReadFile(kLog).find("rpc serve begin") != std::string::npos) return true;
    if (!child.Alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The fields of /proc/<pid>/status this benchmark reports, in KiB (Threads
// as a count).
std::map<std::string, long> Status(pid_t pid) {
  std::map<std::string, long> m;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key == "VmRSS" || key == "VmHWM" || key == "RssAnon" || key == "RssFile" || key == "RssShmem" ||
        key == "Threads") {
      m[key] = std::atol(line.c_str() + colon + 1);
    }
  }
  return m;
}

void PrintStatus(const char* when, pid_t pid) {
  auto m = Status(pid);
  // The guest's root is a RAM file system: balsard's own pages count as
  // RssShmem there, not RssFile.
  std::printf("  %-26s VmRSS %6ld KiB  VmHWM %6ld KiB  RssAnon %6ld KiB  file+shmem %5ld KiB  threads %ld\n",
              when, m["VmRSS"], m["VmHWM"], m["RssAnon"], m["RssFile"] + m["RssShmem"], m["Threads"]);
  std::fflush(stdout);
}

// The mappings of balsard holding the most resident memory (from smaps):
// shows whether the memory sits in the main heap, in per-thread malloc
// arenas (anonymous mappings of up to 64 MiB) or in the binary.
void PrintTopMappings(pid_t pid, int top) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, head;
  std::multimap<long, std::string, std::greater<long>> by_rss;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.find(':') == std::string::npos && first.find('-') != std::string::npos) {
      head = line;  // "start-end perms offset dev inode [path]"
    } else if (first == "Rss:") {
      long kib = std::atol(line.c_str() + 4);
      if (kib > 0) by_rss.emplace(kib, head);
    }
  }
  int shown = 0;
  for (const auto& [kib, h] : by_rss) {
    if (shown++ == top) break;
    std::istringstream fields(h);
    std::string range, perms, offset, dev, inode, name;
    fields >> range >> perms >> offset >> dev >> inode >> name;
    unsigned long lo = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
    unsigned long hi = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
    std::printf("    %6ld KiB resident of %7lu KiB mapped  %s %s\n", kib, (hi - lo) / 1024, perms.c_str(),
                name.empty() ? "[anon]" : name.c_str());
  }
}

struct Listing {
  double seconds = 0;
  size_t bytes = 0;
};

bool ListAll(grpc::Client& c, int n, Listing* l) {
  std::string out;
  auto t0 = Clock::now();
  auto st = c.Call("/v1.IPVSService/GetServiceList", "", &out, std::chrono::seconds(600));
  v1::GetServiceListResponse list;
  bool parsed = st.ok() && list.ParseFromString(out);
  l->seconds = Since(t0);
  l->bytes = out.size();
  if (!parsed || list.sl().si_size() != n) {
    std::fprintf(stderr, "GetServiceList: %s (%d items)\n", st.message().c_str(), list.sl().si_size());
    return false;
  }
  return true;
}

// Loads the table without balsard, through "ipvsadm -R": the same
// services and real servers as LoadOverGrpc (masquerading, weight 1), much
// faster in a guest under emulation. balsard's memory does not depend on how
// the kernel table was filled.
bool LoadWithIpvsadm(int n) {
  std::string rules;
  for (int i = 0; i < n; ++i) {
    auto vs = bench::Service(i);
    std::string svc = "-t " + vs.address() + ":80";
    rules += "-A " + svc + " -s rr\n";
    for (int net : {200, 201}) rules += "-a " + svc + " -r " + bench::Addr(net, i) + ":8080 -m -w 1\n";
  }
  std::ofstream("/tmp/balsard_rss_bench.rules") << rules;
  return std::system("ipvsadm -C && ipvsadm -R < /tmp/balsard_rss_bench.rules") == 0;
}

// Lists the table `listings` times, printing balsard's memory after each
// and where it lives afterwards.
bool ListRepeatedly(grpc::Client& c, pid_t pid, int n, std::vector<Listing>* lists) {
  for (size_t i = 0; i < lists->size(); ++i) {
    if (!ListAll(c, n, &(*lists)[i])) return false;
    std::string when = "after listing " + std::to_string(i + 1);
    PrintStatus(when.c_str(), pid);
  }
  std::printf("  largest mappings after the listings:\n");
  PrintTopMappings(pid, 5);
  return true;
}

// Hangs up and reports what balsard keeps once idle again.
void HangUp(std::unique_ptr<grpc::Client> client, pid_t pid) {
  client.reset();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the connection's thread end
  PrintStatus("client gone", pid);
  // The server ends call threads idle for 10 s; what stays is the loaded,
  // idle daemon.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  PrintStatus("idle call threads ended", pid);
}

// The full run: loads, lists and times against a serving balsard; prints
// as it goes.
bool Run(const Child& balsard, uint32_t port, int n, int listings, bool restore) {
  auto client = bench::DialLoopback(port);
  if (!client) {
    std::fprintf(stderr, "cannot connect to vsock port %u\n", port);
    return false;
  }
  if (!bench::CallOk(*client, "/v1.IPVSService/Flush", "")) return false;
  PrintStatus("connected, table empty", balsard.pid());

  auto t0 = Clock::now();
  if (!(restore ? LoadWithIpvsadm(n) : bench::LoadOverGrpc(*client, n))) return false;
  double load = Since(t0);
  PrintStatus("after load", balsard.pid());

  std::vector<Listing> lists(listings);
  if (!ListRepeatedly(*client, balsard.pid(), n, &lists)) return false;

  t0 = Clock::now();
  if (std::system("ipvsadm -Ln > /tmp/balsard_rss_bench.list") != 0) return false;
  double ipvsadm = Since(t0);

  const int calls = 500;
  bench::Percentiles get, add;
  if (!bench::OperationLatencies(*client, n, calls, &get, &add)) return false;
  PrintStatus("after latency calls", balsard.pid());
  HangUp(std::move(client), balsard.pid());

  if (restore) {
    std::printf("  load: ipvsadm -R of %d services and %d real servers in %.1f s\n", n, 2 * n, load);
  } else {
    std::printf("  load: %d NewService + %d NewDestination calls in %.1f s (%.2f ms a call)\n", n, 2 * n, load,
                load * 1e3 / (3.0 * n));
  }
  for (int i = 0; i < listings; ++i) {
    std::printf("  GetServiceList %d: %.3f s (%zu bytes), ipvsadm -Ln %.3f s, ratio %.2f (target <= 1.5)\n", i + 1,
                lists[i].seconds, lists[i].bytes, ipvsadm, lists[i].seconds / ipvsadm);
  }
  std::printf("  GetService:     p50 %.0f us, p99 %.0f us (%d calls)\n", get.p50_us, get.p99_us, calls);
  std::printf("  NewDestination: p50 %.0f us, p99 %.0f us (%d calls)\n", add.p50_us, add.p99_us, calls);
  return true;
}

// A variant: a fresh balsard with one more environment entry (a malloc
// tunable) lists the table already loaded; only its memory is reported.
bool RunVariant(const Child& balsard, uint32_t port, int n, int listings) {
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up settle; a measurement
  PrintStatus("idle", balsard.pid());
  auto client = bench::DialLoopback(port);
  if (!client) {
    std::fprintf(stderr, "cannot connect to vsock port %u\n", port);
    return false;
  }
  std::vector<Listing> lists(listings);
  if (!ListRepeatedly(*client, balsard.pid(), n, &lists)) return false;
  HangUp(std::move(client), balsard.pid());
  return true;
}

// The verdict line of one balsard.
void Verdict(pid_t pid) {
  auto m = Status(pid);
  std::printf("  balsard peak (VmHWM) %ld KiB, loaded idle %ld KiB; target <= %ld KiB: %s\n", m["VmHWM"], m["VmRSS"],
              kTargetKiB, m["VmHWM"] <= kTargetKiB ? "ok" : "OVER");
  std::fflush(stdout);
}

struct Args {
  std::string balsard;
  int n = 10000;
  int listings = 3;
  uint32_t port = 7422;
  bool restore = false;
  std::vector<std::string> variants;  // one NAME=VALUE each
};

bool Parse(int argc, char** argv, Args* a) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--load=restore") {
      a->restore = true;
    } else if (arg.rfind("--variant=", 0) == 0 && arg.find('=', 10) != std::string::npos) {
      a->variants.push_back(arg.substr(10));
    } else if (arg.rfind("--", 0) == 0) {
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 4) return false;
  a->balsard = positional[0];
  if (positional.size() > 1) a->n = std::atoi(positional[1].c_str());
  if (positional.size() > 2) a->listings = std::atoi(positional[2].c_str());
  if (positional.size() > 3) a->port = static_cast<uint32_t>(std::atoi(positional[3].c_str()));
  return a->n > 0 && a->listings > 0 && a->port > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, &a)) {
    std::fprintf(stderr, "usage: %s BALSARD [N] [LISTINGS] [PORT] [--load=restore] [--variant=NAME=VALUE]...\n",
                 argv[0]);
    return 2;
  }
  std::printf("balsard RSS bench: %d services x 2 real servers, %d listings, vsock port %u\n", a.n, a.listings,
              a.port);
  bool ok = false;
  {
    Child balsard(a.balsard, a.port, {});
    if (balsard.pid() < 0 || !WaitServing(balsard)) {
      std::fprintf(stderr, "balsard did not come up; its log:\n%s\n", ReadFile(kLog).c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up settle; a measurement
    PrintStatus("idle", balsard.pid());
    ok = Run(balsard, a.port, a.n, a.listings, a.restore);
    Verdict(balsard.pid());
  }
  for (size_t i = 0; ok && i < a.variants.size(); ++i) {
    uint32_t port = a.port + 1 + static_cast<uint32_t>(i);
    std::printf("variant %s (a fresh balsard on port %u listing the same table):\n", a.variants[i].c_str(), port);
    Child balsard(a.balsard, port, {a.variants[i]});
    ok = balsard.pid() > 0 && WaitServing(balsard) && RunVariant(balsard, port, a.n, a.listings);
    Verdict(balsard.pid());
  }
  if (!ok) std::fprintf(stderr, "balsard log:\n%s\n", ReadFile(kLog).c_str());
  return ok ? 0 : 1;
}
