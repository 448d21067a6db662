// ostrelctl: the host's client of the maintenance agent ostrel.
#include <unistd.h>

#include <iostream>
#include <map>

#include "tools/common/args.h"
#include "tools/common/dial.h"
#include "tools/common/exit_codes.h"
#include "tools/ostrelctl/commands.h"

namespace {

// Raw text, printed as it stands. The defaults it quotes are set elsewhere and have to be changed
// together with it: the time-out and the port in main, the chunk sizes in agent.h, the tail count
// in Tail.
constexpr char kHelp[] = R"(Usage: ostrelctl (--vsock CID[:PORT] | --unix PATH) [--timeout DUR] COMMAND [ARGS...]

Talks to the guest's maintenance agent (ttrpc service oam.AgentService).

Connection:
  --vsock CID[:PORT]   the guest's vsock context id; the port defaults to 2048
  --unix PATH          a Unix socket the agent (or a relay) listens on
  --timeout DUR        connect and answer time-out (default 10s; e.g. 500ms, 1m);
                       exec and sh wait for the guest program however long it runs
  -h, --help           this text

Commands:
  cp [-r] LOCAL GUEST_PATH [--resume] [--verify] [--chunk-size N] [--no-progress]
                       copy a file in chunks (default 1M, at most 3M); a GUEST_PATH
                       ending in / keeps the local name; --verify reads the copy back
                       and compares; a progress bar is drawn when stderr is a terminal
                       -r: LOCAL is a directory: copy its regular files, GUEST_PATH
                       becomes that directory (ending in /: the local name inside
                       it); symbolic links, special files and directories without
                       files are skipped with a line each; a file that fails gets
                       a line and the others go on (exit 1 at the end)
                       --resume: go on from the temporary file an interrupted copy
                       left in the guest (the destination's extension replaced by
                       .tmp); its bytes are trusted to be this file's: only the
                       last chunk before its end is compared, on a mismatch or
                       when it is larger than LOCAL the copy starts over
  cat PATH             print a guest file
  tail [-c N] PATH     print the last N bytes (default 1024; K, M, G suffixes)
  exec PROG [ARGS...]  run a program (no shell); its stdout and stderr go to ours
                       and its exit code becomes ours
  sh 'LINE'            run a shell command line; prints its output (the agent
                       fails the call when the line writes to stderr)
  version              print the agent's version

Examples:
  ostrelctl --vsock 3 cp --verify ./app.tar.gz /opt/app/
  ostrelctl --vsock 3 cp --resume ./image.qcow2 /var/lib/images/   (again after a cut)
  ostrelctl --vsock 3 cp -r ./conf /etc/app        (./conf/a/b -> /etc/app/a/b)
  ostrelctl --vsock 3 cp -r --resume ./conf /etc/  (./conf/a/b -> /etc/conf/a/b)

Exit codes: 0 success; 1 the agent answered an error (or a verification
mismatch, an unreadable local file; with -r: any file failed); 2 usage error
(also a directory without -r); 3 the agent could not be reached or the
connection failed or timed out (-r stops there). exec: the program's own code.
)";

using Command = int (*)(ostrelctl::Agent&, const ostrelctl::Env&, const std::vector<std::string>&);

// Writes to std::cerr directly, because the Env that commands report through is built only at the
// end of main.
int UsageError(const std::string& text) {
  std::cerr << "ostrelctl: " << text << "\n(see ostrelctl --help)\n";
  return tools::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Parsing starts at index 1, past the program name, and stops at the first word that is no
  // option. In "--unix S tail -c 10 F" the -c is therefore left for Tail and not rejected here as
  // unknown.
  auto parsed = tools::ParseArgs(
      args, 1, {{"vsock", 0, true}, {"unix", 0, true}, {"timeout", 0, true}, {"help", 'h', false}}, true);
  if (!parsed.ok()) return UsageError(parsed.error().Text());
  // Answered before the connection options are looked at, so help needs neither --vsock nor
  // --unix.
  if (parsed->Has("help") || (!parsed->positional.empty() && parsed->positional[0] == "help")) {
    std::cout << kHelp;
    return tools::kExitOk;
  }
  // Every entry has the Command signature, so main can call any of them without knowing which it
  // is. A new command needs an entry here and a paragraph in kHelp.
  const std::map<std::string, Command> commands = {
      {"cp", ostrelctl::Cp},     {"cat", ostrelctl::Cat}, {"tail", ostrelctl::Tail},
      {"exec", ostrelctl::Exec}, {"sh", ostrelctl::Sh},   {"version", ostrelctl::Version}};
  if (parsed->positional.empty()) return UsageError("no command given");
  const auto cmd = commands.find(parsed->positional[0]);
  if (cmd == commands.end()) return UsageError("unknown command \"" + parsed->positional[0] + "\"");
  // The two flags are equal when both options are given or neither is; one test covers both
  // mistakes.
  if (parsed->Has("vsock") == parsed->Has("unix")) return UsageError("give exactly one of --vsock and --unix");
  // Ten seconds unless --timeout replaces it. The same value limits connecting, through dial, and
  // the wait for an answer, through env.
  std::chrono::milliseconds timeout(10'000);
  if (parsed->Has("timeout")) {
    auto t = tools::ParseDuration(parsed->Get("timeout"));
    if (!t.ok()) return UsageError("--timeout: " + t.error().Text());
    timeout = *t;
  }
  ostrelctl::Agent::Dial dial;
  if (parsed->Has("vsock")) {
    auto addr = tools::ParseVsockAddress(parsed->Get("vsock"), 2048);
    if (!addr.ok()) return UsageError(addr.error().Text());
    // Captured by value, because dial runs later, inside the command, when the addr of this block
    // is gone.
    dial = [addr = *addr, timeout] { return tools::DialVsock(addr, timeout); };
  } else {
    // The path is likewise copied into the closure.
    dial = [path = parsed->Get("unix"), timeout] { return tools::DialUnixTimeout(path, timeout); };
  }
  // Connected on the first call, after the command has checked its arguments.
  ostrelctl::Agent agent(std::move(dial));
  // The terminal test is on stderr, since that is the stream the progress bar is drawn on;
  // redirecting stdout does not turn the bar off.
  const ostrelctl::Env env{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, timeout};
  // Drops the command's name, which is why commands parse their arguments from index 0. The step
  // past begin() is valid because an empty positional list was refused above.
  const std::vector<std::string> rest(parsed->positional.begin() + 1, parsed->positional.end());
  // The command's return value becomes the process's exit status as it is. Agent and env are
  // passed by reference and outlive the call.
  return cmd->second(agent, env, rest);
}
