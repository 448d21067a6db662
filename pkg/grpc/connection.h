// One server-side HTTP/2 connection: the nghttp2 session fed from a Conn.
// Internal to pkg/grpc; Server::ServeConn is the public entry.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "pkg/backend/conn.h"
#include "pkg/grpc/server.h"
#include "pkg/grpc/timer.h"

namespace grpc {

// Threads: Run() is the connection's reader; it feeds received bytes to the
// session and writes what the session produces. Each call runs on a thread
// of its own and hands its answer back under mu_. Every use of the session
// and every write to the Conn happens under mu_, so frames never interleave.
//
// Over a backend::InlineConn (a yamux stream), the Conn's receiving thread
// may feed the session instead, while Run waits in Read with nothing to
// read (one thread hop less per call). That thread must never wait for a
// worker or the peer: it only tries mu_ (declining the bytes, which then
// reach Run, when a worker holds it), writes with TryWrite, and hands
// output TryWrite declines to a drain task; later output queues behind it.
class Connection {
 public:
  Connection(const Server& server, backend::Conn& conn, Timer& timer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves until the peer goes away or breaks the protocol, then waits for
  // the connection's calls to finish. Returns the reason the connection
  // ended, or OK for an orderly end (end of stream, GOAWAY exchanged).
  base::Status Run();

  struct Stream;

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                      uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnError(nghttp2_session*, int, const char*, size_t, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

  Stream* Find(int32_t id) REQUIRES(mu_);
  void OnRequestHeaders(Stream& s) REQUIRES(mu_);
  void OnRequestEnd(Stream& s) REQUIRES(mu_);
  void StartCall(const std::shared_ptr<Stream>& s) REQUIRES(mu_);
  void RunCall(std::shared_ptr<Stream> s, std::string request) EXCLUDES(mu_);
  void Answer(Stream& s, const Status& status, std::string response, int http_status = 200) REQUIRES(mu_);
  // Sends what the session has queued, coalesced into few writes. On the
  // Conn's receiving thread (on_receiver) it never waits.
  base::Status Flush(bool on_receiver = false) REQUIRES(mu_);
  // Hands n bytes on, in order: written (tried, on_receiver), or appended
  // behind the bytes a drain task has still to write.
  base::Status Emit(const void* data, size_t n, bool on_receiver) REQUIRES(mu_);
  void Drain() EXCLUDES(mu_);
  // The Conn's receiving thread: feeds data to the session if mu_ is free.
  bool OnInlineBytes(const uint8_t* data, size_t n) EXCLUDES(mu_);
  // Closes the Conn from a worker thread: closing may wait for the Conn's
  // receiving thread, which must not wait.
  void CloseOnWorker() REQUIRES(mu_);
  struct Receiver : backend::InlineReceiver {
    explicit Receiver(Connection* c) : conn(c) {}
    bool OnBytes(const uint8_t* data, size_t n) override { return conn->OnInlineBytes(data, n); }
    Connection* const conn;
  };
  // One write to the Conn, bounded by the write-stall deadline; a failure
  // closes the connection.
  base::Status Write(const void* data, size_t n) REQUIRES(mu_);
  static constexpr size_t kCoalesceLimit = 64 * 1024;
  static constexpr size_t kKeepOutCapacity = 16 * 1024;
  // Frees an answer's body once sent; a big one (kTrimAfter bytes or more)
  // makes the next end of Flush hand free heap pages back to the system.
  void Release(std::string& body) REQUIRES(mu_);
  void TrimIfPending() REQUIRES(mu_);
  static constexpr size_t kTrimAfter = 256 * 1024;
  base::Status Setup() REQUIRES(mu_);

  const Server& server_;
  backend::Conn& conn_;
  backend::InlineConn* const inline_;  // conn_, when it can deliver inline; else null
  Timer& timer_;

  base::Mutex mu_;  // guards the block below and serialises writes to conn_
  base::CondVar calls_done_;
  nghttp2_session* session_ GUARDED_BY(mu_) = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  size_t calls_running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t handshake_timer_ GUARDED_BY(mu_) = 0;
  std::string last_http2_error_ GUARDED_BY(mu_);  // nghttp2's text for the last protocol error
  std::string write_error_ GUARDED_BY(mu_);  // the first failed write, whichever thread made it
  bool trim_pending_ GUARDED_BY(mu_) = false;  // a big answer was freed since the last trim
  std::string out_ GUARDED_BY(mu_);  // Flush's output gathered for one write
  Receiver receiver_{this};
  bool draining_ GUARDED_BY(mu_) = false;    // a drain task is to write pending_out_
  std::string pending_out_ GUARDED_BY(mu_);  // output queued behind a declined TryWrite
  bool inline_ended_ GUARDED_BY(mu_) = false;  // the receiving thread ended the session
  std::string inline_error_ GUARDED_BY(mu_);   // ... for this reason (empty: orderly end)
  // Why a timer closed the Conn (a string literal), for the end-of-connection
  // report; set by the timer thread.
  std::atomic<const char*> closed_by_timer_{nullptr};
};

}  // namespace grpc
