/*
 * Runs the file operations against real files, FIFOs, links and devices, and compares complete
 * results, down to the full error text with its errno number, so the expectations hold for Linux
 * messages and numbering. Tests on the fixture get a new temporary directory, build their inputs
 * there with plain streams and system calls, call the operation, then look at the file system or
 * the answer. Most tests are tables of cases run in order, where a later row may rely on a
 * directory an earlier one created. Calls that could wait on a FIFO or terminal run on a helper
 * thread with a time limit, so a blocking regression shows up as a failure.
 */
#include "ostrel/ops/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace ops {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory, removed with everything in it afterwards. Paths built with
// Path() stay inside it; a test that writes elsewhere has to clean up itself.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrel_ops_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of tmpl, and root_ is
    // taken from tmpl only after the call has succeeded.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // data is visible to the next call. An existing file is replaced, not appended to.
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // A file that cannot be opened reads as an empty string, just like an empty file. Where the
  // difference matters, tests ask Exists().
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // access() follows symbolic links, so a dangling link counts as not existing.
  static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  // The argument struct only holds views of these strings. They are the caller's objects or
  // temporaries, which live until the call has returned, as copy_file requires.
  Result<void> Copy(const std::string& dir, const std::string& name, int64_t size, int64_t offset,
                    const std::string& data) {
    return copy_file({.dir = dir, .file_name = name, .file_size = size, .offset = offset, .data = data});
  }

  std::string root_;
};

// Runs fn on its own thread and waits a bounded time for it: a call that
// blocks on the type of a file fails the test instead of hanging it (the
// blocked thread is left behind; the process ends after the tests).
template <typename T>
std::optional<T> Within(std::function<T()> fn) {
  // The promise is shared with the thread because a late thread may still set it after this
  // function has given up and returned.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  std::thread([done, fn = std::move(fn)] { done->set_value(fn()); }).detach();
  // An empty optional means that the time ran out, which keeps a hang apart from a call that
  // returned an error. A future taken from a promise does not wait in its destructor, unlike one
  // from std::async, so this return is immediate.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Only dots in the last component count: "/v1.2/app" has no extension and gains ".tmp". In
// ".profile" the sole dot is the leading one, so the name is kept whole, while in "..x" the last
// dot is the second character, leaving "." in front of ".tmp".
TEST(TemporaryPathTest, ReplacesTheLastComponentsExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/app.log", "/d/app.tmp"},       {"/d/app", "/d/app.tmp"},
      {"/d/app.tar.gz", "/d/app.tar.tmp"}, {"/d/.profile", "/d/.profile.tmp"},
      {"/d/app.tmp", "/d/app.tmp"},       {"/v1.2/app", "/v1.2/app.tmp"},
      {"d//x.bin", "d//x.tmp"},           {"/app.", "/app.tmp"},
      {"/d/..x", "/d/..tmp"},
  };
  for (const auto& [destination, tmp] : cases) {
    SCOPED_TRACE(destination);
    EXPECT_EQ(TemporaryPath(destination), tmp);
  }
}

// The chunks hold 6, 7 and 5 bytes, so they belong at offsets 0, 6 and 13 and add up to 18. After
// two of them the temporary file has 13 bytes and the destination must not be there yet; the third
// reaches 18 and triggers the rename.
TEST_F(FileOpsTest, ChunkedCopyAppearsWithTheLastChunk) {
  const std::string dir = Path("a/b/c");
  const std::string dest = dir + "/app.log", tmp = dir + "/app.tmp";
  const std::string chunks[] = {"first-", "second-", "third"};
  const int64_t size = 18;

  ASSERT_TRUE(Copy(dir, "app.log", size, 0, chunks[0]).ok());
  ASSERT_TRUE(Copy(dir, "app.log", size, 6, chunks[1]).ok());
  EXPECT_FALSE(Exists(dest));
  EXPECT_EQ(Read(tmp), "first-second-");

  ASSERT_TRUE(Copy(dir, "app.log", size, 13, chunks[2]).ok());
  EXPECT_EQ(Read(dest), "first-second-third");
  EXPECT_FALSE(Exists(tmp));
}

// Completion depends on the size of the temporary file after the write, not on which chunks
// arrived. "gap.bin" completes after a single write because 4 + 2 = 6, while "over.bin" goes from
// 1 byte to 1 + 3 = 4 and so never equals 2.
TEST_F(FileOpsTest, CopyCompletesBySizeAlone) {
  struct Step {
    int64_t offset;
    std::string data;
  };
  struct Case {
    std::string name;
    int64_t file_size;
    std::vector<Step> steps;
    std::string tmp_after;   // "" when the temporary file must be gone
    std::string dest_after;  // "-" when the destination must not exist
  };
  const Case cases[] = {
      {"whole.bin", 5, {{0, "hello"}}, "", "hello"},
      {"empty.bin", 0, {{0, ""}}, "", ""},
      // A restart at offset 0 cuts what an earlier transfer left.
      {"restart.bin", 20, {{0, "stale-long"}, {0, "ab"}}, "ab", "-"},
      {"restart2.bin", 3, {{0, "stale-long"}, {0, "abc"}}, "", "abc"},
      // file_size never reached: every call succeeds, nothing appears.
      {"short.bin", 100, {{0, "ab"}, {2, "cd"}, {4, ""}}, "abcd", "-"},
      // A gap before the first write reads as zeros.
      {"gap.bin", 6, {{4, "xy"}}, "", std::string(4, '\0') + "xy"},
      // Growing past file_size never completes.
      {"over.bin", 2, {{0, "a"}, {1, "bcd"}}, "abcd", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, which works because the names differ before the extension.
    // Two names such as "a.bin" and "a.log" would share the temporary file "a.tmp".
    const std::string dir = Path("d");
    for (const Step& s : c.steps) ASSERT_TRUE(Copy(dir, c.name, c.file_size, s.offset, s.data).ok());
    const std::string tmp = TemporaryPath(dir + "/" + c.name);
    if (c.tmp_after.empty()) {
      EXPECT_FALSE(Exists(tmp));
    } else {
      EXPECT_EQ(Read(tmp), c.tmp_after);
    }
    if (c.dest_after == "-") {
      EXPECT_FALSE(Exists(dir + "/" + c.name));
    } else {
      EXPECT_EQ(Read(dir + "/" + c.name), c.dest_after);
    }
  }
}

// For a name already ending in ".tmp" the temporary path and the destination are the same, so a
// partial transfer is visible under the final name. The closing rename is then from a path onto
// itself, which leaves the file as it is.
TEST_F(FileOpsTest, TmpNameIsItsOwnTemporaryFile) {
  const std::string dest = Path("x.tmp");
  ASSERT_TRUE(Copy(root_, "x.tmp", 4, 0, "ab").ok());
  EXPECT_EQ(Read(dest), "ab");  // written straight into the destination
  ASSERT_TRUE(Copy(root_, "x.tmp", 4, 2, "cd").ok());
  EXPECT_EQ(Read(dest), "abcd");
}

TEST_F(FileOpsTest, CreatedFilesAndDirectoriesFollowTheUmask) {
  // With this mask a file created as 0666 ends up 0640 and a directory created as 0777 ends up
  // 0750. The mask belongs to the whole process, so it is put back before the first assertion can
  // leave the test.
  const mode_t old = ::umask(027);
  const auto r = Copy(Path("p/q"), "f.bin", 1, 0, "x");
  ::umask(old);
  ASSERT_TRUE(r.ok());
  struct stat st;
  ASSERT_EQ(::stat(Path("p/q/f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(Path("p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(FileOpsTest, EmptyDirWritesAtTheRoot) {
  if (::access("/", W_OK) != 0) GTEST_SKIP() << "root directory not writable";
  // This file lies outside root_, so TearDown does not remove it and the test unlinks it. The
  // process id keeps runs going on at the same time from using the same name.
  const std::string name = "ostrel_ops_test_" + std::to_string(::getpid()) + ".bin";
  ASSERT_TRUE(Copy("", name, 2, 0, "hi").ok());
  EXPECT_EQ(Read("/" + name), "hi");
  ::unlink(("/" + name).c_str());
}

// The rows fail at successive stages: creating directories, opening, writing, renaming. In the
// first, "missing" is part of file_name, and only dir is created, so the open fails with ENOENT. A
// NUL byte in the name is reported without an errno number, and the string needs its explicit
// length 3 because the literal would otherwise end at the NUL.
TEST_F(FileOpsTest, CopyErrorTexts) {
  Write(Path("plain"), "x");
  fs::create_directories(Path("busy/dest.bin"));  // a directory where the file should go
  struct Case {
    std::string dir, name;
    int64_t size, offset;
    std::string data;
    std::string text;
  };
  const Case cases[] = {
      {Path("d"), "missing/x.bin", 5, 0, "x",
       "oam error open tmp file \"" + Path("d/missing/x.tmp") +
           "\"\n\nCaused by:\n    No such file or directory (os error 2)"},
      {Path("plain"), "x.bin", 5, 0, "x",
       "oam error create dir all \"" + Path("plain") + "\"\n\nCaused by:\n    File exists (os error 17)"},
      {Path("plain/sub"), "x.bin", 5, 0, "x",
       "oam error create dir all \"" + Path("plain/sub") +
           "\"\n\nCaused by:\n    Not a directory (os error 20)"},
      {Path("d"), "neg.bin", 5, -1, "x", "oam error write all\n\nCaused by:\n    Invalid argument (os error 22)"},
      {Path("busy"), "dest.bin", 1, 0, "x",
       "oam error rename from \"" + Path("busy/dest.tmp") + "\" to \"" + Path("busy/dest.bin") +
           "\"\n\nCaused by:\n    Is a directory (os error 21)"},
      {Path("d"), std::string("n\0l", 3), 1, 0, "x",
       "oam error open tmp file \"" + Path("d/n\\0l.tmp") +
           "\"\n\nCaused by:\n    file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = Copy(c.dir, c.name, c.size, c.offset, c.data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.text);
    // Ordinary system errors must not carry the flag that marks an answer over the size limit.
    EXPECT_FALSE(r.error().resource_exhausted());
  }
  // A negative offset without data writes nothing and so does not fail.
  EXPECT_TRUE(Copy(Path("d"), "neg2.bin", 5, -1, "").ok());
}

// The temporary name is predictable: a link planted there is not written through.
TEST_F(FileOpsTest, CopyDoesNotFollowALinkAtTheTemporaryName) {
  Write(Path("victim"), "precious");
  fs::create_directories(Path("d"));
  fs::create_symlink(Path("victim"), Path("d/app.tmp"));
  // Offset 0 starts the transfer over and so truncates, which could empty the victim even without
  // a write; offset 3 would overwrite its tail. Both must be refused at the open.
  for (const int64_t offset : {0, 3}) {  // with and without truncation
    SCOPED_TRACE(offset);
    // The data is exactly file_size bytes long, so at offset 0 a followed link would also complete
    // the transfer and make app.log appear, which the last check in the loop would notice.
    const auto r = Copy(Path("d"), "app.log", 5, offset, "evil!");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "oam error open tmp file \"" + Path("d/app.tmp") +
                                    "\"\n\nCaused by:\n    Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(Read(Path("victim")), "precious");
    EXPECT_FALSE(Exists(Path("d/app.log")));
  }
  // A FIFO at the temporary name fails the call instead of blocking it.
  ASSERT_EQ(::mkfifo(Path("d/pipe.tmp").c_str(), 0600), 0);
  // Nobody has this FIFO open for reading. A blocking open for writing would wait for a reader,
  // whereas a non-blocking one fails at once with ENXIO, the error 6 expected below.
  const auto r = Within<Result<void>>([&] { return Copy(Path("d"), "pipe.bin", 1, 0, "x"); });
  ASSERT_TRUE(r.has_value()) << "CopyFile blocked on a FIFO";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().Text(), "oam error open tmp file \"" + Path("d/pipe.tmp") +
                                   "\"\n\nCaused by:\n    No such device or address (os error 6)");
}

// An offset at or past the end is a success with no data, and file_size still says 10, so a client
// can tell that it has reached the end. Through a link, size and data are those of the target.
TEST_F(FileOpsTest, ReadFileByOffset) {
  Write(Path("ten"), "0123456789");
  fs::create_symlink(Path("ten"), Path("link"));
  struct Case {
    std::string path;
    uint64_t length, offset;
    std::string data;
  };
  const Case cases[] = {
      {Path("ten"), 100, 4, "456789"}, {Path("ten"), 3, 0, "012"},   {Path("ten"), 0, 2, ""},
      {Path("ten"), 5, 10, ""},        {Path("ten"), 5, 1000, ""},   {Path("link"), 2, 8, "89"},
      {Path("ten"), uint64_t{1} << 40, 0, "0123456789"},  // huge length: no huge buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.length) + "@" + std::to_string(c.offset));
    const auto r = read_file_by_offset(c.path, c.length, c.offset);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->file_size, 10u);
    EXPECT_EQ(r->data, c.data);
  }
}

TEST_F(FileOpsTest, ReadFileByOffsetCapsOneReadAtTheAnswerLimit) {
  const std::string big(kMaxAnswerBytes + 4096, 'z');
  Write(Path("big"), big);
  const auto r = read_file_by_offset(Path("big"), big.size(), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->file_size, big.size());
  EXPECT_EQ(r->data.size(), kMaxAnswerBytes);
  // Continues as a client would, at the number of bytes already received. The file is 4096 bytes
  // longer than one answer may be, so exactly that much remains.
  const auto rest = read_file_by_offset(Path("big"), big.size(), r->data.size());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->data.size(), 4096u);
}

// A directory, a missing path, a dangling link and a device share one message, so the caller
// cannot tell them apart by it. The path appears as given, not resolved.
TEST_F(FileOpsTest, ReadFileByOffsetErrors) {
  fs::create_directories(Path("dir"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  Write(Path("ten"), "0123456789");
  const char* not_file = "\" is not a valid file or it does not exists in guest";
  const std::pair<std::string, std::string> cases[] = {
      {Path("dir"), "\"" + Path("dir") + not_file},
      {Path("missing"), "\"" + Path("missing") + not_file},
      {Path("dangling"), "\"" + Path("dangling") + not_file},
      {"/dev/null", std::string("\"/dev/null") + not_file},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    const auto r = read_file_by_offset(path, 10, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), text);
  }
  // 2^63 is one more than the largest signed 64-bit file offset, so the read fails with EINVAL.
  // The message has to show the unsigned value that was asked for, not a negative number.
  const auto r = read_file_by_offset(Path("ten"), 1, uint64_t{1} << 63);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read \"" + Path("ten") +
                                  "\" at 9223372036854775808\n\nCaused by:\n    Invalid argument (os error 22)");
}

TEST_F(FileOpsTest, ReadFileByOffsetOfProcFile) {
  const auto r = read_file_by_offset("/proc/self/status", 4096, 0);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->file_size, 0u);  // the size reads 0, the content is there
  // rfind with position 0 can match only at the start, which makes it a prefix test that does not
  // search the rest.
  EXPECT_EQ(r->data.rfind("Name:", 0), 0u) << r->data;
}

// For the 10-byte file, length 4 starts at 10 - 4 = 6 and length 0 starts at the end. Length 100
// must be held at position 0, since an unsigned 10 - 100 would wrap to a huge position.
TEST_F(FileOpsTest, ReadLast) {
  Write(Path("ten"), "0123456789");
  const std::tuple<uint64_t, std::string> cases[] = {
      {4, "6789"}, {10, "0123456789"}, {100, "0123456789"}, {0, ""}};
  for (const auto& [length, data] : cases) {
    SCOPED_TRACE(length);
    const auto r = read_last(Path("ten"), length);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, data);
  }
  // Reported size 0: the whole content comes back, whatever the length.
  const auto proc = read_last("/proc/self/status", 10);
  ASSERT_TRUE(proc.ok()) << proc.error().Text();
  EXPECT_EQ(proc->rfind("Name:", 0), 0u);
  EXPECT_GT(proc->size(), 10u);
}

// The first words name the failing step. A missing path already fails when its metadata is read,
// while a directory gets past that and fails only at the read itself.
TEST_F(FileOpsTest, ReadLastErrors) {
  fs::create_directories(Path("dir"));
  const std::pair<std::string, std::string> cases[] = {
      {Path("dir"), "read to end\n\nCaused by:\n    Is a directory (os error 21)"},
      {Path("missing"), "metadata\n\nCaused by:\n    No such file or directory (os error 2)"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    const auto r = read_last(path, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), text);
    EXPECT_FALSE(r.error().resource_exhausted());
  }
}

// Every kind of file answers at once; nothing waits on a FIFO or terminal.
TEST_F(FileOpsTest, ReadsNeverBlockOnTheTypeOfFile) {
  Write(Path("ten"), "0123456789");
  fs::create_directories(Path("dir"));
  fs::create_symlink(Path("ten"), Path("link"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink(Path("fifo"), Path("fifo_link"));
  // A FIFO with a writer attached that has written nothing, and one holding bytes.
  ASSERT_EQ(::mkfifo(Path("quiet").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(Path("full").c_str(), 0600), 0);
  // On Linux, opening a FIFO for reading and writing does not wait for another side, and the
  // descriptor counts as an attached writer. Both descriptors must stay open during the loop:
  // without a writer "quiet" would answer empty instead of would-block.
  base::Fd quiet(::open(Path("quiet").c_str(), O_RDWR | O_CLOEXEC));
  base::Fd full(::open(Path("full").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(quiet && full);
  ASSERT_EQ(::write(full.get(), "abc", 3), 3);

  const std::string not_file = "\" is not a valid file or it does not exists in guest";
  const std::string would_block = "read to end\n\nCaused by:\n    Resource temporarily unavailable (os error 11)";
  // /dev/zero reports size 0, so reading starts at position 0 and not at the end minus the 4 bytes
  // asked for.
  const std::string exhausted = "read last of \"/dev/zero\" from position 0 exceeds the answer limit of " +
                                std::to_string(kMaxAnswerBytes) + " bytes";
  struct Case {
    std::string path;
    std::string by_offset;  // data, or the error text when by_offset_fails
    bool by_offset_fails;
    std::string last;  // data, or the error text when last_fails
    bool last_fails;
  };
  // "full" shows that bytes already read are kept: once "abc" is taken the FIFO would block, yet
  // the answer is "abc" and not an error. "fifo" has no writer, so its read meets the end at once.
  const Case cases[] = {
      {Path("ten"), "0123", false, "6789", false},
      {Path("link"), "0123", false, "6789", false},
      {Path("fifo"), "\"" + Path("fifo") + not_file, true, "", false},
      {Path("fifo_link"), "\"" + Path("fifo_link") + not_file, true, "", false},
      {Path("quiet"), "\"" + Path("quiet") + not_file, true, would_block, true},
      {Path("full"), "\"" + Path("full") + not_file, true, "abc", false},
      {"/dev/zero", "\"/dev/zero" + not_file, true, exhausted, true},
      {Path("dir"), "\"" + Path("dir") + not_file, true,
       "read to end\n\nCaused by:\n    Is a directory (os error 21)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // This call comes first and must turn a FIFO away by its type without reading from it;
    // otherwise the "abc" in "full" would be gone before read_last asks for it.
    const auto by_offset = Within<Result<ReadFileByOffsetAnswer>>([&] { return read_file_by_offset(c.path, 4, 0); });
    ASSERT_TRUE(by_offset.has_value()) << "ReadFileByOffset did not answer";
    ASSERT_EQ(by_offset->ok(), !c.by_offset_fails);
    EXPECT_EQ(by_offset->ok() ? (*by_offset)->data : by_offset->error().Text(), c.by_offset);
    const auto last = Within<Result<std::string>>([&] { return read_last(c.path, 4); });
    ASSERT_TRUE(last.has_value()) << "ReadLast did not answer";
    ASSERT_EQ(last->ok(), !c.last_fails);
    // The first star unwraps the optional from Within, the second the Result inside it.
    EXPECT_EQ(last->ok() ? **last : last->error().Text(), c.last);
  }
  // A /proc file reads size 0 and still comes back whole, both ways.
  const auto proc_last = Within<Result<std::string>>([] { return read_last("/proc/self/status", 4); });
  ASSERT_TRUE(proc_last.has_value() && proc_last->ok());
  EXPECT_EQ((*proc_last)->rfind("Name:", 0), 0u);
  const auto proc = Within<Result<ReadFileByOffsetAnswer>>([] { return read_file_by_offset("/proc/self/status", 5, 0); });
  ASSERT_TRUE(proc.has_value() && proc->ok());
  EXPECT_EQ((*proc)->data, "Name:");
}

TEST_F(FileOpsTest, ReadLastOfATerminalAnswersAtOnce) {
  // The master stays open for the whole test, because reading the terminal side of a closed master
  // gives an I/O error instead of would-block. O_NOCTTY keeps it from becoming the controlling
  // terminal of the test process.
  base::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  // ptsname returns a pointer to static storage, so the name is copied at once.
  const std::string terminal = ::ptsname(master.get());
  // Nothing was written to the master, so the terminal has no input and a blocking read would wait
  // for a line.
  const auto r = Within<Result<std::string>>([&] { return read_last(terminal, 16); });
  ASSERT_TRUE(r.has_value()) << "ReadLast of a terminal did not answer";
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().Text(), "read to end\n\nCaused by:\n    Resource temporarily unavailable (os error 11)");
}

TEST_F(FileOpsTest, ReadLastStopsAtTheAnswerLimit) {
  // One byte over the limit, so that asking for the whole file fails and asking for one byte less
  // succeeds.
  const std::string big(kMaxAnswerBytes + 1, 'z');
  Write(Path("big"), big);
  const std::string limit = std::to_string(kMaxAnswerBytes);
  // An endless device, and a file whose asked-for end is larger than one answer.
  const std::pair<std::string, uint64_t> cases[] = {{"/dev/zero", 16}, {Path("big"), big.size()}};
  for (const auto& [path, length] : cases) {
    SCOPED_TRACE(path);
    const auto r = read_last(path, length);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().resource_exhausted());
    EXPECT_NE(r.error().Text().find(limit), std::string::npos) << r.error().Text();
  }
  // Just within the limit is fine.
  const auto r = read_last(Path("big"), kMaxAnswerBytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), kMaxAnswerBytes);
}

}  // namespace
}  // namespace ops
