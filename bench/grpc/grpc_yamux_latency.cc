// grpc_yamux_latency: unary gRPC latency over yamux over a Unix socket, the
// path a host call takes to balsard, against the same stack built from
// grpc-go and hashicorp yamux. One grpc-go client (yamuxlat client, dialing
// through a hashicorp yamux client session) calls both servers in turn:
//   ours    our yamux server session (a Mux on a loop of its own) + our gRPC
//           server, in this process
//   grpc-go a grpc-go server behind a hashicorp yamux server session
//           (yamuxlat server, a child process)
// Neither server has a service registered, so every call of
// /v1.IPVSService/GetServiceList answers 12 UNIMPLEMENTED "unknown service
// v1.IPVSService" and only the stacks are compared. Calls are sequential;
// rounds alternate the order of the targets. Prints p50/p99 in us per round
// and target, then over all rounds, and the ratio of the medians (over all
// calls, and min/median/max of the per-round ratios).
// Target: our median at most half of grpc-go's (ratio <= 0.5).
// Then the CPU time each server process spent per call (user + system,
// all threads), the figure least disturbed by a loaded machine: the client
// is the same grpc-go stack for both, so it adds the same time to each
// median, while this splits out what the servers themselves cost.
//
// Usage: grpc_yamux_latency [CALLS per target and round, default 500]
//                           [ROUNDS, default 20] [PARALLEL callers, default 1]
// With PARALLEL > 1 the calls of a round come from that many concurrent
// callers sharing the one connection, and each round also prints calls/s.
// (500 warm-up calls per target come first.)
// or `cmake --build <dir> --target run_grpc_yamux_latency`.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/backend/socket_conn.h"
#include "pkg/grpc/server.h"
#include "pkg/yamux/testing/served_mux.h"

namespace {

// Starts the program with args; its output goes to ours.
pid_t Spawn(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::perror("exec");
    ::_exit(127);
  }
  return pid;
}

double Seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits for the child at most timeout, then kills it; its exit status, or
// -1 when it had to be killed. *cpu: the CPU seconds it used.
int Reap(pid_t pid, std::chrono::seconds timeout, double* cpu = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  rusage u{};
  int rc = -1;
  for (;;) {
    if (::wait4(pid, &status, WNOHANG, &u) == pid) {
      rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &u);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (cpu) *cpu = Seconds(u);
  return rc;
}

// Our stack: every connection to the socket carries one yamux server
// session (a Mux on a loop of its own), served by the gRPC server as
// balsard serves the serial port.
class OurServer {
 public:
  explicit OurServer(std::unique_ptr<backend::SocketListener> listener)
      : sessions_(std::move(listener), yamux::DefaultServerConfig([](std::string_view line) {
                    std::fwrite(line.data(), 1, line.size(), stderr);
                  }),
                  [this](yamux::Mux& mux) { return server_.ServeStreams(mux); }) {}

 private:
  grpc::Server server_;  // no service registered
  yamux::testing::MuxPerConnection sessions_;  // after server_: destroyed first
};

}  // namespace

int main(int argc, char** argv) {
  // Many short rounds: a busy spell of the shared machine then hits both
  // targets alike.
  const std::string calls = argc > 1 ? argv[1] : "500";
  const std::string rounds = argc > 2 ? argv[2] : "20";
  // Concurrent callers on the one connection (1: sequential calls).
  const std::string parallel = argc > 3 ? argv[3] : "1";
  const std::string warmup = "500";
  // Calls each server answers: one probe, the warm-up, the rounds.
  const double per_server = 1 + std::atof(warmup.c_str()) + std::atof(calls.c_str()) * std::atof(rounds.c_str());
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/grpc-yamux-lat-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl, ours = dir + "/ours.sock", theirs = dir + "/grpc-go.sock";
  auto listener = backend::ListenUnix(ours);
  if (!listener.ok()) {
    std::fprintf(stderr, "listen %s: %s\n", ours.c_str(), listener.error().Text().c_str());
    return 1;
  }
  int rc;
  double ours_cpu = 0, theirs_cpu = 0;
  {
    rusage u0{};
    ::getrusage(RUSAGE_SELF, &u0);
    OurServer server(std::move(*listener));
    pid_t go_server = Spawn({YAMUXLAT, "server", theirs});
    // The client waits for the child's socket to appear.
    pid_t client = Spawn({YAMUXLAT, "client", "-n", calls, "-rounds", rounds, "-warmup", warmup, "-parallel",
                          parallel, "ours=" + ours, "grpc-go=" + theirs});
    rc = Reap(client, std::chrono::seconds(900));
    ::kill(go_server, SIGKILL);
    (void)Reap(go_server, std::chrono::seconds(10), &theirs_cpu);
    rusage u1{};
    ::getrusage(RUSAGE_SELF, &u1);
    ours_cpu = Seconds(u1) - Seconds(u0);
  }
  if (rc == 0) {
    std::printf("server CPU per call: ours %.1f us  grpc-go %.1f us\n", ours_cpu / per_server * 1e6,
                theirs_cpu / per_server * 1e6);
  }
  ::unlink(ours.c_str());
  ::unlink(theirs.c_str());
  ::rmdir(dir.c_str());
  if (rc != 0) std::fprintf(stderr, "yamuxlat client failed (%d)\n", rc);
  return rc == 0 ? 0 : 1;
}
