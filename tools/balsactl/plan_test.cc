/*
 * Feeds MakePlan pairs of tables and compares the calls it returns, as text and in order, together
 * with its counts of added, updated, removed and unchanged entries. T turns save text into a table
 * through ParseTableFile, so a case also relies on that parser, and Lines turns the resulting plan
 * into strings. Further tests check how ServiceLanes splits the call indices by service, what a
 * call record carries, and the address spelling on which the comparison of tables rests.
 */
#include "tools/balsactl/plan.h"

#include <gtest/gtest.h>

#include "tools/balsactl/tablefile.h"

namespace balsactl {
namespace {

// Tables are written in the save form to keep the cases short.
v1::ServiceList T(const std::string& text) {
  // A text that does not parse fails the running test but does not stop it: the case goes on with
  // an empty table, so later mismatches may only be a result of this one.
  auto t = ParseTableFile(text);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  return t.ok() ? *t : v1::ServiceList();
}

std::vector<std::string> Lines(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& c : p.calls) out.push_back(c.Describe());
  return out;
}

// Two services and three real servers, five entries in all, which is where the counts of 5 below
// come from.
constexpr char kFull[] =
    "-A -t 10.0.0.1:80 -s rr\n"
    "-a -t 10.0.0.1:80 -r 192.168.0.2:8080 -m -w 1\n"
    "-a -t 10.0.0.1:80 -r 192.168.0.3:8080 -m -w 2\n"
    "-A -u [2001:db8::1]:53 -s wlc -p 300\n"
    "-a -u [2001:db8::1]:53 -r [2001:db8::53]:53 -m -w 1\n";

// Each case checks the calls and the counts side by side, since they can differ: emptying kFull
// takes two calls and counts 2 removed, although five entries go. The three servers vanish with
// their services and get neither a call nor a count.
TEST(MakePlan, CallsForEachPairOfTables) {
  struct Case {
    std::string name, current, wanted;
    std::vector<std::string> calls;
    // A service and a real server count one each. In the swap case .4 is added, the TCP service
    // updated, .3 and the UDP service removed and .2 unchanged, giving 1, 1, 2, 1.
    size_t added, updated, removed, unchanged;
  };
  const std::vector<Case> cases = {
      {"empty to full", "", kFull,
       {"NewService TCP 10.0.0.1:80 -s rr", "NewDestination TCP 10.0.0.1:80 -> 192.168.0.2:8080 -w 1",
        "NewDestination TCP 10.0.0.1:80 -> 192.168.0.3:8080 -w 2", "NewService UDP [2001:db8::1]:53 -s wlc -p 300",
        "NewDestination UDP [2001:db8::1]:53 -> [2001:db8::53]:53 -w 1"},
       5, 0, 0, 0},
      {"full to empty", kFull, "", {"DelService TCP 10.0.0.1:80", "DelService UDP [2001:db8::1]:53"}, 0, 0, 2, 0},
      {"unchanged", kFull, kFull, {}, 0, 0, 0, 5},
      {"weight change", kFull,
       "-A -t 10.0.0.1:80 -s rr\n-a -t 10.0.0.1:80 -r 192.168.0.2:8080 -w 1\n"
       "-a -t 10.0.0.1:80 -r 192.168.0.3:8080 -w 7\n"
       "-A -u [2001:db8::1]:53 -s wlc -p 300\n-a -u [2001:db8::1]:53 -r [2001:db8::53]:53\n",
       {"UpdateDestination TCP 10.0.0.1:80 -> 192.168.0.3:8080 -w 7"}, 0, 1, 0, 4},
      {"scheduler and persistence change, server swapped, service dropped", kFull,
       "-A -t 10.0.0.1:80 -s wlc -p 60\n-a -t 10.0.0.1:80 -r 192.168.0.2:8080 -w 1\n"
       "-a -t 10.0.0.1:80 -r 192.168.0.4:8080 -w 1\n",
       {"UpdateService TCP 10.0.0.1:80 -s wlc -p 60", "DelDestination TCP 10.0.0.1:80 -> 192.168.0.3:8080",
        "NewDestination TCP 10.0.0.1:80 -> 192.168.0.4:8080 -w 1", "DelService UDP [2001:db8::1]:53"},
       1, 1, 2, 1},
      // The same address and port under another protocol or family is
      // another service; v6 text is compared in canonical form.
      {"address family and protocol mix",
       "-A -t 10.0.0.1:80 -s rr\n-A -t [2001:db8:0:0::1]:80 -s rr\n",
       "-A -u 10.0.0.1:80 -s rr\n-A -t [2001:db8::1]:80 -s rr\n-A -t [::ffff:10.0.0.1]:80 -s rr\n",
       {"NewService UDP 10.0.0.1:80 -s rr", "NewService TCP [::ffff:10.0.0.1]:80 -s rr",
        "DelService TCP 10.0.0.1:80"},
       2, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan p = MakePlan(T(c.current), T(c.wanted));
    // The order matters as well as the content: a NewService has to come before the NewDestination
    // calls that refer to it.
    EXPECT_EQ(Lines(p), c.calls);
    EXPECT_EQ(p.added, c.added);
    EXPECT_EQ(p.updated, c.updated);
    EXPECT_EQ(p.removed, c.removed);
    EXPECT_EQ(p.unchanged, c.unchanged);
  }
}

TEST(ServiceLanes, GroupsCallsByServiceInTheirOrder) {
  const Plan p = MakePlan(T("-A -t 10.0.0.1:80 -s rr\n-a -t 10.0.0.1:80 -r 10.0.0.5:80\n-A -t 10.0.0.3:80 -s rr\n"),
                          T("-A -u 10.0.0.1:80 -s rr\n-a -u 10.0.0.1:80 -r 10.0.0.5:80\n"
                            "-A -t 10.0.0.1:80 -s wlc\n-a -t 10.0.0.1:80 -r 10.0.0.6:80\n"));
  // Stops here on a mismatch, because the lanes below are indices into exactly this list of calls.
  ASSERT_EQ(Lines(p), (std::vector<std::string>{
                          "NewService UDP 10.0.0.1:80 -s rr", "NewDestination UDP 10.0.0.1:80 -> 10.0.0.5:80 -w 1",
                          "UpdateService TCP 10.0.0.1:80 -s wlc", "DelDestination TCP 10.0.0.1:80 -> 10.0.0.5:80",
                          "NewDestination TCP 10.0.0.1:80 -> 10.0.0.6:80 -w 1", "DelService TCP 10.0.0.3:80"}));
  // Calls 0 and 1 belong to the UDP service, 2 to 4 to the TCP service that stays, and 5 to the
  // dropped one. Within a lane the indices keep the plan's order.
  EXPECT_EQ(ServiceLanes(p), (std::vector<std::vector<size_t>>{{0, 1}, {2, 3, 4}, {5}}));
  EXPECT_TRUE(ServiceLanes(Plan()).empty());
}

TEST(MakePlan, CarriesTheWholeRecordsAndIgnoresCounters) {
  v1::ServiceList current = T(kFull);
  current.mutable_si(0)->mutable_rs(0)->set_activeconn(12);  // live counters are no difference
  v1::ServiceList wanted = T(kFull);
  // kFull's -p 300 has already set 0x1 on this service, so the added 0x4 is the one real
  // difference between the tables.
  wanted.mutable_si(1)->mutable_vs()->set_flags(0x1 | 0x4);
  const Plan p = MakePlan(current, wanted);
  // Must hold before calls[0] is read below.
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_EQ(p.calls[0].Method(), "UpdateService");
  // The call carries the whole wanted service, scheduler and time-out included, and not just the
  // changed flags.
  EXPECT_EQ(p.calls[0].vs.SerializeAsString(), wanted.si(1).vs().SerializeAsString());
}

// RFC 5952 text: an address in ::/96 has no dotted tail (the C library
// writes ::1:2 as ::0.1.0.2); an IPv4-mapped one keeps its form.
TEST(CanonicalAddress, Rfc5952Text) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},       {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"}, {"::0.1.0.2", "::1:2"},
      {"::1:2", "::1:2"},             {"2001:DB8::1", "2001:db8::1"},  {"::102:304", "::102:304"},
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"}, {"::", "::"}, {"not-an-address", "not-an-address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalAddress(c.in), c.out);
  }
}

}  // namespace
}  // namespace balsactl
