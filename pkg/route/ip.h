// IP: an IPv4 (4 bytes) or IPv6 (16 bytes) address, or no address at all.
//
// Equality follows what the routing code needs: an IPv4 address equals its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d), and the empty address equals only
// another empty one. The text form is dotted decimal for IPv4 (also when held
// in mapped form), RFC 5952 compressed lower-case text for IPv6, and "<nil>"
// for the empty address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace route {

class IP {
 public:
  IP() = default;  // the empty address

  // 4 or 16 bytes; any other length gives nullopt.
  static std::optional<IP> FromBytes(const void* bytes, size_t len);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Parses dotted decimal IPv4 or IPv6 text (inet_pton rules).
  static std::optional<IP> Parse(std::string_view text);

  bool empty() const { return len_ == 0; }
  size_t size() const { return len_; }  // 0, 4 or 16
  const uint8_t* data() const { return bytes_.data(); }

  // True for a 4-byte address and for a 16-byte IPv4-mapped one.
  bool IsV4() const;
  // The 4 IPv4 bytes when IsV4().
  std::optional<std::array<uint8_t, 4>> To4() const;
  // 4 bytes when IsV4(), else the address unchanged (16 bytes, or empty).
  IP Canonical() const;

  std::string String() const;

  // Same address, across the IPv4 and IPv4-mapped forms.
  bool Equal(const IP& other) const;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// "[a b c]": the addresses' texts separated by blanks inside brackets.
std::string IPListString(const std::vector<IP>& ips);

}  // namespace route
