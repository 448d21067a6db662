// IP: an IPv4 (4 bytes) or IPv6 (16 bytes) address, or no address at all:
// the one address type of balsard, for the kernel's IPVS records, the
// routes and addresses of rtnetlink and the control protocol's texts.
//
// The form held is kept: an IPv4 address may be held as 4 bytes or in its
// IPv4-mapped 16-byte form (::ffff:a.b.c.d), and the kernel is sent the
// form a caller asks for (To4, To16, Canonical).
//
// Equality: operator== compares the bytes held (4-byte 10.0.0.1 and mapped
// ::ffff:10.0.0.1 differ), as the kernel's records are compared. Equal() is
// what the routing code needs: an IPv4 address equals its IPv4-mapped form,
// and the empty address equals only another empty one.
//
// Text: String() is dotted decimal for IPv4 (also when held in mapped
// form), RFC 5952 compressed lower-case text for IPv6, and "<nil>" for the
// empty address.
//
// Parse accepts what clients send in `address` fields, and only that:
//   - IPv4 dotted decimal, four decimal numbers 0..255; leading zeros are
//     allowed and read as decimal ("010.001.000.001" is 10.1.0.1);
//   - IPv6 text with groups of 1..4 hex digits (either case), at most one
//     "::", and an optional dotted IPv4 tail filling the last 32 bits.
// No zone ("%eth0"), brackets or prefix length is accepted. The result is
// 4 bytes for IPv4 text and 16 bytes for IPv6 text; an IPv4-mapped IPv6
// text stays 16 bytes but IsV4() holds for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipaddr {

class IP {
 public:
  IP() = default;  // the empty address

  // 4 or 16 bytes; any other length gives nullopt.
  static std::optional<IP> FromBytes(const void* bytes, size_t len);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // The address text rules above; nullopt for any other text.
  static std::optional<IP> Parse(std::string_view text);

  bool empty() const { return len_ == 0; }
  size_t size() const { return len_; }  // 0, 4 or 16
  const uint8_t* data() const { return bytes_.data(); }

  // True for a 4-byte address and for a 16-byte IPv4-mapped one.
  bool IsV4() const;
  // The 4-byte form when IsV4(), else the empty address.
  IP To4() const;
  // The 16-byte form (an IPv4 address becomes IPv4-mapped); empty for the
  // empty address.
  IP To16() const;
  // 4 bytes when IsV4(), else the address unchanged (16 bytes, or empty).
  IP Canonical() const;

  std::string String() const;

  // Same address, across the IPv4 and IPv4-mapped forms.
  bool Equal(const IP& other) const;
  // Same bytes held, same length.
  bool operator==(const IP& other) const;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// "[a b c]": the addresses' texts separated by blanks inside brackets.
std::string IPListString(const std::vector<IP>& ips);

}  // namespace ipaddr
