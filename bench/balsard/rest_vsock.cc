// balsard_rest_vsock: a host on vsock that calls and then rests, for
// rest.sh, run in the guest over vsock loopback (the daemon must admit
// local peers: BALSA_ALLOW_LOCAL_VSOCK=1, as the lab's init sets). Connects
// to PORT, calls GetServiceList once, prints "resting", keeps the
// connection open and idle for HOLD seconds, then hangs up. A measurement
// driver: it asserts nothing but that the call succeeded.
//
// Usage: balsard_rest_vsock PORT [HOLD]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/service/bench_client.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [HOLD]\n", argv[0]);
    return 2;
  }
  uint32_t port = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  int hold = argc > 2 ? std::atoi(argv[2]) : 30;
  auto client = bench::DialLoopback(port);
  if (!client) {
    std::fprintf(stderr, "cannot connect to vsock port %u\n", port);
    return 1;
  }
  if (!bench::CallOk(*client, "/v1.IPVSService/GetServiceList", "")) return 1;
  std::printf("resting\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  return 0;
}
