/*
 * Runs a table of address texts through IP::Parse and checks whether each is accepted. For an
 * accepted text it also checks the printed form, the byte count and IsV4(), so parsing and
 * String() are tested together.
 */
#include "pkg/ipaddr/ip.h"

#include <gtest/gtest.h>

namespace ipaddr {
namespace {

// One row of the table. When ok is false the fields after it are placeholders, as the loop goes on
// to the next row before reading them.
struct ParseCase {
  const char* text;
  bool ok;
  const char* shown;  // the text form of the parsed address
  size_t size;
  bool v4;
};

// "1:2:3:4:5:6:7::" fills 14 bytes, so "::" stands for the last 2; String() then prints 0, as a
// single zero group is not compressed.
TEST(ParseAddressTest, Table) {
  const ParseCase cases[] = {
      {"10.0.0.1", true, "10.0.0.1", 4, true},
      {"010.001.000.001", true, "10.1.0.1", 4, true},
      {"0000255.0.0.0", true, "255.0.0.0", 4, true},
      {"256.0.0.1", false, "", 0, false},
      {"10.0.0", false, "", 0, false},
      {"10.0.0.1.", false, "", 0, false},
      {"10..0.1", false, "", 0, false},
      {"10.0.0.1/32", false, "", 0, false},
      {" 10.0.0.1", false, "", 0, false},
      {"", false, "", 0, false},
      {"0x1.0.0.1", false, "", 0, false},
      {"::ffff:10.0.0.1", true, "10.0.0.1", 16, true},
      {"::FFFF:0a00:0001", true, "10.0.0.1", 16, true},
      {"::1.2.3.4", true, nullptr, 16, false},
      {"::", true, "::", 16, false},
      {"::1", true, "::1", 16, false},
      {"1::", true, "1::", 16, false},
      {"2001:DB8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1", 16, false},
      {"2001:db8:0000:0:0:0:0:1", true, "2001:db8::1", 16, false},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8", 16, false},
      {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7:0", 16, false},
      {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304", 16, false},
      {"::ffff:010.001.000.001", true, "10.1.0.1", 16, true},
      {"1:2:3:4:5:6:7:8:9", false, "", 0, false},
      {"1:2:3:4:5:6:7::8", false, "", 0, false},
      {"1:2:3:4:5:6:7", false, "", 0, false},
      {"1::2::3", false, "", 0, false},
      {":::", false, "", 0, false},
      {":1::", false, "", 0, false},
      {"1:", false, "", 0, false},
      {"12345::", false, "", 0, false},
      {"fe80::1%eth0", false, "", 0, false},
      {"[::1]", false, "", 0, false},
      {"::1/128", false, "", 0, false},
      {"1.2.3.4::", false, "", 0, false},
      {"::1.2.3.4:5", false, "", 0, false},
      {"1:2:3:4:5:6:7:1.2.3.4", false, "", 0, false},
      {"g::1", false, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IP::Parse(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    // A refused text leaves no value in ip, so the dereferences below must not be reached.
    if (!c.ok) continue;
    // A null shown leaves the text unchecked while size and v4 still are.
    if (c.shown != nullptr) {
      EXPECT_EQ(ip->String(), c.shown);
    }
    EXPECT_EQ(ip->size(), c.size);
    EXPECT_EQ(ip->IsV4(), c.v4);
  }
}

}  // namespace
}  // namespace ipaddr
