#include "ostrel/ops/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/fd.h"
#include "ostrel/ops/sys_error.h"
#include "base/quote.h"

namespace ops {
namespace {

constexpr size_t kReadLastBuffer = 8192;

// Stands in for an errno when a positioned write took no byte at all.
constexpr int kWroteNothing = -3;

// A path holding a NUL byte cannot be given to any system call.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent of a path: its last component and the separators around it
// removed; "" for a relative single component, "/" for an absolute one.
std::string_view Parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  path = path.substr(0, slash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string_view("/") : path;
}

// mkdir -p: 0 on success (also when the directory exists), else the errno.
// Only ENOENT leads to creating the parents first; recursion depth is bounded
// by PATH_MAX because longer paths fail with ENAMETOOLONG at once.
int CreateDirAll(std::string_view dir) {
  if (dir.empty()) return 0;
  if (HasNul(dir)) return kNulInPath;
  const std::string path(dir);
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = base::LastErrno();
  if (err != ENOENT) return IsDir(path) ? 0 : err;
  const std::string_view parent = Parent(dir);
  if (parent == dir) return err;
  if (int perr = CreateDirAll(parent); perr != 0) return perr;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  err = base::LastErrno();
  return IsDir(path) ? 0 : err;
}

// Positioned writes until all of data is written; 0 or an errno.
int WriteAllAt(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      const int err = base::LastErrno();
      if (err == EINTR) continue;
      return err;
    }
    if (n == 0) return kWroteNothing;
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

std::string WriteErrorText(int err) {
  return err == kWroteNothing ? "failed to write whole buffer" : OsErrorText(err);
}

AgentError CopyError(std::string message, std::string cause) {
  return AgentError("oam error " + std::move(message), std::move(cause));
}

Result<void> CopyFileUnbounded(const CopyFileArgs& a) {
  std::string destination(a.dir);
  destination += '/';
  destination += a.file_name;
  const std::string tmp = TemporaryPath(destination);

  if (int err = CreateDirAll(a.dir); err != 0) {
    return CopyError("create dir all " + base::Quote(a.dir), OsErrorText(err));
  }
  // The temporary name is predictable and may sit in a directory others can
  // write to: a symbolic link planted there must not be followed (ELOOP), and
  // a FIFO planted there must not block the call (ENXIO without a reader).
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (a.offset == 0 ? O_TRUNC : 0);
  base::Fd fd(HasNul(tmp) ? -1 : ::open(tmp.c_str(), flags, 0666));
  if (!fd) {
    const int err = HasNul(tmp) ? kNulInPath : base::LastErrno();
    return CopyError("open tmp file " + base::Quote(tmp), OsErrorText(err));
  }
  if (int err = WriteAllAt(fd.get(), a.data, a.offset); err != 0) {
    return CopyError("write all", WriteErrorText(err));
  }
  struct stat st;
  if (::stat(tmp.c_str(), &st) != 0) {
    const int err = base::LastErrno();
    return CopyError("stat tmp file", SymbolicErrorText(err));
  }
  if (st.st_size == a.file_size && ::rename(tmp.c_str(), destination.c_str()) != 0) {
    const int err = base::LastErrno();
    return CopyError("rename from " + base::Quote(tmp) + " to " + base::Quote(destination),
                     OsErrorText(err));
  }
  return {};
}

AgentError NotAFile(std::string_view path) {
  return AgentError(base::Quote(path) + " is not a valid file or it does not exists in guest");
}

// Opens for reading without ever blocking: opening a FIFO without a writer,
// or some devices, would otherwise wait for ever. Reads of regular files do
// not look at O_NONBLOCK. O_NOCTTY: a terminal must not become the agent's.
int OpenForReading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

Result<ReadFileByOffsetAnswer> ReadByOffsetUnbounded(std::string_view path, uint64_t length,
                                                     uint64_t offset) {
  const std::string p(path);
  struct stat st;
  // Checked by path first so that nothing but a regular file is ever opened.
  if (HasNul(p) || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NotAFile(path);
  base::Fd fd(OpenForReading(p));
  if (!fd) {
    const int err = base::LastErrno();
    return AgentError("open guest file " + base::Quote(path), OsErrorText(err));
  }
  // Checked again on the descriptor: the path may name something else by now.
  if (::fstat(fd.get(), &st) != 0) {
    const int err = base::LastErrno();
    return AgentError(OsErrorText(err));
  }
  if (!S_ISREG(st.st_mode)) return NotAFile(path);
  ReadFileByOffsetAnswer answer;
  answer.file_size = static_cast<uint64_t>(st.st_size);
  // One read, capped so the answer fits one frame; the client continues at
  // offset + data.size() as it does after any short read.
  answer.data.resize(static_cast<size_t>(std::min<uint64_t>(length, kMaxAnswerBytes)));
  ssize_t n;
  int err = 0;
  do {
    n = ::pread(fd.get(), answer.data.data(), answer.data.size(), static_cast<off_t>(offset));
    err = n < 0 ? base::LastErrno() : 0;
  } while (err == EINTR);
  if (n < 0) {
    return AgentError("read " + base::Quote(path) + " at " + std::to_string(offset),
                      OsErrorText(err));
  }
  answer.data.resize(static_cast<size_t>(n));
  return answer;
}

AgentError ReadLastTooLarge(std::string_view path, uint64_t start) {
  return AgentError::ResourceExhausted("read last of " + base::Quote(path) + " from position " +
                                       std::to_string(start) + " exceeds the answer limit of " +
                                       std::to_string(kMaxAnswerBytes) + " bytes");
}

// Reads to the end of the file. A source that has nothing more now (a FIFO
// or terminal, opened non-blocking) ends the answer with what it gave; with
// nothing at all, the call fails with the would-block error.
Result<std::string> ReadToEnd(int fd, std::string_view path, uint64_t start) {
  std::string data;
  char buf[kReadLastBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = base::LastErrno();
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && !data.empty()) return data;
      return AgentError("read to end", OsErrorText(err));
    }
    if (n == 0) return data;
    // Endless or growing files (/dev/zero, a busy log) stop here instead of
    // filling memory with an answer no client could receive.
    if (data.size() + static_cast<size_t>(n) > kMaxAnswerBytes) {
      return ReadLastTooLarge(path, start);
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadLastUnbounded(std::string_view path, uint64_t length) {
  const std::string p(path);
  struct stat st;
  if (HasNul(p) || ::stat(p.c_str(), &st) != 0) {
    const int err = HasNul(p) ? kNulInPath : base::LastErrno();
    return AgentError("metadata", OsErrorText(err));
  }
  base::Fd fd(OpenForReading(p));
  if (!fd) {
    const int err = base::LastErrno();
    return AgentError("open persist file " + p, OsErrorText(err));
  }
  // The size of what was opened, which is what is read.
  if (::fstat(fd.get(), &st) != 0) {
    const int err = base::LastErrno();
    return AgentError("metadata", OsErrorText(err));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t start = length >= size ? 0 : size - length;
  // A fresh descriptor is at 0 already; not seeking there lets FIFOs and
  // terminals (size 0, not seekable) answer with what they hold.
  if (start > 0 && ::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    const int err = base::LastErrno();
    return AgentError(OsErrorText(err));
  }
  if (size - start > kMaxAnswerBytes) return ReadLastTooLarge(path, start);
  return ReadToEnd(fd.get(), path, start);
}

}  // namespace

std::string TemporaryPath(std::string_view destination) {
  // The last component, ignoring trailing separators and "." components.
  size_t end = destination.size();
  for (;;) {
    while (end > 1 && destination[end - 1] == '/') --end;
    if (end >= 2 && destination[end - 1] == '.' && destination[end - 2] == '/') {
      end -= 2;
      continue;
    }
    break;
  }
  const size_t slash = destination.substr(0, end).rfind('/');
  const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = destination.substr(begin, end - begin);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::string(destination);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string tmp(destination.substr(0, begin + dot));
  tmp += ".tmp";
  return tmp;
}

Result<void> copy_file(const CopyFileArgs& args) {
  Result<void> r = CopyFileUnbounded(args);
  if (!r.ok()) return BoundToAnswer(std::move(r).error());
  return r;
}

Result<ReadFileByOffsetAnswer> read_file_by_offset(std::string_view path, uint64_t length,
                                                   uint64_t offset) {
  auto r = ReadByOffsetUnbounded(path, length, offset);
  if (!r.ok()) return BoundToAnswer(std::move(r).error());
  return r;
}

Result<std::string> read_last(std::string_view path, uint64_t length) {
  auto r = ReadLastUnbounded(path, length);
  if (!r.ok()) return BoundToAnswer(std::move(r).error());
  return r;
}

}  // namespace ops
