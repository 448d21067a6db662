/*
 * Makes one ttrpc call at a time over a connected socket: the request is wrapped in an envelope,
 * framed and written, then frames are read until the response for its stream arrives. Calls share
 * the socket and the next stream id without a lock, so two at once could take each other's frames.
 * One deadline covers all reads of a call.
 */
#include "tests/lab/e2e/ttrpc_call.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "base/io.h"
#include "ostrel/ttrpc/frame.h"
#include "ostrel/ttrpc/envelope.pb.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// Succeeds only with exactly n bytes. For n of 0, as with an empty body, it returns at once
// without looking at the deadline.
base::Status TtrpcCaller::ReadBy(void* buf, size_t n, Clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Error("no answer in time");
    pollfd pfd{fd_.get(), POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return base::Error::Wrap("poll", base::LastSysError());
    // Time-out or interruption: the check at the top decides whether time is left.
    if (r <= 0) continue;
    auto got = base::ReadSome(fd_.get(), p, n);
    if (!got.ok()) return got.error();
    if (*got == 0) return base::Error("EOF");
    p += *got;
    n -= *got;
  }
  return base::Ok();
}

base::Result<TtrpcReply> TtrpcCaller::Call(const std::string& service, const std::string& method,
                                           const std::string& payload, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const uint32_t id = next_stream_id_;
  // An id is not used again after a call fails, so a late answer cannot pass for that of a newer
  // call.
  next_stream_id_ += 2;

  ::ttrpc::envelope::Request req;
  req.set_service(service);
  req.set_method(method);
  req.set_payload(payload);
  std::string body = req.SerializeAsString();
  std::string frame(ttrpc::kHeaderLength, '\0');
  ttrpc::EncodeHeader({static_cast<uint32_t>(body.size()), id, ttrpc::kTypeRequest, 0},
                      reinterpret_cast<uint8_t*>(frame.data()));
  frame += body;
  BASE_RETURN_IF_ERROR(base::WriteAll(fd_.get(), frame.data(), frame.size()));

  for (;;) {
    uint8_t head[ttrpc::kHeaderLength];
    BASE_RETURN_IF_ERROR(ReadBy(head, sizeof head, deadline));
    ttrpc::FrameHeader h = ttrpc::DecodeHeader(head);
    // Checked before the length from the wire is used to allocate the buffer.
    if (h.length > ttrpc::kMaxMessageLength) return base::Error("answer frame too long");
    std::string answer(h.length, '\0');
    BASE_RETURN_IF_ERROR(ReadBy(answer.data(), answer.size(), deadline));
    // The body has been read by now, so skipping the frame leaves the socket at the next header.
    if (h.stream_id != id || h.type != ttrpc::kTypeResponse) continue;
    ::ttrpc::envelope::Response resp;
    if (!resp.ParseFromString(answer)) return base::Error("undecodable Response");
    TtrpcReply reply;
    // A nonzero code still makes a successful result. A response without a status reads as code 0,
    // the protobuf default.
    reply.code = resp.status().code();
    reply.message = resp.status().message();
    reply.payload = resp.payload();
    return reply;
  }
}

}  // namespace e2e
