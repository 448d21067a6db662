/*
 * Opens Unix and vsock stream connections, and converts the address and duration texts that go
 * with them. Both dial functions name their target, hand the address and time-out to base::Dial,
 * and pass a failure through DialError, so their messages share the form "connect <target>:
 * <cause>". The two public parsers accept a text only as a whole and quote it in their errors.
 */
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
#include "base/socket.h"

namespace tools {
namespace {

base::Error ConnectError(const std::string& target, base::Error cause) {
  return base::Error::Wrap("connect " + target, std::move(cause));
}

// base::Dial's failure in the tools' words: "connect <target>: <cause>".
base::Error DialError(const std::string& target, const base::Error& e, std::chrono::milliseconds timeout) {
  // The time-out is recognised by its exact text, so this depends on base::Dial reporting
  // kDialDeadline unchanged. The message then gives the limit that was asked for.
  if (e.Text() == base::kDialDeadline) {
    return ConnectError(target, base::Error("connection timed out after " + FormatDuration(timeout)));
  }
  return ConnectError(target, base::StepCause(e));
}

base::Result<uint32_t> ParseU32(std::string_view text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first non-digit, so the end must be compared to reject "1:2"
  // or "3x".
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
  // With no colon this is npos, and the substr below then takes the whole text as the CID. With
  // "3:1:2" the port text is "1:2", which ParseU32 refuses.
  const size_t colon = text.find(':');
  auto cid = ParseU32(text.substr(0, colon));
  if (!cid.ok()) return bad();
  a.cid = *cid;
  if (colon == std::string_view::npos) {
    // Zero means that the caller gave no default, so the port is required.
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
  if (path.empty() || path.size() > base::kMaxUnixPath) {
    return ConnectError(target, base::Error("socket path is empty or too long"));
  }
  auto fd = base::Dial(base::SocketAddress::Unix(path), timeout);
  if (!fd.ok()) return DialError(target, fd.error(), timeout);
  return fd;
}

base::Result<base::Fd> DialVsock(const VsockAddress& address, std::chrono::milliseconds timeout) {
  const std::string target = "vsock:" + std::to_string(address.cid) + ":" + std::to_string(address.port);
  auto fd = base::Dial(base::SocketAddress::Vsock(address.cid, address.port), timeout);
  if (!fd.ok()) return DialError(target, fd.error(), timeout);
  return fd;
}

base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const auto bad = [&] { return base::Error("bad duration \"" + std::string(text) + "\" (e.g. 10s, 500ms, 2m)"); };
  // Only digits and dots are taken, so strtod never sees a sign, an exponent or "inf": "1e3s"
  // splits into "1" and the unknown unit "e3s".
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  if (i == 0) return bad();
  double value = 0;
  // strtod needs a terminated string, which a string_view doesn't promise.
  const std::string number(text.substr(0, i));
  char* end = nullptr;
  value = std::strtod(number.c_str(), &end);
  // Catches a number that strtod leaves early: "1.2.3" stops after "1.2", and "." converts
  // nothing.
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
  // Written as a negation so that NaN fails too. The upper bound also keeps the cast below within
  // int64_t.
  if (!(ms > 0) || ms > 1e12) return bad();
  // Rounds up so that a small positive time doesn't become zero: "0.2ms" gives 1 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(ms)));
}

std::string FormatDuration(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  char buf[48];
  // Whole seconds come first, so 0 prints as "0s" and 60000 as "60s".
  if (ms % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(ms / 1000));
  } else if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%lldms", static_cast<long long>(ms));
  } else {
    // Three significant digits: 1500 gives "1.5s" and 12345 gives "12.3s".
    std::snprintf(buf, sizeof buf, "%.3gs", static_cast<double>(ms) / 1000);
  }
  return buf;
}

}  // namespace tools
