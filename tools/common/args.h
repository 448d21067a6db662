// A small argument parser for the host tools' global options and
// subcommands: "--name VALUE", "--name=VALUE", "-n VALUE", switches
// "--name" / "-n", and "--" to end the options.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tools {

struct OptionDef {
  std::string name;    // long name without dashes, e.g. "timeout"
  char alias = 0;      // one-letter alias, 0 for none
  bool takes_value = false;
};

struct ParsedArgs {
  std::map<std::string, std::string> values;  // by long name; "" for switches
  std::vector<std::string> positional;

  bool Has(const std::string& name) const { return values.count(name) > 0; }
  std::string Get(const std::string& name, const std::string& def = "") const {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
  }
};

// Parses args[begin..]. With stop_at_positional the first non-option
// argument and everything after it are positional (a subcommand and its
// arguments, or a guest program's argument list); otherwise options and
// positionals may be mixed. A lone "-" is positional. Errors:
// "unknown option --x", "option --x needs a value", "option --x takes no value".
base::Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args, size_t begin,
                                   const std::vector<OptionDef>& defs, bool stop_at_positional);

// A decimal unsigned number, with an optional K, M or G suffix (powers of
// 1024) when allow_suffix is set. Error: "bad number \"<text>\"".
base::Result<uint64_t> ParseCount(std::string_view text, bool allow_suffix = false);

// The text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

}  // namespace tools
