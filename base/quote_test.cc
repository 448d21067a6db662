/*
 * Runs Quote() and QuoteGo() over tables of inputs and compares the whole result, outer quotes
 * included, with the expected bytes. Quote() has one expected text per row; QuoteGo() has two,
 * because each input goes through both the strict and the loose mode. Where the expected text is
 * pure ASCII it is a raw literal, so a backslash there is a character of the output, while texts
 * with other bytes spell them as hex escapes in ordinary literals.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Replacement goes byte by byte: the sequence cut after e6 97 gives two U+FFFD, and so does the
  // overlong c0 af. The NUL row passes its length, 5, because a string built from the bare literal
  // would end at the NUL.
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
    // Rows carry no name, so the input itself marks a failure.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The two QuoteGo inputs differ only in which bytes >= 0x80 pass unchanged.
TEST(QuoteGoTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string strict;
    std::string loose;
  };
  // In the last row F5 announces two continuation bytes in the loose form, so f5 80 80 is copied
  // and the fourth byte, now a stray, becomes \x80; the strict form escapes all four.
  const Case cases[] = {
      {"empty", "", R"("")", R"("")"},
      {"quotes and backslash", R"(a "b" \c 'd')", R"("a \"b\" \\c 'd'")", R"("a \"b\" \\c 'd'")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")", R"("\x00\x01\x1b\x1f")"},
      {"DEL", "\x7f", R"("\x7f")", R"("\x7f")"},
      {"letters", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      // Non-printable characters are not escaped in this form.
      {"C1, nbsp, zero-width, BOM", "\xc2\x85\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf",
       "\"\xc2\x85\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf\"", "\"\xc2\x85\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf\""},
      {"U+FFFD itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
      {"stray bytes", "\x80\xff", R"("\x80\xff")", R"("\x80\xff")"},
      {"cut short", "bad\xe2\x82", R"("bad\xe2\x82")", R"("bad\xe2\x82")"},
      {"two-byte overlong", "\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},
      {"lead then ascii", "\xc3(", R"("\xc3(")", R"("\xc3(")"},
      // Where the loose form copies bytes that are not UTF-8.
      {"three-byte overlong", "\xe0\x80\xaf", R"("\xe0\x80\xaf")", "\"\xe0\x80\xaf\""},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", "\"\xed\xa0\x80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", "\"\xf4\x90\x80\x80\""},
      {"F5 leads three", "\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")", "\"\xf5\x80\x80\\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteGo(c.in, QuoteGoUtf8::kStrict), c.strict);
    EXPECT_EQ(QuoteGo(c.in, QuoteGoUtf8::kLoose), c.loose);
  }
}

}  // namespace
}  // namespace base
