// A minimal ttrpc caller for the scenarios: one call at a time on one
// stream socket. A call writes a request frame (odd stream ids 1, 3, ...)
// and reads frames until the response with its id; every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/fd.h"
#include "base/result.h"

namespace e2e {

// An answer that reached the caller.
struct TtrpcReply {
  int code = 0;         // ttrpc status code, 0 on success
  std::string message;  // status message
  std::string payload;  // encoded answer
};

class TtrpcCaller {
 public:
  explicit TtrpcCaller(base::Fd socket) : fd_(std::move(socket)) {}

  // An Error is a transport failure (hang-up, time-out, bad frame).
  base::Result<TtrpcReply> Call(const std::string& service, const std::string& method, const std::string& payload,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  base::Status ReadBy(void* buf, size_t n, std::chrono::steady_clock::time_point deadline);

  base::Fd fd_;
  uint32_t next_stream_id_ = 1;
};

}  // namespace e2e
