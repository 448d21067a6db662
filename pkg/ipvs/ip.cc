/*
 * Converts addresses between 4-byte IPv4 and 16-byte IPv4-mapped form by stripping or prepending
 * the ten-zero, two-0xff prefix; input that fits neither the length nor the prefix yields an empty
 * IP.
 */
#include <algorithm>

#include "pkg/ipvs/ipvs.h"

namespace ipvs {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IP To4(const IP& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() == 16 && std::equal(kMappedPrefix, kMappedPrefix + 12, ip.begin())) {
    return IP(ip.begin() + 12, ip.end());
  }
  return {};
}

IP To16(const IP& ip) {
  if (ip.size() == 16) return ip;
  if (ip.size() != 4) return {};
  IP out(kMappedPrefix, kMappedPrefix + 12);
  out.insert(out.end(), ip.begin(), ip.end());
  return out;
}

}  // namespace ipvs
