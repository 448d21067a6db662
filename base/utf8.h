// UTF-8 decoding and encoding, the one implementation every layer uses.
//
// Valid means well-formed UTF-8: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF, no sequence cut short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of decoding. A valid sequence gives its code point and length.
// An invalid one gives valid == false, code_point == kReplacementChar and the
// length of its maximal subpart (at least 1): the longest start of a valid
// sequence found there, which is what one U+FFFD stands for when invalid
// text is repaired sequence by sequence. A caller that replaces byte by byte
// steps over one byte instead.
struct Utf8Step {
  char32_t code_point;
  size_t length;
  bool valid;
};

// Decodes the sequence that starts at s[i]. Requires i < s.size().
Utf8Step DecodeUtf8(std::string_view s, size_t i);

// Appends the UTF-8 encoding of cp, which must be at most U+10FFFF (a
// surrogate is encoded as its three bytes, which are not valid UTF-8).
void AppendUtf8(std::string* out, char32_t cp);

// True when all of s is valid UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace base
