// One server-side connection: drives a ServerCodec over a backend::Conn.
// Internal to pkg/grpc; the Server makes, owns and reaps these.
//
// Threads and ownership:
//   - Reading is delivery: the Conn's own thread (a yamux session's receive
//     thread, the socket poller) hands bytes to OnBytes, which feeds the
//     codec under mu_ and returns. An idle connection holds no thread.
//   - Calls run on the server's worker pool; a call hands its answer to the
//     codec under mu_. The 100-call limit counts calls only.
//   - One writer at a time (writing_): whoever produced output writes it
//     with TryWrite, outside mu_, and never waits; what the Conn does not
//     take at once is written by a writer task (server's writer pool) that
//     may wait, bounded by the write-stall deadline. mu_ is never held
//     across a write.
//   - Timers (handshake, write stall) only record why and Close() the Conn,
//     which never waits.
// Once the connection has ended and no call or writer is left, it asks the
// server to reap it (off every delivering thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "pkg/backend/conn.h"
#include "pkg/grpc/codec.h"

namespace grpc {

class ServerCore;

class Connection : public backend::ConnHandler, public CodecEvents, public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, std::unique_ptr<backend::Conn> conn, uint64_t id);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues our SETTINGS, arms the handshake deadline and starts delivery.
  // On an error nothing was started; the caller drops the connection.
  base::Status Start() EXCLUDES(mu_);
  // Ends the connection (idempotent): calls are cancelled, the Conn closed.
  void Shutdown(const std::string& why) EXCLUDES(mu_);
  // After the server reaped it: stops delivery for good. Not from a
  // delivery callback.
  void StopDelivery();
  uint64_t id() const { return id_; }
  // Request bytes this connection holds in unfinished messages.
  size_t Buffered() EXCLUDES(mu_);

  // backend::ConnHandler
  void OnBytes(const uint8_t* data, size_t n) override EXCLUDES(mu_);
  void OnEnd(base::Status why) override EXCLUDES(mu_);

 private:
  class Call;
  // CodecEvents, called from within the codec, under mu_.
  Status Route(std::string_view path, const MethodHandler** handler) override;
  bool OnRequest(Request& req) override;
  void OnStreamClosed(int32_t stream_id) override;
  void OnHandshake() override;

  void RunCall(const std::shared_ptr<Call>& call, Request req) EXCLUDES(mu_);
  // Records why the connection ended (first reason wins) and closes the Conn.
  void End(base::Status why) REQUIRES(mu_);
  // Writes what the codec has to send, as the one writer, if no one else
  // is writing. Drops mu_ around writes.
  void Pump() REQUIRES(mu_);
  // The writer task: blocking writes of out_ and whatever follows.
  void WriteBlocking() EXCLUDES(mu_);
  // Reaps the connection once it has ended and nothing uses it.
  void MaybeFinish() REQUIRES(mu_);

  ServerCore& core_;
  const std::unique_ptr<backend::Conn> conn_;
  const uint64_t id_;

  base::Mutex mu_;  // guards the block below
  ServerCodec codec_ GUARDED_BY(mu_);
  std::map<int32_t, std::shared_ptr<Call>> calls_ GUARDED_BY(mu_);  // running calls by stream
  size_t tasks_ GUARDED_BY(mu_) = 0;  // call and writer tasks not yet done
  bool writing_ GUARDED_BY(mu_) = false;  // someone owns out_ and writes it
  bool ended_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;  // handed to the server for reaping
  base::Status end_reason_ GUARDED_BY(mu_);
  uint64_t handshake_timer_ GUARDED_BY(mu_) = 0;
  // Output owned by the writer (writing_ true); no lock needed while owned.
  std::string out_;
  size_t out_off_ = 0;
  // Why a timer closed the Conn (a string literal); set by the timer thread.
  std::atomic<const char*> closed_by_timer_{nullptr};
};

}  // namespace grpc
