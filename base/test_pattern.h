// Test data: n bytes of a pseudo-random pattern that differs by seed, so
// that bytes delivered to the wrong stream or call, or out of order, show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base::testing {

inline std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace base::testing
