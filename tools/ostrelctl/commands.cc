#include "tools/ostrelctl/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "protocols/agent.pb.h"
#include "tools/common/args.h"
#include "tools/common/exit_codes.h"
#include "tools/ostrelctl/progress.h"

namespace ostrelctl {
namespace {

using tools::kExitFailed;
using tools::kExitOk;
using tools::kExitTransport;
using tools::kExitUsage;

int Usage(const Env& env, const std::string& text) {
  env.err << "ostrelctl: " << text << "\n(see ostrelctl --help)\n";
  return kExitUsage;
}

int Failed(const Env& env, const std::string& text) {
  env.err << "ostrelctl: " << text << "\n";
  return kExitFailed;
}

// One call, with its outcome turned into an exit code: kExitOk on success.
int Run(Agent& agent, const Env& env, const std::string& method, const google::protobuf::MessageLite& req,
        google::protobuf::MessageLite* resp, std::optional<std::chrono::milliseconds> timeout) {
  if (auto connected = agent.Connect(); !connected.ok()) {
    env.err << "ostrelctl: cannot reach the agent: " << connected.error().Text() << "\n";
    return kExitTransport;
  }
  int code = 0;
  std::string message;
  const auto st = agent.Call(method, req, resp, timeout, &code, &message);
  if (!st.ok()) {
    env.err << "ostrelctl: " << method << ": " << st.error().Text() << "\n";
    return kExitTransport;
  }
  if (code != 0) return Failed(env, message);
  return kExitOk;
}

void WriteBytes(std::ostream& out, const std::string& data) { out.write(data.data(), static_cast<std::streamsize>(data.size())); }

// Reads a guest file from offset to its end (its size as the agent last
// reported it) with ReadFileByOffset and hands each piece to sink. A
// single read may come back short; an empty answer ends the loop (the file
// shrank).
template <typename Sink>
int ReadFrom(Agent& agent, const Env& env, const std::string& path, uint64_t offset, Sink sink) {
  for (;;) {
    oam::ReadFileByOffsetRequest req;
    req.set_path(path);
    req.set_offset(offset);
    req.set_length(kDefaultChunk);
    oam::ReadFileByOffsetResponse resp;
    if (int rc = Run(agent, env, "ReadFileByOffset", req, &resp, env.timeout); rc != kExitOk) return rc;
    if (resp.data().empty()) return kExitOk;
    offset += resp.data().size();
    if (int rc = sink(resp.data(), resp.file_size()); rc != kExitOk) return rc;
    if (offset >= resp.file_size()) return kExitOk;
  }
}

// Compares the guest copy with the local file, piece by piece.
int Verify(Agent& agent, const Env& env, int local_fd, uint64_t size, const std::string& guest) {
  uint64_t pos = 0;
  std::string local;
  const int rc = ReadFrom(agent, env, guest, 0, [&](const std::string& data, uint64_t) {
    local.assign(data.size(), '\0');
    const ssize_t n = ::pread(local_fd, local.data(), local.size(), static_cast<off_t>(pos));
    if (n < 0) return Failed(env, "verify: read the local file: " + base::LastSysError().Text());
    local.resize(static_cast<size_t>(n));
    const auto diff = std::mismatch(local.begin(), local.end(), data.begin(), data.end());
    if (diff.second != data.end() || diff.first != local.end()) {
      return Failed(env, "verify: " + guest + " differs from the local file at byte " +
                             std::to_string(pos + static_cast<uint64_t>(diff.second - data.begin())));
    }
    pos += data.size();
    return kExitOk;
  });
  if (rc != kExitOk) return rc;
  if (pos != size) {
    return Failed(env, "verify: " + guest + " holds " + std::to_string(pos) + " bytes, the local file " +
                           std::to_string(size));
  }
  return kExitOk;
}

}  // namespace

base::Status Agent::Connect() {
  if (client_) return base::Ok();
  auto fd = dial_();
  if (!fd.ok()) return std::move(fd).error();
  client_.emplace(std::move(*fd));
  return base::Ok();
}

base::Status Agent::Call(const std::string& method, const google::protobuf::MessageLite& req,
                         google::protobuf::MessageLite* resp, std::optional<std::chrono::milliseconds> timeout,
                         int* code, std::string* message) {
  if (!client_) return base::Error("not connected");
  auto reply = client_->Call(kService, method, req.SerializeAsString(), timeout);
  if (!reply.ok()) return std::move(reply).error();
  *code = reply->code;
  *message = reply->message;
  if (reply->code == 0 && !resp->ParseFromString(reply->payload)) {
    return base::Error("the agent's " + method + " answer does not decode");
  }
  return base::Ok();
}

base::Status SplitGuestPath(const std::string& guest_path, const std::string& local_base, std::string* dir,
                            std::string* name) {
  const size_t slash = guest_path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *name = guest_path;
  } else {
    *dir = guest_path.substr(0, slash);
    *name = guest_path.substr(slash + 1);
    if (name->empty()) *name = local_base;
  }
  if (name->empty() || *name == "." || *name == "..") {
    return base::Error("no file name in guest path \"" + guest_path + "\"");
  }
  return base::Ok();
}

int Cp(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  auto parsed = tools::ParseArgs(args, 0, {{"verify", 0, false}, {"chunk-size", 0, true}, {"no-progress", 0, false}},
                                 false);
  if (!parsed.ok()) return Usage(env, "cp: " + parsed.error().Text());
  if (parsed->positional.size() != 2) return Usage(env, "cp needs LOCAL and GUEST_PATH");
  uint64_t chunk = kDefaultChunk;
  if (parsed->Has("chunk-size")) {
    auto c = tools::ParseCount(parsed->Get("chunk-size"), true);
    if (!c.ok() || *c == 0 || *c > kMaxChunk) {
      return Usage(env, "cp: --chunk-size must be between 1 and " + std::to_string(kMaxChunk));
    }
    chunk = *c;
  }
  const std::string& local = parsed->positional[0];
  const std::string base_name = local.substr(local.rfind('/') + 1);
  std::string dir, name;
  if (auto st = SplitGuestPath(parsed->positional[1], base_name, &dir, &name); !st.ok()) {
    return Usage(env, "cp: " + st.error().Text());
  }
  base::Fd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return Failed(env, "cp: " + local + ": " + base::LastSysError().Text());
  if (!S_ISREG(st.st_mode)) return Failed(env, "cp: " + local + " is not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  Progress progress(env.err, size, env.err_is_terminal && !parsed->Has("no-progress"));
  std::string data;
  uint64_t offset = 0;
  do {  // a file of size 0 is one call with no data
    data.resize(std::min<uint64_t>(chunk, size - offset));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        const int err = base::LastErrno();
        if (err == EINTR) continue;
        return Failed(env, "cp: read " + local + ": " + base::Error::Sys(err).Text());
      }
      if (n == 0) return Failed(env, "cp: " + local + " shrank while it was being copied");
      got += static_cast<size_t>(n);
    }
    oam::CopyFileRequest req;
    req.set_dir(dir);
    req.set_file_name(name);
    req.set_file_size(static_cast<int64_t>(size));
    req.set_offset(static_cast<int64_t>(offset));
    req.set_data(data);
    oam::Empty resp;
    if (int rc = Run(agent, env, "CopyFile", req, &resp, env.timeout); rc != kExitOk) {
      if (env.err_is_terminal) env.err << "\n";
      return rc;
    }
    offset += data.size();
    progress.Update(offset);
  } while (offset < size);
  progress.Finish(offset);
  if (parsed->Has("verify")) {
    // The agent forms the destination as dir + "/" + name; read that back.
    return Verify(agent, env, fd.get(), size, dir + "/" + name);
  }
  return kExitOk;
}

int Cat(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  auto parsed = tools::ParseArgs(args, 0, {}, false);
  if (!parsed.ok()) return Usage(env, "cat: " + parsed.error().Text());
  if (parsed->positional.size() != 1) return Usage(env, "cat needs one PATH");
  const int rc = ReadFrom(agent, env, parsed->positional[0], 0, [&](const std::string& data, uint64_t) {
    WriteBytes(env.out, data);
    return kExitOk;
  });
  env.out.flush();
  return rc;
}

int Tail(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  auto parsed = tools::ParseArgs(args, 0, {{"bytes", 'c', true}}, false);
  if (!parsed.ok()) return Usage(env, "tail: " + parsed.error().Text());
  if (parsed->positional.size() != 1) return Usage(env, "tail needs one PATH");
  auto n = tools::ParseCount(parsed->Get("bytes", "1024"), true);
  if (!n.ok()) return Usage(env, "tail: -c: " + n.error().Text());
  const std::string& path = parsed->positional[0];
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
  probe.set_path(path);
  oam::ReadFileByOffsetResponse size;
  if (int rc = Run(agent, env, "ReadFileByOffset", probe, &size, env.timeout); rc != kExitOk) return rc;
  const uint64_t start = size.file_size() > *n ? size.file_size() - *n : 0;
  const int rc = ReadFrom(agent, env, path, start, [&](const std::string& data, uint64_t) {
    WriteBytes(env.out, data);
    return kExitOk;
  });
  env.out.flush();
  return rc;
}

int Exec(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  auto parsed = tools::ParseArgs(args, 0, {}, true);  // everything from PROG on belongs to the program
  if (!parsed.ok()) return Usage(env, "exec: " + parsed.error().Text());
  if (parsed->positional.empty()) return Usage(env, "exec needs PROG");
  oam::RunCommandExtRequest req;
  req.set_command(parsed->positional[0]);
  for (size_t i = 1; i < parsed->positional.size(); ++i) req.add_args(parsed->positional[i]);
  oam::RunCommandExtResponse resp;
  // The program runs as long as it runs: no answer time-out.
  if (int rc = Run(agent, env, "RunCommandExt", req, &resp, std::nullopt); rc != kExitOk) return rc;
  WriteBytes(env.out, resp.stdout());
  env.out.flush();
  WriteBytes(env.err, resp.stderr());
  env.err.flush();
  return resp.exit_code() & 0xff;
}

int Sh(Agent& agent, const Env& env, const std::vector<std::string>& args) {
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
