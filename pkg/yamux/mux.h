// Mux: a yamux session in the server role, driven by the loop that owns its
// transport. It feeds the transport's bytes to a Codec, hands every stream
// the peer opens to a StreamSink as a backend::Stream of the same loop, and
// writes the codec's output at the end of each wake-up, so the frames of
// several streams leave in one vectored write.
//
// Everything runs on the transport's loop thread; only Run and Close are
// called from elsewhere. The owner stops the loop (Loop::StopAndWait) after
// Run returned and before it destroys the Mux. The session:
//   - accepts a stream as soon as the peer opens it (its ACK goes out
//     with the next write), up to the codec's backlog and the sink's own
//     limits;
//   - gives a stream's credit back as its consumer takes the bytes (a
//     paused consumer holds them, and the peer's window holds the peer);
//   - stops reading the transport while more than kMaxOutput bytes of
//     output wait (a peer that sends and never reads);
//   - ends when the transport ends ("EOF" at a hang-up between frames,
//     "unexpected EOF" inside one), on a protocol error (after its go-away
//     is written), when output waits write_timeout without any byte taken
//     ("connection write timeout"), or at Close ("session shutdown"). Every
//     stream then ends with the same reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/notification.h"
#include "base/result.h"
#include "pkg/backend/stream.h"
#include "pkg/yamux/codec.h"
#include "pkg/yamux/config.h"

namespace yamux {

class MuxStream;

class Mux : public backend::StreamListener, private backend::StreamReceiver, private CodecEvents {
 public:
  // Output bytes past which the transport is no longer read.
  static constexpr size_t kMaxOutput = 4 * 1024 * 1024;

  // Over transport, which the session owns from now on. config gives the
  // backlog, the window, the write and close time-outs, the delay of a FIN
  // that answers the peer's, and the log sink.
  Mux(std::unique_ptr<backend::Stream> transport, const Config& config);
  ~Mux() override;

  // Starts the session on the transport's loop and waits until it ended;
  // returns why. The sink gets each stream on the loop thread.
  base::Status Run(backend::StreamSink& sink) override;
  // Any thread: ends the session ("session shutdown").
  void Close() override;
  std::string LocalAddress() const override { return "yamux:local"; }

  // Fires once the session has ended (every stream told, the transport
  // closed).
  std::shared_ptr<const base::Notification> Done() const { return done_; }

  // ---- Loop thread: for MuxStream. ----
  base::Result<size_t> StreamWrite(uint32_t id, const iovec* iov, int n);
  void StreamClose(uint32_t id);
  void StreamConsumed(uint32_t id, size_t n);
  void StreamGone(uint32_t id);
  const std::shared_ptr<loop::Loop>& loop() const { return loop_; }

 private:
  void Start(backend::StreamSink* sink);
  // backend::StreamReceiver: the transport.
  void OnBytes(const uint8_t* data, size_t n) override;
  void OnWritable() override;
  void OnEnd(base::Status why) override;
  // CodecEvents.
  void OnStreamOpened(uint32_t id) override;
  void OnStreamData(uint32_t id, const uint8_t* data, size_t n) override;
  void OnStreamFin(uint32_t id) override;
  void OnStreamReset(uint32_t id) override;
  void OnStreamWritable(uint32_t id) override;
  void OnGoAway(uint32_t code) override;
  void OnPingReply(uint32_t value) override;
  void OnLog(std::string_view message) override;

  MuxStream* Find(uint32_t id);
  void ScheduleFlush();
  void Flush();
  void ArmDeadline();
  void End(base::Error why);

  const std::shared_ptr<loop::Loop> loop_;
  const std::unique_ptr<backend::Stream> transport_;
  const Config config_;
  const Logger log_;
  Codec codec_;
  backend::StreamSink* sink_ = nullptr;
  std::map<uint32_t, MuxStream*> streams_;  // streams handed out and not closed by their consumer
  bool flush_scheduled_ = false;
  bool waiting_room_ = false;
  bool paused_ = false;
  bool ended_ = false;
  uint64_t write_timer_ = 0;
  uint64_t deadline_timer_ = 0;
  std::map<uint64_t, uint64_t> fin_timers_;  // delayed FINs not yet sent, to their timers
  uint64_t next_fin_ = 1;
  Codec::Clock::time_point deadline_at_ = Codec::Clock::time_point::max();
  base::Status end_reason_;
  std::shared_ptr<base::Notification> done_ = std::make_shared<base::Notification>();
};

}  // namespace yamux
