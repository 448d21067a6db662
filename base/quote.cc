#include "base/quote.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

#include "base/utf8.h"

namespace base {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Code points that are written escaped. Sorted, non-overlapping. The list is
// the general categories Cc, Cf, Zl, Zp, Zs (but the blank), Co, the
// non-characters, and the combining marks of the common scripts: enough that
// an error text never carries an invisible or layout-changing character.
constexpr Range kEscaped[] = {
    {0x0000, 0x001f}, {0x007f, 0x00a0}, {0x00ad, 0x00ad}, {0x0300, 0x036f},
    {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x05bf, 0x05bf}, {0x05c1, 0x05c2},
    {0x05c4, 0x05c5}, {0x05c7, 0x05c7}, {0x0600, 0x0605}, {0x0610, 0x061a},
    {0x061c, 0x061c}, {0x064b, 0x065f}, {0x0670, 0x0670}, {0x06d6, 0x06dd},
    {0x06df, 0x06e4}, {0x06e7, 0x06e8}, {0x06ea, 0x06ed}, {0x070f, 0x070f},
    {0x0890, 0x0891}, {0x08e2, 0x08e2}, {0x0900, 0x0902}, {0x093a, 0x093a},
    {0x093c, 0x093c}, {0x0941, 0x0948}, {0x094d, 0x094d}, {0x0951, 0x0957},
    {0x0e31, 0x0e31}, {0x0e34, 0x0e3a}, {0x0e47, 0x0e4e}, {0x1680, 0x1680},
    {0x180b, 0x180f}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x2000, 0x200f},
    {0x2028, 0x202f}, {0x205f, 0x2064}, {0x2066, 0x206f}, {0x20d0, 0x20ff},
    {0x3000, 0x3000}, {0x302a, 0x302f}, {0x3099, 0x309a}, {0xd800, 0xf8ff},
    {0xfdd0, 0xfdef}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xfeff, 0xfeff},
    {0xfff9, 0xfffb}, {0xfffe, 0xffff}, {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xe0100, 0xe01ef},
    {0xf0000, 0x10ffff},
};

// The length of the sequence at s[i] that QuoteGoUtf8::kLoose copies, or 0:
// a lead byte and the continuation bytes it announces, nothing else checked.
size_t LooseSequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

size_t CopiedLength(std::string_view s, size_t i, QuoteGoUtf8 utf8) {
  if (utf8 == QuoteGoUtf8::kLoose) return LooseSequenceLength(s, i);
  const Utf8Step step = DecodeUtf8(s, i);
  return step.valid ? step.length : 0;
}

}  // namespace

bool IsEscapedCodePoint(char32_t cp) {
  size_t lo = 0, hi = std::size(kEscaped);
  while (lo < hi) {  // binary search over the sorted ranges
    const size_t mid = (lo + hi) / 2;
    if (cp > kEscaped[mid].last) {
      lo = mid + 1;
    } else if (cp < kEscaped[mid].first) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // Each byte that starts no valid sequence gets its own U+FFFD (not one
    // per maximal subpart): the quoted texts have always read so.
    const Utf8Step step = DecodeUtf8(text, i);
    const size_t len = step.valid ? step.length : 1;
    const char32_t cp = step.code_point;
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (IsEscapedCodePoint(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else if (step.valid) {
          out.append(text.substr(i, len));
        } else {
          AppendUtf8(&out, kReplacementChar);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string QuoteGo(std::string_view text, QuoteGoUtf8 utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else if (c >= 0x80 && (n = CopiedLength(text, i, utf8)) > 0) {
          out.append(text.substr(i, n));
        } else {
          n = 1;
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
