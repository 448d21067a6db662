/*
 * Checks the port search and its retry loop against a temporary directory that stands in for
 * sysfs. Each test builds port entries, runs the search over them and compares the returned path
 * or the exact error text. Log records go through the process's shared logger into a vector of the
 * fixture, so a test can also check what was logged. The device paths are only compared as text,
 * so no such device has to exist.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "pkg/backend/serialport/serialport.h"
#include "pkg/log/logger.h"

namespace serialport {
namespace {

namespace fs = std::filesystem;

// Appends to a vector it does not own and takes no lock, so the vector must outlive it and the
// logging must happen on the test's own thread.
class CaptureWriter : public logging::Writer {
 public:
  explicit CaptureWriter(std::vector<std::string>* out) : out_(out) {}
  base::Status Write(std::string_view record) override {
    out_->emplace_back(record);
    return base::Ok();
  }

 private:
  std::vector<std::string>* out_;
};

// A fake /sys/class/virtio-ports: one directory per port, a "name" file
// where the host has named it.
class SysfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/serialport_test.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    logging::Std().SetOutput(std::make_unique<CaptureWriter>(&records_));
    logging::Std().SetLayout(logging::Layout::kPlain);
  }
  void TearDown() override {
    // The capturing writer points into records_, so it is replaced here, before the fixture's
    // members are destroyed.
    logging::Std().SetOutput(logging::FdWriter::Borrow(2));
    fs::remove_all(root_);
  }
  void AddPort(const std::string& entry, const char* name) {
    fs::create_directories(root_ / entry);
    // The temporary stream closes at the end of the statement, so the name is on disk before a
    // search reads it.
    if (name) std::ofstream(root_ / entry / "name") << name << "\n";
  }
  // Entries as the directory lists them.
  std::vector<std::string> Listed() {
    // Unsorted, like the search itself, so a test can predict which of several matching ports is
    // found.
    std::vector<std::string> out;
    DIR* d = ::opendir(root_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }
  base::Result<std::string> Find(const std::string& name) { return findVirtualSerialPath(name, root_, "/dev"); }

  fs::path root_;
  std::vector<std::string> records_;
};

TEST_F(SysfsTree, FindsThePortWhoseNameContainsTheWantedName) {
  AddPort("vport0p1", "org.qemu.guest_agent.0");
  AddPort("vport1p1", kDefaultPortName);
  auto p = Find(kDefaultPortName);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(*p, "/dev/vport1p1");
  auto none = Find("other.channel");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "could not find virtio port other.channel");
}

// The match is by substring: "kubeproxy.agent.channel.200" contains the default
// "kubeproxy.agent.channel.20", so both named ports qualify. An empty name is found in any
// content, but vport4p1 has no name file and is skipped before the comparison.
TEST_F(SysfsTree, FirstListedMatchWinsAndEmptyNameMatchesAnyNamedPort) {
  AddPort("vport2p1", "kubeproxy.agent.channel.200");
  AddPort("vport3p1", kDefaultPortName);
  AddPort("vport4p1", nullptr);
  std::string first_named;
  for (const auto& e : Listed()) {
    if (e != "vport4p1") {
      first_named = e;
      break;
    }
  }
  auto p = Find(kDefaultPortName);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/dev/" + first_named);
  auto any = Find("");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(*any, "/dev/" + first_named);
}

TEST_F(SysfsTree, PortWithoutNameFileIsSkippedWithARecord) {
  AddPort("vport0p1", nullptr);
  AddPort("vport0p2", "org.qemu.guest_agent.0");
  AddPort("vport0p3", kDefaultPortName);
  auto p = Find(kDefaultPortName);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/dev/vport0p3");
  // The first search may have returned at vport0p3 without reaching vport0p1, so only the failing
  // search below is sure to log the skip.
  records_.clear();
  ASSERT_FALSE(Find("absent.channel").ok());  // visits every entry
  std::string want = "level=info msg=Skip parsing of non-existent file. file:" + (root_ / "vport0p1" / "name").string() + "\n";
  EXPECT_NE(std::find(records_.begin(), records_.end(), want), records_.end()) << (records_.empty() ? "" : records_[0]);
}

// Whatever order the directory lists its entries in, the search reaches
// the port whose name cannot be read, and stops there with the read error.
TEST_F(SysfsTree, OtherReadFailuresStopTheSearch) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, const char*>> others;  // entry, name file (null: none)
  };
  // No other port may match here: a match listed before the broken port would end the search with
  // success.
  const Case cases[] = {
      {"the broken port alone", {}},
      {"beside ports that do not match", {{"vport0p2", "org.qemu.guest_agent.0"}, {"vport0p3", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // Opening a directory read-only works and the read then fails with EISDIR; only ENOENT lets
    // the search go on.
    fs::create_directories(root_ / "vport0p1" / "name");  // reading a directory fails
    for (const auto& [entry, name] : c.others) AddPort(entry, name);
    auto p = Find(kDefaultPortName);
    ASSERT_FALSE(p.ok()) << *p;
    EXPECT_EQ(p.error().Text(), "read " + (root_ / "vport0p1" / "name").string() + ": is a directory");
  }
  auto missing = findVirtualSerialPath("x", (root_ / "absent").string(), "/dev");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + (root_ / "absent").string() + ": no such file or directory");
}

TEST_F(SysfsTree, NewSerialPortRetriesUntilThePortShowsUp) {
  int sleeps = 0;
  Options o;
  o.sysfs_root = root_;
  o.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(50));
    // Sixty searches fail, each followed by a pause; the port appears in the 60th pause and the
    // 61st search finds it.
    if (++sleeps == 60) AddPort("vport0p1", kDefaultPortName);  // about 3 s in
  };
  auto b = NewSerialPort(kDefaultPortName, o);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(sleeps, 60);
  EXPECT_EQ(static_cast<serialPortConn&>(**b).serialDevPath(), "/dev/vport0p1");
  EXPECT_EQ(records_.back(), "level=info msg=successfully create serialport listener from /dev/vport0p1\n");
}

TEST_F(SysfsTree, NewSerialPortGivesUpAfterTwoHundredAttempts) {
  int attempts = 0;
  Options o;
  o.sysfs_root = root_;
  o.sleep = [&](std::chrono::milliseconds) { attempts++; };
  // The quote in the name shows that the outer phrase escapes it while the wrapped search error
  // carries it raw.
  auto b = NewSerialPort("kube\"proxy", o);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(attempts, 199);  // no pause after the last attempt
  EXPECT_EQ(b.error().Text(), "serial port \"kube\\\"proxy\" not found: could not find virtio port kube\"proxy");
  // A missing sysfs directory is retried like a missing port, and the last attempt's error is the
  // one reported.
  o.sysfs_root = (root_ / "absent").string();
  auto no_dir = NewSerialPort(kDefaultPortName, o);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().Text(), "serial port \"kubeproxy.agent.channel.20\" not found: open " +
                                       (root_ / "absent").string() + ": no such file or directory");
}

}  // namespace
}  // namespace serialport
