// Test helper: the client end of a ttrpc connection, speaking raw frames
// with time-outs on every wait. For tests only.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "ostrel/ttrpc/frame.h"
#include "ostrel/ttrpc/envelope.pb.h"

namespace ttrpc::testing {

inline std::string RequestBody(std::string_view service, std::string_view method, std::string_view payload = "") {
  envelope::Request req;
  req.set_service(std::string(service));
  req.set_method(std::string(method));
  req.set_payload(std::string(payload));
  return req.SerializeAsString();
}

inline envelope::Response ParseResponse(const std::string& body) {
  envelope::Response r;
  r.ParseFromString(body);
  return r;
}

// Owns the client socket, so destroying the peer closes the connection; tests use that to end one.
// Failures come back as false or nullopt, leaving the test to decide what they mean.
class RawPeer {
 public:
  explicit RawPeer(base::Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  bool SendRaw(std::string_view bytes) { return base::WriteAll(fd_.get(), bytes.data(), bytes.size()).ok(); }

  // Type and flags are free, so a test can send frames that are not requests; the length is taken
  // from the body.
  bool SendFrame(uint32_t stream_id, uint8_t type, std::string_view body, uint8_t flags = 0) {
    return SendHeader({static_cast<uint32_t>(body.size()), stream_id, type, flags}) && SendRaw(body);
  }

  // Sent alone, a header can announce a length that no body follows.
  bool SendHeader(const FrameHeader& h) {
    uint8_t raw[kHeaderLength];
    EncodeHeader(h, raw);
    return SendRaw(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  }

  bool SendRequest(uint32_t stream_id, std::string_view service, std::string_view method,
                   std::string_view payload = "") {
    return SendFrame(stream_id, kTypeRequest, RequestBody(service, method, payload));
  }

  // The next frame, or nullopt on end of stream, error or time-out.
  std::optional<std::pair<FrameHeader, std::string>> ReadFrame(int timeout_ms = 20000) {
    uint8_t raw[kHeaderLength];
    if (!ReadExact(raw, sizeof raw, timeout_ms)) return std::nullopt;
    const FrameHeader h = DecodeHeader(raw);
    std::string body(h.length, '\0');
    // An empty body succeeds at once, without waiting for the socket.
    if (!ReadExact(body.data(), body.size(), timeout_ms)) return std::nullopt;
    return std::make_pair(h, std::move(body));
  }

  // True when the server closed its end (end of stream or reset) in time.
  bool WaitClosed(int timeout_ms = 20000) {
    char c;
    for (;;) {
      if (!Readable(timeout_ms)) return false;
      // Unread answers are discarded a byte at a time until the end shows, so the time-out applies
      // to each wait and not to the whole call.
      const ssize_t n = ::recv(fd_.get(), &c, 1, 0);
      if (n <= 0) return n == 0 || base::LastErrno() != EINTR;
    }
  }

  // True when the server shut the connection down, without reading what it
  // sent before.
  bool WaitHungUp(int timeout_ms = 20000) {
    // POLLRDHUP has to be asked for, while POLLHUP is reported regardless. POLLIN is left out, so
    // waiting answers do not end the poll early.
    pollfd p{fd_.get(), POLLRDHUP, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && base::LastErrno() == EINTR);
    return n == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }

  // Closes only the sending half: the server sees end of stream, while its answers can still be
  // read.
  void ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

 private:
  bool Readable(int timeout_ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Also true on hang-up or error, which the following recv then reports.
    return ::poll(&p, 1, timeout_ms) == 1;
  }

  bool ReadExact(void* buf, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
      if (!Readable(timeout_ms)) return false;
      // A stream may deliver less than asked: if 4 of 10 header bytes arrive, got becomes 4 and
      // the next call asks for 6. Each round gets the full time-out again.
      const ssize_t r = ::recv(fd_.get(), static_cast<char*>(buf) + got, n - got, 0);
      if (r <= 0) {
        if (r < 0 && base::LastErrno() == EINTR) continue;
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }

  base::Fd fd_;
};

}  // namespace ttrpc::testing
