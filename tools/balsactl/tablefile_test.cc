/*
 * Checks writing and reading of table files against each other and against fixed text. Sample
 * supplies one table whose exact save text is pinned first; the round trip then sends it through
 * both the save and the JSON form and expects the same bytes back. Smaller inputs cover defaults
 * and alternative spellings, and a list of faulty files pins the wording and line number of the
 * messages.
 */
#include "tools/balsactl/tablefile.h"

#include <gtest/gtest.h>

#include "tools/balsactl/table.h"

namespace balsactl {
namespace {

// One service for each protocol, with and without flags and servers. No connection counters are
// set, because neither form restores them and the round trip would fail.
v1::ServiceList Sample() {
  v1::ServiceList list;
  auto* a = list.add_si();
  a->mutable_vs()->set_address("10.0.0.1");
  a->mutable_vs()->set_protocol("TCP");
  a->mutable_vs()->set_port(80);
  a->mutable_vs()->set_scheduler("rr");
  auto* r1 = a->add_rs();
  r1->set_address("192.168.0.2");
  r1->set_port(8080);
  r1->set_weight(1);
  auto* b = list.add_si();
  b->mutable_vs()->set_address("2001:db8::1");
  b->mutable_vs()->set_protocol("UDP");
  b->mutable_vs()->set_port(53);
  b->mutable_vs()->set_scheduler("sh");
  // Persistent, one-packet and the first two scheduler flags. Under sh the last two get the names
  // sh-fallback and sh-port.
  b->mutable_vs()->set_flags(0x1 | 0x4 | 0x8 | 0x10);
  b->mutable_vs()->set_timeout(300);
  auto* r2 = b->add_rs();
  r2->set_address("2001:db8::53");
  r2->set_port(53);
  r2->set_weight(5);
  auto* c = list.add_si();
  c->mutable_vs()->set_address("10.0.0.2");
  c->mutable_vs()->set_protocol("SCTP");
  c->mutable_vs()->set_port(3868);
  c->mutable_vs()->set_scheduler("wlc");
  // The third scheduler bit, under a scheduler without names of its own, so it must be written as
  // flag-3. This service also has no servers and so yields a lone -A line.
  c->mutable_vs()->set_flags(0x20);
  return list;
}

TEST(FormatSave, WritesTheSaveRules) {
  // The options come in a fixed order, -s, -p, -o, -b, and each service is followed by its
  // servers.
  EXPECT_EQ(FormatSave(Sample()),
            "-A -t 10.0.0.1:80 -s rr\n"
            "-a -t 10.0.0.1:80 -r 192.168.0.2:8080 -m -w 1\n"
            "-A -u [2001:db8::1]:53 -s sh -p 300 -o -b sh-fallback,sh-port\n"
            "-a -u [2001:db8::1]:53 -r [2001:db8::53]:53 -m -w 5\n"
            "-A --sctp-service 10.0.0.2:3868 -s wlc -b flag-3\n");
  EXPECT_EQ(FormatSave(v1::ServiceList()), "");
}

TEST(ParseTableFile, BothFormsReadBackTheSameTable) {
  // Comparing serialized bytes covers all fields as well as the order of services and servers.
  const std::string want = Sample().SerializeAsString();
  for (const std::string& text : {FormatSave(Sample()), FormatJson(Sample())}) {
    SCOPED_TRACE(text);
    auto t = ParseTableFile(text);
    // Must stop here on an error, since the next line reads the table from t.
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->SerializeAsString(), want);
  }
  // Defaults, comments, long options, any protocol case, canonical addresses.
  auto t = ParseTableFile(
      "# saved\n\n"
      "-A --tcp-service [2001:DB8:0::1]:80\n"
      "-a --tcp-service [2001:db8::1]:80 --real-server [2001:db8::2]:80 --masquerading\n");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // Without -s and -w the result has wlc and weight 1. The server line finds its service although
  // the address is spelt differently, as both become 2001:db8::1.
  EXPECT_EQ(FormatSave(*t), "-A -t [2001:db8::1]:80 -s wlc\n-a -t [2001:db8::1]:80 -r [2001:db8::2]:80 -m -w 1\n");
  auto j = ParseTableFile(
      "  {\"services\":[{\"address\":\"10.0.0.\\u0031\",\"protocol\":\"tcp\",\"port\":80,\n"
      "  \"servers\":[{\"address\":\"10.0.0.2\",\"port\":80}]}]}");
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ(FormatSave(*j), "-A -t 10.0.0.1:80 -s wlc\n-a -t 10.0.0.1:80 -r 10.0.0.2:80 -m -w 1\n");
}

// Covers faults found at different stages: splitting into options, reading values, JSON syntax,
// and the Builder's checks across lines.
TEST(ParseTableFile, ErrorsNameTheLine) {
  struct Case {
    std::string text, error;
  };
  for (const auto& c : std::vector<Case>{
           {"-A -t 10.0.0.1:80 -s rr\n-A -u 10.0.0.1:80 -s rr\n-A -t 10.0.0.1:80 -s wlc\n",
            "line 3: duplicate service TCP 10.0.0.1:80 (first on line 1)"},
           {"-A -t [2001:db8::1]:80\n-a -t [2001:db8::1]:80 -r 10.0.0.2:80\n"
            "-a -t [2001:db8:0::1]:80 -r 10.0.0.2:80 -w 3\n",
            "line 3: duplicate real server 10.0.0.2:80 of TCP [2001:db8::1]:80 (first on line 2)"},
           {"{\"services\":[\n{\"address\":\"10.0.0.1\",\"protocol\":\"TCP\",\"port\":80},\n"
            "{\"address\":\"10.0.0.1\",\"protocol\":\"TCP\",\"port\":80}]}",
            "line 3: duplicate service TCP 10.0.0.1:80 (first on line 2)"},
           {"{\"services\":[{\"address\":\"10.0.0.1\",\"protocol\":\"TCP\",\"port\":80,\"servers\":[\n"
            "{\"address\":\"10.0.0.2\",\"port\":80},\n{\"address\":\"10.0.0.2\",\"port\":80,\"weight\":2}]}]}",
            "line 3: duplicate real server 10.0.0.2:80 of TCP 10.0.0.1:80 (first on line 2)"},
           {"-a -t 10.0.0.1:80 -r 10.0.0.2:80\n", "line 1: real server for service TCP 10.0.0.1:80, which is not given before it"},
           {"\n-A -t 10.0.0.1:80\n-a -t 10.0.0.1:80 -r 10.0.0.2:80 -g\n",
            "line 3: forwarding method -g is not carried by the control protocol (only -m)"},
           {"-A -f 1 -s rr\n", "line 1: firewall-mark services are not carried by the control protocol"},
           {"-A -t 10.0.0.1:80 -x\n", "line 1: unknown option or missing value: -x"},
           {"-A -t 10.0.0.1:80 -s rr -b flag-9\n", "line 1: unknown scheduler flag \"flag-9\""},
           {"-A -t 10.0.0.1 -s rr\n",
            "line 1: bad address \"10.0.0.1\" (want ADDR:PORT or [IPV6]:PORT)"},
           {"{\"services\":[{\"address\":\"10.0.0.1\",\"protocol\":\"TCP\",\n\"port\":\"80\"}]}",
            "line 2: \"port\" must be a number"},
           {"{\"services\":[}", "line 1: bad JSON: unexpected '}'"},
           {"{\"services\":[{\"address\":\"10.0.0.\\u00zz\"}]}", "line 1: bad JSON: bad \\u escape"},
           {"{\"services\":[{\"address\":\"10.0.0.1\",\"protocol\":\"TCP\",\"port\":80,\"weight\":1}]}",
            "line 1: unknown service member \"weight\""},
       }) {
    SCOPED_TRACE(c.text);
    auto t = ParseTableFile(c.text);
    // Stops before error() is read from a result that holds a table.
    ASSERT_FALSE(t.ok());
    // Compares the full text, so rewording a message in the parser means changing it here too.
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace balsactl
