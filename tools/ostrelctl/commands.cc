/*
 * Sends a subcommand's agent calls and copies the answers' bytes to env.out. Single calls go
 * through Run and file contents through Print, which writes each piece as ReadRange delivers it; a
 * failure in either prints one line on env.err and becomes the exit code. Tail chooses between the
 * two by the count asked for. SplitGuestPath makes no call: it only works out names for the copy
 * command.
 */
#include "tools/ostrelctl/commands.h"

#include "protocols/agent.pb.h"
#include "tools/common/args.h"
#include "tools/common/exit_codes.h"

namespace ostrelctl {
namespace {

using tools::kExitOk;
using tools::kExitUsage;

int Usage(const Env& env, const std::string& text) {
  env.err << "ostrelctl: " << text << "\n(see ostrelctl --help)\n";
  return kExitUsage;
}

// One call, with its outcome turned into an exit code: kExitOk on success.
int Run(Agent& agent, const Env& env, const std::string& method, const google::protobuf::MessageLite& req,
        google::protobuf::MessageLite* resp, std::optional<std::chrono::milliseconds> timeout) {
  const Outcome o = agent.Do(method, req, resp, timeout);
  if (!o.ok()) env.err << "ostrelctl: " << o.text << "\n";
  return o.code;
}

// Writes by length, so NUL bytes in a guest file or a program's output come through unchanged.
void WriteBytes(std::ostream& out, const std::string& data) { out.write(data.data(), static_cast<std::streamsize>(data.size())); }

// Prints a guest file from offset to its end.
int Print(Agent& agent, const Env& env, const std::string& path, uint64_t offset) {
  // The sink accepts every piece, so a failure in o comes from the reading side. Pieces written
  // before it stay in the output.
  const Outcome o = ReadRange(agent, env.timeout, path, offset, std::nullopt, [&](const std::string& data) {
    WriteBytes(env.out, data);
    return Outcome{};
  });
  // Flushed before the error line, so that on a shared terminal the partial contents come first.
  env.out.flush();
  if (!o.ok()) env.err << "ostrelctl: " << o.text << "\n";
  return o.code;
}

}  // namespace

base::Status SplitGuestPath(const std::string& guest_path, const std::string& local_base, std::string* dir,
                            std::string* name) {
  const size_t slash = guest_path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = guest_path;
  } else {
    *dir = guest_path.substr(0, slash);
    *name = guest_path.substr(slash + 1);
    // Reached with an empty name only when the path ends in "/". An empty guest path has no slash,
    // takes the branch above and is refused below whatever local_base is.
    if (name->empty()) *name = local_base;
  }
  // Tested after the fallback, so a local_base of "." or ".." is refused too. *dir and *name are
  // already written when the Error is returned.
  if (name->empty() || *name == "." || *name == "..") {
    return base::Error("no file name in guest path \"" + guest_path + "\"");
  }
  return base::Ok();
}

int Cat(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  auto parsed = tools::ParseArgs(args, 0, {}, false);
  if (!parsed.ok()) return Usage(env, "cat: " + parsed.error().Text());
  if (parsed->positional.size() != 1) return Usage(env, "cat needs one PATH");
  return Print(agent, env, parsed->positional[0], 0);
}

int Tail(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  auto parsed = tools::ParseArgs(args, 0, {{"bytes", 'c', true}}, false);
  if (!parsed.ok()) return Usage(env, "tail: " + parsed.error().Text());
  if (parsed->positional.size() != 1) return Usage(env, "tail needs one PATH");
  auto n = tools::ParseCount(parsed->Get("bytes", "1024"), true);
  if (!n.ok()) return Usage(env, "tail: -c: " + n.error().Text());
  const std::string& path = parsed->positional[0];
  // The limit is inclusive: 1048576 bytes still go in one call, 1048577 take the ranged read
  // below.
  if (*n <= kDefaultChunk) {
    // One ReadLast answers it, also for files whose size reads 0 (/proc).
    oam::ReadLastRequest req;
    req.set_path(path);
    req.set_length(*n);
    oam::ReadLastResponse resp;
    if (int rc = Run(agent, env, "ReadLast", req, &resp, env.timeout); rc != kExitOk) return rc;
    WriteBytes(env.out, resp.data());
    env.out.flush();
    return kExitOk;
  }
  // A long tail would not fit one answer frame: find the size, then read
  // the range in pieces.
  oam::ReadFileByOffsetRequest probe;
  // Only file_size is used from this answer.
  probe.set_path(path);
  oam::ReadFileByOffsetResponse size;
  if (int rc = Run(agent, env, "ReadFileByOffset", probe, &size, env.timeout); rc != kExitOk) return rc;
  // The comparison keeps the unsigned subtraction from wrapping: with a count of 2000000, a file
  // of 5000000 bytes starts at 3000000 and one of 500 bytes at 0.
  const uint64_t start = size.file_size() > *n ? size.file_size() - *n : 0;
  return Print(agent, env, path, start);
}

int Exec(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  auto parsed = tools::ParseArgs(args, 0, {}, true);  // everything from PROG on belongs to the program
  if (!parsed.ok()) return Usage(env, "exec: " + parsed.error().Text());
  if (parsed->positional.empty()) return Usage(env, "exec needs PROG");
  oam::RunCommandExtRequest req;
  req.set_command(parsed->positional[0]);
  // Each argument stays an element of its own, so spaces and empty strings reach the program
  // without quoting.
  for (size_t i = 1; i < parsed->positional.size(); ++i) req.add_args(parsed->positional[i]);
  oam::RunCommandExtResponse resp;
  // The program runs as long as it runs: no answer time-out.
  if (int rc = Run(agent, env, "RunCommandExt", req, &resp, std::nullopt); rc != kExitOk) return rc;
  WriteBytes(env.out, resp.stdout());
  env.out.flush();
  WriteBytes(env.err, resp.stderr());
  env.err.flush();
  // Keeps the low eight bits, which is what a process exit status can carry: 42 stays 42, -1
  // becomes 255.
  return resp.exit_code() & 0xff;
}

int Sh(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  // The arguments are not run through ParseArgs, so a LINE that starts with "-" is accepted.
  // Several words are refused rather than joined.
  if (args.size() != 1) return Usage(env, "sh needs one command LINE (quote it)");
  oam::RunCommandRequest req;
  req.set_command(args[0]);
  oam::RunCommandResponse resp;
  if (int rc = Run(agent, env, "RunCommand", req, &resp, std::nullopt); rc != kExitOk) return rc;
  WriteBytes(env.out, resp.output());
  env.out.flush();
  return kExitOk;
}

int Version(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  if (!args.empty()) return Usage(env, "version takes no arguments");
  oam::Empty req;
  oam::GetVersionResponse resp;
  if (int rc = Run(agent, env, "GetVersion", req, &resp, env.timeout); rc != kExitOk) return rc;
  env.out << resp.agent_version() << "\n" << std::flush;
  return kExitOk;
}

}  // namespace ostrelctl
