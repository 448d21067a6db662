/*
 * Turns address text into a ListenAddress, and that into a listening socket. ParseAddress works on
 * the text alone and touches neither sockets nor files; Listen then chooses the socket family by
 * kind, with the same options for both. Bad input comes back as an error value.
 */
#include "ostrel/ttrpc/address.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
// linux/vm_sockets.h needs sys/socket.h first.
#include <linux/vm_sockets.h>

#include <charconv>
#include <cstring>

#include "base/io.h"
#include "base/socket.h"

namespace ttrpc {
namespace {

constexpr int kBacklog = 10;

base::Error Invalid(std::string_view address, std::string_view why) {
  return base::Error("invalid address \"" + std::string(address) + "\": " + std::string(why));
}

base::Result<uint32_t> ParsePort(std::string_view address, std::string_view text) {
  uint32_t port = 0;
  // The whole text must be digits: "80x" stops early, so end falls short, and "4294967296" sets ec
  // as out of range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Invalid(address, "port is not an unsigned 32-bit number");
  }
  return port;
}

// The agent's listeners: small backlog, address reuse, non-blocking (the
// accept loop waits in poll).
constexpr base::ListenOptions kListen{.backlog = kBacklog, .reuse_address = true, .nonblocking = true};

base::Result<base::Fd> ListenVsock(uint32_t port) {
  return base::Listen(base::SocketAddress::Vsock(VMADDR_CID_ANY, port), kListen);
}

base::Result<base::Fd> ListenUnixPath(const std::string& path) {
  // ParseAddress does not check the length, so an overlong path fails only here, before the file
  // system is touched.
  if (path.empty() || path.size() > base::kMaxUnixPath) return base::Error("unix socket path empty or too long");
  struct stat st;
  // Binding to a name that exists fails, so an old socket file has to go first. lstat does not
  // follow links: a symbolic link or a regular file is left in place.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  return base::Listen(base::SocketAddress::Unix(path), kListen);
}

}  // namespace

base::Result<ListenAddress> ParseAddress(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos) return Invalid(address, "no scheme");
  const std::string_view scheme = address.substr(0, sep);
  const std::string_view rest = address.substr(sep + 3);
  ListenAddress out;
  if (scheme == "unix") {
    if (rest.empty()) return Invalid(address, "empty path");
    out.kind = ListenAddress::Kind::kUnix;
    out.path = std::string(rest);
    return out;
  }
  if (scheme != "vsock") return Invalid(address, "scheme is neither vsock nor unix");
  const size_t colon = rest.find(':');
  // Exactly one colon is allowed. The text before it is not checked, so ":2048" passes too.
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    return Invalid(address, "want HOST:PORT");
  }
  auto port = ParsePort(address, rest.substr(colon + 1));
  if (!port.ok()) return std::move(port).error();
  out.kind = ListenAddress::Kind::kVsock;
  out.port = *port;
  return out;
}

base::Result<base::Fd> Listen(const ListenAddress& address) {
  if (address.kind == ListenAddress::Kind::kUnix) return ListenUnixPath(address.path);
  return ListenVsock(address.port);
}

}  // namespace ttrpc
