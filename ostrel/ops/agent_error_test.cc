/*
 * Checks the two texts an AgentError carries, the replacement of an error too long to answer, and
 * the conversion of raw output bytes to valid UTF-8. The table tests trace each case by its
 * expected text, so a failure names its row. The size test uses one error that fits and one that
 * passes the limit only through quoting.
 */
#include "ostrel/ops/agent_error.h"

#include <gtest/gtest.h>

#include "ostrel/ops/command.h"

namespace ops {
namespace {

TEST(AgentErrorTest, TextAndStatusMessage) {
  struct Case {
    AgentError error;
    std::string text;
    std::string status;
  };
  const Case cases[] = {
      {AgentError("metadata"), "metadata", "Others(\"metadata\")"},
      {AgentError("oam error write all", "Invalid argument (os error 22)"),
       "oam error write all\n\nCaused by:\n    Invalid argument (os error 22)",
       "Others(\"oam error write all\\n\\nCaused by:\\n    Invalid argument (os error 22)\")"},
      // Every line of a cause is indented, empty ones included.
      {AgentError("m", "a\n\nb"), "m\n\nCaused by:\n    a\n    \n    b",
       "Others(\"m\\n\\nCaused by:\\n    a\\n    \\n    b\")"},
      {AgentError("say \"x\""), "say \"x\"", "Others(\"say \\\"x\\\"\")"},
      // Answered with code 8: the text itself, unwrapped.
      {AgentError::ResourceExhausted("too big"), "too big", "too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.Text(), c.text);
    EXPECT_EQ(c.error.StatusMessage(), c.status);
  }
  EXPECT_FALSE(AgentError("m").resource_exhausted());
  EXPECT_TRUE(AgentError::ResourceExhausted("m").resource_exhausted());
}

TEST(AgentErrorTest, BoundToAnswerKeepsErrorsThatFitAndReplacesOthers) {
  const AgentError small = BoundToAnswer(AgentError("exec cmd error. exit status: 1\nboom"));
  EXPECT_FALSE(small.resource_exhausted());
  EXPECT_EQ(small.Text(), "exec cmd error. exit status: 1\nboom");

  // Quoting doubles every newline: 3 MiB of them no longer fit one answer.
  const AgentError big = BoundToAnswer(AgentError("exec cmd error. x\n" + std::string(3 << 20, '\n')));
  // The 3145728 newlines alone are below the 4128768 bytes of kMaxAnswerBytes, but quoted as two
  // bytes each they take 6291456, so the status message is what decides.
  ASSERT_TRUE(big.resource_exhausted());
  EXPECT_LE(big.StatusMessage().size(), kMaxAnswerBytes);
  EXPECT_NE(big.Text().find(std::to_string(kMaxAnswerBytes)), std::string::npos) << big.Text();
  EXPECT_NE(big.Text().find("exec cmd error. x"), std::string::npos) << big.Text();
}

TEST(OutputTextTest, ReplacesEachInvalidSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The literals around \xff are split because a hex escape would swallow the following b as
  // another digit. The row with a NUL passes its length, 6, since a string built from a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"plain\n", "plain\n"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                      // valid two-byte letters
      {"\xE2\x82", "\xEF\xBF\xBD"},                                      // truncated: one replacement
      {"\xF0\x90\x80x", "\xEF\xBF\xBDx"},                                // maximal subpart
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // surrogate
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OutputText(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace ops
