/*
 * Checks the texts and numbers that errors give, alone and wrapped, and how a Result or Status
 * carries a value or an error to its caller.
 */
#include "base/error.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

TEST(ErrorTest, SystemTextsAreLowerCaseStandardDescriptions) {
  struct Case { int err; const char* text; };
  const Case cases[] = {
      {EEXIST, "file exists"},
      {ESRCH, "no such process"},
      {ENOENT, "no such file or directory"},
      {EINVAL, "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = Error::Sys(c.err);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Errno(), c.err);
  }
}

TEST(ErrorTest, WrappingReadsPhraseColonCauseAndKeepsErrno) {
  // Three layers: the inner Wrap gives "bind: address already in use", the outer one puts "new
  // vsock: " before it, and Errno() passes through both to EADDRINUSE.
  Error e = Error::Wrap("new vsock", Error::Wrap("bind", Error::Sys(EADDRINUSE)));
  EXPECT_EQ(e.Text(), "new vsock: bind: address already in use");
  EXPECT_EQ(e.Errno(), EADDRINUSE);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "bind: address already in use");
  EXPECT_EQ(Error("plain").Errno(), 0);
}

Result<int> Half(int x) {
  if (x % 2) return Error("odd");
  return x / 2;
}

Status Chain(int x) {
  // Half returns a Result<int> and Chain a Status, so this covers handing an error on between the
  // two types: Chain(1) ends with "odd".
  BASE_RETURN_IF_ERROR(Half(x));
  return Ok();
}

TEST(ResultTest, HoldsValueOrError) {
  auto r = Half(4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "odd");
  EXPECT_TRUE(Chain(2).ok());
  EXPECT_EQ(Chain(1).error().Text(), "odd");
}

}  // namespace
}  // namespace base
