// Finding the virtio serial port by the name the host gave it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "pkg/backend/serialport/serialport.h"
#include "pkg/log/logger.h"
#include "pkg/log/text.h"

namespace serialport {

using base::Error;
using base::Result;

namespace {

// The whole content of a small sysfs file.
Result<std::string> ReadSmallFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && base::LastErrno() == EINTR);
  if (fd < 0) return Error::Wrap("open " + path, base::LastSysError());
  base::Fd owner(fd);
  std::string out;
  char buf[512];
  for (;;) {
    auto r = base::ReadSome(fd, buf, sizeof buf);
    if (!r.ok()) return Error::Wrap("read " + path, std::move(r).error());
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

Result<std::vector<std::string>> DirectoryNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error::Wrap("open " + dir, base::LastSysError());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = base::LastErrno();  // readdir's, right after it failed or ended
  ::closedir(d);
  if (err != 0) return Error::Wrap("readdirent " + dir, Error::Sys(err));
  return names;
}

}  // namespace

Result<std::string> findVirtualSerialPath(const std::string& name, const std::string& sysfs_root,
                                          const std::string& dev_root) {
  auto entries = DirectoryNames(sysfs_root);
  if (!entries.ok()) return std::move(entries).error();
  // Directory order, not sorted: with several matching ports the first one
  // listed wins.
  for (const auto& entry : *entries) {
    std::string name_file = sysfs_root + "/" + entry + "/name";
    auto content = ReadSmallFile(name_file);
    if (!content.ok()) {
      // The name file appears only once the host has named the port.
      if (content.error().Errno() == ENOENT) {
        logging::Logger().Infof("Skip parsing of non-existent file. file:%s", name_file.c_str());
        continue;
      }
      return std::move(content).error();
    }
    if (content->find(name) != std::string::npos) return dev_root + "/" + entry;
  }
  return Error("could not find virtio port " + name);
}

Result<std::unique_ptr<backend::BackEnd>> NewSerialPort(const std::string& name, Options options) {
  std::optional<Error> last;
  for (int i = 0; i < options.attempts; i++) {
    auto path = findVirtualSerialPath(name, options.sysfs_root, options.dev_root);
    if (path.ok()) {
      logging::Logger().Infof("successfully create serialport listener from %s", path->c_str());
      return std::unique_ptr<backend::BackEnd>(new serialPortConn(*path, std::move(options)));
    }
    last = std::move(path).error();
    if (i + 1 == options.attempts) break;
    if (options.sleep) {
      options.sleep(options.interval);
    } else {
      std::this_thread::sleep_for(options.interval);
    }
  }
  std::string phrase = "serial port " + logging::Quote(name) + " not found";
  if (!last) return Error(phrase + ": no attempt made");
  return Error::Wrap(phrase, std::move(*last));
}

namespace {

// The session's warnings that a peer can repeat at will, one per frame of
// junk (frames for streams that are gone, or never were): a few kilobytes of
// input would otherwise write a record each.
constexpr std::string_view kLimitedKinds[] = {
    "[WARN] yamux: frame for missing stream: ",
    "[WARN] yamux: Discarding data for stream: ",
};

}  // namespace

size_t yamuxWriter::Write(std::string_view bytes) {
  static logging::RecordLimiter limiter;  // one per second per kind, for the process
  return Write(bytes, limiter);
}

size_t yamuxWriter::Write(std::string_view bytes, logging::RecordLimiter& limiter) {
  logging::Entry entry = logging::Logger();
  for (std::string_view kind : kLimitedKinds) {
    if (bytes.find(kind) == std::string_view::npos) continue;
    uint64_t held = 0;
    if (!limiter.Allow(kind, &held)) return bytes.size();
    if (held > 0) entry = entry.WithField("suppressed", std::to_string(held));
    break;
  }
  entry.Warningf("yamux message: %.*s", static_cast<int>(bytes.size()), bytes.data());
  return bytes.size();
}

}  // namespace serialport
