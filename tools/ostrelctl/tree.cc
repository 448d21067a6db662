/*
 * Walks a local directory depth first and sorts its entries into files to copy, skipped entries,
 * empty directories and unreadable paths. ListTree runs one Walker, whose Take starts the
 * recursion at the root and orders the result. Paths are relative to the root, and "" is the root
 * itself.
 */
#include "tools/ostrelctl/tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/error.h"

namespace ostrelctl {
namespace {

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// Expects a mode that is neither a regular file nor a directory; Walk handles those two first.
const char* Kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The names in a directory, sorted; false (with *error) when it cannot be read.
bool ReadNames(const std::string& path, std::vector<std::string>* names, std::string* error) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    *error = base::LastSysError().Text();
    return false;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, so sorting makes the walk repeatable.
  std::sort(names->begin(), names->end());
  return true;
}

// Good for one walk: Take moves the collected tree out.
class Walker {
 public:
  explicit Walker(const std::string& root) : root_(root) {}

  // Lists directory rel (known to be one); true when a regular file lies
  // somewhere below it.
  bool Walk(const std::string& rel) {
    const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
    std::vector<std::string> names;
    std::string error;
    if (!ReadNames(path, &names, &error)) {
      tree_.unreadable.push_back({rel, error});
      return true;  // its contents are unknown: not reported as empty
    }
    bool any = false;
    std::vector<std::string> empty_children;
    for (const std::string& name : names) {
      const std::string child = Join(rel, name);
      struct stat st {};
      // lstat does not follow links, so a link to a directory is skipped rather than entered and
      // cannot cause a loop.
      if (::lstat((root_ + "/" + child).c_str(), &st) != 0) {
        tree_.unreadable.push_back({child, base::LastSysError().Text()});
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        tree_.files.push_back({child, static_cast<uint64_t>(st.st_size)});
        tree_.total_bytes += static_cast<uint64_t>(st.st_size);
        any = true;
      } else if (S_ISDIR(st.st_mode)) {
        const size_t before = tree_.empty.size();
        if (Walk(child)) {
          any = true;
        } else {
          // Only the topmost directory of an empty subtree is reported.
          tree_.empty.resize(before);
          empty_children.push_back(child);
        }
      } else {
        tree_.skipped.push_back({child, Kind(st.st_mode)});
      }
    }
    // Empty children are listed only if this directory has a file below it; otherwise the caller
    // reports this directory in their place. With a/empty/deeper and a file in a/b, only a/empty
    // is listed.
    if (any) tree_.empty.insert(tree_.empty.end(), empty_children.begin(), empty_children.end());
    return any;
  }

  LocalTree Take() {
    // No parent can report the root, so it is added here.
    if (!Walk("")) tree_.empty.push_back("");
    // Walk order differs from path order: directory "a" is visited before "a.txt", yet "a.txt"
    // sorts before "a/x" because '.' precedes '/'.
    std::sort(tree_.files.begin(), tree_.files.end(),
              [](const LocalTree::File& a, const LocalTree::File& b) { return a.rel < b.rel; });
    std::sort(tree_.empty.begin(), tree_.empty.end());
    return std::move(tree_);
  }

 private:
  const std::string root_;
  LocalTree tree_;
};

}  // namespace

LocalTree ListTree(const std::string& root) { return Walker(root).Take(); }

}  // namespace ostrelctl
