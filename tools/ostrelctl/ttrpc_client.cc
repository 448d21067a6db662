/*
 * Sends one request frame over a connected socket and reads frames until the matching response
 * arrives. Call turns its time-out into a single absolute deadline, which the write and all reads
 * share, so partial progress never extends the wait. Both transfer helpers alternate between
 * polling for readiness and a non-blocking transfer. Transport failures come back as errors, while
 * a failure status from the server comes back inside a Reply.
 */
#include "tools/ostrelctl/ttrpc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/io.h"
#include "ostrel/ttrpc/frame.h"
#include "ostrel/ttrpc/envelope.pb.h"
#include "tools/common/dial.h"

namespace ostrelctl {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for fd to become ready for events before the deadline.
base::Status WaitReady(int fd, short events, Clock::time_point deadline, const std::string& timeout_text) {
  // Each pass recomputes the time left, so a signal or an early poll return does not restart the
  // full wait.
  for (;;) {
    // A negative time-out makes poll wait indefinitely, which is what a deadline of
    // time_point::max() asks for.
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // The cast truncates, so with 0.9 ms left the value is 0 and counts as expired.
      if (left <= 0) return base::Error(timeout_text);
      // The cap keeps the value within int; a longer wait just goes round the loop again.
      ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    // Also taken for a hang-up or socket error; the send or recv that follows reports it.
    if (n > 0) return base::Ok();
    if (n < 0 && base::LastErrno() != EINTR) return base::LastSysError();
  }
}

}  // namespace

base::Status TtrpcClient::WriteAllBy(const std::string& bytes, Clock::time_point deadline) {
  // Without a time-out the deadline is never reached, so the 0 used here does not show up in a
  // message.
  const std::string timeout_text = "no answer within " + tools::FormatDuration(timeout_.value_or(std::chrono::milliseconds(0)));
  size_t done = 0;
  while (done < bytes.size()) {
    BASE_RETURN_IF_ERROR(WaitReady(fd_.get(), POLLOUT, deadline, timeout_text));
    // MSG_DONTWAIT keeps a large send from blocking past the deadline once the socket buffer
    // fills. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int err = base::LastErrno();
      if (err == EINTR || err == EAGAIN) continue;
      return base::Error::Wrap("send", base::Error::Sys(err));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status TtrpcClient::ReadFullBy(void* buf, size_t n, Clock::time_point deadline) {
  const std::string timeout_text = "no answer within " + tools::FormatDuration(timeout_.value_or(std::chrono::milliseconds(0)));
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    BASE_RETURN_IF_ERROR(WaitReady(fd_.get(), POLLIN, deadline, timeout_text));
    const ssize_t got = ::recv(fd_.get(), p + done, n - done, MSG_DONTWAIT);
    if (got < 0) {
      const int err = base::LastErrno();
      if (err == EINTR || err == EAGAIN) continue;
      return base::Error::Wrap("receive", base::Error::Sys(err));
    }
    // End of stream before n bytes is an error, even between two frames. With n == 0 the loop is
    // not entered, so an empty frame body does not wait.
    if (got == 0) return base::Error("the agent closed the connection");
    done += static_cast<size_t>(got);
  }
  return base::Ok();
}

base::Result<Reply> TtrpcClient::Call(const std::string& service, const std::string& method,
                                      const std::string& payload, std::optional<std::chrono::milliseconds> timeout) {
  timeout_ = timeout;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  ttrpc::envelope::Request req;
  req.set_service(service);
  req.set_method(method);
  req.set_payload(payload);
  // Milliseconds to nanoseconds: 10 s is 10,000 ms and is sent as 10,000,000,000.
  if (timeout) req.set_timeout_nano(static_cast<int64_t>(timeout->count()) * 1'000'000);
  std::string body = req.SerializeAsString();
  // Checked before an id is taken or a byte is sent, so a refused request leaves the stream as it
  // was.
  if (body.size() > ttrpc::kMaxMessageLength) {
    return base::Error("request of " + std::to_string(body.size()) + " bytes exceeds the frame limit of " +
                       std::to_string(ttrpc::kMaxMessageLength));
  }
  const uint32_t id = next_stream_id_;
  // Advanced before the write, so a failed call's id is not used again on this connection.
  next_stream_id_ += 2;
  std::string frame(ttrpc::kHeaderLength, '\0');
  ttrpc::EncodeHeader({static_cast<uint32_t>(body.size()), id, ttrpc::kTypeRequest, 0},
                      reinterpret_cast<uint8_t*>(frame.data()));
  frame += body;
  BASE_RETURN_IF_ERROR(WriteAllBy(frame, deadline));

  for (;;) {
    uint8_t head[ttrpc::kHeaderLength];
    BASE_RETURN_IF_ERROR(ReadFullBy(head, sizeof head, deadline));
    const ttrpc::FrameHeader h = ttrpc::DecodeHeader(head);
    // The length comes from the peer, so it is bounded before it sizes the buffer below.
    if (h.length > ttrpc::kMaxMessageLength) {
      return base::Error("answer frame of " + std::to_string(h.length) + " bytes exceeds the limit of " +
                         std::to_string(ttrpc::kMaxMessageLength));
    }
    std::string answer(h.length, '\0');
    BASE_RETURN_IF_ERROR(ReadFullBy(answer.data(), answer.size(), deadline));
    // The body has already been read in full, so the next pass starts at a frame header. The
    // deadline still applies while other frames keep arriving.
    if (h.type != ttrpc::kTypeResponse || h.stream_id != id) continue;  // not ours
    ttrpc::envelope::Response resp;
    if (!resp.ParseFromString(answer)) return base::Error("the agent's answer does not decode");
    Reply r;
    r.code = static_cast<int>(resp.status().code());
    r.message = resp.status().message();
    r.payload = std::move(*resp.mutable_payload());
    return r;
  }
}

}  // namespace ostrelctl
