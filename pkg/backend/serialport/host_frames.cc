// Telling the bytes of a new host connection from those of the old one.
#include <algorithm>

#include "pkg/backend/serialport/serialport.h"

namespace serialport {

namespace {
constexpr size_t kHeaderSize = 12;
constexpr uint8_t kTypeData = 0;
constexpr uint8_t kTypeWindowUpdate = 1;
constexpr uint16_t kFlagSYN = 1;

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
}  // namespace

void Carry::Put(std::string_view bytes) {
  base::MutexLock l(mu_);
  bytes_.append(bytes);
}

std::string Carry::Take() {
  base::MutexLock l(mu_);
  std::string out;
  out.swap(bytes_);
  return out;
}

void Carry::PutDevice(base::Fd fd) {
  base::MutexLock l(mu_);
  device_ = std::move(fd);
}

base::Fd Carry::TakeDevice() {
  base::MutexLock l(mu_);
  return std::move(device_);
}

size_t Carry::Size() {
  base::MutexLock l(mu_);
  return bytes_.size();
}

size_t HostFrames::Scan(const uint8_t* buf, size_t n, bool* cut) {
  *cut = false;
  size_t i = 0;
  while (i < n) {
    if (lost_) return n;
    if (body_left_ > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(body_left_, n - i));
      i += k;
      body_left_ -= k;
      continue;
    }
    if (n - i < kHeaderSize) break;  // the rest of this header comes later
    const uint8_t* h = buf + i;
    if (h[0] != 0) {
      // Not yamux framing (any more): the session refuses it on its own.
      lost_ = true;
      return n;
    }
    uint8_t type = h[1];
    uint16_t flags = static_cast<uint16_t>(h[2] << 8 | h[3]);
    uint32_t id = Be32(h + 4);
    if ((type == kTypeData || type == kTypeWindowUpdate) && (flags & kFlagSYN)) {
      if (opened_ && id <= max_id_) {
        *cut = true;
        return i;
      }
      opened_ = true;
      max_id_ = id;
    }
    i += kHeaderSize;
    if (type == kTypeData) body_left_ = Be32(h + 8);
  }
  return i;
}

}  // namespace serialport
