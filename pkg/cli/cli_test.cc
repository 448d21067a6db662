/*
 * Runs whole command lines through the parser and compares what comes out. TestApp builds an app
 * whose action writes what it received into one string, so a table row can check a parse against a
 * single text. The Run table checks that record, the returned error and the printed output
 * together. The help screen is spelled out once, in its own test, and the Run rows compare with
 * HelpText instead. ParseInt gets its own table of number forms and error texts.
 */
#include "pkg/cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cli {
namespace {

// The action keeps the pointer, so seen must outlive the returned App.
App TestApp(std::string* seen) {
  App app;
  app.name = "daemon";
  // The order here is the order the help screen test expects. log-file has neither alias nor
  // default, which covers the help line without a default note; the action does not record it.
  app.flags = {
      Flag::Int("port", "p", 0, "listen port"),
      Flag::String("name", "", "chan.20", "port name"),
      Flag::String("type", "t", "serial", "backend type"),
      Flag::Bool("version", "v", "version"),
      Flag::String("log-file", "", "", "log file"),
  };
  // The record is written before the type check, so a row whose action fails still shows what was
  // parsed.
  app.action = [seen](const Context& c) -> base::Status {
    *seen = "port=" + std::to_string(c.Int("port")) + " name=" + c.String("name") + " type=" + c.String("type") +
            " version=" + (c.Bool("version") ? "1" : "0") + " args=" + std::to_string(c.Args().size());
    if (c.String("type") == "bad") return base::Error("unknown backend type bad");
    return base::Ok();
  };
  return app;
}

// Where flags stop decides the args count: "extra -p 5" leaves all 3 arguments and port at 0, "--"
// is itself dropped and leaves 2, while a lone "-" counts as an argument and leaves 3. In "-h -p
// zzz" the bad value wins over help.
TEST(CliRunTest, CommandLines) {
  const std::string defaults = "port=0 name=chan.20 type=serial version=0 args=0";
  struct Case {
    std::vector<std::string> args;
    // Empty can stand for "did not run" because the action always writes a non-empty text.
    std::string action;     // what the action saw; empty: it did not run
    // Flag errors show the name as given, long or alias, but with one dash: --vsock is reported as
    // -vsock.
    std::string error;      // Run's error text; empty: ok
    std::string out_start;  // start of the output; "HELP" for the help screen alone
  } cases[] = {
      {{"/usr/bin/daemon"}, defaults, "", ""},
      {{"d", "-p", "1024"}, "port=1024 name=chan.20 type=serial version=0 args=0", "", ""},
      {{"d", "--port=0x10", "-t=vsock"}, "port=16 name=chan.20 type=vsock version=0 args=0", "", ""},
      {{"d", "-port", "010", "--name", "x y"}, "port=8 name=x y type=serial version=0 args=0", "", ""},
      {{"d", "-p", "0b101"}, "port=5 name=chan.20 type=serial version=0 args=0", "", ""},
      {{"d", "-p", "-1"}, "port=-1 name=chan.20 type=serial version=0 args=0", "", ""},
      {{"d", "-p", "1_000"}, "port=1000 name=chan.20 type=serial version=0 args=0", "", ""},
      {{"d", "-v", "--type", "bad"}, "port=0 name=chan.20 type=bad version=1 args=0", "unknown backend type bad", ""},
      {{"d", "--version=false"}, defaults, "", ""},
      {{"d", "extra", "-p", "5"}, "port=0 name=chan.20 type=serial version=0 args=3", "", ""},
      {{"d", "--", "-p", "5"}, "port=0 name=chan.20 type=serial version=0 args=2", "", ""},
      {{"d", "-", "-p", "5"}, "port=0 name=chan.20 type=serial version=0 args=3", "", ""},
      {{"d", "-p", "1", "-p", "2"}, "port=2 name=chan.20 type=serial version=0 args=0", "", ""},
      {{"d", "--help"}, "", "", "HELP"},
      {{"d", "-h", "-p", "zzz"}, "", "invalid value \"zzz\" for flag -p: parse error", "Incorrect Usage."},
      {{"d", "-p", "3", "help"}, "", "", "HELP"},
      {{"d", "h", "whatever"}, "", "", "HELP"},
      {{"d", "-x"}, "", "flag provided but not defined: -x", "Incorrect Usage. flag provided but not defined: -x\n\n"},
      {{"d", "--vsock"}, "", "flag provided but not defined: -vsock", "Incorrect Usage."},
      {{"d", "-p", "abc"}, "", "invalid value \"abc\" for flag -p: parse error", "Incorrect Usage."},
      {{"d", "--port=9223372036854775808"}, "",
       "invalid value \"9223372036854775808\" for flag -port: value out of range", "Incorrect Usage."},
      {{"d", "-p"}, "", "flag needs an argument: -p", "Incorrect Usage."},
      {{"d", "---p", "1"}, "", "bad flag syntax: ---p", "Incorrect Usage."},
      {{"d", "-=1"}, "", "bad flag syntax: -=1", "Incorrect Usage."},
      {{"d", "-v=maybe"}, "", "invalid boolean value \"maybe\" for -v: parse error", "Incorrect Usage."},
      {{"d", "-Version"}, "", "flag provided but not defined: -Version", "Incorrect Usage."},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    // Fresh for each row, so a record from an earlier row cannot pass for this one.
    std::string seen;
    std::ostringstream out;
    App app = TestApp(&seen);
    base::Status st = cli::Run(app, c.args, out);
    EXPECT_EQ(seen, c.action);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.error);
    if (c.out_start == "HELP") {
      EXPECT_EQ(out.str(), HelpText(app, c.args[0]));
    } else if (c.out_start.empty()) {
      // Also holds for the row where the action fails: its error is returned, not printed.
      EXPECT_EQ(out.str(), "");
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(out.str().rfind(c.out_start, 0), 0u) << out.str();
      EXPECT_NE(out.str().find(HelpText(app, c.args[0])), std::string::npos);
    }
  }
}

// The path's base name differs from the app's name, to show which one each section uses. Usage
// texts line up two spaces after the widest entry, "--port value, -p value" (22 characters), so
// "--name value" (12) is followed by 12 spaces.
TEST(CliHelpTest, Screen) {
  std::string seen;
  EXPECT_EQ(HelpText(TestApp(&seen), "/sbin/daemon-bin"),
            "NAME:\n"
            "   daemon - A new cli application\n"
            "\n"
            "USAGE:\n"
            "   daemon-bin [global options] command [command options] [arguments...]\n"
            "\n"
            "COMMANDS:\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "\n"
            "GLOBAL OPTIONS:\n"
            "   --port value, -p value  listen port (default: 0)\n"
            "   --name value            port name (default: \"chan.20\")\n"
            "   --type value, -t value  backend type (default: \"serial\")\n"
            "   --version, -v           version\n"
            "   --log-file value        log file\n"
            "   --help, -h              show help\n");
}

// A leading 0 selects octal, so 017 is 15 and 08 fails. '_' may follow a prefix, as in 0x_ff, but
// may not lead, trail or double. The lowest value parses although its digits without the sign are
// out of range.
TEST(ParseIntTest, Forms) {
  struct Case {
    const char* in;
    int64_t want;
    const char* error;
  } cases[] = {
      {"0", 0, ""},          {"42", 42, ""},         {"+7", 7, ""},
      {"-0x1F", -31, ""},    {"0X1f", 31, ""},       {"0o17", 15, ""},
      {"017", 15, ""},       {"0b11", 3, ""},        {"0x_ff", 255, ""},
      {"-9223372036854775808", INT64_MIN, ""},       {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"0xffffffffffffffffff", 0, "value out of range"},
      {"", 0, "parse error"}, {"-", 0, "parse error"}, {"08", 0, "parse error"},
      {"0x", 0, "parse error"}, {"1__0", 0, "parse error"}, {"_1", 0, "parse error"},
      {"1_", 0, "parse error"}, {"12a", 0, "parse error"}, {" 1", 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in);
    if (*c.error) {
      // ASSERT leaves the test here, so error() is not read from a successful result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace cli
