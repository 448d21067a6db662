// Fuzz target: a server session fed the input as everything its peer ever
// sends, in irregular pieces. Exercises the frame reader and the session
// and stream state machines; whatever arrives, the session must end
// cleanly and every accepted stream must drain.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pkg/yamux/session.h"

namespace {

class InputConn : public backend::Conn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data, data + size) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (closed_) return base::Error("use of closed network connection");
    // Pieces of 1 to 4096 bytes, so frames arrive split at every place.
    size_t piece = 1 + (pos_ * 2654435761u) % 4096;
    size_t k = std::min({n, piece, data_.size() - pos_});
    if (k > 0) memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Status Write(const void*, size_t) override {
    if (closed_) return base::Error("use of closed network connection");
    return base::Ok();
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
  auto session = yamux::Session::Server(std::make_unique<InputConn>(data, size), config);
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
