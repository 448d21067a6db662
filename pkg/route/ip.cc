/*
 * Stores an address as its bytes in network order plus a length of 0, 4 or 16, and converts it to
 * and from text. To4 bridges the two IPv4 forms: Canonical, String and the mixed-length case of
 * Equal go through it.
 */
#include "pkg/route/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace route {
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

std::optional<IP> IP::Parse(std::string_view text) {
  std::string s(text);  // inet_pton needs a terminated string
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(buf, 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(buf, 16);
  return std::nullopt;
}

bool IP::IsV4() const {
  if (len_ == 4) return true;
  return len_ == 16 && std::memcmp(bytes_.data(), kV4MappedPrefix, 12) == 0;
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  if (!IsV4()) return std::nullopt;
  std::array<uint8_t, 4> out;
  // The IPv4 bytes are the last four: offset 0 in the short form, 12 in the mapped one.
  std::memcpy(out.data(), bytes_.data() + (len_ - 4), 4);
  return out;
}

IP IP::Canonical() const {
  if (auto v4 = To4()) return *FromBytes(v4->data(), 4);
  return *this;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  char buf[INET6_ADDRSTRLEN];
  if (auto v4 = To4()) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
    return buf;
  }
  // glibc's inet_ntop writes RFC 5952 text (lower case, longest zero run
  // compressed, a single zero group left alone).
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

bool IP::Equal(const IP& other) const {
  // Two empty addresses compare zero bytes and are equal; an empty one against 4 or 16 bytes fails
  // below, as To4 gives it nothing.
  if (len_ == other.len_) return std::memcmp(bytes_.data(), other.bytes_.data(), len_) == 0;
  auto a = To4();
  auto b = other.To4();
  return a && b && *a == *b;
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

}  // namespace route
