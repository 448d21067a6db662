#include "tools/balsactl/order.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace balsactl {
namespace {

// "PROTO ADDR PORT" per service, "ADDR PORT" per real server.
struct Service {
  std::string proto, address;
  uint32_t port;
  std::vector<std::pair<std::string, uint32_t>> servers;
};

v1::ServiceList Make(const std::vector<Service>& services) {
  v1::ServiceList list;
  for (const auto& s : services) {
    auto* si = list.add_si();
    si->mutable_vs()->set_protocol(s.proto);
    si->mutable_vs()->set_address(s.address);
    si->mutable_vs()->set_port(s.port);
    for (const auto& [addr, port] : s.servers) {
      auto* rs = si->add_rs();
      rs->set_address(addr);
      rs->set_port(port);
    }
  }
  return list;
}

std::vector<std::string> Servers(const v1::ServiceItem& si) {
  std::vector<std::string> out;
  for (const auto& rs : si.rs()) out.push_back(rs.address() + ":" + std::to_string(rs.port()));
  return out;
}

// Real servers of one service, from the kernel's newest-first order to
// ipvsadm's: by address, then port; words more than 2^31 apart wrap.
TEST(SortLikeIpvsadm, RealServers) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> kernel;
    std::vector<std::string> want;
  } cases[] = {
      {"newest first becomes ascending",
       {{"192.168.7.12", 8080}, {"192.168.7.11", 8080}},
       {"192.168.7.11:8080", "192.168.7.12:8080"}},
      {"numeric, not text, order; then port",
       {{"10.0.0.10", 80}, {"10.0.0.9", 81}, {"10.0.0.9", 80}, {"10.0.0.100", 1}},
       {"10.0.0.9:80", "10.0.0.9:81", "10.0.0.10:80", "10.0.0.100:1"}},
      {"more than 2^31 apart: the difference wraps",
       {{"10.0.0.1", 80}, {"192.168.0.1", 80}},
       {"192.168.0.1:80", "10.0.0.1:80"}},
      // 1 < 97 < 193 < 1 under the wrapped comparison; the merge sort
      // (halves [193], [97, 1]) settles the cycle as ipvsadm's qsort does.
      {"a cycle of three",
       {{"193.0.0.1", 80}, {"97.0.0.1", 80}, {"1.0.0.1", 80}},
       {"193.0.0.1:80", "1.0.0.1:80", "97.0.0.1:80"}},
      {"IPv6 word by word",
       {{"2001:db8::1:0", 80}, {"2001:db8::2", 80}, {"2001:db8::1", 443}, {"2001:db8::1", 80}},
       {"2001:db8::1:80", "2001:db8::1:443", "2001:db8::2:80", "2001:db8::1:0:80"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = Make({{"TCP", "10.96.7.1", 80, c.kernel}});
    SortLikeIpvsadm(&list);
    EXPECT_EQ(Servers(list.si(0)), c.want);
  }
}

// Services by family (IPv4 first), protocol number, address, port; each
// service keeps its own real servers.
TEST(SortLikeIpvsadm, Services) {
  auto list = Make({
      {"UDP", "10.96.7.1", 53, {{"192.168.7.2", 53}, {"192.168.7.1", 53}}},
      {"TCP", "2001:db8::1", 80, {}},
      {"SCTP", "10.96.7.1", 80, {}},
      {"TCP", "10.96.7.2", 80, {}},
      {"TCP", "10.96.7.1", 443, {}},
      {"TCP", "10.96.7.1", 80, {{"192.168.7.9", 80}}},
  });
  SortLikeIpvsadm(&list);
  std::vector<std::string> got;
  for (const auto& si : list.si()) {
    got.push_back(si.vs().protocol() + " " + si.vs().address() + ":" + std::to_string(si.vs().port()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"TCP 10.96.7.1:80", "TCP 10.96.7.1:443", "TCP 10.96.7.2:80",
                                           "UDP 10.96.7.1:53", "SCTP 10.96.7.1:80", "TCP 2001:db8::1:80"}));
  EXPECT_EQ(Servers(list.si(0)), std::vector<std::string>{"192.168.7.9:80"});
  EXPECT_EQ(Servers(list.si(3)), (std::vector<std::string>{"192.168.7.1:53", "192.168.7.2:53"}));
}

}  // namespace
}  // namespace balsactl
