// A small ttrpc client: one call at a time on one stream connection.
// Each call sends a Request frame (type 1, odd stream ids 1, 3, 5, ...) and
// waits for the Response frame with the same stream id; frames for other
// ids are dropped. Every wait is bounded by the call's time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/result.h"

namespace ostrelctl {

// The answer of a call that reached the server.
struct Reply {
  int code = 0;          // ttrpc status code; 0 is success
  std::string message;   // the status message (empty on success)
  std::string payload;   // the encoded answer (success only)
};

class TtrpcClient {
 public:
  explicit TtrpcClient(base::Fd socket) : fd_(std::move(socket)) {}

  // Calls service/method with the encoded request. An Error means the
  // transport failed (hang-up, bad frame, time-out: "no answer within 10s");
  // a Reply may still carry a failure status from the server. A missing
  // timeout waits for as long as the call takes.
  base::Result<Reply> Call(const std::string& service, const std::string& method, const std::string& payload,
                           std::optional<std::chrono::milliseconds> timeout);

 private:
  base::Status WriteAllBy(const std::string& bytes, std::chrono::steady_clock::time_point deadline);
  base::Status ReadFullBy(void* buf, size_t n, std::chrono::steady_clock::time_point deadline);

  base::Fd fd_;
  uint32_t next_stream_id_ = 1;
  std::optional<std::chrono::milliseconds> timeout_;  // of the call in flight, for messages
};

}  // namespace ostrelctl
