// One server-side HTTP/2 connection over a backend::Stream, owned by the
// stream's loop. Internal to pkg/grpc; ServerCore makes and forgets these.
//
// Threads and ownership:
//   - Everything but the calls runs on the stream's loop thread: the bytes
//     fed to the codec, the deadlines, every write. No lock guards the
//     connection's state.
//   - A call runs on the server's worker pool and posts its answer back to
//     the loop (Loop::Post), which hands it to the codec. The worker never
//     touches the connection's state.
//   - Output is written at the end of the loop's wake-up (Loop::AtEnd), so
//     the answers of one wake-up leave together. A write the stream does
//     not take whole waits for OnWritable; no thread waits for a slow peer.
//   - Deadlines are the loop's timers: the client preface and first
//     SETTINGS within handshake_timeout of the start; a write that makes no
//     progress for write_stall_timeout ends the connection.
// Lifetime: shared; the server's registry holds it until it ends, and a
// running call until its answer was posted. It may be destroyed on a
// worker's thread (when its loop stopped first): by then the stream has
// ended, and destroying it touches no loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pkg/backend/stream.h"
#include "pkg/grpc/codec.h"

namespace grpc {

class ServerCore;

class StreamConnection : public backend::StreamReceiver,
                         public CodecEvents,
                         public std::enable_shared_from_this<StreamConnection> {
 public:
  StreamConnection(ServerCore& core, std::unique_ptr<backend::Stream> stream, uint64_t id);
  ~StreamConnection() override;
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  // Loop thread. Queues our SETTINGS, arms the handshake deadline, starts
  // reading. On an error the connection has ended (and was forgotten).
  base::Status Start();
  // Loop thread. Ends the connection (idempotent).
  void Shutdown(const std::string& why);
  loop::Loop& loop() const { return *loop_; }
  uint64_t id() const { return id_; }

  // backend::StreamReceiver
  void OnBytes(const uint8_t* data, size_t n) override;
  void OnWritable() override;
  void OnEnd(base::Status why) override;

 private:
  class Call;
  // CodecEvents, from within the codec.
  Status Route(std::string_view path, const MethodHandler** handler) override;
  bool OnRequest(Request& req) override;
  void OnStreamClosed(int32_t stream_id) override;
  void OnHandshake() override;

  // On a worker: runs the call, then posts its answer to the loop.
  void RunCall(const std::shared_ptr<Call>& call, Request req);
  // Loop thread: a call's answer.
  void OnAnswer(int32_t stream_id, Status st, std::string response);
  void ScheduleFlush();
  // Writes what the codec has to send, as far as the stream takes it.
  void Flush();
  void ArmStallTimer();
  void CancelTimer(uint64_t* id);
  // Records why the connection ended (first reason wins), closes the
  // stream and tells the server.
  void End(base::Status why);

  ServerCore& core_;
  const std::unique_ptr<backend::Stream> stream_;
  const std::shared_ptr<loop::Loop> loop_;  // held: a call posts its answer to it
  const uint64_t id_;
  ServerCodec codec_;
  std::map<int32_t, std::shared_ptr<Call>> calls_;  // running calls by stream
  std::string out_;     // taken from the codec, not yet written
  size_t out_off_ = 0;
  bool flush_scheduled_ = false;
  bool waiting_room_ = false;  // a write was short: OnWritable resumes
  bool ended_ = false;
  uint64_t handshake_timer_ = 0;
  uint64_t stall_timer_ = 0;
};

}  // namespace grpc
