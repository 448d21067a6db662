#include "pkg/grpc/wire.h"

#include <algorithm>
#include <cstdio>

namespace grpc {

std::string MessagePrefix(size_t n) {
  std::string p(kPrefixSize, '\0');
  p[1] = static_cast<char>((n >> 24) & 0xff);
  p[2] = static_cast<char>((n >> 16) & 0xff);
  p[3] = static_cast<char>((n >> 8) & 0xff);
  p[4] = static_cast<char>(n & 0xff);
  return p;
}

Status MessageReader::Feed(std::string_view bytes) {
  while (!done_ && !bytes.empty()) {
    if (!have_length_) {
      const size_t take = std::min(kPrefixSize - prefix_.size(), bytes.size());
      prefix_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (prefix_.size() < kPrefixSize) return Status::Ok();
      const auto* p = reinterpret_cast<const unsigned char*>(prefix_.data());
      const uint8_t flag = p[0];
      want_ = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
      if (flag > 1) {
        return Status(Code::kInternal, "grpc: received unexpected payload format " + std::to_string(flag));
      }
      if (flag == 1 && !compressed_allowed_) {
        return Status(Code::kInternal, "grpc: compressed flag set with identity or empty encoding");
      }
      // Checked before buffering, so a peer cannot make us hold more than
      // the limit for one call.
      if (want_ > max_) {
        return Status(Code::kResourceExhausted, "grpc: received message larger than max (" +
                                                    std::to_string(want_) + " vs. " + std::to_string(max_) + ")");
      }
      // Nothing is reserved from the announced length: a peer that
      // announces 4 MiB and sends 5 bytes holds 5 bytes, not 4 MiB.
      have_length_ = true;
    }
    const size_t take = std::min(want_ - body_.size(), bytes.size());
    if (body_.size() + take > body_.capacity()) {
      // Grown by a quarter at a time (never past the announced length)
      // rather than doubled: what is held stays close to what arrived.
      // std::string::reserve would double anyway; a fresh string of the
      // exact size does not.
      const size_t grown = std::max(body_.size() + take, body_.capacity() + body_.capacity() / 4);
      std::string bigger;
      bigger.reserve(std::min(want_, std::max(grown, size_t{256})));
      bigger.append(body_);
      body_.swap(bigger);
    }
    body_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (body_.size() == want_) done_ = true;
  }
  return Status::Ok();
}

Status MessageReader::AtEnd() const {
  if (done_) return Status::Ok();
  if (prefix_.empty()) return Status(Code::kUnknown, "EOF");
  return Status(Code::kUnknown, "unexpected EOF");
}

namespace {

// Length of the valid UTF-8 sequence at s[0], or 0 when it is invalid.
size_t Utf8Length(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) { n = 2; cp = c & 0x1f; }
  else if (c >= 0xe0 && c <= 0xef) { n = 3; cp = c & 0x0f; }
  else if (c >= 0xf0 && c <= 0xf4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void AppendHex(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = Utf8Length(text);
    if (n == 0) {
      out += "%EF%BF%BD";  // U+FFFD for a byte that is not UTF-8
      text.remove_prefix(1);
      continue;
    }
    for (size_t i = 0; i < n; i++) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x20 || b > 0x7e || b == '%') {
        AppendHex(out, b);
      } else {
        out += static_cast<char>(b);
      }
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool NeedsPercentEncoding(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7e || b == '%') return true;
  }
  return false;
}

std::optional<MethodName> SplitMethodPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return MethodName{path.substr(0, slash), path.substr(slash + 1)};
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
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
          out += static_cast<char>(c);
        } else if (c >= 0x80 && (n = Utf8Length(text)) > 0) {
          out.append(text.substr(0, n));
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
          n = 1;
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

bool IsGrpcContentType(std::string_view ct) {
  constexpr std::string_view kBase = "application/grpc";
  if (ct.substr(0, kBase.size()) != kBase) return false;
  return ct.size() == kBase.size() || ct[kBase.size()] == '+' || ct[kBase.size()] == ';';
}

std::string ResponseContentType(std::string_view ct) {
  constexpr std::string_view kBase = "application/grpc";
  if (!IsGrpcContentType(ct) || ct.size() <= kBase.size() + 1) return std::string(kBase);
  return std::string(kBase) + "+" + std::string(ct.substr(kBase.size() + 1));
}

std::string_view ResponseContentType(std::string_view ct, std::string* storage) {
  constexpr std::string_view kBase = "application/grpc";
  if (!IsGrpcContentType(ct) || ct.size() <= kBase.size() + 1) return kBase;
  *storage = ResponseContentType(ct);
  return *storage;
}

}  // namespace grpc
