#include "pkg/ipaddr/ip.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace ipaddr {
namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// RFC 5952 text of 16 bytes: lower-case groups without leading zeros, the
// longest run of two or more zero groups (the first of equal runs) written
// as "::". Written here rather than by inet_ntop, which gives an address
// whose first 96 bits are zero a dotted IPv4 tail (::1:2 as ::0.1.0.2).
// IPv4-mapped addresses never get here: they print as dotted decimal.
std::string V6Text(const uint8_t* b) {
  uint16_t group[8];
  for (int i = 0; i < 8; ++i) group[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 1;  // a single zero group is not compressed
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && group[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j > i ? j : i + 1;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", group[i]);
    out += hex;
  }
  return out;
}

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
  if (IP v4 = To4(); !v4.empty()) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, v4.data(), buf, sizeof buf);
    return buf;
  }
  return V6Text(bytes_.data());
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
