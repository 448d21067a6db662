// Test helpers for yamux: a socketpair, a raw frame-level peer and a log
// capture that can be waited on. Used by the unit and interop tests only.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/test_pattern.h"
#include "pkg/yamux/config.h"
#include "pkg/yamux/frame.h"
#include "pkg/yamux/session.h"

namespace yamux::testing {

// n bytes that differ by seed (see base/test_pattern.h).
using base::testing::Pattern;

// Reads until end of stream; a failed read ends it too, its text in *error.
inline std::string ReadAll(backend::Conn& c, std::string* error = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = c.Read(buf, sizeof buf);
    if (!r.ok()) {
      if (error) *error = r.error().Text();
      return out;
    }
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

// Opens `streams` streams to a peer that echoes each one, all at once, and
// on each writes 1 MiB (plus the stream's index) of a pattern while reading
// the echo back. Returns how many streams got back exactly what they sent.
inline int EchoManyStreams(Session& client, int streams) {
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; i++) {
    clients.emplace_back([&, i] {
      auto s = client.Open();
      if (!s.ok()) return;
      const std::string data = Pattern((size_t{1} << 20) + static_cast<size_t>(i), i);
      bool sent = false;
      std::thread writer([&] { sent = (*s)->Write(data.data(), data.size()).ok() && (*s)->CloseWrite().ok(); });
      std::string back = ReadAll(**s);
      writer.join();
      if (sent && back == data) good++;
    });
  }
  for (auto& t : clients) t.join();
  return good.load();
}

inline std::pair<base::Fd, base::Fd> SocketPair() {
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  return {base::Fd(sv[0]), base::Fd(sv[1])};
}

// Collects diagnostic lines; tests wait for a line to appear.
class LogCapture {
 public:
  LogSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return FindLocked(needle); });
  }
  bool Contains(const std::string& needle) {
    std::lock_guard<std::mutex> l(mu_);
    return FindLocked(needle);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  bool FindLocked(const std::string& needle) const {
    for (const auto& s : lines_)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct RawFrame {
  Header h;
  std::string body;
};

// Speaks yamux frame by frame over a socket, so tests can send what no
// well-behaved peer would and see exactly what the session sends.
class RawPeer {
 public:
  explicit RawPeer(base::Fd fd) : fd_(std::move(fd)) {}

  bool SendBytes(const std::string& bytes) { return base::WriteAll(fd_.get(), bytes.data(), bytes.size()).ok(); }
  bool Send(Header h, const std::string& body = "") {
    return SendBytes(EncodeFrame(h) + body);
  }

  // The next frame, or nothing on time-out or end of stream.
  std::optional<RawFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    uint8_t raw[kHeaderSize];
    if (!ReadExactly(raw, kHeaderSize, timeout)) return std::nullopt;
    RawFrame f{DecodeHeader(raw), {}};
    if (f.h.type == kTypeData && f.h.length > 0) {
      f.body.resize(f.h.length);
      if (!ReadExactly(f.body.data(), f.h.length, timeout)) return std::nullopt;
    }
    return f;
  }

  // Skips frames until one of the given type arrives.
  std::optional<RawFrame> ReadType(uint8_t type, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      auto f = Read(timeout);
      if (!f || f->h.type == type) return f;
    }
  }

  // True when the session closed its end (after any frames still pending).
  bool WaitForEOF(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      if (!WaitReadable(timeout)) return false;
      char buf[4096];
      auto r = base::ReadSome(fd_.get(), buf, sizeof buf);
      if (!r.ok() || *r == 0) return true;
    }
  }

  void Close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  bool WaitReadable(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && base::LastErrno() == EINTR);
    return r > 0;
  }
  bool ReadExactly(void* dst, size_t n, std::chrono::milliseconds timeout) {
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
      if (!WaitReadable(timeout)) return false;
      auto r = base::ReadSome(fd_.get(), p, n);
      if (!r.ok() || *r == 0) return false;
      p += *r;
      n -= *r;
    }
    return true;
  }

  base::Fd fd_;
};

}  // namespace yamux::testing
