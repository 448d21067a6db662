/*
 * Checks ListTree against real directory trees built on disk. The fixture gives each test its own
 * temporary root; a test fills it, lists it once and compares the resulting lists with literal
 * expected values, order included. Covered are a mixed tree, a tree without files, a directory
 * that denies access and a root that does not exist.
 */
#include "tools/ostrelctl/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ostrelctl {
namespace {

namespace fs = std::filesystem;

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable string that
    // outlives the call.
    std::string tmpl = (fs::temp_directory_path() / "ostrelctl_tree_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A directory left without permissions could not be emptied by remove_all. Tests that never
    // create "locked" land in ec, which is ignored.
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_);
  }
  void File(const std::string& rel, size_t size) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << std::string(size, 'x');
  }

  fs::path root_;
};

// Flattens entries to "rel: why" strings, so one comparison checks path, reason and order.
std::vector<std::string> Rels(const std::vector<LocalTree::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.rel + ": " + e.why);
  return out;
}

TEST_F(TreeTest, ListsRegularFilesAndWhatIsLeftOut) {
  File("top", 3);
  File("a.txt", 1);
  File("a/b/c.txt", 5);
  File("a/b/z", 0);
  fs::create_directories(root_ / "a" / "empty");        // beside a file: reported itself
  fs::create_directories(root_ / "e1" / "e2" / "e3");   // a subtree with no file: only its top
  fs::create_directories(root_ / "e1" / "other");
  fs::create_symlink("top", root_ / "link");
  fs::create_directory_symlink("a", root_ / "dirlink");  // not followed: its files are not listed twice
  fs::create_symlink("/etc", root_ / "a" / "out");       // nor out of the tree
  ASSERT_EQ(::mkfifo((root_ / "a" / "fifo").c_str(), 0600), 0);

  const LocalTree t = ListTree(root_.string());
  std::vector<std::string> files;
  for (const auto& f : t.files) files.push_back(f.rel + " " + std::to_string(f.size));
  // Byte order of the whole path: "a.txt" before "a/...".
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt 1", "a/b/c.txt 5", "a/b/z 0", "top 3"}));
  // 3 + 1 + 5 + 0; links and the FIFO add nothing.
  EXPECT_EQ(t.total_bytes, 9u);
  EXPECT_EQ(Rels(t.skipped), (std::vector<std::string>{"a/fifo: a FIFO", "a/out: a symbolic link",
                                                        "dirlink: a symbolic link", "link: a symbolic link"}));
  EXPECT_EQ(t.empty, (std::vector<std::string>{"a/empty", "e1"}));
  EXPECT_TRUE(t.unreadable.empty());
}

TEST_F(TreeTest, ARootWithoutFilesIsEmptyItself) {
  fs::create_directories(root_ / "x" / "y");
  const LocalTree t = ListTree(root_.string());
  EXPECT_TRUE(t.files.empty());
  // No file lies below x/y, so the topmost empty directory is the root, whose relative path is "".
  EXPECT_EQ(t.empty, (std::vector<std::string>{""}));
}

TEST_F(TreeTest, AnUnreadableDirectoryIsReportedAndTheRestListed) {
  // Permission bits do not stop root, so the listing would succeed and the expectations below
  // would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  File("locked/secret", 1);
  File("open", 2);
  fs::permissions(root_ / "locked", fs::perms::none);
  const LocalTree t = ListTree(root_.string());
  ASSERT_EQ(t.files.size(), 1u);
  EXPECT_EQ(t.files[0].rel, "open");
  EXPECT_EQ(Rels(t.unreadable), (std::vector<std::string>{"locked: permission denied"}));
  EXPECT_TRUE(t.empty.empty());  // its contents are unknown, so it is not called empty
}

TEST(Tree, AMissingRootIsUnreadable) {
  const LocalTree t = ListTree("/no/such/dir");
  EXPECT_TRUE(t.files.empty());
  // The entry is the root, so the text before the colon is empty.
  EXPECT_EQ(Rels(t.unreadable), (std::vector<std::string>{": no such file or directory"}));
  EXPECT_TRUE(t.empty.empty());
}

}  // namespace
}  // namespace ostrelctl
