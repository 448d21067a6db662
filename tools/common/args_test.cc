/*
 * Checks the parser, the count reader and the JSON escaping by their results and exact error
 * texts. The ParseArgs tests share one option table and start at index 1, which skips the program
 * name.
 */
#include "tools/common/args.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

// Covers a value option with an alias, a switch without one and a switch with one.
const std::vector<OptionDef> kDefs = {{"timeout", 't', true}, {"json", 0, false}, {"help", 'h', false}};

TEST(ParseArgs, LongShortInlineAndSwitches) {
  auto p = ParseArgs({"prog", "--timeout=5s", "--json", "list", "-t", "3", "x"}, 1, kDefs, false);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->Get("timeout"), "3");  // the last one wins
  EXPECT_TRUE(p->Has("json"));
  EXPECT_FALSE(p->Has("help"));
  EXPECT_EQ(p->positional, (std::vector<std::string>{"list", "x"}));
}

TEST(ParseArgs, StopsAtTheFirstPositionalOrDoubleDash) {
  auto p = ParseArgs({"prog", "--json", "exec", "ls", "-l", "--json"}, 1, kDefs, true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->positional, (std::vector<std::string>{"exec", "ls", "-l", "--json"}));
  // The "--" itself is dropped, and what follows is kept in order.
  auto q = ParseArgs({"prog", "--", "--json", "-"}, 1, kDefs, false);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->Has("json"));
  EXPECT_EQ(q->positional, (std::vector<std::string>{"--json", "-"}));
}

TEST(ParseArgs, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : {Case{{"p", "--nope"}, "unknown option --nope"}, Case{{"p", "-x"}, "unknown option -x"},
                        Case{{"p", "--timeout"}, "option --timeout needs a value"},
                        Case{{"p", "-t"}, "option -t needs a value"},
                        Case{{"p", "--json=yes"}, "option --json takes no value"}}) {
    SCOPED_TRACE(c.want);
    auto p = ParseArgs(c.args, 1, kDefs, false);
    // The assertion must come first, since the error is read only from a failed result.
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.want);
  }
}

TEST(ParseCount, DecimalWithSuffixes) {
  EXPECT_EQ(*ParseCount("0"), 0u);
  EXPECT_EQ(*ParseCount("4K", true), 4096u);
  EXPECT_EQ(*ParseCount("3M", true), 3u << 20);
  EXPECT_EQ(*ParseCount("1g", true), 1u << 30);
  // "4K" fails here because suffixes are off by default; the last number is 2^64, one more than
  // fits.
  for (const std::string bad : {"", "-1", "4K", "1.5", "x", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseCount(bad).ok());
  }
  // 2^34 times 2^30 is 2^64, so the digits fit but the product doesn't.
  EXPECT_FALSE(ParseCount("17179869184G", true).ok());  // overflows
}

TEST(JsonString, Escapes) {
  EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

}  // namespace
}  // namespace tools
