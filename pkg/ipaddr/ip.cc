#include "pkg/ipaddr/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace ipaddr {
namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> IP::FromBytes(const void* bytes, size_t len) {
  if (len != 4 && len != 16) return std::nullopt;
  IP ip;
  std::memcpy(ip.bytes_.data(), bytes, len);
  ip.len_ = static_cast<uint8_t>(len);
  return ip;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t raw[4] = {a, b, c, d};
  return *FromBytes(raw, 4);
}

bool IP::IsV4() const {
  if (len_ == 4) return true;
  return len_ == 16 && std::memcmp(bytes_.data(), kV4MappedPrefix, 12) == 0;
}

IP IP::To4() const {
  if (!IsV4()) return IP();
  return *FromBytes(bytes_.data() + (len_ - 4), 4);
}

IP IP::To16() const {
  if (len_ != 4) return *this;  // 16 bytes already, or empty
  IP out;
  std::memcpy(out.bytes_.data(), kV4MappedPrefix, 12);
  std::memcpy(out.bytes_.data() + 12, bytes_.data(), 4);
  out.len_ = 16;
  return out;
}

IP IP::Canonical() const {
  IP v4 = To4();
  return v4.empty() ? *this : v4;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  char buf[INET6_ADDRSTRLEN];
  if (IP v4 = To4(); !v4.empty()) {
    inet_ntop(AF_INET, v4.data(), buf, sizeof buf);
    return buf;
  }
  // glibc's inet_ntop writes RFC 5952 text (lower case, longest zero run
  // compressed, a single zero group left alone).
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

bool IP::Equal(const IP& other) const {
  if (len_ == other.len_) return *this == other;
  IP a = To4();
  IP b = other.To4();
  return !a.empty() && a == b;
}

bool IP::operator==(const IP& other) const {
  return len_ == other.len_ && std::memcmp(bytes_.data(), other.bytes_.data(), len_) == 0;
}

std::string IPListString(const std::vector<IP>& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) out += ' ';
    out += ips[i].String();
  }
  out += ']';
  return out;
}

}  // namespace ipaddr
