/*
 * Pins the exact text of both renderings, spacing and line breaks included, on one shared table
 * and on an empty one. TwoServices is built field by field rather than parsed, so a parser error
 * cannot hide a formatting one. Its two services differ in address family, protocol and flags to
 * reach the separate branches of the formatters.
 */
#include "tools/balsactl/table.h"

#include <gtest/gtest.h>

namespace balsactl {
namespace {

// The first service has no flags and two servers; the second has IPv6 addresses, which need
// brackets in the table but not in the JSON.
v1::ServiceList TwoServices() {
  v1::ServiceList list;
  auto* a = list.add_si();
  a->mutable_vs()->set_address("10.0.0.1");
  a->mutable_vs()->set_protocol("TCP");
  a->mutable_vs()->set_port(80);
  a->mutable_vs()->set_scheduler("rr");
  auto* r1 = a->add_rs();
  r1->set_address("192.168.1.2");
  r1->set_port(8080);
  r1->set_weight(1);
  r1->set_activeconn(12);
  r1->set_inactiveconn(3);
  auto* r2 = a->add_rs();
  r2->set_address("192.168.1.3");
  r2->set_port(8080);
  // The connection counters of this server stay unset and must show up as 0 in both renderings.
  r2->set_weight(100);
  auto* b = list.add_si();
  b->mutable_vs()->set_address("2001:db8::1");
  b->mutable_vs()->set_protocol("UDP");
  b->mutable_vs()->set_port(53);
  b->mutable_vs()->set_scheduler("wlc");
  // 0x1 and 0x4 have words in the table, while 0x10 has none there and falls to the hex remainder.
  // The sum is 0x15, which the JSON writes as 21.
  b->mutable_vs()->set_flags(0x1 | 0x4 | 0x10);
  b->mutable_vs()->set_timeout(300);
  auto* r3 = b->add_rs();
  r3->set_address("2001:db8::53");
  r3->set_port(53);
  r3->set_weight(2);
  return list;
}

TEST(FormatTable, LaysOutServicesAndServersLikeIpvsadm) {
  EXPECT_EQ(FormatTable(TwoServices()),
            "Prot LocalAddress:Port Scheduler Flags\n"
            "  -> RemoteAddress:Port           Weight ActiveConn InActConn\n"
            "TCP  10.0.0.1:80 rr\n"
            "  -> 192.168.1.2:8080             1      12         3\n"
            "  -> 192.168.1.3:8080             100    0          0\n"
            "UDP  [2001:db8::1]:53 wlc persistent 300 ops flags 0x10\n"
            "  -> [2001:db8::53]:53            2      0          0\n");
  // An empty table still prints its two heading lines.
  EXPECT_EQ(FormatTable(v1::ServiceList()),
            "Prot LocalAddress:Port Scheduler Flags\n"
            "  -> RemoteAddress:Port           Weight ActiveConn InActConn\n");
}

TEST(FormatJson, CarriesEveryField) {
  EXPECT_EQ(FormatJson(TwoServices()),
            "{\"services\":["
            "{\"address\":\"10.0.0.1\",\"protocol\":\"TCP\",\"port\":80,\"scheduler\":\"rr\",\"flags\":0,"
            "\"timeout\":0,\"servers\":["
            "{\"address\":\"192.168.1.2\",\"port\":8080,\"weight\":1,\"activeConn\":12,\"inactiveConn\":3},"
            "{\"address\":\"192.168.1.3\",\"port\":8080,\"weight\":100,\"activeConn\":0,\"inactiveConn\":0}]},"
            "{\"address\":\"2001:db8::1\",\"protocol\":\"UDP\",\"port\":53,\"scheduler\":\"wlc\",\"flags\":21,"
            "\"timeout\":300,\"servers\":["
            "{\"address\":\"2001:db8::53\",\"port\":53,\"weight\":2,\"activeConn\":0,\"inactiveConn\":0}]}]}\n");
  // The "services" array is present even when empty, so a script can loop over it without a check.
  EXPECT_EQ(FormatJson(v1::ServiceList()), "{\"services\":[]}\n");
}

}  // namespace
}  // namespace balsactl
