// ostrelctl cp: one file, or with -r a directory tree, copied into the
// guest with CopyFile; --resume goes on from the temporary file an
// interrupted copy left.
#include <sys/stat.h>

#include "tools/common/args.h"
#include "tools/common/exit_codes.h"
#include "tools/ostrelctl/commands.h"
#include "tools/ostrelctl/copy.h"
#include "tools/ostrelctl/progress.h"
#include "tools/ostrelctl/tree.h"

namespace ostrelctl {
namespace {

using tools::kExitFailed;
using tools::kExitOk;
using tools::kExitTransport;
using tools::kExitUsage;

struct CpOptions {
  uint64_t chunk = kDefaultChunk;
  bool verify = false;
  bool resume = false;
  bool progress = false;  // draw the bar
};

int Usage(const Env& env, const std::string& text) {
  env.err << "ostrelctl: " << text << "\n(see ostrelctl --help)\n";
  return kExitUsage;
}

std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

// Sends one opened file, from where --resume finds the agent's temporary
// file. `done_before` bytes of the bar belong to earlier files. A local
// read failure sets *local_failure.
Outcome CopyFile(Agent& agent, const Env& env, const CpOptions& opt, const LocalFile& file, const std::string& path,
                 const GuestTarget& target, Progress& progress, uint64_t done_before, bool* local_failure) {
  *local_failure = false;
  uint64_t from = 0;
  if (opt.resume) {
    ResumePoint point;
    if (Outcome o = FindResumePoint(agent, env.timeout, file, target, opt.chunk, &point); !o.ok()) return o;
    if (!point.note.empty()) progress.Line("ostrelctl: cp: " + point.note);
    from = point.offset;
    if (from > 0) progress.Resume(done_before + from, from);
  }
  return SendFile(
      agent, env.timeout, file, path, from, target, opt.chunk,
      [&](uint64_t offset) { progress.Update(done_before + offset); }, local_failure);
}

int CopyOne(Agent& agent, const Env& env, const CpOptions& opt, const std::string& local,
            const std::string& guest) {
  GuestTarget target;
  if (auto st = SplitGuestPath(guest, BaseName(local), &target.dir, &target.name); !st.ok()) {
    return Usage(env, "cp: " + st.error().Text());
  }
  auto file = OpenLocal(local, true);
  if (!file.ok()) {
    env.err << "ostrelctl: cp: " << file.error().Text() << "\n";
    return kExitFailed;
  }
  Progress progress(env.err, file->size, opt.progress);
  bool local_failure = false;
  Outcome o = CopyFile(agent, env, opt, *file, local, target, progress, 0, &local_failure);
  if (!o.ok()) {
    progress.Line("ostrelctl: " + std::string(local_failure ? "cp: " : "") + o.text);
    return o.code;
  }
  progress.Finish(file->size);
  if (opt.verify) o = VerifyCopy(agent, env.timeout, *file, target.Destination());
  if (!o.ok()) env.err << "ostrelctl: " << o.text << "\n";
  return o.code;
}

// The guest directory a tree goes to: GUEST_PATH itself, or with a
// trailing "/" the local directory's name inside it.
base::Status TreeRoot(const std::string& local, const std::string& guest, std::string* root) {
  if (guest.empty()) return base::Error("no guest path");
  if (guest.back() != '/') {
    *root = guest;
    return base::Ok();
  }
  const std::string name = BaseName(local);
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return base::Error("cannot name the copy of \"" + local + "\" inside " + guest + ": give the guest directory's path");
  }
  std::string parent = guest;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  *root = parent + "/" + name;
  return base::Ok();
}

int CopyTree(Agent& agent, const Env& env, const CpOptions& opt, const std::string& local,
             const std::string& guest) {
  std::string root;
  if (auto st = TreeRoot(local, guest, &root); !st.ok()) return Usage(env, "cp: " + st.error().Text());
  const LocalTree tree = ListTree(local);
  Progress progress(env.err, tree.total_bytes, opt.progress);
  const auto local_path = [&](const std::string& rel) { return rel.empty() ? local : local + "/" + rel; };
  int copied = 0, failed = 0, skipped = 0;
  bool reported = false;  // a line about an entry was printed
  const auto report = [&](const std::string& text) {
    progress.Line("ostrelctl: cp: " + text);
    reported = true;
  };
  for (const auto& e : tree.unreadable) {
    report(local_path(e.rel) + ": " + e.why);
    ++failed;
  }
  for (const auto& e : tree.skipped) {
    report("skipped " + local_path(e.rel) + ": " + e.why);
    ++skipped;
  }
  for (const auto& rel : tree.empty) {
    report("skipped " + local_path(rel) + ": no regular file below it, so no directory is made for it");
    ++skipped;
  }
  uint64_t done = 0;
  int code = kExitOk;
  size_t next = 0;
  for (; next < tree.files.size(); ++next) {
    const LocalTree::File& f = tree.files[next];
    const std::string path = local_path(f.rel);
    const size_t slash = f.rel.rfind('/');
    const GuestTarget target{slash == std::string::npos ? root : root + "/" + f.rel.substr(0, slash),
                             f.rel.substr(slash + 1)};
    // Not following a link that replaced the file since the listing.
    auto file = OpenLocal(path, false);
    bool local_failure = !file.ok();
    Outcome o = file.ok() ? CopyFile(agent, env, opt, *file, path, target, progress, done, &local_failure)
                          : Outcome{kExitFailed, file.error().Text()};
    if (o.ok() && opt.verify) o = VerifyCopy(agent, env.timeout, *file, target.Destination());
    done += f.size;
    progress.Update(done);
    if (o.ok()) {
      ++copied;
      continue;
    }
    ++failed;
    report(local_failure ? o.text : path + ": " + o.text);  // a local failure's text names the file
    if (o.code == kExitTransport) {  // the connection is gone: the rest cannot go either
      code = kExitTransport;
      ++next;
      break;
    }
  }
  progress.Finish(done);
  if (code == kExitOk && failed > 0) code = kExitFailed;
  if (reported) {
    std::string line = "ostrelctl: cp: " + std::to_string(copied) + " files copied, " + std::to_string(failed) +
                       " failed";
    if (skipped > 0) line += ", " + std::to_string(skipped) + " skipped";
    if (next < tree.files.size()) line += ", " + std::to_string(tree.files.size() - next) + " not attempted";
    env.err << line << "\n";
  }
  return code;
}

}  // namespace

int Cp(Agent& agent, const Env& env, const std::vector<std::string>& args) {
  auto parsed = tools::ParseArgs(args, 0,
                                 {{"verify", 0, false},
                                  {"chunk-size", 0, true},
                                  {"no-progress", 0, false},
                                  {"resume", 0, false},
                                  {"recursive", 'r', false}},
                                 false);
  if (!parsed.ok()) return Usage(env, "cp: " + parsed.error().Text());
  if (parsed->positional.size() != 2) return Usage(env, "cp needs LOCAL and GUEST_PATH");
  CpOptions opt;
  if (parsed->Has("chunk-size")) {
    auto c = tools::ParseCount(parsed->Get("chunk-size"), true);
    if (!c.ok() || *c == 0 || *c > kMaxChunk) {
      return Usage(env, "cp: --chunk-size must be between 1 and " + std::to_string(kMaxChunk));
    }
    opt.chunk = *c;
  }
  opt.verify = parsed->Has("verify");
  opt.resume = parsed->Has("resume");
  opt.progress = env.err_is_terminal && !parsed->Has("no-progress");
  const std::string& local = parsed->positional[0];
  const std::string& guest = parsed->positional[1];
  struct stat st {};
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!parsed->Has("recursive")) return Usage(env, "cp: " + local + " is a directory (cp -r copies a tree)");
    return CopyTree(agent, env, opt, local, guest);
  }
  return CopyOne(agent, env, opt, local, guest);
}

}  // namespace ostrelctl
