#include "tools/common/dial.h"

#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/io.h"

namespace tools {
namespace {

using Clock = std::chrono::steady_clock;

base::Error ConnectError(const std::string& target, base::Error cause) {
  return base::Error::Wrap("connect " + target, std::move(cause));
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Connects fd (non-blocking while connecting) and returns it blocking again.
// A Unix socket whose listener's backlog is full answers EAGAIN at once; we
// retry that until the deadline, since the server may still drain it.
base::Status ConnectBounded(int fd, const sockaddr* sa, socklen_t len, std::chrono::milliseconds timeout,
                            const std::string& target) {
  const auto deadline = Clock::now() + timeout;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ConnectError(target, base::LastSysError());
  const auto timed_out = [&] {
    return ConnectError(target, base::Error("connection timed out after " + FormatDuration(timeout)));
  };
  for (;;) {
    if (::connect(fd, sa, len) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (RemainingMs(deadline) == 0) return timed_out();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (err != EINPROGRESS) return ConnectError(target, base::Error::Sys(err));
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, RemainingMs(deadline));
    } while (n < 0 && errno == EINTR && RemainingMs(deadline) > 0);
    if (n < 0) return ConnectError(target, base::LastSysError());
    if (n == 0) return timed_out();
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) < 0) {
      return ConnectError(target, base::LastSysError());
    }
    if (so_error != 0) return ConnectError(target, base::Error::Sys(so_error));
    break;
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return ConnectError(target, base::LastSysError());
  return base::Ok();
}

base::Result<uint32_t> ParseU32(std::string_view text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return base::Error("not an unsigned 32-bit number");
  }
  return v;
}

}  // namespace

base::Result<VsockAddress> ParseVsockAddress(std::string_view text, uint32_t default_port) {
  const auto bad = [&] {
    return base::Error("bad vsock address \"" + std::string(text) + "\" (want CID" +
                       (default_port ? "[:PORT]" : ":PORT") + ")");
  };
  VsockAddress a;
  const size_t colon = text.find(':');
  auto cid = ParseU32(text.substr(0, colon));
  if (!cid.ok()) return bad();
  a.cid = *cid;
  if (colon == std::string_view::npos) {
    if (default_port == 0) return bad();
    a.port = default_port;
    return a;
  }
  auto port = ParseU32(text.substr(colon + 1));
  if (!port.ok()) return bad();
  a.port = *port;
  return a;
}

base::Result<base::Fd> DialUnixTimeout(const std::string& path, std::chrono::milliseconds timeout) {
  const std::string target = "unix:" + path;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return ConnectError(target, base::Error("socket path is empty or too long"));
  }
  path.copy(sa.sun_path, path.size());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ConnectError(target, base::LastSysError());
  BASE_RETURN_IF_ERROR(ConnectBounded(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, timeout, target));
  return fd;
}

base::Result<base::Fd> DialVsock(const VsockAddress& address, std::chrono::milliseconds timeout) {
  const std::string target = "vsock:" + std::to_string(address.cid) + ":" + std::to_string(address.port);
  sockaddr_vm sa{};
  sa.svm_family = AF_VSOCK;
  sa.svm_cid = address.cid;
  sa.svm_port = address.port;
  base::Fd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ConnectError(target, base::LastSysError());
  // The kernel's own vsock connect time-out (2 s by default) would cut a
  // longer --timeout short; make it match.
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  (void)::setsockopt(fd.get(), AF_VSOCK, SO_VM_SOCKETS_CONNECT_TIMEOUT, &tv, sizeof tv);
  BASE_RETURN_IF_ERROR(ConnectBounded(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, timeout, target));
  return fd;
}

base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const auto bad = [&] { return base::Error("bad duration \"" + std::string(text) + "\" (e.g. 10s, 500ms, 2m)"); };
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  if (i == 0) return bad();
  double value = 0;
  const std::string number(text.substr(0, i));
  char* end = nullptr;
  value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return bad();
  const std::string_view unit = text.substr(i);
  double ms;
  if (unit.empty() || unit == "s") {
    ms = value * 1000;
  } else if (unit == "ms") {
    ms = value;
  } else if (unit == "m") {
    ms = value * 60000;
  } else if (unit == "h") {
    ms = value * 3600000;
  } else {
    return bad();
  }
  if (!(ms > 0) || ms > 1e12) return bad();
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(ms)));
}

std::string FormatDuration(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  char buf[48];
  if (ms % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(ms / 1000));
  } else if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ms));
  } else {
    std::snprintf(buf, sizeof buf, "%.3gs", static_cast<double>(ms) / 1000);
  }
  return buf;
}

}  // namespace tools
