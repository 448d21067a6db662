/*
 * Judges each gathered frame header and sets how many payload bytes Filter passes next.
 */
#include "pkg/grpc/settings_ack_filter.h"

namespace grpc {

namespace {
constexpr uint8_t kTypeSettings = 0x4;
constexpr uint8_t kFlagAck = 0x1;
} // namespace

bool SettingsAckFilter::Keep() {
  const auto *h = reinterpret_cast<const uint8_t *>(header_.data());
  const uint32_t length = uint32_t{h[0]} << 16 | uint32_t{h[1]} << 8 | h[2];
  const bool ack =
      h[3] == kTypeSettings && (h[4] & kFlagAck) != 0 && length == 0;
  // With expected_ at 1, a second acknowledgement is dropped; it has no payload, so pass_left_
  // stays 0.
  if (ack && acks_ >= expected_) {
    dropped_++;
    return false;
  }
  if (ack)
    acks_++;
  pass_left_ = length;
  return true;
}

} // namespace grpc
