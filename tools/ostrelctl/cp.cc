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

// One cp -r run: the listing's lines, then the files one by one under one
// bar, then the closing count.
class TreeCopy {
 public:
  TreeCopy(Agent& agent, const Env& env, const CpOptions& opt, const std::string& local, std::string root)
      : agent_(agent), env_(env), opt_(opt), local_(local), root_(std::move(root)), tree_(ListTree(local)),
        progress_(env.err, tree_.total_bytes, opt.progress) {}

  int Run() {
    ReportListing();
    int code = kExitOk;
    for (; next_ < tree_.files.size() && code != kExitTransport; ++next_) code = CopyOne(tree_.files[next_]);
    progress_.Finish(done_);
    if (reported_) {
      std::string line = "ostrelctl: cp: " + std::to_string(copied_) + " files copied, " + std::to_string(failed_) +
                         " failed";
      if (skipped_ > 0) line += ", " + std::to_string(skipped_) + " skipped";
      if (next_ < tree_.files.size()) line += ", " + std::to_string(tree_.files.size() - next_) + " not attempted";
      env_.err << line << "\n";
    }
    if (code == kExitTransport) return code;
    return failed_ > 0 ? kExitFailed : kExitOk;
  }

 private:
  std::string LocalPath(const std::string& rel) const { return rel.empty() ? local_ : local_ + "/" + rel; }

  void Report(const std::string& text) {
    progress_.Line("ostrelctl: cp: " + text);
    reported_ = true;
  }

  void ReportListing() {
    for (const auto& e : tree_.unreadable) {
      Report(LocalPath(e.rel) + ": " + e.why);
      ++failed_;
    }
    for (const auto& e : tree_.skipped) {
      Report("skipped " + LocalPath(e.rel) + ": " + e.why);
      ++skipped_;
    }
    for (const auto& rel : tree_.empty) {
      Report("skipped " + LocalPath(rel) + ": no regular file below it, so no directory is made for it");
      ++skipped_;
    }
  }

  // Copies one file; a failure gets its line. Returns the failure's exit
  // code (kExitTransport: the connection is gone, the rest cannot go either).
  int CopyOne(const LocalTree::File& f) {
    const std::string path = LocalPath(f.rel);
    const size_t slash = f.rel.rfind('/');
    const GuestTarget target{slash == std::string::npos ? root_ : root_ + "/" + f.rel.substr(0, slash),
                             f.rel.substr(slash + 1)};
    // Not following a link that replaced the file since the listing.
    auto file = OpenLocal(path, false);
    bool local_failure = !file.ok();
    Outcome o = file.ok() ? CopyFile(agent_, env_, opt_, *file, path, target, progress_, done_, &local_failure)
                          : Outcome{kExitFailed, file.error().Text()};
    if (o.ok() && opt_.verify) o = VerifyCopy(agent_, env_.timeout, *file, target.Destination());
    done_ += f.size;
    progress_.Update(done_);
    if (o.ok()) {
      ++copied_;
      return kExitOk;
    }
    ++failed_;
    Report(local_failure ? o.text : path + ": " + o.text);  // a local failure's text names the file
    return o.code;
  }

  Agent& agent_;
  const Env& env_;
  const CpOptions& opt_;
  const std::string local_;
  const std::string root_;  // the guest directory LOCAL's contents go to
  const LocalTree tree_;
  Progress progress_;
  uint64_t done_ = 0;  // bar bytes of the files done (copied or failed)
  size_t next_ = 0;    // files attempted
  int copied_ = 0, failed_ = 0, skipped_ = 0;
  bool reported_ = false;  // a line about an entry was printed
};

int CopyTree(Agent& agent, const Env& env, const CpOptions& opt, const std::string& local,
             const std::string& guest) {
  std::string root;
  if (auto st = TreeRoot(local, guest, &root); !st.ok()) return Usage(env, "cp: " + st.error().Text());
  return TreeCopy(agent, env, opt, local, std::move(root)).Run();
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
