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
//
// Threads: one receive thread and one send thread per session. When the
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
#include "pkg/yamux/config.h"
#include "base/notification.h"

namespace yamux {

class SessionCore;
class StreamCore;

// A transport may implement this besides backend::Conn. A session over it
// lets the thread that queues a frame write it straight away whenever
// nothing else is being written, which saves the hand-over to the send
// thread (a wake-up on each side) on every answer of a request/response
// protocol. What TryWrite does not take goes through the send thread as
// usual, so the write time-out still bounds every caller. Sessions over a
// backend::SocketConn (or a socket descriptor) do this without it.
class DirectWriter {
 public:
  virtual ~DirectWriter() = default;
  // Never blocks: writes what fits at once and returns that count, 0 when
  // nothing fits. Errors are left for the transport's Write to report.
  virtual size_t TryWrite(const void* buf, size_t n) = 0;
};

// One stream of a session. Read/Write/Close follow backend::Conn: one thread
// may read while another writes; Close may come from any thread.
class Stream : public backend::Conn, public backend::InlineConn {
 public:
  explicit Stream(std::shared_ptr<StreamCore> core);
  // Closes the stream if that has not happened yet.
  ~Stream() override;

  // Up to n bytes; 0 once the peer has closed its side and everything it
  // sent has been read. Errors: "connection reset" (peer reset the stream),
  // "stream closed" (Close() was called here).
  base::Result<size_t> Read(void* buf, size_t n) override;
  // All n bytes, sent as Data frames within the peer's window; blocks while
  // the window is used up. Returns once the frames are queued for the send
  // thread (like a socket buffer: the queue is bounded, and a writer that
  // finds no room for the write time-out fails), or written, when the
  // transport took the frame at once (see DirectWriter; over a socket the
  // frame then goes out straight from buf, and only what the socket did not
  // take is copied). Errors: "stream closed", "connection reset",
  // "connection write timeout", "session shutdown".
  base::Status Write(const void* buf, size_t n) override;
  // Half-close: sends FIN; reading goes on until the peer's FIN.
  base::Status CloseWrite();
  // Sends FIN (if not sent yet) and stops reading: blocked and later reads
  // fail with "stream closed". Data that still arrives is dropped.
  void Close() override;

  uint32_t id() const;

  // backend::InlineConn. The receive thread hands r the body of a Data
  // frame without FIN or RST while a Read waits with nothing buffered; the
  // credit for bytes r takes goes back as after a Read. TryWrite declines
  // when another Write is in progress, the send window is short or the
  // send queue is full.
  void SetInlineReceiver(backend::InlineReceiver* r) override;
  base::Result<bool> TryWrite(const void* buf, size_t n) override;

 private:
  std::shared_ptr<StreamCore> core_;
};

class Session : public backend::Listener {
 public:
  // Starts a session over transport. Fails only on a bad configuration.
  static base::Result<std::unique_ptr<Session>> Server(std::unique_ptr<backend::Conn> transport, Config config);
  static base::Result<std::unique_ptr<Session>> Client(std::unique_ptr<backend::Conn> transport, Config config);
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
  static base::Result<std::unique_ptr<Session>> Start(std::unique_ptr<backend::Conn> t, Config c, bool client);

  std::shared_ptr<SessionCore> core_;
};

}  // namespace yamux
