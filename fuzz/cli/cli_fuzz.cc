// Fuzz target: the flag parser. The input, split at NUL bytes, is a command
// line (after the program path) for an app with the daemon's kinds of flags:
// integers, strings and switches, with and without one-letter aliases. Run
// must answer every command line with the action, the help screen or a usage
// error, never anything else; integer flags that parse print back to the same
// value.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/cli/cli.h"

namespace {

const cli::App& FuzzApp() {
  static const cli::App* app = new cli::App{
      "balsard",
      "fuzzed",
      {
          cli::Flag::Int("vsock-port", "p", 0, "vsock listen port"),
          cli::Flag::String("serialport-name", "", "/dev/vport0p1", "serial port"),
          cli::Flag::String("type", "t", "serialport", "backend type"),
          cli::Flag::Bool("version", "v", "version"),
          cli::Flag::String("log-file", "", "", "log file"),
          cli::Flag::Bool("no-rotate", "", "no rotation"),
          cli::Flag::Int("count", "", -1, "a signed integer"),
      },
      [](const cli::Context& ctx) -> base::Status {
        // Every defined flag reads back; integers survive printing.
        for (const char* name : {"vsock-port", "count"}) {
          const int64_t v = ctx.Int(name);
          auto again = cli::ParseInt(std::to_string(v));
          if (!again.ok() || *again != v) __builtin_trap();
        }
        for (const char* name : {"serialport-name", "type", "log-file"}) (void)ctx.String(name);
        for (const char* name : {"version", "no-rotate"}) (void)ctx.Bool(name);
        return base::Ok();
      },
  };
  return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"/usr/bin/balsard"};
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty()) args.push_back(cur);
  if (args.size() > 64) return 0;
  std::ostringstream out;
  const base::Status st = cli::Run(FuzzApp(), args, out);
  // A refused command line always says why on the output.
  if (!st.ok() && out.str().rfind("Incorrect Usage. ", 0) != 0) __builtin_trap();
  // ParseInt alone, on each argument as it is.
  for (size_t i = 1; i < args.size(); i++) {
    auto v = cli::ParseInt(args[i]);
    if (v.ok()) {
      auto again = cli::ParseInt(std::to_string(*v));
      if (!again.ok() || *again != *v) __builtin_trap();
    } else if (v.error().Text() != "parse error" && v.error().Text() != "value out of range") {
      __builtin_trap();
    }
  }
  return 0;
}
