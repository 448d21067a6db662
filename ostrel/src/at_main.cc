// ostrel_at: the agent program on a given address, for tests and benchmarks
// (the agent itself always listens on vsock port 2048 with fixed limits).
//   ostrel_at [--frame-timeout-ms=N] [--max-connections=N] ADDRESS [agent arguments...]
//   e.g. ostrel_at unix:///tmp/a.sock
// The options shorten the frame deadline and lower the connection cap, so
// tests need not wait 30 s or open hundreds of connections.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "ostrel/src/run.h"

namespace {

// Sets *value from "NAME=NUMBER"; false when arg is not that option.
bool NumberOption(std::string_view arg, std::string_view name, long* value) {
  if (arg.substr(0, name.size()) != name || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  const std::string_view text = arg.substr(name.size() + 1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && *value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  ttrpc::Limits limits;
  int first = 1;
  for (long value = 0; first < argc && std::string_view(argv[first]).substr(0, 2) == "--"; ++first) {
    if (NumberOption(argv[first], "--frame-timeout-ms", &value)) {
      limits.frame_timeout = std::chrono::milliseconds(value);
    } else if (NumberOption(argv[first], "--max-connections", &value)) {
      limits.max_connections = static_cast<int>(value);
    } else {
      std::fprintf(stderr, "%s: bad option %s\n", argv[0], argv[first]);
      return 2;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--frame-timeout-ms=N] [--max-connections=N] ADDRESS [agent arguments...]\n",
                 argv[0]);
    return 2;
  }
  const std::string_view address = argv[first];
  argv[first] = argv[0];  // the agent sees its own name and the remaining arguments
  return ostrel::Run(argc - first, argv + first, address, 0, limits);
}
