// The byte-stream seam of balsard. A vsock socket, a yamux stream and a
// test's Unix socket are all a Conn; the gRPC server serves any Listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace backend {

// Receives a Conn's incoming bytes and its end once delivery has started
// (Conn::StartDelivery). Callbacks run on a thread the Conn owns (a yamux
// session's receive thread, the socket poller), one at a time and in order.
// They must never block on the peer or on another thread that may wait for
// the peer: a consumer that has to wait hands the work to a thread of its own.
class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  // The next n bytes of the stream (n > 0). The consumer takes them all:
  // what bounds them is the protocol's own flow control.
  virtual void OnBytes(const uint8_t* data, size_t n) = 0;
  // The stream ended: OK at end of stream (the peer closed its writing
  // side), else why it failed. Called once; no OnBytes follows.
  virtual void OnEnd(base::Status why) = 0;
};

// One bidirectional byte stream.
//
// Two ways to read: blocking Read (clients, tests), or delivery to a
// ConnHandler (servers: an idle connection then costs no thread). A Conn is
// read one way only, chosen before the first read.
//
// Thread safety: one thread may Read while another Writes. Close() may be
// called from any thread, any number of times; it makes pending and later
// Read/Write calls fail promptly and never waits for the peer. Resources are
// released by the destructor.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to n bytes. Returns 0 at end of stream (the peer closed its
  // writing side), an Error when the stream failed or was closed.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;

  // Writes all n bytes or fails. May wait for the peer; Close() from another
  // thread ends the wait.
  virtual base::Status Write(const void* buf, size_t n) = 0;

  // Writes what can be written at once, never waiting (for the peer's credit,
  // another writer or room in the transport); returns the count, 0 when
  // nothing fits now. Errors as Write.
  virtual base::Result<size_t> TryWrite(const void* buf, size_t n) = 0;

  // Starts delivering every byte of the stream (any already received first)
  // and then its end to h, which must stay valid until StopDelivery returns.
  // Fails when delivery cannot start (e.g. no thread for it); the caller then
  // drops the Conn.
  virtual base::Status StartDelivery(ConnHandler* h) = 0;

  // Ends delivery. When it returns, no callback of the handler is running
  // (unless StopDelivery was called from within one) and none will run.
  // Idempotent; a no-op when delivery never started.
  virtual void StopDelivery() = 0;

  // Ends the stream in both directions and wakes blocked callers.
  virtual void Close() = 0;
};

// Waits for and hands out incoming connections.
//
// Thread safety: Accept runs on one thread; Close may be called from any
// thread and makes a blocked or later Accept fail.
class Listener {
 public:
  virtual ~Listener() = default;

  // The next connection, or an Error once the listener failed or was closed.
  // A closed listener's error text is "use of closed network connection"
  // unless the transport has its own (e.g. end of the serial-port stream).
  virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;

  virtual void Close() = 0;

  // The bound local address in text form, e.g. "vm(3):1024" or a path.
  virtual std::string LocalAddress() const = 0;

  // The same connections as loop-owned streams (stream.h), for a server
  // that drives them from a loop; null when this listener hands out Conns
  // only (the serial port's yamux session, until it runs on a loop).
  virtual class StreamListener* AsStreams() { return nullptr; }
};

}  // namespace backend
