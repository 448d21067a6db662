// IP::Parse: the address texts clients send (the rules are in ip.h).
#include "pkg/ipaddr/ip.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ipaddr {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal into out[0..3]. Leading zeros are read as decimal (unlike
// inet_pton, which refuses them), so any run of digits up to 255 is one part.
bool ParseV4(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return false;
    unsigned value = 0;
    while (i < s.size() && IsDigit(s[i])) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    out[part] = static_cast<uint8_t>(value);
  }
  return i == s.size();
}

// IPv6 text into out[0..15].
bool ParseV6(std::string_view s, uint8_t* out) {
  std::array<uint8_t, 16> bytes{};
  size_t n = 0;          // bytes filled
  int ellipsis = -1;     // byte offset where "::" stands
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      std::copy(bytes.begin(), bytes.end(), out);
      return true;
    }
  }
  while (i < s.size()) {
    // A field is hex digits, or a dotted IPv4 tail that must end the text.
    size_t j = i;
    while (j < s.size() && HexValue(s[j]) >= 0) ++j;
    if (j < s.size() && s[j] == '.') {
      if (n + 4 > 16) return false;
      if (!ParseV4(s.substr(i), bytes.data() + n)) return false;
      n += 4;
      i = s.size();
      break;
    }
    size_t digits = j - i;
    if (digits == 0 || digits > 4 || n + 2 > 16) return false;
    unsigned value = 0;
    for (size_t k = i; k < j; ++k) value = value * 16 + static_cast<unsigned>(HexValue(s[k]));
    bytes[n++] = static_cast<uint8_t>(value >> 8);
    bytes[n++] = static_cast<uint8_t>(value);
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a trailing single colon
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return false;
    size_t tail = n - static_cast<size_t>(ellipsis);
    size_t gap = 16 - n;
    for (size_t k = 0; k < tail; ++k) {
      bytes[15 - k] = bytes[n - 1 - k];
    }
    for (size_t k = 0; k < gap; ++k) bytes[static_cast<size_t>(ellipsis) + k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  std::copy(bytes.begin(), bytes.end(), out);
  return true;
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  uint8_t bytes[16];
  for (char c : text) {
    if (c == ':') {
      if (!ParseV6(text, bytes)) return std::nullopt;
      return FromBytes(bytes, 16);
    }
  }
  if (!ParseV4(text, bytes)) return std::nullopt;
  return FromBytes(bytes, 4);
}

}  // namespace ipaddr
