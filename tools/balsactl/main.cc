// balsactl: the host's client of balsard, the guest's IPVS keeper.
#include <unistd.h>

#include <iostream>
#include <optional>

#include "tools/balsactl/commands.h"
#include "tools/balsactl/connect.h"
#include "tools/common/args.h"
#include "tools/common/dial.h"
#include "tools/common/exit_codes.h"

namespace {

// The defaults named here are set elsewhere: the 10s time-out, for one, is the 10'000 ms in main.
// Change both together.
constexpr char kHelp[] = R"(Usage: balsactl (--serial PATH | --vsock CID:PORT | --unix PATH) [--timeout DUR] [--json]
                COMMAND [ARGS...]

Reads and changes the guest's IPVS table through balsard (gRPC v1.IPVSService).

Connection:
  --serial PATH      the host-side Unix socket of the guest's virtio serial port
                     (balsard's default transport; yamux inside)
  --vsock CID:PORT   the guest's vsock context id and balsard's --vsock-port
  --unix PATH        a Unix socket that serves the gRPC service directly
  --timeout DUR      connect and answer time-out (default 10s; e.g. 500ms, 1m)
  --json             machine-readable output for list and multi-nic
  -h, --help         this text

Commands (PROTO is tcp, udp or sctp; addresses are ADDR:PORT or [IPV6]:PORT):
  list [-n]                                  the table, laid out like ipvsadm -Ln
  add-service PROTO VIP:PORT [-s SCHED] [-p SECONDS] [--flags N]
                                             scheduler defaults to rr; -p makes it
                                             persistent with that time-out
  edit-service PROTO VIP:PORT [-s SCHED] [-p SECONDS] [--flags N]
                                             options not given keep their values
  del-service PROTO VIP:PORT
  add-server PROTO VIP:PORT RIP:PORT [-w WEIGHT]   weight defaults to 1
  edit-server PROTO VIP:PORT RIP:PORT -w WEIGHT
  del-server PROTO VIP:PORT RIP:PORT
  flush                                      remove every service
  save [-n]                                  the table as rules in the ipvsadm-save -n
                                             form (-A/-a lines)
  apply FILE [--dry-run] [--streams N]       makes the table what FILE says (- reads
                                             standard input): FILE in the save form or
                                             the JSON of --json list. Reads the table
                                             once and makes only the calls needed, one
                                             line each; --dry-run (-n) prints them and
                                             changes nothing; --streams N makes up to
                                             N calls at once (different services).
                                             Duplicates in FILE are usage errors
                                             naming the line. On a terminal, plans
                                             of more than 200 calls show a progress
                                             bar on standard error.
  multi-nic on|off                           switch multi-NIC support; prints the
                                             state after the call

Exit codes: 0 success; 1 balsard answered an error (its text is printed);
2 usage error; 3 balsard could not be reached or the connection failed or
timed out.

Examples:
  balsactl --serial /run/guest/ipvs.sock save > table.rules
  balsactl --vsock 4:1024 apply --dry-run table.rules
  balsactl --serial /run/a.sock save | balsactl --serial /run/b.sock apply --streams 4 -
  balsactl --unix /run/x.sock --json list > table.json; balsactl --unix /run/y.sock apply table.json
)";

// Writes to standard error only, so redirected output holds no messages, and returns the exit code
// for main to pass on.
int UsageError(const std::string& text) {
  std::cerr << "balsactl: " << text << "\n(see balsactl --help)\n";
  return tools::kExitUsage;
}

}  // namespace

// Checks the global options, the command name and the target before anything is dialed, then gives
// the command a source that connects on first use. The order of the checks decides which message a
// user with several mistakes sees.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = tools::ParseArgs(args, 1,
                                 {{"serial", 0, true},
                                  {"vsock", 0, true},
                                  {"unix", 0, true},
                                  {"timeout", 0, true},
                                  {"json", 0, false},
                                  {"help", 'h', false}},
                                 true);
  if (!parsed.ok()) return UsageError(parsed.error().Text());
  // Comes before the command and target checks, so help needs neither. The bare word counts only
  // in first place: "list help" goes on to the list command.
  if (parsed->Has("help") || (!parsed->positional.empty() && parsed->positional[0] == "help")) {
    std::cout << kHelp;
    return tools::kExitOk;
  }
  if (parsed->positional.empty()) return UsageError("no command given");
  // Checked ahead of the target, so "balsactl lst" is told about the unknown command and not about
  // a missing --serial.
  if (!balsactl::IsCommand(parsed->positional[0])) {
    return UsageError("unknown command \"" + parsed->positional[0] + "\"");
  }
  balsactl::Target target;
  // Counts the target options instead of stopping at the first: with both --serial and --unix the
  // count is 2 and the command line is refused, rather than one silently winning.
  int given = 0;
  for (const auto& [name, kind] : {std::pair{"serial", balsactl::Target::Kind::kSerial},
                                   std::pair{"vsock", balsactl::Target::Kind::kVsock},
                                   std::pair{"unix", balsactl::Target::Kind::kUnix}}) {
    if (parsed->Has(name)) {
      target.kind = kind;
      target.address = parsed->Get(name);
      ++given;
    }
  }
  // With no option given, target still holds its default kind, kSerial, and an empty address, so
  // only the count tells that nothing was chosen.
  if (given != 1) return UsageError("give exactly one of --serial, --vsock and --unix");
  if (target.kind == balsactl::Target::Kind::kVsock) {
    // The parsed address is dropped, since Connect parses it again. Parsing here makes a malformed
    // one a usage error before any dialing.
    if (auto a = tools::ParseVsockAddress(target.address); !a.ok()) return UsageError(a.error().Text());
  }
  // One value serves twice: Connect uses it for dialing, and Env carries it to the command.
  std::chrono::milliseconds timeout(10'000);
  if (parsed->Has("timeout")) {
    auto t = tools::ParseDuration(parsed->Get("timeout"));
    if (!t.ok()) return UsageError("--timeout: " + t.error().Text());
    timeout = *t;
  }
  // Owns the session and the client for the whole run. It must outlive RunCommand, which gets only
  // a raw pointer into it.
  std::optional<balsactl::Connection> conn;
  // Connects on the first call and returns the same client on later ones, so a command that never
  // asks for a client never dials. After a failed attempt conn stays empty, and another call would
  // dial again.
  const balsactl::ClientSource client = [&]() -> base::Result<grpc::Client*> {
    if (!conn) {
      auto c = balsactl::Connect(target, timeout);
      if (!c.ok()) return std::move(c).error();
      conn = std::move(*c);
    }
    return conn->client.get();
  };
  // The two streams are tested separately because either can be redirected alone: with "save >
  // table.rules" on a terminal, standard output is a file while standard error is still the
  // terminal.
  const balsactl::Env env{std::cout, std::cerr, client, parsed->Has("json"), timeout,
                          ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
  // The positional arguments still start with the command name, and the result becomes the exit
  // code.
  return balsactl::RunCommand(env, parsed->positional);
}
