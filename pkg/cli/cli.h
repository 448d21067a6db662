// A small command-line parser for the daemons.
//
// Flags are long names with one or two leading dashes, optionally with
// one-letter aliases: -p 1024, --vsock-port=1024, -t vsock. A value follows
// as the next argument or after "="; a switch takes no value (but accepts
// =true/=false). Reading flags stops at the first argument that is not a
// flag, or after "--". Integers are signed 64-bit, decimal or with a 0x, 0
// (octal), 0o or 0b prefix, with optional sign and '_' between digits.
//
// Every app also has a help flag (--help, -h) and a help command (help, h):
// either prints the help screen and ends the run without error. Any other
// positional argument is ignored and the action runs. An undefined flag or a
// value that does not parse prints "Incorrect Usage. <error>", a blank line
// and the help screen, and Run returns that error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

namespace cli {

struct Flag {
  enum class Kind { kInt, kString, kBool };

  static Flag Int(std::string name, std::string alias, int64_t def, std::string usage) {
    return {name, alias, Kind::kInt, std::move(usage), std::to_string(def)};
  }
  static Flag String(std::string name, std::string alias, std::string def, std::string usage) {
    return {name, alias, Kind::kString, std::move(usage), std::move(def)};
  }
  static Flag Bool(std::string name, std::string alias, std::string usage) {
    return {name, alias, Kind::kBool, std::move(usage), "false"};
  }

  std::string name;
  std::string alias;  // empty when there is none
  Kind kind;
  std::string usage;
  std::string default_value;  // in text form
};

// The parsed command line, handed to the action.
class Context {
 public:
  // The value of a defined flag (its default when not given). Asking for an
  // undefined name, or with the wrong kind, returns the kind's zero value.
  int64_t Int(const std::string& name) const;
  const std::string& String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const { return set_.count(name) > 0; }
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  friend class Parser;
  std::map<std::string, std::string> values_;  // by long name
  std::map<std::string, int64_t> ints_;
  std::map<std::string, bool> set_;
  std::vector<std::string> args_;
};

using Action = std::function<base::Status(const Context&)>;

struct App {
  std::string name;
  std::string usage = "A new cli application";
  std::vector<Flag> flags;
  Action action;
};

// Parses args (args[0] is the program path; its base name appears in the
// usage line) and runs the action, the help screen or the usage error.
// Output (help, usage errors) goes to out. Returns the action's result, the
// parse error, or Ok after the help screen.
base::Status Run(const App& app, const std::vector<std::string>& args, std::ostream& out);

// The help screen.
std::string HelpText(const App& app, const std::string& program_path);

// Parses an integer the way the flags do; the error text is "parse error"
// or "value out of range".
base::Result<int64_t> ParseInt(const std::string& text);

}  // namespace cli
