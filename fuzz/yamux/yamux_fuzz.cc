// Fuzz target: a server session fed the input as everything its peer ever
// sends, in irregular pieces. Exercises the frame reader and the session
// and stream state machines; whatever arrives, the session must end
// cleanly and every accepted stream must drain.
#include <atomic>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "pkg/yamux/session.h"

namespace {

// The peer's side of the transport: reads come from the input, writes go
// nowhere. Never waits, so a read with nothing left is end of stream.
class InputTransport : public backend::Transport {
 public:
  InputTransport(const uint8_t* data, size_t size) : data_(data, data + size) {}
  base::Result<size_t> ReadV(const iovec* iov, int n) override {
    if (closed_) return base::Error("use of closed network connection");
    // Pieces of 1 to 4096 bytes, so frames arrive split at every place.
    size_t piece = 1 + (pos_ * 2654435761u) % 4096;
    size_t k = 0;
    for (int i = 0; i < n && piece > 0; i++) {
      size_t c = std::min({iov[i].iov_len, piece, data_.size() - pos_});
      if (c > 0) memcpy(iov[i].iov_base, data_.data() + pos_, c);
      pos_ += c;
      piece -= c;
      k += c;
      if (c < iov[i].iov_len) break;
    }
    return k;
  }
  // Nothing more "arrives" than ReadV hands out.
  size_t TryReadV(const iovec*, int) override { return 0; }
  void WakeReader() override {}
  base::Status WriteV(const iovec*, int) override {
    if (closed_) return base::Error("use of closed network connection");
    return base::Ok();
  }
  size_t TryWriteV(const iovec* iov, int n) override {
    if (closed_) return 0;
    size_t k = 0;
    for (int i = 0; i < n; i++) k += iov[i].iov_len;
    return k;
  }
  void Close() override { closed_ = true; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;  // receive thread only
  std::atomic<bool> closed_{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  yamux::Config config = yamux::DefaultServerConfig([](std::string_view) {});
  config.accept_backlog = 8;
  config.busy_poll = {};  // reads never wait here: polling would only slow the run
  auto session = yamux::Session::Server(std::make_unique<InputTransport>(data, size), config);
  if (!session.ok()) __builtin_trap();
  std::vector<std::unique_ptr<yamux::Stream>> streams;
  for (;;) {
    auto s = (*session)->AcceptStream();
    if (!s.ok()) break;
    (void)(*s)->Write("x", 1);
    streams.push_back(std::move(*s));
  }
  if (!(*session)->Done()->WaitFor(std::chrono::seconds(30))) __builtin_trap();
  char buf[4096];
  for (auto& s : streams) {
    for (;;) {
      auto r = s->Read(buf, sizeof buf);
      if (!r.ok() || *r == 0) break;
    }
  }
  return 0;
}
