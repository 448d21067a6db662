#include "pkg/netlink/socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/io.h"
#include "pkg/netlink/wire.h"

namespace netlink {

namespace {

// A first buffer that holds a whole datagram of any dump the kernel pages by
// its default size; larger datagrams grow it (see ReceiveDatagram).
constexpr size_t kInitialBuffer = 32 * 1024;

// The kernel's errno values are below 4096 (MAX_ERRNO).
constexpr int32_t kMaxErrno = 4095;

std::string Format(const char* fmt, long a, long b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// The error of an NLMSG_ERROR / NLMSG_DONE code: a negative errno. Any other
// value (a forged or corrupt answer; -INT32_MIN does not even exist) is
// reported as such instead of being negated.
base::Error AnswerError(int32_t code) {
  if (code < 0 && code >= -kMaxErrno) return base::Error::Sys(-code);
  return base::Error("netlink answer with error code " + std::to_string(code) + ", not an errno");
}

}  // namespace

base::Result<BoundSocket> OpenBound(int bus, uint32_t groups, int extra_flags) {
  base::Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | extra_flags, bus));
  if (!fd.valid()) return base::LastSysError();
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  addr.nl_pid = 0;  // the kernel picks a free port id
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return base::LastSysError();
  socklen_t len = sizeof addr;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) return base::LastSysError();
  if (len != sizeof addr || addr.nl_family != AF_NETLINK) return base::Error::Sys(EINVAL);
  return BoundSocket{std::move(fd), addr.nl_pid};
}

base::Result<Socket> Socket::Open(int bus) {
  auto bound = OpenBound(bus);
  if (!bound.ok()) return std::move(bound).error();
  return Socket(std::move(*bound));
}

Socket::Socket(BoundSocket bound)
    : fd_(std::move(bound.fd)), port_id_(bound.port_id), buf_(kInitialBuffer) {
  // Start from a sequence number unlikely to match a stale answer of an
  // earlier socket that held the same port id.
  seq_ = static_cast<uint32_t>(time(nullptr));
}

Socket::Socket(Socket&& other) noexcept = default;
Socket& Socket::operator=(Socket&& other) noexcept = default;
Socket::~Socket() = default;

int Socket::fd_for_test() const { return fd_.get(); }

void Socket::Close() { fd_.reset(); }

static base::Status SetTimeout(const base::Fd& fd, int opt, std::chrono::milliseconds t) {
  if (!fd.valid()) return base::Error::Sys(EBADF);
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  if (setsockopt(fd.get(), SOL_SOCKET, opt, &tv, sizeof tv) < 0) {
    return base::LastSysError();
  }
  return base::Ok();
}

base::Status Socket::SetSendTimeout(std::chrono::milliseconds t) { return SetTimeout(fd_, SO_SNDTIMEO, t); }
base::Status Socket::SetReceiveTimeout(std::chrono::milliseconds t) { return SetTimeout(fd_, SO_RCVTIMEO, t); }

base::Status Socket::SendRequest(Request& req) {
  if (req.overflowed()) return base::Error("netlink request too large");
  if (!fd_.valid()) return base::Error::Sys(EBADF);
  nlmsghdr* nlh = req.header();
  nlh->nlmsg_seq = ++seq_;
  nlh->nlmsg_pid = 0;  // from us to the kernel
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = sendto(fd_.get(), nlh, nlh->nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (n >= 0) return base::Ok();
    const int err = base::LastErrno();
    if (err != EINTR) return base::Error::Sys(err);
  }
}

base::Result<size_t> Socket::ReceiveDatagram() {
  for (;;) {
    if (!fd_.valid()) return base::Error("Socket got closed on receive");
    int fd = fd_.get();
    // Peek first so a datagram larger than the buffer grows the buffer
    // instead of being cut (a cut netlink datagram is lost for good).
    ssize_t n = recv(fd, buf_.data(), buf_.size(), MSG_PEEK | MSG_TRUNC);
    if (n >= 0 && static_cast<size_t>(n) > buf_.size()) {
      buf_.resize(static_cast<size_t>(n));
      continue;
    }
    if (n >= 0) n = recv(fd, buf_.data(), buf_.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Error("Socket got closed on receive");
    const int err = base::LastErrno();
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && retry_on_timeout_) continue;
    return base::Error::Sys(err);
  }
}

base::Result<bool> HandleAnswers(const uint8_t* data, size_t len, AnswerState& state,
                                 const Socket::MessageFn& on_message) {
  const bool dump = (state.req_flags & NLM_F_DUMP) == NLM_F_DUMP;
  const bool ack = (state.req_flags & NLM_F_ACK) != 0;
  for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(data); MessageOk(m, len); m = NextMessage(m, &len)) {
    if (m->nlmsg_seq != state.seq) continue;
    if (m->nlmsg_pid != state.port_id) {
      return base::Error(Format("Wrong pid %ld, expected %ld", m->nlmsg_pid, state.port_id));
    }
    if (m->nlmsg_type == NLMSG_ERROR || m->nlmsg_type == NLMSG_DONE) {
      int32_t code = 0;
      if (m->nlmsg_len >= NLMSG_HDRLEN + sizeof code) std::memcpy(&code, NLMSG_DATA(m), sizeof code);
      if (code != 0) return AnswerError(code);
      if (m->nlmsg_type == NLMSG_ERROR && dump) continue;  // a stray ack; the dump ends at DONE
      return true;
    }
    if (m->nlmsg_type == NLMSG_NOOP || m->nlmsg_type == NLMSG_OVERRUN) continue;
    if (m->nlmsg_flags & NLM_F_DUMP_INTR) state.interrupted = true;
    if (!state.interrupted && on_message) BASE_RETURN_IF_ERROR(on_message(m));
    // Without an ack or a dump to wait for, a lone answer ends the exchange.
    if (!dump && !ack && !(m->nlmsg_flags & NLM_F_MULTI)) return true;
  }
  return false;
}

base::Status Socket::ReadAnswers(AnswerState& state, const MessageFn& on_message) {
  for (;;) {
    auto got = ReceiveDatagram();
    if (!got.ok()) return std::move(got).error();
    auto done = HandleAnswers(buf_.data(), *got, state, on_message);
    if (!done.ok()) return std::move(done).error();
    if (*done) return base::Ok();
  }
}

base::Status Socket::Execute(Request& req, const MessageFn& on_message,
                             const std::function<void()>& restart) {
  const uint16_t flags = req.header()->nlmsg_flags;
  for (int attempt = 1;; ++attempt) {
    BASE_RETURN_IF_ERROR(SendRequest(req));
    AnswerState state{req.header()->nlmsg_seq, port_id_, flags};
    BASE_RETURN_IF_ERROR(ReadAnswers(state, on_message));
    if (!state.interrupted) return base::Ok();
    if (attempt >= kDumpRetries) return base::Error::Wrap("dump interrupted", base::Error::Sys(EINTR));
    if (restart) restart();
  }
}

}  // namespace netlink
