/*
 * Converts between gRPC values and the bytes or header texts that carry them on an HTTP/2 stream.
 * MessageReader is the stateful part: Feed fills prefix_, checks the announced length, then fills
 * body_, and AtEnd turns that progress into a status when the stream stops. The free functions
 * keep no state between calls. PercentEncode and NeedsPercentEncoding share one byte test and have
 * to change together, and both content-type answers rest on IsGrpcContentType.
 */
#include "pkg/grpc/wire.h"

#include <algorithm>

#include "base/utf8.h"

namespace grpc {

std::string MessagePrefix(size_t n) {
  std::string p(kPrefixSize, '\0');
  p[1] = static_cast<char>((n >> 24) & 0xff);
  p[2] = static_cast<char>((n >> 16) & 0xff);
  p[3] = static_cast<char>((n >> 8) & 0xff);
  p[4] = static_cast<char>(n & 0xff);
  return p;
}

// A refusal leaves have_length_ false and prefix_ full, so a later call with more bytes takes none
// of them, parses the same prefix again and returns the same error.
Status MessageReader::Feed(std::string_view bytes) {
  while (!done_ && !bytes.empty()) {
    if (!have_length_) {
      const size_t take = std::min(kPrefixSize - prefix_.size(), bytes.size());
      prefix_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (prefix_.size() < kPrefixSize) return Status::Ok();
      const auto* p = reinterpret_cast<const unsigned char*>(prefix_.data());
      const uint8_t flag = p[0];
      // Widened before shifting: a byte of 0x80 or more shifted by 24 would not fit a 32-bit int.
      // Bytes 00 40 00 01 give 4194305.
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
    // Reached in the same pass as the prefix even when no bytes are left, so a zero-length message
    // takes 0 here and is done without another Feed.
    const size_t take = std::min(want_ - body_.size(), bytes.size());
    if (body_.size() + take > body_.capacity()) {
      // Grown by a quarter at a time (never past the announced length)
      // rather than doubled: what is held stays close to what arrived.
      // std::string::reserve would double anyway; a fresh string of the
      // exact size does not.
      const size_t grown = std::max(body_.size() + take, body_.capacity() + body_.capacity() / 4);
      std::string bigger;
      // want_ is at least body_.size() + take, so the cap still leaves room for this chunk. At
      // capacity 400, a 10-byte chunk that does not fit asks for 500, or for 450 if that is the
      // announced length.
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
  // Feed keeps the prefix after parsing it, so a stream cut inside the body is not mistaken for
  // one that sent nothing.
  if (prefix_.empty()) return Status(Code::kUnknown, "EOF");
  return Status(Code::kUnknown, "unexpected EOF");
}

namespace {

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
  for (size_t i = 0; i < text.size();) {
    const base::Utf8Step step = base::DecodeUtf8(text, i);
    if (!step.valid) {
      out += "%EF%BF%BD";  // U+FFFD for each byte that starts no valid sequence
      ++i;
      continue;
    }
    // A multi-byte character is escaped byte by byte: C3 A9 becomes %C3%A9.
    for (const char ch : text.substr(i, step.length)) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x20 || b > 0x7e || b == '%') {
        AppendHex(out, b);
      } else {
        out += ch;
      }
    }
    i += step.length;
  }
  return out;
}

// Makes a single pass, so decoded output is not scanned again: "%2541" gives "%41". After a bad
// escape just the '%' is copied and scanning resumes at the next character: "%%41" gives "%A".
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

// Needs no UTF-8 decoding, because malformed sequences contain a byte above 0x7e and are caught by
// the range test.
bool NeedsPercentEncoding(std::string_view text) {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7e || b == '%') return true;
  }
  return false;
}

// Both parts are views into the caller's path and must not outlive it.
std::optional<MethodName> SplitMethodPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return MethodName{path.substr(0, slash), path.substr(slash + 1)};
}

bool IsGrpcContentType(std::string_view ct) {
  constexpr std::string_view kBase = "application/grpc";
  if (ct.substr(0, kBase.size()) != kBase) return false;
  return ct.size() == kBase.size() || ct[kBase.size()] == '+' || ct[kBase.size()] == ';';
}

std::string ResponseContentType(std::string_view ct) {
  constexpr std::string_view kBase = "application/grpc";
  // A bare trailing separator counts as no subtype, so "application/grpc+" is answered with the
  // plain type.
  if (!IsGrpcContentType(ct) || ct.size() <= kBase.size() + 1) return std::string(kBase);
  return std::string(kBase) + "+" + std::string(ct.substr(kBase.size() + 1));
}

std::string_view ResponseContentType(std::string_view ct, std::string* storage) {
  constexpr std::string_view kBase = "application/grpc";
  // This view points at a string literal, so it stays valid whatever happens to *storage, which is
  // left untouched here.
  if (!IsGrpcContentType(ct) || ct.size() <= kBase.size() + 1) return kBase;
  *storage = ResponseContentType(ct);
  return *storage;
}

}  // namespace grpc
