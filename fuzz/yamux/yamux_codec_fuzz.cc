// Fuzz target: the yamux codec (server role) fed the input as everything
// its peer ever sends, in irregular pieces, with an owner that accepts,
// writes, consumes, half-closes, resets and lets time pass. Whatever
// arrives, the codec must keep its own accounting and never report a
// stream it did not open or one already gone.
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "pkg/yamux/codec.h"

namespace {

using yamux::Codec;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

class Owner : public yamux::CodecEvents {
 public:
  Owner() : codec_(yamux::Role::kServer, Options(), *this) {}

  void Run(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
      // Pieces of 1 to 4096 bytes, so frames arrive split at every place.
      size_t piece = std::min(size - pos, 1 + (pos * 2654435761u) % 4096);
      auto st = codec_.Feed(data + pos, piece);
      pos += piece;
      if (!st.ok()) {
        Check(codec_.Finished() && codec_.Taken() <= piece && codec_.Taken() > 0);
        Check(!codec_.Feed(data, 0).ok());
        break;
      }
      now_ += std::chrono::seconds(piece % 200);
      codec_.OnTime(now_);
      Drain(piece % 3 == 0 ? codec_.OutputBytes() / 2 : codec_.OutputBytes());
      Check(codec_.Backlog() <= 8 && codec_.HalfClosed() <= 4 && codec_.Backlog() <= codec_.Streams());
    }
    Drain(codec_.OutputBytes());
  }

  void OnStreamOpened(uint32_t id) override {
    Check(live_.insert(id).second);
    if (id % 3 != 0) (void)codec_.Accept(id);
  }
  void OnStreamData(uint32_t id, const uint8_t*, size_t n) override {
    Check(live_.count(id) == 1 && n > 0);
    if (id % 5 != 0) codec_.Consumed(id, n);
    (void)codec_.Write(id, reinterpret_cast<const uint8_t*>("x"), 1);
    // Half-closed here: the stream waits for the peer's FIN, the close
    // time-out or the cap.
    if (id % 4 == 1) codec_.CloseWrite(id, now_);
    if (id % 7 == 0) {
      Gone(id);
      codec_.Reset(id);
    }
  }
  void OnStreamFin(uint32_t id) override {
    Check(live_.count(id) == 1);
    codec_.CloseWrite(id, now_);
    Gone(id);  // closed both ways now
  }
  void OnStreamReset(uint32_t id) override { Gone(id); }
  void OnStreamWritable(uint32_t id) override { Check(live_.count(id) == 1); }
  void OnGoAway(uint32_t) override {}
  void OnPingReply(uint32_t) override {}
  void OnLog(std::string_view) override {}

 private:
  static yamux::CodecOptions Options() {
    yamux::CodecOptions o;
    o.accept_backlog = 8;
    o.max_half_closed = 4;
    return o;
  }
  void Gone(uint32_t id) { live_.erase(id); }
  // Writes n bytes of output, checking the view covers what is queued.
  void Drain(size_t n) {
    iovec iov[1024];
    size_t k = codec_.Output(iov, 1024), total = 0;
    for (size_t i = 0; i < k; i++) total += iov[i].iov_len;
    Check(k == 1024 || total == codec_.OutputBytes());
    codec_.Written(std::min(n, total));
  }

  Codec codec_;
  std::set<uint32_t> live_;  // opened by the peer, not reset or closed both ways
  Codec::Clock::time_point now_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Owner owner;
  owner.Run(data, size);
  return 0;
}
