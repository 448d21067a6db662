// Address text as the control protocol carries it.
//
// ParseAddress accepts what clients send in `address` fields:
//   - IPv4 dotted decimal, four decimal numbers 0..255; leading zeros are
//     allowed and read as decimal ("010.001.000.001" is 10.1.0.1);
//   - IPv6 text with groups of 1..4 hex digits, at most one "::", and an
//     optional dotted IPv4 tail filling the last 32 bits.
// No zone ("%eth0"), brackets or prefix length is accepted. The result is
// 4 bytes for IPv4 text and 16 bytes for IPv6 text; an IPv4-mapped IPv6 text
// stays 16 bytes but IsV4() holds for it.
#pragma once

#include <optional>
#include <string_view>

#include "pkg/route/ip.h"

namespace service {

std::optional<route::IP> ParseAddress(std::string_view text);

}  // namespace service
