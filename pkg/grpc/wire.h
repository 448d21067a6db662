// gRPC-over-HTTP/2 wire helpers shared by the server, the client and tests:
// the 5-byte message prefix, grpc-message percent-encoding, method paths and
// Go-style %q quoting of texts that appear in status messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "pkg/grpc/status.h"

namespace grpc {

inline constexpr size_t kPrefixSize = 5;

// The 5-byte prefix of a message of n bytes: flag 0 (not compressed), then
// n as a big-endian u32. n must be below 2^32.
std::string MessagePrefix(size_t n);

// Reassembles the first message of a request from DATA chunks of any size.
// The length is checked against the limit as soon as the prefix is in, so an
// oversized message is refused before it is buffered; the buffer grows with
// the bytes received, never from the announced length.
class MessageReader {
 public:
  MessageReader(size_t max_message, bool compressed_allowed = false)
      : max_(max_message), compressed_allowed_(compressed_allowed) {}

  // Feeds bytes. Returns a non-OK status when the message is refused
  // (over the limit, unknown flag, compressed without an encoding); bytes
  // after the first whole message are ignored.
  Status Feed(std::string_view bytes);

  // True once one whole message is in; message() is then valid.
  bool done() const { return done_; }
  const std::string& message() const { return body_; }
  std::string take_message() { return std::move(body_); }
  // The length the prefix announced; 0 until the prefix is in.
  size_t announced() const { return have_length_ ? want_ : 0; }
  // Bytes received and kept (prefix and body).
  size_t buffered() const { return prefix_.size() + body_.size(); }
  // Memory held for them: the body's heap buffer, if it has one.
  size_t held() const {
    constexpr size_t kInline = 15;  // a std::string keeps this much without the heap
    return prefix_.size() + (body_.capacity() > kInline ? body_.capacity() : 0);
  }
  // Frees the buffer (a refused or reset request).
  void Drop() {
    std::string().swap(prefix_);
    std::string().swap(body_);
  }

  // The status for a request stream that ended now: "EOF" when nothing came,
  // "unexpected EOF" for a truncated message (both UNKNOWN); OK when done.
  Status AtEnd() const;

 private:
  const size_t max_;
  const bool compressed_allowed_;
  std::string prefix_;
  std::string body_;
  size_t want_ = 0;
  bool have_length_ = false;
  bool done_ = false;
};

// grpc-message encoding: bytes outside 0x20..0x7E and '%' become "%XY"
// (upper-case hex); invalid UTF-8 is first replaced by U+FFFD.
std::string PercentEncode(std::string_view text);
// False when PercentEncode would return text unchanged (printable ASCII
// without '%'), so the caller may send it as it is.
bool NeedsPercentEncoding(std::string_view text);
// The inverse; malformed escapes are kept as they are.
std::string PercentDecode(std::string_view text);

// Splits ":path" into service and method at its last '/', after dropping
// one leading '/'. Returns nullopt when no '/' separates them.
struct MethodName {
  std::string_view service;
  std::string_view method;
};
std::optional<MethodName> SplitMethodPath(std::string_view path);

// Double-quoted text with backslash escapes, as Go's %q prints it; only
// valid UTF-8 stands unchanged (base::QuoteGo, kStrict).
inline std::string Quote(std::string_view text) { return base::QuoteGo(text, base::QuoteGoUtf8::kStrict); }

// True for "application/grpc" and "application/grpc+..." / ";...".
bool IsGrpcContentType(std::string_view content_type);
// The answer's content-type for a request's: "application/grpc" or
// "application/grpc+<subtype>".
std::string ResponseContentType(std::string_view request_content_type);
// The same without a copy when it is plain "application/grpc" (the usual
// case); otherwise built in *storage, which the result then points into.
std::string_view ResponseContentType(std::string_view request_content_type, std::string* storage);

}  // namespace grpc
