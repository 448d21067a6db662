// Drops SETTINGS acknowledgements that answer no SETTINGS frame of ours.
//
// A client that was handed a server preface twice (a serial-port host can
// receive the frames of the previous host's session before those of its
// own) acknowledges both. nghttp2 treats the second acknowledgement as a
// connection error and would end a connection that is otherwise sound;
// gRPC's own servers ignore such an acknowledgement, and so does this one.
//
// Fed the client's bytes in order, it hands them on with those frames cut
// out. Frame boundaries are followed from the end of the 24-byte client
// preface on; a frame header split across calls is held back until it is
// complete (at most 9 bytes). Bytes are not copied otherwise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace grpc {

class SettingsAckFilter {
public:
  // expected: how many SETTINGS frames the server sent (acknowledgements
  // up to this many pass).
  explicit SettingsAckFilter(int expected) : expected_(expected) {}

  // Calls emit(const uint8_t*, size_t) -> base::Status for each run of
  // data[0, n) that goes on, in order; returns the first failure.
  template <typename Emit>
  base::Status Filter(const uint8_t *data, size_t n, Emit &&emit);
  // How many acknowledgements were dropped so far.
  int dropped() const { return dropped_; }

private:
  static constexpr size_t kPrefaceSize = 24;
  static constexpr size_t kHeaderSize = 9;

  // Judges the complete header in header_: true if the frame goes on (its
  // payload then follows), false if it is dropped.
  bool Keep();

  const int expected_;
  int acks_ = 0;
  int dropped_ = 0;
  uint64_t pass_left_ = kPrefaceSize; // bytes that go on before the next header
  std::string header_;                // a frame header being gathered
};

template <typename Emit>
base::Status SettingsAckFilter::Filter(const uint8_t *data, size_t n,
                                       Emit &&emit) {
  size_t run = 0; // data[run, i) goes on unchanged
  size_t i = 0;
  while (i < n) {
    if (pass_left_ > 0) {
      const size_t k =
          static_cast<size_t>(std::min<uint64_t>(pass_left_, n - i));
      i += k;
      pass_left_ -= k;
      continue;
    }
    const bool split = !header_.empty();
    const size_t k = std::min(kHeaderSize - header_.size(), n - i);
    header_.append(reinterpret_cast<const char *>(data) + i, k);
    if (header_.size() < kHeaderSize) {
      // Held back until complete: the run ends before it.
      if (run < i)
        BASE_RETURN_IF_ERROR(emit(data + run, i - run));
      return base::Ok();
    }
    const size_t start = i;
    i += k;
    const bool keep = Keep();
    if (split) {
      // Part of the header came earlier: hand on the whole of it from here.
      if (run < start)
        BASE_RETURN_IF_ERROR(emit(data + run, start - run));
      if (keep)
        BASE_RETURN_IF_ERROR(emit(
            reinterpret_cast<const uint8_t *>(header_.data()), kHeaderSize));
      run = i;
    } else if (!keep) {
      if (run < start)
        BASE_RETURN_IF_ERROR(emit(data + run, start - run));
      run = i;
    }
    header_.clear();
  }
  if (run < n)
    BASE_RETURN_IF_ERROR(emit(data + run, n - run));
  return base::Ok();
}

} // namespace grpc
