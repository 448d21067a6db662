/*
 * Table tests that compare FormatDuration and Quote with exact expected text; a mismatch is
 * reported with its input and the remaining cases still run.
 */
#include "pkg/log/text.h"

#include <gtest/gtest.h>

namespace logging {
namespace {

using std::chrono::nanoseconds;

// The cases sit at unit borders and at both ends of int64_t. INT64_MIN matters because its
// magnitude, one more than INT64_MAX, has no positive int64_t form. Zero minutes and seconds stay
// below a larger unit ("1h0m0s"), while trailing zeros of a fraction go.
TEST(FormatDurationTest, LargestUnitsNoTrailingZeros) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5\xC2\xB5s"},
      {1'000'000, "1ms"},
      {612'345'678, "612.345678ms"},
      {500'900'000, "500.9ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {123'500'000'000, "2m3.5s"},
      {60'000'000'000, "1m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-2'000'000'000, "-2s"},
      {-1'500, "-1.5\xC2\xB5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

TEST(QuoteTest, EscapesQuotesControlAndInvalidBytes) {
  struct Case {
    // A std::string, so that the case with an embedded NUL keeps all 5 bytes.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xC3", R"("bad\xc3")"},
      // Records copy a lead byte and its continuation bytes unchecked (the
      // loose form): a surrogate stays as it came, where gRPC texts escape it.
      {"sur\xED\xA0\x80", "\"sur\xED\xA0\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace logging
