// The IPVS interface against the real kernel, run in the guest lab.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/ipvs/ipvs.h"

namespace ipvs {
namespace {

// Addresses written as their bytes (4 or 16), and the forms the kernel is
// sent.
using Bytes = std::vector<uint8_t>;
// Bytes that FromBytes turns down become an empty IP instead of an error, so a mistyped literal
// shows up as "no address" in the test that uses it.
IP A(const Bytes& b) { return IP::FromBytes(b.data(), b.size()).value_or(IP()); }
IP To4(const IP& ip) { return ip.To4(); }
IP To16(const IP& ip) { return ip.To16(); }
IP To16(const Bytes& b) { return A(b).To16(); }

const IP kV6 = A({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// The netmask is written differently per family: a bit mask for IPv4 (0xFFFFFFFF is a /32) but a
// prefix length for IPv6 (128). Both mean that persistence treats each client address on its own.
// Fields not set here keep their zero or empty defaults.
KernelService Service(uint16_t family, uint16_t protocol, IP address, uint16_t port) {
  KernelService s;
  s.address_family = family, s.protocol = protocol, s.address = std::move(address), s.port = port;
  s.sched_name = "rr";
  s.netmask = family == kFamilyIPv4 ? 0xFFFFFFFF : 128;
  return s;
}

KernelService Service(uint16_t family, uint16_t protocol, const Bytes& address, uint16_t port) {
  return Service(family, protocol, A(address), port);
}

// Forwarding method and thresholds stay 0, so a server built here is a masquerading one without
// connection limits until the test changes it.
KernelDestination Dest(IP address, uint16_t port, uint32_t weight) {
  KernelDestination d;
  d.address = std::move(address), d.port = port, d.weight = weight;
  return d;
}

KernelDestination Dest(const Bytes& address, uint16_t port, uint32_t weight) {
  return Dest(A(address), port, weight);
}

// Returns what the command wrote to standard output. The exit status is dropped, and a pipe that
// cannot be opened gives an empty string, so callers must judge success by the text or by the
// state the command leaves behind.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Every test of this fixture works on the one IPVS table of the process's network namespace. It is
// flushed before and after the body, so tests may reuse the same addresses and count on exact
// listing sizes, but whatever the table held before is lost.
class IPVSLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = NewLinuxIPVS(LinuxOptions{[this](std::string_view level, std::string_view msg) {
      records_.push_back(std::string(level) + ": " + std::string(msg));
    }});
    // A fatal failure here leaves h_ null and the test body is skipped.
    ASSERT_TRUE(h.ok()) << h.error().Text();
    h_ = std::move(*h);
    ASSERT_TRUE(h_->Flush().ok());
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed, so the handle may be missing.
    if (h_) {
      EXPECT_TRUE(h_->Flush().ok());
    }
  }

  std::unique_ptr<Interface> h_;
  // Start-up records as "level: msg". The kernel is prepared once per process, so later fixtures
  // would see none even if the first one did.
  std::vector<std::string> records_;
};

TEST_F(IPVSLabTest, ServiceLifecycleForEveryFamilyAndProtocol) {
  IP mapped = To16({10, 0, 0, 7});
  struct Case {
    const char* name;
    KernelService s;
  } cases[] = {
      {"ipv4 tcp", Service(kFamilyIPv4, 6, {10, 0, 0, 1}, 80)},
      {"ipv4 udp port 0", Service(kFamilyIPv4, 17, {10, 0, 0, 2}, 0)},
      {"ipv4 sctp port 65535", Service(kFamilyIPv4, 132, {10, 0, 0, 3}, 65535)},
      {"ipv4 from mapped form", Service(kFamilyIPv4, 6, mapped, 8080)},
      {"ipv6 tcp", Service(kFamilyIPv6, 6, kV6, 443)},
      {"ipv6 udp", Service(kFamilyIPv6, 17, kV6, 53)},
      {"ipv4-mapped ipv6 sctp", Service(kFamilyIPv6, 132, mapped, 3868)},
  };
  cases[0].s.flags = 1, cases[0].s.timeout = 300;  // persistent
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All services are added before any is deleted, so the listing after this loop must hold the
    // whole array. Adding the same one twice must fail, because family, protocol, address and port
    // identify a service.
    ASSERT_TRUE(h_->NewService(c.s).ok());
    auto again = h_->NewService(c.s);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Text(), "file exists");

    auto got = h_->GetService(c.s);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->address_family, c.s.address_family);
    EXPECT_EQ(got->protocol, c.s.protocol);
    EXPECT_EQ(got->address, c.s.address_family == kFamilyIPv4 ? To4(c.s.address) : To16(c.s.address));
    EXPECT_EQ(got->port, c.s.port);
    EXPECT_EQ(got->sched_name, "rr");
    // For the persistent first case this is 1 | 2 = 3, for the others 0 | 2 = 2.
    EXPECT_EQ(got->flags, c.s.flags | 2u);  // the kernel adds "hashed"
    EXPECT_EQ(got->timeout, c.s.timeout);
    EXPECT_EQ(got->netmask, c.s.netmask);

    // The scheduler is not part of a service's identity: after the update the unchanged c.s, still
    // saying "rr", finds the service, and later deletes it.
    KernelService changed = c.s;
    changed.sched_name = "wrr";
    ASSERT_TRUE(h_->UpdateService(changed).ok());
    EXPECT_EQ(h_->GetService(c.s)->sched_name, "wrr");
  }
  auto all = h_->GetServices();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), std::size(cases));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(h_->DelService(c.s).ok());
    auto gone = h_->GetService(c.s);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().Text(), "no such process");  // the kernel's text, unchanged
  }
  auto del = h_->DelService(cases[0].s);
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().Text(), "no such process");
  EXPECT_TRUE(h_->GetServices()->empty());
  // The streamed records_[0] is evaluated just when the expectation fails, that is when a record
  // exists, so an empty vector is not indexed.
  EXPECT_TRUE(records_.empty()) << records_[0];
}

TEST_F(IPVSLabTest, FirewallMarkServiceAndKernelRefusals) {
  // A firewall-mark service is identified by family and mark. Protocol, address and port can stay
  // empty because a mark other than 0 is sent in their place.
  KernelService fw = Service(kFamilyIPv4, 0, IP(), 0);
  fw.fwmark = 42;
  ASSERT_TRUE(h_->NewService(fw).ok());
  auto got = h_->GetService(fw);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->fwmark, 42u);

  KernelService bad = Service(kFamilyIPv4, 6, {10, 9, 9, 9}, 80);
  bad.sched_name = "no-such-sched";
  EXPECT_EQ(h_->NewService(bad).error().Text(), "no such file or directory");
  // Same address, protocol and port as the refused service: this add would answer "file exists" if
  // the refusal had left anything behind.
  KernelService s = Service(kFamilyIPv4, 6, {10, 9, 9, 9}, 80);
  ASSERT_TRUE(h_->NewService(s).ok());
  // The same address and port with another protocol is another service.
  KernelService udp = s;
  udp.protocol = 17;
  EXPECT_EQ(h_->GetService(udp).error().Text(), "no such process");
  EXPECT_EQ(h_->NewDestination(udp, Dest({10, 1, 1, 1}, 80, 1)).error().Text(), "no such process");
  // The kernel holds weights as signed 32-bit numbers, so 0x80000000 arrives as a negative one and
  // is refused. The largest accepted value, 0x7FFFFFFF, is used in the next test.
  EXPECT_EQ(h_->NewDestination(s, Dest({10, 1, 1, 1}, 80, 0x80000000u)).error().Text(),
            "numerical result out of range");
}

TEST_F(IPVSLabTest, RealServerLifecycleKeepsFullWidthValues) {
  for (const KernelService& s : {Service(kFamilyIPv4, 6, {10, 0, 0, 1}, 80), Service(kFamilyIPv6, 17, kV6, 53)}) {
    bool v4 = s.address_family == kFamilyIPv4;
    SCOPED_TRACE(v4 ? "ipv4" : "ipv6");
    ASSERT_TRUE(h_->NewService(s).ok());
    // The two IPv6 servers differ from the service address in the last byte alone: 2001:db8::11
    // and 2001:db8::12.
    Bytes v6a(kV6.data(), kV6.data() + 16), v6b = v6a;
    v6a[15] = 0x11;
    v6b[15] = 0x12;
    IP a = v4 ? A({10, 1, 0, 1}) : A(v6a), b = v4 ? A({10, 1, 0, 2}) : A(v6b);
    // 70000 does not fit 16 bits: cut to its low half it would read back as 70000 - 65536 = 4464.
    KernelDestination d1 = Dest(a, 8080, 70000), d2 = Dest(b, 0, 1);
    d2.fwd_method = 3, d2.upper_threshold = 100, d2.lower_threshold = 10;
    ASSERT_TRUE(h_->NewDestination(s, d1).ok());
    ASSERT_TRUE(h_->NewDestination(s, d2).ok());
    EXPECT_EQ(h_->NewDestination(s, d1).error().Text(), "file exists");

    auto got = h_->GetDestinations(s);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    // The order of the listing is the kernel's, so the records are matched by address, not by
    // position.
    const KernelDestination& g1 = (*got)[0].address == a ? (*got)[0] : (*got)[1];
    const KernelDestination& g2 = (*got)[0].address == a ? (*got)[1] : (*got)[0];
    EXPECT_EQ(g1.weight, 70000u);  // not its low 16 bits
    EXPECT_EQ(g1.port, 8080);
    EXPECT_EQ(g1.address_family, s.address_family);
    EXPECT_EQ(g2.address, b);
    EXPECT_EQ(g2.port, 0);
    EXPECT_EQ(g2.fwd_method, 3u);
    EXPECT_EQ(g2.upper_threshold, 100u);
    EXPECT_EQ(g2.lower_threshold, 10u);
    EXPECT_EQ(g2.active_connections, 0u);

    d1.weight = 0x7FFFFFFF;
    ASSERT_TRUE(h_->UpdateDestination(s, d1).ok());
    got = h_->GetDestinations(s);
    ASSERT_TRUE(got.ok());
    bool found = false;
    // Address and weight must match in the same record; the new weight on the wrong server would
    // not count.
    for (const auto& d : *got) found |= d.address == a && d.weight == 0x7FFFFFFFu;
    EXPECT_TRUE(found);

    ASSERT_TRUE(h_->DelDestination(s, d1).ok());
    // A missing real server is "no such file or directory", whereas a missing service is "no such
    // process"; callers can tell the two apart by the text.
    EXPECT_EQ(h_->DelDestination(s, d1).error().Text(), "no such file or directory");
    EXPECT_EQ(h_->UpdateDestination(s, d1).error().Text(), "no such file or directory");
    // d2 is still there, so deleting d1 removed nothing else.
    EXPECT_EQ(h_->GetDestinations(s)->size(), 1u);
  }
  // The real servers of a service that does not exist: an empty listing.
  auto none = h_->GetDestinations(Service(kFamilyIPv4, 6, {10, 7, 7, 7}, 1));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(IPVSLabTest, RealServerOfTheOtherFamilyIsNotStoredGarbled) {
  KernelService v6 = Service(kFamilyIPv6, 6, kV6, 80);
  KernelService v4 = Service(kFamilyIPv4, 6, {10, 0, 0, 1}, 80);
  ASSERT_TRUE(h_->NewService(v6).ok());
  ASSERT_TRUE(h_->NewService(v4).ok());
  // Masquerading across families is refused, for both directions and for an
  // IPv4 address in its mapped form, instead of being read as the service's
  // family.
  for (const IP& a : {A({10, 2, 0, 1}), To16({10, 2, 0, 1})}) {
    auto st = h_->NewDestination(v6, Dest(a, 80, 1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "invalid argument");
  }
  EXPECT_EQ(h_->NewDestination(v4, Dest(kV6, 80, 1)).error().Text(), "invalid argument");
  // A refused add must leave no entry behind. It also means the tunnel server added next will be
  // the sole one listed.
  EXPECT_TRUE(h_->GetDestinations(v6)->empty());
  // Tunnelling may cross families; the server keeps its own.
  KernelDestination tun = Dest({10, 2, 0, 1}, 80, 1);
  tun.fwd_method = 2;
  ASSERT_TRUE(h_->NewDestination(v6, tun).ok());
  auto got = h_->GetDestinations(v6);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].address_family, kFamilyIPv4);
  EXPECT_EQ((*got)[0].address, (A({10, 2, 0, 1})));
}

TEST_F(IPVSLabTest, ThousandsOfServicesAreListedCompletely) {
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    KernelService s = Service(kFamilyIPv4, i % 2 ? 17 : 6, {10, 20, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)},
                              static_cast<uint16_t>(1000 + i));
    ASSERT_TRUE(h_->NewService(s).ok()) << i;
  }
  auto all = h_->GetServices();
  ASSERT_TRUE(all.ok()) << all.error().Text();
  ASSERT_EQ(all->size(), static_cast<size_t>(kCount));
  std::vector<bool> seen(kCount);
  for (const auto& s : *all) {
    // The port alone gives the index back, since ports run from 1000 to 3999 without repeats. The
    // range check must come before seen is indexed.
    int i = s.port - 1000;
    ASSERT_TRUE(i >= 0 && i < kCount);
    // With exactly kCount records, indexes in range and no repeats, every service must have been
    // listed once.
    EXPECT_FALSE(seen[i]);
    seen[i] = true;
    EXPECT_EQ(s.address, (A({10, 20, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)})));
    EXPECT_EQ(s.protocol, i % 2 ? 17 : 6);
  }
  // ipvsadm reads the same table.
  std::string listing = Shell("ipvsadm -Ln | grep -c -E '^(TCP|UDP) '");
  // The pattern matches lines that start a service, so the heading lines of the listing are not
  // counted.
  EXPECT_EQ(std::stoi(listing), kCount);
}

TEST_F(IPVSLabTest, IpvsadmAgreesWithTheInterface) {
  KernelService s = Service(kFamilyIPv4, 6, {10, 0, 0, 1}, 8080);
  KernelService s6 = Service(kFamilyIPv6, 132, kV6, 443);
  s6.sched_name = "sh";
  ASSERT_TRUE(h_->NewService(s).ok());
  ASSERT_TRUE(h_->NewService(s6).ok());
  KernelDestination d = Dest({10, 1, 0, 1}, 9090, 70000);
  KernelDestination dr = Dest({10, 1, 0, 2}, 9091, 3);
  dr.fwd_method = 3;
  ASSERT_TRUE(h_->NewDestination(s, d).ok());
  ASSERT_TRUE(h_->NewDestination(s, dr).ok());
  // Blanks squeezed, so column widths do not matter.
  std::string out = Shell("ipvsadm -Ln | tr -s ' '");
  // The three numbers after the forwarding method are weight, active and inactive connections.
  for (const char* want : {"TCP 10.0.0.1:8080 rr", "-> 10.1.0.1:9090 Masq 70000 0 0",
                           "-> 10.1.0.2:9091 Route 3 0 0", "SCTP [2001:db8::1]:443 sh"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  // And the other way: a table written by ipvsadm reads back through us.
  ASSERT_TRUE(h_->Flush().ok());
  // Adds a UDP service with 120 seconds of persistence and one masquerading server. Weight 65537
  // would read back as 1 if cut to 16 bits.
  Shell("ipvsadm -A -u 10.3.0.1:5353 -s wlc -p 120 && ipvsadm -a -u 10.3.0.1:5353 -r 10.4.0.1:53 -m -w 65537");
  auto got = h_->GetService(Service(kFamilyIPv4, 17, {10, 3, 0, 1}, 5353));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->sched_name, "wlc");
  EXPECT_EQ(got->timeout, 120u);
  // Just the persistence bit is tested, as the kernel sets its own "hashed" bit beside it.
  EXPECT_EQ(got->flags & 1u, 1u);
  // The record read from the kernel is used as the key, which shows that a fetched service can be
  // passed straight back.
  auto dests = h_->GetDestinations(*got);
  ASSERT_TRUE(dests.ok());
  ASSERT_EQ(dests->size(), 1u);
  EXPECT_EQ((*dests)[0].address, (A({10, 4, 0, 1})));
  EXPECT_EQ((*dests)[0].port, 53);
  EXPECT_EQ((*dests)[0].fwd_method, 0u);
  EXPECT_EQ((*dests)[0].weight, 65537u);
}

// A failing "modprobe" is reported, not fatal. The kernel preparation
// happens once per process, so the opening runs in a fresh copy of this
// program (the test below, enabled by IPVS_OPEN_CHILD_OUT) with a PATH whose
// only "modprobe" fails.
TEST(IPVSOpenTest, FailingModprobeIsLoggedAndOpeningGoesOn) {
  // mkdtemp writes the final name into this array, so it must be a writable buffer and not a
  // pointer to a literal.
  char dir[] = "/tmp/fakemodprobeXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script = std::string(dir) + "/modprobe", out = std::string(dir) + "/out";
  FILE* f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The blanks around the message are deliberate: the expected record below has them trimmed.
  fputs("#!/bin/sh\necho '  modprobe: FATAL: Module ip_vs not found.  '\nexit 1\n", f);
  fclose(f);
  chmod(script.c_str(), 0755);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, so the parent keeps its own PATH. The script still runs with this one
    // because it names /bin/sh in full and uses shell built-ins.
    setenv("PATH", dir, 1);
    setenv("IPVS_OPEN_CHILD_OUT", out.c_str(), 1);
    execl("/proc/self/exe", "ipvs_lab_test", "--gtest_filter=IPVSOpenChild.*", nullptr);
    // Reached if execl fails. _exit leaves without running the parent's exit handlers in the copy,
    // and 127 makes the status check fail.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The output must be read before the files are removed; a child that wrote nothing gives an
  // empty string and fails the comparison.
  std::string got = Shell(std::string("cat ") + out);
  unlink(script.c_str());
  unlink(out.c_str());
  rmdir(dir);
  EXPECT_EQ(got,
            "warning: Running modprobe ip_vs failed with message: `modprobe: FATAL: Module ip_vs not found.`, "
            "error: exit status 1\nopen ok\n");
}

TEST(IPVSOpenChild, OpenWithRecords) {
  const char* out = getenv("IPVS_OPEN_CHILD_OUT");
  // In an ordinary run the variable is unset and the test skips itself.
  if (out == nullptr) GTEST_SKIP() << "run by FailingModprobeIsLoggedAndOpeningGoesOn";
  std::string log;
  auto h = NewLinuxIPVS(LinuxOptions{[&](std::string_view level, std::string_view msg) {
    log += std::string(level) + ": " + std::string(msg) + "\n";
  }});
  // The listing proves that the handle works, not merely that it opened. A failed open is written
  // down rather than asserted, so the parent sees it in the text it compares.
  log += h.ok() && (*h)->GetServices().ok() ? "open ok\n" : "open failed\n";
  FILE* f = fopen(out, "w");
  ASSERT_NE(f, nullptr);
  fputs(log.c_str(), f);
  fclose(f);
}

}  // namespace
}  // namespace ipvs
