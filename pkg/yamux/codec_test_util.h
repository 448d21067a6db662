// Helpers of the yamux codec tests: hex bytes, an event recorder and a
// codec fixture.
#pragma once

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/yamux/codec.h"

namespace yamux::testing {

// Hex digits (spaces ignored) as bytes.
inline std::string H(std::string_view hex) {
  std::string out;
  int nibbles = 0, v = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
    if (++nibbles % 2 == 0) {
      out.push_back(static_cast<char>(v));
      v = 0;
    }
  }
  return out;
}

// The bytes as spaced hex, for readable failures.
inline std::string ToHex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Records events as text; consecutive data of one stream joins into one
// entry, so any split of the input records the same.
struct Recorder : CodecEvents {
  Codec* codec = nullptr;
  bool accept = true;          // Accept in OnStreamOpened
  bool consume = true;         // Consumed at once
  bool reset_on_data = false;  // Reset in OnStreamData
  std::vector<std::string> events, logs;

  void OnStreamOpened(uint32_t id) override {
    events.push_back("open " + std::to_string(id));
    if (accept) {
      EXPECT_TRUE(codec->Accept(id).ok());
    }
  }
  void OnStreamData(uint32_t id, const uint8_t* data, size_t n) override {
    const std::string head = "data " + std::to_string(id) + " ";
    if (events.empty() || events.back().rfind(head, 0) != 0) events.push_back(head);
    events.back().append(reinterpret_cast<const char*>(data), n);
    if (consume) codec->Consumed(id, n);
    if (reset_on_data) codec->Reset(id);
  }
  void OnStreamFin(uint32_t id) override { events.push_back("fin " + std::to_string(id)); }
  void OnStreamReset(uint32_t id) override { events.push_back("reset " + std::to_string(id)); }
  void OnStreamWritable(uint32_t id) override { events.push_back("writable " + std::to_string(id)); }
  void OnGoAway(uint32_t code) override { events.push_back("goaway " + std::to_string(code)); }
  void OnPingReply(uint32_t value) override { events.push_back("pong " + std::to_string(value)); }
  void OnLog(std::string_view message) override { logs.emplace_back(message); }
};

struct Fixture {
  explicit Fixture(Role role = Role::kServer, CodecOptions options = {}) : codec(role, options, rec) {
    rec.codec = &codec;
  }
  base::Status Feed(const std::string& bytes) {
    return codec.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Takes all output, as hex.
  std::string Drain() {
    std::string out;
    iovec iov[8];
    while (codec.OutputBytes() > 0) {
      size_t n = codec.Output(iov, 8), k = 0;
      for (size_t i = 0; i < n; i++) {
        out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        k += iov[i].iov_len;
      }
      codec.Written(k);
    }
    return ToHex(out);
  }
  size_t Write(uint32_t id, const std::string& s) {
    auto r = codec.Write(id, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : 0;
  }

  Recorder rec;
  Codec codec;
};

// The protocol-error go-away, as hex.
inline constexpr char kGoAwayProto[] = "00 03 00 00 00 00 00 00 00 00 00 01";

}  // namespace yamux::testing
