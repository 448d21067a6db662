// UTF-8 decoding shared by the quoted form and the output text (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ops::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding s at position i. A valid sequence yields its code point
// and length; an invalid one yields valid == false and the length of its
// maximal subpart (at least 1), which is what one U+FFFD replaces.
struct Step {
  char32_t code_point;
  size_t length;
  bool valid;
};
Step Decode(std::string_view s, size_t i);

// Appends the UTF-8 encoding of a code point.
void Append(std::string& out, char32_t cp);

}  // namespace ops::utf8
