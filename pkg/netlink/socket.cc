#include "pkg/netlink/socket.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/io.h"

namespace netlink {

namespace {

// A first buffer that holds a whole datagram of any dump the kernel pages by
// its default size; larger datagrams grow it (see ReceiveDatagram).
constexpr size_t kInitialBuffer = 32 * 1024;

std::string Format(const char* fmt, long a, long b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

}  // namespace

base::Result<Socket> Socket::Open(int bus) {
  mnl_socket* nl = mnl_socket_open2(bus, SOCK_CLOEXEC);
  if (nl == nullptr) return base::LastSysError();
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    base::Error err = base::LastSysError();
    mnl_socket_close(nl);
    return err;
  }
  return Socket(nl);
}

Socket::Socket(mnl_socket* nl)
    : nl_(nl), port_id_(mnl_socket_get_portid(nl)), buf_(kInitialBuffer) {
  // Start from a sequence number unlikely to match a stale answer of an
  // earlier socket that held the same port id.
  seq_ = static_cast<uint32_t>(time(nullptr));
}

Socket::Socket(Socket&& other) noexcept
    : nl_(std::exchange(other.nl_, nullptr)),
      port_id_(other.port_id_),
      seq_(other.seq_),
      retry_on_timeout_(other.retry_on_timeout_),
      buf_(std::move(other.buf_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    nl_ = std::exchange(other.nl_, nullptr);
    port_id_ = other.port_id_;
    seq_ = other.seq_;
    retry_on_timeout_ = other.retry_on_timeout_;
    buf_ = std::move(other.buf_);
  }
  return *this;
}

Socket::~Socket() { Close(); }

int Socket::fd_for_test() const { return nl_ ? mnl_socket_get_fd(nl_) : -1; }

void Socket::Close() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
  nl_ = nullptr;
}

static base::Status SetTimeout(mnl_socket* nl, int opt, std::chrono::milliseconds t) {
  if (nl == nullptr) return base::Error::Sys(EBADF);
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  if (setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, opt, &tv, sizeof tv) < 0) {
    return base::LastSysError();
  }
  return base::Ok();
}

base::Status Socket::SetSendTimeout(std::chrono::milliseconds t) { return SetTimeout(nl_, SO_SNDTIMEO, t); }
base::Status Socket::SetReceiveTimeout(std::chrono::milliseconds t) { return SetTimeout(nl_, SO_RCVTIMEO, t); }

base::Status Socket::SendRequest(Request& req) {
  if (req.overflowed()) return base::Error("netlink request too large");
  if (nl_ == nullptr) return base::Error::Sys(EBADF);
  nlmsghdr* nlh = req.header();
  nlh->nlmsg_seq = ++seq_;
  nlh->nlmsg_pid = 0;  // to the kernel
  for (;;) {
    ssize_t n = mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
    if (n >= 0) return base::Ok();
    if (errno != EINTR) return base::LastSysError();
  }
}

base::Result<size_t> Socket::ReceiveDatagram() {
  for (;;) {
    if (nl_ == nullptr) return base::Error("Socket got closed on receive");
    int fd = mnl_socket_get_fd(nl_);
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
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && retry_on_timeout_) continue;
    return base::LastSysError();
  }
}

base::Status Socket::ReadAnswers(uint32_t seq, uint16_t req_flags, const MessageFn& on_message,
                                 bool* interrupted) {
  const bool dump = (req_flags & NLM_F_DUMP) == NLM_F_DUMP;
  const bool ack = (req_flags & NLM_F_ACK) != 0;
  for (;;) {
    auto got = ReceiveDatagram();
    if (!got.ok()) return std::move(got).error();
    int len = static_cast<int>(*got);
    for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(buf_.data()); mnl_nlmsg_ok(m, len);
         m = mnl_nlmsg_next(m, &len)) {
      if (m->nlmsg_seq != seq) continue;
      if (m->nlmsg_pid != port_id_) {
        return base::Error(Format("Wrong pid %ld, expected %ld", m->nlmsg_pid, port_id_));
      }
      if (m->nlmsg_type == NLMSG_ERROR || m->nlmsg_type == NLMSG_DONE) {
        int32_t code = 0;
        if (m->nlmsg_len >= NLMSG_HDRLEN + sizeof code) std::memcpy(&code, NLMSG_DATA(m), sizeof code);
        if (code != 0) return base::Error::Sys(-code);
        if (m->nlmsg_type == NLMSG_ERROR && dump) continue;  // a stray ack; the dump ends at DONE
        return base::Ok();
      }
      if (m->nlmsg_type == NLMSG_NOOP || m->nlmsg_type == NLMSG_OVERRUN) continue;
      if (m->nlmsg_flags & NLM_F_DUMP_INTR) *interrupted = true;
      if (!*interrupted && on_message) BASE_RETURN_IF_ERROR(on_message(m));
      // Without an ack or a dump to wait for, a lone answer ends the exchange.
      if (!dump && !ack && !(m->nlmsg_flags & NLM_F_MULTI)) return base::Ok();
    }
  }
}

base::Status Socket::Execute(Request& req, const MessageFn& on_message,
                             const std::function<void()>& restart) {
  const uint16_t flags = req.header()->nlmsg_flags;
  for (int attempt = 1;; ++attempt) {
    BASE_RETURN_IF_ERROR(SendRequest(req));
    bool interrupted = false;
    BASE_RETURN_IF_ERROR(ReadAnswers(req.header()->nlmsg_seq, flags, on_message, &interrupted));
    if (!interrupted) return base::Ok();
    if (attempt >= kDumpRetries) return base::Error::Wrap("dump interrupted", base::Error::Sys(EINTR));
    if (restart) restart();
  }
}

}  // namespace netlink
