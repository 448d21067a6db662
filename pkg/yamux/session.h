// A yamux session: many byte streams multiplexed over one transport.
//
// Server role (balsard): the peer opens streams; Accept() hands each one out
// as a backend::Conn, so the gRPC server serves a Session like any other
// Listener. Client role (tests, host tools): Open() starts streams.
//
// Behaviour:
//   - 256 KiB receive window per stream, enforced: a Data frame beyond the
//     stream's credit ends the whole session ("recv window exceeded"). Credit
//     is returned with a Window Update once half the window has been read.
//   - An incoming stream waits in the accept backlog (Config::accept_backlog)
//     until Accept() takes it and sends its ACK; the stream after a full
//     backlog is refused at once with a reset.
//   - Pings from the peer are answered; keep-alive pings are sent only when
//     Config::enable_keepalive is set.
//   - GoAway() refuses later incoming streams with a reset; a peer's normal
//     go-away makes Open() fail, its error go-aways end the session.
//   - A protocol violation (bad version or type, window exceeded, duplicate
//     or wrong-parity stream id, FIN in the wrong state) first sends a
//     protocol-error go-away (waiting at most the write time-out), then ends
//     the session with the violation's error.
//   - The session ends when the transport ends or fails, on a protocol error,
//     a keep-alive failure or Close(). Accept() then fails with the first
//     recorded reason: "EOF" when the peer hung up between frames,
//     "unexpected EOF" when it hung up inside a frame, "session shutdown"
//     after Close(). Every stream is then closed: reads return buffered data
//     and then end of stream, writes fail with "stream closed".
//   - Errors of the transport are told apart by their errno: a read failure
//     is logged ("Failed to read header") unless it is a reset by the peer
//     or the session was ending already (its Close() closed the transport).
//
// Threads: one receive thread and one send thread per session. Streams
// whose bytes are delivered (Stream::StartDelivery) cost no thread of their
// own: the receive thread runs their handlers. When the
// session has ended, the receive thread waits for the send thread, destroys
// the transport (closing its descriptor) and only then fires Done(), so a
// waiter on Done() may reopen the device at once.
//
// Thread safety: every method may be called from any thread. The destructor
// closes the session and waits for its threads; streams handed out may
// outlive the Session (their operations then fail or see end of stream).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "pkg/backend/conn.h"
#include "pkg/backend/transport.h"
#include "pkg/yamux/config.h"
#include "base/notification.h"

namespace yamux {

class SessionCore;
class StreamCore;

// One stream of a session. Read/Write/Close follow backend::Conn: one thread
// may read while another writes; Close may come from any thread.
class Stream : public backend::Conn {
 public:
  explicit Stream(std::shared_ptr<StreamCore> core);
  // Stops delivery (see StopDelivery) and closes the stream if that has not
  // happened yet.
  ~Stream() override;

  // Up to n bytes; 0 once the peer has closed its side and everything it
  // sent has been read. Errors: "connection reset" (peer reset the stream),
  // "stream closed" (Close() was called here).
  base::Result<size_t> Read(void* buf, size_t n) override;
  // All n bytes, sent as Data frames within the peer's window; blocks while
  // the window is used up. Returns once the frames are queued for the send
  // thread (like a socket buffer: the queue is bounded, and a writer that
  // finds no room for the write time-out fails), or written, when the
  // transport took the frame at once (callers write straight to the
  // transport while the send thread is idle; only what it did not take is
  // copied). Errors: "stream closed", "connection reset",
  // "connection write timeout", "session shutdown".
  base::Status Write(const void* buf, size_t n) override;
  // All n bytes as one Data frame when that needs no wait (for another
  // Write, the send window or room in the send queue): returns n; else 0,
  // having sent nothing. Errors as Write.
  base::Result<size_t> TryWrite(const void* buf, size_t n) override;
  // Delivery runs on the session's receive thread: bytes already buffered
  // first, then each Data frame's bytes as it arrives; credit goes back
  // after each delivery as after a Read. The end: OK at the peer's FIN,
  // "connection reset" at its RST, "stream closed" after Close() here, the
  // session's end reason (e.g. "EOF") when the session ends first. Fails
  // when delivery started already or the session has ended.
  base::Status StartDelivery(backend::ConnHandler* h) override;
  void StopDelivery() override;
  // Half-close: sends FIN (waiting, at most the write time-out, until it is
  // written); reading goes on until the peer's FIN.
  base::Status CloseWrite();
  // Queues the FIN (if not sent yet) and stops reading: blocked and later
  // reads fail with "stream closed", data that still arrives is dropped.
  // Never waits: the send thread writes the FIN.
  void Close() override;

  uint32_t id() const;

 private:
  std::shared_ptr<StreamCore> core_;
};

class Session : public backend::Listener {
 public:
  // Starts a session over transport, which it owns from then on (also when
  // the start fails). Fails on a bad configuration, or when a thread of the
  // session cannot be started ("start thread yamux-recv: ...").
  static base::Result<std::unique_ptr<Session>> Server(std::unique_ptr<backend::Transport> transport, Config config);
  static base::Result<std::unique_ptr<Session>> Client(std::unique_ptr<backend::Transport> transport, Config config);
  // The same over a connected stream socket (a socketpair end, a Unix
  // socket); the session owns and finally closes it.
  static base::Result<std::unique_ptr<Session>> Server(base::Fd socket, Config config);
  static base::Result<std::unique_ptr<Session>> Client(base::Fd socket, Config config);

  ~Session() override;

  // backend::Listener: the next stream opened by the peer, after its ACK was
  // sent; or the session's end reason.
  base::Result<std::unique_ptr<backend::Conn>> Accept() override;
  // Ends the session (reason "session shutdown" unless it already ended).
  // Frames already queued are written first, waiting at most the write
  // time-out; the threads' end is not waited for (see Done()).
  void Close() override;
  std::string LocalAddress() const override { return "yamux:local"; }

  // Accept with the concrete stream type.
  base::Result<std::unique_ptr<Stream>> AcceptStream();
  // Opens a stream (its SYN is written before this returns).
  base::Result<std::unique_ptr<Stream>> Open();
  // Sends a normal go-away: the peer should open no more streams, and
  // streams it still opens are reset.
  base::Status GoAway();
  // Sends a ping and waits for its answer (at most the write time-out).
  base::Result<std::chrono::nanoseconds> Ping();

  // Fires once the session has ended, its threads are done and the
  // transport is destroyed.
  std::shared_ptr<const base::Notification> Done() const;
  // The reason the session ended, once it has.
  std::optional<base::Error> EndReason() const;
  // Streams currently known (open, half-closed or waiting to be accepted).
  size_t NumStreams() const;

 private:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  static base::Result<std::unique_ptr<Session>> Start(std::unique_ptr<backend::Transport> t, Config c, bool client);

  std::shared_ptr<SessionCore> core_;
};

}  // namespace yamux
