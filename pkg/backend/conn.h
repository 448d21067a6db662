// The byte-stream seam of balsard. A vsock socket, a yamux stream and a
// test's Unix socket are all a Conn; the gRPC server serves any Listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace backend {

// One bidirectional byte stream.
//
// Thread safety: one thread may Read while another Writes. Close() may be
// called from any thread, any number of times; it makes pending and later
// Read/Write calls fail promptly. Resources are released by the destructor.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to n bytes. Returns 0 at end of stream (the peer closed its
  // writing side), an Error when the stream failed or was closed.
  virtual base::Result<size_t> Read(void* buf, size_t n) = 0;

  // Writes all n bytes or fails.
  virtual base::Status Write(const void* buf, size_t n) = 0;

  // Ends the stream in both directions and wakes blocked callers.
  virtual void Close() = 0;
};

// Optional, besides Conn: a stream whose receiving thread can hand bytes
// straight to their consumer, sparing the wake-up of a thread blocked in
// Read (one thread hop per request on a request/response protocol).
class InlineReceiver {
 public:
  virtual ~InlineReceiver() = default;
  // Runs on the Conn's receiving thread with the next bytes of the stream,
  // only while the consumer's reader is blocked in Read with nothing to
  // read, so bytes never overtake each other. Returns false to decline:
  // the bytes then wait for Read as usual. Must not block on anything the
  // peer or another thread controls (a lock held across a write, the
  // peer's credit, a full transport): answer with InlineConn::TryWrite.
  virtual bool OnBytes(const uint8_t* data, size_t n) = 0;
};

class InlineConn {
 public:
  virtual ~InlineConn() = default;
  // Installs r (nullptr removes it). When the call returns, OnBytes of the
  // previous receiver is not running and never will. Not to be called from
  // within OnBytes.
  virtual void SetInlineReceiver(InlineReceiver* r) = 0;
  // Writes all n bytes when that needs no wait (for the peer's credit,
  // another writer or room in the transport) and returns true; returns
  // false, having written nothing, when it would wait. Errors as Write.
  virtual base::Result<bool> TryWrite(const void* data, size_t n) = 0;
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
};

}  // namespace backend
