// ostrelctl against the real agent program (ostrel_at on a Unix socket):
// copy with verification, cat, tail, exec, sh, version, an unreachable
// agent, and the progress bar only on a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "tools/common/test_process.h"

namespace {

namespace fs = std::filesystem;
using tools::testing::RunProgram;
using tools::testing::RunResult;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

class OstrelctlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<fs::path>(fs::temp_directory_path() / ("ostrelctl_e2e." + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    socket_ = std::make_unique<std::string>((*dir_ / "agent.sock").string());
    agent_ = std::make_unique<tools::testing::Server>(std::vector<std::string>{OSTREL_AT_BIN, "unix://" + *socket_});
    ASSERT_TRUE(agent_->WaitForOutput("Server is running")) << agent_->out();
  }
  static void TearDownTestSuite() {
    agent_.reset();  // kills the agent
    fs::remove_all(*dir_);
  }

  RunResult Ctl(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), {OSTRELCTL_BIN, "--unix", *socket_});
    return RunProgram(args, terminal);
  }

  // One agent for the whole suite.
  static std::unique_ptr<fs::path> dir_;
  static std::unique_ptr<std::string> socket_;
  static std::unique_ptr<tools::testing::Server> agent_;
};

std::unique_ptr<fs::path> OstrelctlTest::dir_;
std::unique_ptr<std::string> OstrelctlTest::socket_;
std::unique_ptr<tools::testing::Server> OstrelctlTest::agent_;

std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST_F(OstrelctlTest, CopyInChunksVerifiesAndReadsBack) {
  // Sizes around the chunk size, and an empty file.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{10000}, size_t{3 * 4096 + 17}}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size);
    const fs::path local = *dir_ / "local.bin";
    WriteFile(local, data);
    const fs::path guest = *dir_ / "guest" / "sub" / ("copy" + std::to_string(size) + ".bin");
    auto r = Ctl({"cp", "--verify", "--chunk-size", "4096", local.string(), guest.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // not a terminal: no progress bar
    EXPECT_EQ(ReadFile(guest), data);
    EXPECT_FALSE(fs::exists(fs::path(guest).replace_extension("tmp")));

    auto cat = Ctl({"cat", guest.string()});
    EXPECT_EQ(cat.exit_code, 0) << cat.err;
    EXPECT_EQ(cat.out, data);
  }
}

TEST_F(OstrelctlTest, CopyToADirectoryKeepsTheLocalName) {
  const fs::path local = *dir_ / "named.txt";
  WriteFile(local, "hello\n");
  fs::create_directories(*dir_ / "into");
  auto r = Ctl({"cp", local.string(), (*dir_ / "into").string() + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(*dir_ / "into" / "named.txt"), "hello\n");
}

TEST_F(OstrelctlTest, CatReadsAFileLargerThanOneAnswer) {
  const std::string data = RandomBytes((1 << 20) * 2 + 12345);  // three ReadFileByOffset answers
  WriteFile(*dir_ / "big.bin", data);
  auto r = Ctl({"cat", (*dir_ / "big.bin").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);
}

TEST_F(OstrelctlTest, TailPrintsTheLastBytes) {
  const std::string data = RandomBytes(3 * (1 << 20) + 99);
  WriteFile(*dir_ / "tail.bin", data);
  struct Case {
    std::string n;
    size_t want;
  };
  for (const Case& c : {Case{"10", 10}, Case{"0", 0}, Case{"1M", 1 << 20}, Case{"2M", 2 << 20},
                        Case{"100M", data.size()}}) {
    SCOPED_TRACE(c.n);
    auto r = Ctl({"tail", "-c", c.n, (*dir_ / "tail.bin").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == data.substr(data.size() - c.want)) << r.out.size();
  }
}

TEST_F(OstrelctlTest, ReadErrorsAreTheAgentsTextWithExitOne) {
  const std::string missing = (*dir_ / "missing").string();
  auto cat = Ctl({"cat", missing});
  EXPECT_EQ(cat.exit_code, 1);
  EXPECT_NE(cat.err.find("is not a valid file or it does not exists in guest"), std::string::npos) << cat.err;
  auto tail = Ctl({"tail", "-c", "5", missing});
  EXPECT_EQ(tail.exit_code, 1);
  EXPECT_NE(tail.err.find("metadata"), std::string::npos) << tail.err;
  // A copy into a path below a regular file cannot create the directory.
  WriteFile(*dir_ / "plain", "x");
  auto cp = Ctl({"cp", (*dir_ / "plain").string(), (*dir_ / "plain" / "x").string()});
  EXPECT_EQ(cp.exit_code, 1);
  EXPECT_NE(cp.err.find("create dir all"), std::string::npos) << cp.err;
}

TEST_F(OstrelctlTest, ExecKeepsExitCodeAndStreams) {
  auto r = Ctl({"exec", "/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  // Options after PROG belong to the program.
  auto ls = Ctl({"exec", "ls", "-d", "--", dir_->string()});
  EXPECT_EQ(ls.exit_code, 0) << ls.err;
  EXPECT_EQ(ls.out, dir_->string() + "\n");

  auto missing = Ctl({"exec", "/no/such/program"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot exec cmd: /no/such/program"), std::string::npos) << missing.err;
}

TEST_F(OstrelctlTest, ShPrintsOutputAndFailsOnStderr) {
  auto ok = Ctl({"sh", "echo hi; exit 3"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "hi\n");
  auto bad = Ctl({"sh", "echo x >&2"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("exec cmd error. exit status: 0"), std::string::npos) << bad.err;
}

TEST_F(OstrelctlTest, Version) {
  auto r = Ctl({"version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "2.1.0-28339860b92221a87822a6e440fcb4c8909a44e2\n");
}

TEST_F(OstrelctlTest, ProgressBarOnlyOnATerminal) {
  const std::string data = RandomBytes(64 * 1024);
  WriteFile(*dir_ / "progress.bin", data);
  auto tty = Ctl({"cp", "--chunk-size", "4K", (*dir_ / "progress.bin").string(), (*dir_ / "p1.bin").string()}, true);
  EXPECT_EQ(tty.exit_code, 0) << tty.err;
  EXPECT_NE(tty.err.find("64.0 KiB / 64.0 KiB  100%"), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("ETA"), std::string::npos);
  EXPECT_EQ(ReadFile(*dir_ / "p1.bin"), data);

  auto off = Ctl({"cp", "--no-progress", (*dir_ / "progress.bin").string(), (*dir_ / "p2.bin").string()}, true);
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.err, "");
}

// What an interrupted copy leaves is the destination's temporary file (its
// extension replaced by "tmp"). --resume sends only what follows it; the
// bytes before its last chunk are trusted, so a temporary file whose first
// byte was changed shows that they were not sent again.
TEST_F(OstrelctlTest, ResumeGoesOnFromTheTemporaryFile) {
  constexpr size_t kChunk = 4096;
  const std::string data = RandomBytes(5 * kChunk + 100);
  const fs::path local = *dir_ / "resume-src.bin";
  WriteFile(local, data);
  std::string first_changed = data;
  first_changed[0] ^= 1;
  const fs::path guest = *dir_ / "resume";
  fs::create_directories(guest);
  enum Tmp { kNone, kPrefix, kPrefixFirstByteChanged, kPrefixLastByteChanged, kWhole, kLarger };
  struct Case {
    std::string name, tmp_name;
    bool resume;
    Tmp tmp;
    size_t tmp_size;
    std::string want;      // the destination's contents after the copy
    std::string want_err;  // "" or a line of stderr
  };
  const std::string larger = "ostrelctl: cp: the temporary file " + (guest / "d.tmp").string() + " holds " +
                             std::to_string(data.size() + 1) + " bytes, more than the local " +
                             std::to_string(data.size()) + ": starting from byte 0\n";
  const std::string mismatch = "ostrelctl: cp: the temporary file " + (guest / "e.tmp").string() +
                               " does not match the local file before byte " + std::to_string(3 * kChunk) +
                               ": starting from byte 0\n";
  for (const Case& c : {
           Case{"a.bin", "a.tmp", true, kNone, 0, data, ""},
           // Found by the agent's naming rule, so the changed first byte (before the
  // compared last chunk) stays.
           Case{"b.bin", "b.tmp", true, kPrefixFirstByteChanged, 3 * kChunk, first_changed, ""},
           Case{"app.tar.gz", "app.tar.tmp", true, kPrefixFirstByteChanged, 3 * kChunk + 7, first_changed, ""},
           Case{".profile", ".profile.tmp", true, kPrefixFirstByteChanged, 2 * kChunk + 1, first_changed, ""},
           Case{"noext", "noext.tmp", true, kPrefixFirstByteChanged, kChunk + 10, first_changed, ""},
           Case{"own.tmp", "own.tmp", true, kPrefixFirstByteChanged, 2 * kChunk, first_changed, ""},
           Case{"c.bin", "c.tmp", true, kPrefix, 3 * kChunk, data, ""},
           // Complete already (the rename did not happen): one empty call renames it.
           Case{"f.bin", "f.tmp", true, kWhole, data.size(), data, ""},
           Case{"d.bin", "d.tmp", true, kLarger, data.size() + 1, data, larger},
           Case{"e.bin", "e.tmp", true, kPrefixLastByteChanged, 3 * kChunk, data, mismatch},
           // Without --resume the copy starts at 0 as always.
           Case{"g.bin", "g.tmp", false, kPrefixFirstByteChanged, 3 * kChunk, data, ""},
       }) {
    SCOPED_TRACE(c.name);
    std::string tmp = data.substr(0, std::min(c.tmp_size, data.size()));
    if (c.tmp == kPrefixFirstByteChanged) tmp[0] ^= 1;
    if (c.tmp == kPrefixLastByteChanged) tmp.back() ^= 1;
    if (c.tmp == kLarger) tmp += "x";
    if (c.tmp != kNone) WriteFile(guest / c.tmp_name, tmp);
    std::vector<std::string> args = {"cp", "--chunk-size", "4K", local.string(), (guest / c.name).string()};
    if (c.resume) args.push_back("--resume");
    auto r = Ctl(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_TRUE(ReadFile(guest / c.name) == c.want);
    if (c.tmp_name != c.name) {
      EXPECT_FALSE(fs::exists(guest / c.tmp_name));
    }
  }
}

TEST_F(OstrelctlTest, ResumedProgressStartsAtTheTemporaryFilesSize) {
  const std::string data = RandomBytes(64 * 1024);
  WriteFile(*dir_ / "half.bin", data);
  fs::create_directories(*dir_ / "half");
  WriteFile(*dir_ / "half" / "copy.tmp", data.substr(0, 32 * 1024));
  auto r = Ctl({"cp", "--resume", "--chunk-size", "4K", (*dir_ / "half.bin").string(),
                (*dir_ / "half" / "copy.bin").string()},
               true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The first drawing is at 32 KiB, before anything was sent.
  EXPECT_EQ(r.err.rfind("\r32.0 KiB / 64.0 KiB   50%", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("64.0 KiB / 64.0 KiB  100%"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(*dir_ / "half" / "copy.bin"), data);
}

// cp -r: regular files below the local directory, in path order; links,
// special files and directories without files are skipped with a line; a
// file the agent refuses gets a line and the others are copied.
TEST_F(OstrelctlTest, CopyATreeRecursively) {
  const fs::path src = *dir_ / "tree-src";
  fs::create_directories(src / "a" / "b");
  fs::create_directories(src / "a" / "empty" / "deeper");
  const std::string big = RandomBytes(10000);
  WriteFile(src / "top.txt", std::string(1000, 't'));
  WriteFile(src / "a" / "b" / "c.bin", big);
  WriteFile(src / "a" / "bad.txt", std::string(24, 'b'));
  WriteFile(src / "z.bin", std::string(2000, 'z'));
  fs::create_symlink("top.txt", src / "link");
  ASSERT_EQ(::mkfifo((src / "a" / "fifo").c_str(), 0600), 0);
  const std::string skipped =
      "ostrelctl: cp: skipped " + (src / "a" / "fifo").string() + ": a FIFO\n" +
      "ostrelctl: cp: skipped " + (src / "link").string() + ": a symbolic link\n" +
      "ostrelctl: cp: skipped " + (src / "a" / "empty").string() +
      ": no regular file below it, so no directory is made for it\n";
  const auto same_tree = [&](const fs::path& dst, bool with_bad) {
    EXPECT_EQ(ReadFile(dst / "top.txt"), std::string(1000, 't'));
    EXPECT_TRUE(ReadFile(dst / "a" / "b" / "c.bin") == big);
    EXPECT_EQ(ReadFile(dst / "z.bin"), std::string(2000, 'z'));
    if (with_bad) {
      EXPECT_EQ(ReadFile(dst / "a" / "bad.txt"), std::string(24, 'b'));
    }
    EXPECT_FALSE(fs::exists(dst / "a" / "empty"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "link")));
    EXPECT_FALSE(fs::exists(dst / "a" / "fifo"));
  };

  // Into a directory that is GUEST_PATH itself; one file cannot be renamed
  // onto its destination (a directory there).
  const fs::path dst = *dir_ / "tree-dst";
  fs::create_directories(dst / "a" / "bad.txt" / "in-the-way");
  auto r = Ctl({"cp", "-r", "--chunk-size", "4K", "--verify", src.string(), dst.string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string bad = "ostrelctl: cp: " + (src / "a" / "bad.txt").string() + ": ";
  ASSERT_EQ(r.err.rfind(skipped + bad, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("rename from"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nostrelctl: cp: 3 files copied, 1 failed, 3 skipped\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;
  same_tree(dst, false);

  // GUEST_PATH ending in "/": the local directory's name inside it, one bar
  // for all 13024 bytes on a terminal.
  r = Ctl({"cp", "-r", "--chunk-size", "4K", src.string(), (*dir_ / "into").string() + "/"}, true);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("12.7 KiB / 12.7 KiB  100%"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ostrelctl: cp: 4 files copied, 0 failed, 3 skipped"), std::string::npos) << r.err;
  same_tree(*dir_ / "into" / "tree-src", true);

  // --resume with -r resumes each file: a temporary file with a changed
  // first byte is taken as it is.
  const fs::path again = *dir_ / "again";
  fs::create_directories(again / "a" / "b");
  std::string half = big.substr(0, 5000);
  half[0] ^= 1;
  WriteFile(again / "a" / "b" / "c.tmp", half);
  r = Ctl({"cp", "-r", "--resume", "--chunk-size", "4K", src.string(), again.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ReadFile(again / "a" / "b" / "c.bin") == half + big.substr(5000));
  EXPECT_FALSE(fs::exists(again / "a" / "b" / "c.tmp"));

  // An agent that does not answer: the first file fails with exit code 3
  // and the rest are not tried.
  {
    const std::string mute = (*dir_ / "mute-tree.sock").string();
    tools::testing::MuteListener listener(mute);
    ASSERT_TRUE(listener.listening());
    auto t = RunProgram({OSTRELCTL_BIN, "--unix", mute, "--timeout", "300ms", "cp", "-r", src.string(), "/x"});
    EXPECT_EQ(t.exit_code, 3);
    EXPECT_NE(t.err.find("ostrelctl: cp: " + (src / "a" / "b" / "c.bin").string() +
                         ": CopyFile: no answer within 300ms\n"
                         "ostrelctl: cp: 0 files copied, 1 failed, 3 skipped, 3 not attempted\n"),
              std::string::npos)
        << t.err;
  }

  // A directory without -r is a usage error, checked before connecting.
  auto u = RunProgram({OSTRELCTL_BIN, "--unix", (*dir_ / "nobody.sock").string(), "cp", src.string(), "/x"});
  EXPECT_EQ(u.exit_code, 2);
  EXPECT_EQ(u.err, "ostrelctl: cp: " + src.string() + " is a directory (cp -r copies a tree)\n(see ostrelctl --help)\n");
}

TEST_F(OstrelctlTest, UsageAndUnreachableAgent) {
  const std::string gone = (*dir_ / "nobody.sock").string();
  auto r = RunProgram({OSTRELCTL_BIN, "--unix", gone, "--timeout", "2s", "version"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "ostrelctl: cannot reach the agent: connect unix:" + gone + ": no such file or directory\n");

  // A socket nobody accepts on: the connection is made, the answer never comes.
  const std::string mute = (*dir_ / "mute.sock").string();
  {
    tools::testing::MuteListener listener(mute);
    ASSERT_TRUE(listener.listening());
    auto slow = RunProgram({OSTRELCTL_BIN, "--unix", mute, "--timeout", "300ms", "version"});
    EXPECT_EQ(slow.exit_code, 3);
    EXPECT_EQ(slow.err, "ostrelctl: GetVersion: no answer within 300ms\n");
  }

  for (const auto& args : std::vector<std::vector<std::string>>{
           {OSTRELCTL_BIN, "version"},
           {OSTRELCTL_BIN, "--unix", "x", "--vsock", "3", "version"},
           {OSTRELCTL_BIN, "--unix", "x", "frobnicate"},
           {OSTRELCTL_BIN, "--bogus"},
           {OSTRELCTL_BIN, "--vsock", "x:y", "version"},
           {OSTRELCTL_BIN, "--unix", *socket_, "cp", "only-one"},
           {OSTRELCTL_BIN, "--unix", *socket_, "tail", "-c", "lots", "/x"},
           // Arguments are checked before connecting: a usage error even
           // when nothing listens.
           {OSTRELCTL_BIN, "--unix", gone, "cp", "only-one"},
           {OSTRELCTL_BIN, "--unix", gone, "tail", "-c", "lots", "/x"},
           {OSTRELCTL_BIN, "--unix", gone, "exec"},
           {OSTRELCTL_BIN, "--unix", gone, "sh", "a", "b"},
           {OSTRELCTL_BIN, "--unix", gone, "version", "extra"}}) {
    SCOPED_TRACE(args.back());
    auto u = RunProgram(args);
    EXPECT_EQ(u.exit_code, 2) << u.err;
    EXPECT_NE(u.err.find("see ostrelctl --help"), std::string::npos) << u.err;
  }
  const std::string missing = (*dir_ / "no-such-local-file").string();
  auto local = RunProgram({OSTRELCTL_BIN, "--unix", gone, "cp", missing, "/tmp/x"});
  EXPECT_EQ(local.exit_code, 1);
  EXPECT_EQ(local.err, "ostrelctl: cp: " + missing + ": no such file or directory\n");

  auto help = RunProgram({OSTRELCTL_BIN, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
}

}  // namespace
