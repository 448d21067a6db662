#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/tmp/a b", R"("/tmp/a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"it's", R"("it's")"},                         // single quote unchanged
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},  // non-ASCII letters unchanged
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},    // emoji unchanged
      {"nbsp\xc2\xa0", R"("nbsp\u{a0}")"},
      {"zw\xe2\x80\x8b", R"("zw\u{200b}")"},           // zero-width space
      {"e\xcc\x81", R"("e\u{301}")"},                  // combining acute accent
      {"bom\xef\xbb\xbf", R"("bom\u{feff}")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},              // stray byte -> U+FFFD
      {"cut\xe6\x97", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
      {"over\xc0\xaf", "\"over\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
