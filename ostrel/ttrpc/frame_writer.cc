#include "ostrel/ttrpc/frame_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/io.h"
#include "base/socket.h"
#include "ostrel/ttrpc/frame.h"

namespace ttrpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFramesPerCall = 32;

// Waits until the socket takes bytes again or the peer has stalled past
// deadline. Ok when writable (or broken: the next send reports it).
base::Status WaitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Error::Sys(ETIMEDOUT);
    pollfd p{fd, POLLOUT, 0};
    // Rounded up so a wait never ends just before the deadline and spins.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60 * 60 * 1000)));
    if (n < 0 && base::LastErrno() != EINTR) return base::LastSysError();
    if (n > 0) return base::Ok();
  }
}

// Sends the pieces in full. The deadline moves on with every byte taken.
base::Status SendAll(int fd, std::vector<iovec>& pieces, std::chrono::milliseconds stall_timeout) {
  iovec* iov = pieces.data();
  int n = static_cast<int>(pieces.size());  // at most 2 * kFramesPerCall
  auto deadline = Clock::now() + stall_timeout;
  base::AdvanceIov(&iov, &n, 0);
  while (n > 0) {
    auto sent = base::SendV(fd, iov, n, true);
    if (!sent.ok()) return std::move(sent).error();
    if (*sent == 0) {
      BASE_RETURN_IF_ERROR(WaitWritable(fd, deadline));
      continue;
    }
    deadline = Clock::now() + stall_timeout;
    base::AdvanceIov(&iov, &n, *sent);
  }
  return base::Ok();
}

}  // namespace

uint64_t WireSize(uint64_t body_size) { return kHeaderLength + body_size; }

base::Status WriteResponses(int fd, const std::deque<ResponseFrame>& frames, std::chrono::milliseconds stall_timeout) {
  std::vector<uint8_t> headers(kHeaderLength * kFramesPerCall);
  std::vector<iovec> iov;
  for (size_t next = 0; next < frames.size();) {
    iov.clear();
    const size_t end = std::min(frames.size(), next + kFramesPerCall);
    for (size_t i = next; i < end; ++i) {
      uint8_t* h = &headers[(i - next) * kHeaderLength];
      const std::string& body = frames[i].body;
      EncodeHeader({static_cast<uint32_t>(body.size()), frames[i].stream_id, kTypeResponse, 0}, h);
      iov.push_back({h, kHeaderLength});
      // sendmsg only reads the body; iovec has no const form.
      if (!body.empty()) iov.push_back({const_cast<char*>(body.data()), body.size()});
    }
    BASE_RETURN_IF_ERROR(SendAll(fd, iov, stall_timeout));
    next = end;
  }
  return base::Ok();
}

}  // namespace ttrpc
