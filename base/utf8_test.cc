/*
 * Table-driven checks of the UTF-8 decoder, encoder and validator. The encoder's output is fed
 * back through the decoder, so the two are also held to agree with each other.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, DecodeGivesCodePointOrMaximalSubpart) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that a NUL byte can be part of the input when
    // its length is given explicitly.
    std::string s;
    size_t i;
    char32_t code_point;
    // For invalid input, the number of bytes accepted before the first wrong or absent one, but at
    // least 1.
    size_t length;
    bool valid;
  };
  // E2 82 AC decodes as 0x2, then 0x82, then 0x20AC, each step shifting by six bits. E0 80 AF
  // fails at its second byte, because 80 is below the A0 that an E0 lead requires, so its length
  // is 1. F0 90 80 followed by x fails only at the fourth byte, so its length is 3.
  const Case cases[] = {
      {"ascii", "a", 0, 'a', 1, true},
      {"nul", std::string("\0", 1), 0, 0, 1, true},
      {"two bytes", "\xC3\xA9", 0, 0xE9, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0, 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
      {"at an offset", "ab\xC3\xA9", 2, 0xE9, 2, true},
      {"lowest two-byte", "\xC2\x80", 0, 0x80, 2, true},
      {"lowest three-byte", "\xE0\xA0\x80", 0, 0x800, 3, true},
      {"last before surrogates", "\xED\x9F\xBF", 0, 0xD7FF, 3, true},
      {"replacement char itself", "\xEF\xBF\xBD", 0, 0xFFFD, 3, true},
      {"lowest four-byte", "\xF0\x90\x80\x80", 0, 0x10000, 4, true},
      {"highest", "\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"stray continuation", "\x80", 0, kReplacementChar, 1, false},
      {"C0 lead (overlong)", "\xC0\xAF", 0, kReplacementChar, 1, false},
      {"C1 lead (overlong)", "\xC1\xBF", 0, kReplacementChar, 1, false},
      {"F5 lead (above U+10FFFF)", "\xF5\x80\x80\x80", 0, kReplacementChar, 1, false},
      {"FF", "\xFF", 0, kReplacementChar, 1, false},
      {"three-byte overlong", "\xE0\x80\xAF", 0, kReplacementChar, 1, false},
      {"surrogate", "\xED\xA0\x80", 0, kReplacementChar, 1, false},
      {"four-byte overlong", "\xF0\x80\x80\x80", 0, kReplacementChar, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, kReplacementChar, 1, false},
      {"cut after lead", "\xE2", 0, kReplacementChar, 1, false},
      {"cut after two of three", "\xE2\x82", 0, kReplacementChar, 2, false},
      {"cut after three of four", "\xF0\x90\x80", 0, kReplacementChar, 3, false},
      {"ascii where a continuation belongs", "\xF0\x90\x80x", 0, kReplacementChar, 3, false},
      {"new lead where a continuation belongs", "\xC3\xC3\xA9", 0, kReplacementChar, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Step step = DecodeUtf8(c.s, c.i);
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
  }
}

TEST(Utf8Test, AppendWritesShortestForm) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  // The values sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000.
  // For 7FF the lead is C0 | 1F = DF and the second byte is 80 | 3F = BF.
  const Case cases[] = {
      {0x00, std::string("\0", 1)}, {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},           {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},     {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.cp));
    // Existing text shows that the encoder appends instead of overwriting; it is also why decoding
    // starts at index 1.
    std::string out = "x";
    AppendUtf8(&out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes);
    const Utf8Step back = DecodeUtf8(out, 1);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.code_point, c.cp);
  }
}

TEST(Utf8Test, Validity) {
  struct Case {
    const char* name;
    std::string s;
    bool valid;
  };
  // Empty text is valid because the loop has no step to take. In the last case the steps are 1, 1,
  // 1 and 2 bytes, which brings the decoder to FF at index 5.
  const Case cases[] = {
      {"empty", "", true},
      {"mixed lengths", "plain \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"overlong", "\xe0\x80\xaf", false},
      {"cut short", "\xe2\x82", false},
      {"bad byte after good text", "ok \xc3\xa4\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.s), c.valid);
  }
}

}  // namespace
}  // namespace base
