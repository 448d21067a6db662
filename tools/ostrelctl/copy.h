// Copying one local file into the guest with CopyFile, the pieces `cp`
// builds on: opening the local file, finding where a resumed copy can
// start, sending the bytes in chunks, and reading the copy back.
//
// The agent writes every chunk into the destination's temporary path (see
// TemporaryPath in ostrel/ops/file_ops.h) and renames it onto the
// destination once the temporary file's size equals the call's file_size.
// It keeps no state between calls, so what an interrupted copy leaves is
// the temporary file alone, and a copy can go on from its size.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "tools/ostrelctl/agent.h"

namespace ostrelctl {

// Where a file goes: the agent forms the destination as dir + "/" + name.
struct GuestTarget {
  std::string dir;
  std::string name;
  std::string Destination() const { return dir + "/" + name; }
};

struct LocalFile {
  base::Fd fd;
  uint64_t size = 0;
};

// Opens a regular file for reading, following a symbolic link only when
// follow_link is set. A FIFO or device is refused without waiting on it.
// Error texts: "<path>: <system error>", "<path> is not a regular file".
base::Result<LocalFile> OpenLocal(const std::string& path, bool follow_link);

// Where a resumed copy of a local file of `size` bytes starts: the size s of
// the temporary file the agent holds for the target, when 0 < s <= size and
// the temporary file's last min(s, chunk) bytes equal the local file's bytes
// before s (the bytes before those are trusted to be the same file);
// otherwise 0. `note` is set, as one line to print, when a temporary file
// exists but is not used. A temporary file the agent cannot read (missing,
// not a regular file) means 0, silently.
struct ResumePoint {
  uint64_t offset = 0;
  std::string note;
};
Outcome FindResumePoint(Agent& agent, std::optional<std::chrono::milliseconds> timeout, const LocalFile& local,
                        const GuestTarget& target, uint64_t chunk, ResumePoint* point);

// Sends bytes [from, size) of the local file (named `path` in error texts)
// with CopyFile calls of at most `chunk` bytes; at least one call is made
// (from == size sends no data and lets the agent complete the file).
// sent(offset) is told the position after each successful call. Errors:
// the agent's (kExitFailed, kExitTransport), or a local read failure
// (kExitFailed, "read <path>: <error>", "<path> shrank while it was being
// copied") with *local_failure set.
Outcome SendFile(Agent& agent, std::optional<std::chrono::milliseconds> timeout, const LocalFile& local,
                 const std::string& path, uint64_t from, const GuestTarget& target, uint64_t chunk,
                 const std::function<void(uint64_t)>& sent, bool* local_failure);

// Reads the guest file back and compares it with the local file. A
// difference fails (kExitFailed) with "verify: <guest> differs from the
// local file at byte N" or "verify: <guest> holds N bytes, the local file M".
Outcome VerifyCopy(Agent& agent, std::optional<std::chrono::milliseconds> timeout, const LocalFile& local,
                   const std::string& guest);

}  // namespace ostrelctl
