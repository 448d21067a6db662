// ipvs_bench: the IPVS table through pkg/ipvs against ipvsadm, in the guest.
//
// Creates N services (default 10,000) with 2 real servers each through
// pkg/ipvs and lists them all (services, then each one's real servers);
// then the same table through "ipvsadm -R" and "ipvsadm -Ln". Prints the
// times and our/ipvsadm ratios. Target: ratio <= 1.2 for create and list.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/ipvs/ipvs.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Spreads i over the last two octets, 250 hosts to each third octet, with the last octet kept in
// 1..250 so that .0 and .255 are not used. For net 100, i = 9999 gives 10.100.39.250. Addresses
// repeat from i = 64000, where the third octet wraps.
ipaddr::IP Addr(int net, int i) {
  return ipaddr::IP::V4(10, static_cast<uint8_t>(net), static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1));
}

std::string Text(const ipaddr::IP& a) {
  return a.String();
}

// Returns false in every case, so a caller can report and leave in one statement. st must hold an
// error.
bool Fail(const char* what, const base::Status& st) {
  std::fprintf(stderr, "%s: %s\n", what, st.error().Text().c_str());
  return false;
}

// Wipes the machine's existing IPVS table first, and on success leaves its own n services in place
// for the caller or the next step to clear. The out values are complete only when it returns true.
bool Ours(ipvs::Interface& h, int n, double* create, double* list) {
  if (auto st = h.Flush(); !st.ok()) return Fail("flush", st);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    ipvs::KernelService s;
    // Protocol 6 is TCP, matching the -t rules that Ipvsadm writes for the same addresses.
    s.address_family = ipvs::kFamilyIPv4, s.protocol = 6, s.address = Addr(100, i), s.port = 80;
    s.sched_name = "rr", s.netmask = 0xFFFFFFFF;
    if (auto st = h.NewService(s); !st.ok()) return Fail("new service", st);
    for (int net : {200, 201}) {
      ipvs::KernelDestination d;
      d.address = Addr(net, i), d.port = 8080, d.weight = 1;
      if (auto st = h.NewDestination(s, d); !st.ok()) return Fail("new destination", st);
    }
  }
  *create = Since(t0);
  t0 = Clock::now();
  auto all = h.GetServices();
  if (!all.ok()) return Fail("list services", all.error());
  size_t dests = 0;
  // One more request per service: 10000 services take 10001 calls in all.
  for (const auto& s : *all) {
    auto d = h.GetDestinations(s);
    if (!d.ok()) return Fail("list destinations", d.error());
    dests += d->size();
  }
  *list = Since(t0);
  // Checked after the clock has stopped. For n = 10000 it expects 10000 services and 20000 real
  // servers, so a short listing cannot pass as a fast one.
  if (all->size() != static_cast<size_t>(n) || dests != 2u * n) {
    std::fprintf(stderr, "listed %zu services, %zu real servers\n", all->size(), dests);
    return false;
  }
  return true;
}

// Builds the rules text before timing starts. The measured times do include starting the shell and
// ipvsadm.
bool Ipvsadm(int n, double* create, double* list) {
  std::string rules;
  for (int i = 0; i < n; ++i) {
    std::string vs = Text(Addr(100, i)) + ":80";
    rules += "-A -t " + vs + " -s rr\n";
    // A service's -A line has to come before its -a lines, as a real server can be added only to
    // an existing service.
    for (int net : {200, 201}) rules += "-a -t " + vs + " -r " + Text(Addr(net, i)) + ":8080 -m -w 1\n";
  }
  FILE* f = std::fopen("/tmp/ipvs_bench.rules", "w");
  if (f == nullptr) return false;
  std::fputs(rules.c_str(), f);
  std::fclose(f);
  // Removes the table left by Ours, whose services would otherwise clash with the same -A rules.
  if (std::system("ipvsadm -C") != 0) return false;
  auto t0 = Clock::now();
  if (std::system("ipvsadm -R < /tmp/ipvs_bench.rules") != 0) return false;
  *create = Since(t0);
  t0 = Clock::now();
  if (std::system("ipvsadm -Ln > /tmp/ipvs_bench.list") != 0) return false;
  *list = Since(t0);
  // The -- keeps grep from reading the pattern as an option. The table is cleared only if the
  // count is above zero.
  return std::system("test $(grep -c -- '->' /tmp/ipvs_bench.list) -gt 0 && ipvsadm -C") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto h = ipvs::NewLinuxIPVS();
  if (!h.ok()) {
    std::fprintf(stderr, "%s\n", h.error().Text().c_str());
    return 1;
  }
  double oc = 0, ol = 0, ic = 0, il = 0;
  // Ours must run first, and its failure skips the ipvsadm half.
  if (!Ours(**h, n, &oc, &ol) || !Ipvsadm(n, &ic, &il)) return 1;
  if (!(*h)->Flush().ok()) return 1;
  std::printf("ipvs bench: %d services x 2 real servers (guest under TCG)\n", n);
  // Ours divided by ipvsadm's, so 0.6 s against 0.5 s prints 1.20 and a value below 1 means
  // pkg/ipvs was faster.
  std::printf("  create: pkg/ipvs %.3f s, ipvsadm -R  %.3f s, ratio %.2f\n", oc, ic, oc / ic);
  std::printf("  list:   pkg/ipvs %.3f s, ipvsadm -Ln %.3f s, ratio %.2f\n", ol, il, ol / il);
  std::printf("  target: ratio <= 1.20 for both\n");
  return 0;
}
