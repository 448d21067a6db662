/*
 * Carries a local file into the guest and checks the result, over one descriptor opened by
 * OpenLocal. FindResumePoint gives the offset that SendFile starts from, and VerifyCopy reads the
 * finished destination back. The size recorded at opening is the reference for all three. Local
 * reads use pread with explicit offsets, so the steps share the descriptor without depending on
 * its file position.
 */
#include "tools/ostrelctl/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/error.h"
#include "ostrel/ops/file_ops.h"
#include "protocols/agent.pb.h"
#include "tools/common/exit_codes.h"

namespace ostrelctl {
namespace {

using tools::kExitFailed;

// Reads n bytes at offset into *data, fewer only where the file ends.
base::Status ReadAt(int fd, uint64_t offset, size_t n, std::string* data) {
  data->resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, data->data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      const int err = base::LastErrno();
      // An interrupted read moved nothing: got is unchanged and the same range is asked for again.
      if (err == EINTR) continue;
      return base::Error::Sys(err);
    }
    // End of file is no error here; callers find a short read by comparing sizes.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  data->resize(got);
  return base::Ok();
}

}  // namespace

base::Result<LocalFile> OpenLocal(const std::string& path, bool follow_link) {
  // O_NONBLOCK keeps open from waiting for a FIFO's writer. O_NOFOLLOW concerns the last path
  // component only; links in the directories above are still followed.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  base::Fd fd(::open(path.c_str(), flags));
  if (!fd) return base::Error(path + ": " + base::LastSysError().Text());
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the file that will be read
  // even if the path is replaced.
  if (::fstat(fd.get(), &st) != 0) return base::Error(path + ": " + base::LastSysError().Text());
  if (!S_ISREG(st.st_mode)) return base::Error(path + " is not a regular file");
  return LocalFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

Outcome FindResumePoint(Agent& agent, std::optional<std::chrono::milliseconds> timeout, const LocalFile& local,
                        const GuestTarget& target, uint64_t chunk, ResumePoint* point) {
  *point = {};
  // Must give the same path the agent writes to, or the leftover is not found.
  const std::string tmp = ops::TemporaryPath(target.Destination());
  oam::ReadFileByOffsetRequest req;
  req.set_path(tmp);
  // No data is wanted, only file_size.
  req.set_length(0);
  oam::ReadFileByOffsetResponse resp;
  if (Outcome o = agent.Do("ReadFileByOffset", req, &resp, timeout); !o.ok()) {
    // Missing, or nothing the agent can read: a fresh copy (starting at 0
    // replaces whatever is there).
    return o.code == kExitFailed ? Outcome{} : o;
  }
  const uint64_t s = resp.file_size();
  if (s == 0) return {};
  if (s > local.size) {
    point->note = "the temporary file " + tmp + " holds " + std::to_string(s) + " bytes, more than the local " +
                  std::to_string(local.size) + ": starting from byte 0";
    return {};
  }
  // The last piece before s must be the local file's: a cheap check (one
  // read of at most a chunk) that catches a temporary file of another file.
  const uint64_t n = std::min(s, chunk);
  std::string guest;
  // With s = 2500000 and a chunk of 1048576 this reads from 1451424; with s = 1000 it reads the
  // whole temporary file from 0. Pieces are appended because the range may arrive in several.
  Outcome read = ReadRange(agent, timeout, tmp, s - n, n, [&](const std::string& data) {
    guest += data;
    return Outcome{};
  });
  // A transport failure ends the copy. A refusal by the agent counts as a mismatch below and costs
  // only a restart.
  if (!read.ok() && read.code != kExitFailed) return read;
  std::string mine;
  if (!read.ok() || guest.size() != n || !ReadAt(local.fd.get(), s - n, n, &mine).ok() || mine != guest) {
    point->note = "the temporary file " + tmp + " does not match the local file before byte " + std::to_string(s) +
                  ": starting from byte 0";
    return {};
  }
  point->offset = s;
  return {};
}

Outcome SendFile(Agent& agent, std::optional<std::chrono::milliseconds> timeout, const LocalFile& local,
                 const std::string& path, uint64_t from, const GuestTarget& target, uint64_t chunk,
                 const std::function<void(uint64_t)>& sent, bool* local_failure) {
  *local_failure = false;
  std::string data;
  uint64_t offset = from;
  do {  // a file of size 0 is one call with no data
    // Needs offset <= local.size, or the subtraction wraps, and chunk > 0, or the loop never
    // advances. With 2500000 bytes and a chunk of 1000000 the calls carry 1000000, 1000000 and
    // 500000.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, local.size - offset));
    if (auto st = ReadAt(local.fd.get(), offset, n, &data); !st.ok()) {
      *local_failure = true;
      return {kExitFailed, "read " + path + ": " + st.error().Text()};
    }
    // Without this stop, a file cut short would give empty reads and the offset would stay where
    // it is.
    if (data.size() < n) {
      *local_failure = true;
      return {kExitFailed, path + " shrank while it was being copied"};
    }
    oam::CopyFileRequest req;
    req.set_dir(target.dir);
    req.set_file_name(target.name);
    // The full size goes into every call, since the agent compares it with the temporary file to
    // know when to rename.
    req.set_file_size(static_cast<int64_t>(local.size));
    req.set_offset(static_cast<int64_t>(offset));
    req.set_data(data);
    oam::Empty resp;
    if (Outcome o = agent.Do("CopyFile", req, &resp, timeout); !o.ok()) return o;
    offset += data.size();
    sent(offset);
  } while (offset < local.size);
  return {};
}

Outcome VerifyCopy(Agent& agent, std::optional<std::chrono::milliseconds> timeout, const LocalFile& local,
                   const std::string& guest) {
  uint64_t pos = 0;
  std::string mine;
  Outcome o = ReadRange(agent, timeout, guest, 0, std::nullopt, [&](const std::string& data) -> Outcome {
    mine.assign(data.size(), '\0');
    const ssize_t n = ::pread(local.fd.get(), mine.data(), mine.size(), static_cast<off_t>(pos));
    if (n < 0) return {kExitFailed, "verify: read the local file: " + base::LastSysError().Text()};
    mine.resize(static_cast<size_t>(n));
    // Stops at the end of the shorter side, so a guest file longer than the local one also
    // differs: 10 local bytes against 12 give byte 10.
    const auto diff = std::mismatch(mine.begin(), mine.end(), data.begin(), data.end());
    if (diff.second != data.end() || diff.first != mine.end()) {
      // Positions count from 0 over the whole file: a difference at index 5 of a piece starting at
      // 1048576 is byte 1048581.
      return {kExitFailed, "verify: " + guest + " differs from the local file at byte " +
                               std::to_string(pos + static_cast<uint64_t>(diff.second - data.begin()))};
    }
    pos += data.size();
    return {};
  });
  if (!o.ok()) return o;
  // A guest file that is only the beginning of the local one matches in each piece; the total
  // shows it.
  if (pos != local.size) {
    return {kExitFailed, "verify: " + guest + " holds " + std::to_string(pos) + " bytes, the local file " +
                             std::to_string(local.size)};
  }
  return {};
}

}  // namespace ostrelctl
