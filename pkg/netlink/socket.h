// A netlink socket with request/answer exchanges.
//
// Socket owns one netlink socket bound to an automatic port id. Execute
// sends a request with a fresh sequence number and reads the answers:
//   * messages with another sequence number are skipped;
//   * a message of our sequence addressed to another port id fails with
//     "Wrong pid %d, expected %d";
//   * NLMSG_ERROR with a non-zero code fails with base::Error::Sys(errno)
//     ("file exists", "no such process", ...); with code 0 it ends the
//     exchange (the acknowledgement); a code that is no negative errno fails
//     with "netlink answer with error code N, not an errno";
//   * NLMSG_DONE ends a dump (a negative code in it fails as above);
//   * every other message is handed to the caller's callback, which may stop
//     the exchange by failing;
//   * without NLM_F_ACK and NLM_F_DUMP a single message without NLM_F_MULTI
//     ends the exchange.
// A receive that runs into the receive time-out is repeated (the exchange
// waits for the kernel without limit) unless SetRetryOnTimeout(false); a
// socket that was closed fails with "Socket got closed on receive".
// Datagrams are received whole: the buffer grows to the size of the next
// datagram (learnt with MSG_PEEK|MSG_TRUNC), so no message is ever cut.
// A dump answered with NLM_F_DUMP_INTR (the kernel's table changed while it
// was being dumped) is requested again, up to kDumpRetries times in all; then
// the exchange fails with "dump interrupted: interrupted system call"
// (errno EINTR).
//
// Not thread safe: one socket, one caller at a time.
#pragma once

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "pkg/netlink/message.h"

namespace netlink {

// A raw netlink socket bound by the kernel to an automatic port id.
struct BoundSocket {
  base::Fd fd;
  uint32_t port_id = 0;
};

// Opens a socket of `bus` with SOCK_CLOEXEC and extra_flags (e.g.
// SOCK_NONBLOCK), binds it to an automatic port id and the multicast
// `groups` (RTMGRP_* bits; 0 for none) and reads the port id back
// (getsockname). Errors are system errors.
base::Result<BoundSocket> OpenBound(int bus, uint32_t groups = 0, int extra_flags = 0);

// One exchange while its answers are read.
struct AnswerState {
  uint32_t seq = 0;          // of the request
  uint32_t port_id = 0;      // ours
  uint16_t req_flags = 0;    // of the request (NLM_F_DUMP, NLM_F_ACK)
  bool interrupted = false;  // a dump message carried NLM_F_DUMP_INTR
};

class Socket {
 public:
  static constexpr int kDumpRetries = 10;

  // Opens and binds a socket of the given bus (NETLINK_GENERIC,
  // NETLINK_ROUTE, ...). Errors are system errors.
  static base::Result<Socket> Open(int bus);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // SO_SNDTIMEO / SO_RCVTIMEO.
  base::Status SetSendTimeout(std::chrono::milliseconds t);
  base::Status SetReceiveTimeout(std::chrono::milliseconds t);
  void SetRetryOnTimeout(bool retry) { retry_on_timeout_ = retry; }

  uint32_t port_id() const { return port_id_; }
  // The sequence number of the last request sent (the next one is this + 1).
  uint32_t last_seq() const { return seq_; }
  bool is_open() const { return fd_.valid(); }
  int fd_for_test() const;
  void Close();

  // Called with each answer message that is neither an ack, an error nor
  // DONE. A failure stops the exchange and is returned as it is.
  using MessageFn = std::function<base::Status(const nlmsghdr*)>;

  // Sends req (its sequence number and port id are set here) and reads the
  // answers as described above. For a dump that is interrupted, `restart` is
  // called before the request is sent again so the caller can drop what it
  // collected; it may be null.
  base::Status Execute(Request& req, const MessageFn& on_message,
                       const std::function<void()>& restart = nullptr);

 private:
  explicit Socket(BoundSocket bound);
  base::Status SendRequest(Request& req);
  base::Result<size_t> ReceiveDatagram();
  // Reads datagrams and applies them with HandleAnswers until the exchange ends.
  base::Status ReadAnswers(AnswerState& state, const MessageFn& on_message);

  base::Fd fd_;
  uint32_t port_id_ = 0;
  uint32_t seq_ = 0;
  bool retry_on_timeout_ = true;
  std::vector<uint8_t> buf_;
};

// Applies one received datagram of answers by the rules above: true when the
// exchange has ended, false when more datagrams are to be read; errors as
// Execute's. data must be 4-byte aligned. Socket's own reader; public so the
// rules can be driven without a kernel (fuzz/ipvs).
base::Result<bool> HandleAnswers(const uint8_t* data, size_t len, AnswerState& state,
                                 const Socket::MessageFn& on_message);

}  // namespace netlink
