// The local side of `cp -r`: the regular files of a directory tree in a
// fixed order, and what the copy leaves out. Symbolic links are not
// followed (a link may point out of the tree or back into it); they, and
// FIFOs, sockets and devices, are listed as skipped. The agent creates
// directories only for the files it writes, so directories without a
// regular file anywhere below them are listed too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrelctl {

struct LocalTree {
  struct File {
    std::string rel;    // path below the root, "/"-separated, e.g. "a/b/f.txt"
    uint64_t size = 0;  // at listing time
  };
  struct Entry {
    std::string rel;   // "" is the root itself
    std::string why;   // e.g. "a symbolic link", or the error text
  };
  std::vector<File> files;         // sorted by rel (byte order)
  std::vector<Entry> skipped;      // symbolic links and special files
  std::vector<std::string> empty;  // directories with no regular file below; only the topmost of each such subtree
  std::vector<Entry> unreadable;   // directories that could not be listed (their contents are not known)
  uint64_t total_bytes = 0;        // sum of files' sizes
};

// Lists the tree at root (a directory; a symbolic link given as root is
// followed). Never fails as a whole: what cannot be read is in unreadable.
LocalTree ListTree(const std::string& root);

}  // namespace ostrelctl
