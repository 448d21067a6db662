// The byte stream under a multiplexer: what a yamux session reads frames
// from and writes frames to. A stream socket (SocketConn) implements it.
#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "base/result.h"

namespace backend {

// Thread safety: one thread reads (ReadV, TryReadV); one thread at a time
// writes (WriteV, TryWriteV: the owner serialises its writers). WakeReader
// and Close may be called from any thread, any number of times.
//
// Errors keep the errno of the failed call, so the owner tells them apart
// by Error::Errno(); a transport's own conditions (closed, end of stream in
// the middle of a write) are plain errors.
class Transport {
 public:
  virtual ~Transport() = default;

  // Waits for bytes and reads them into iov[0..n) in order; returns the
  // count, 0 at end of stream. Fails when the transport failed or was
  // closed, and with an error whose errno is EAGAIN when WakeReader was
  // called (before any byte came): a transport never reports EAGAIN for
  // anything else. A WakeReader while nobody reads wakes the next ReadV.
  virtual base::Result<size_t> ReadV(const iovec* iov, int n) = 0;

  // Reads what is there now, never waiting; 0 when nothing is (also at end
  // of stream or on a failure, which the next ReadV reports).
  virtual size_t TryReadV(const iovec* iov, int n) = 0;

  // Makes a waiting ReadV (or the next one) return early (see ReadV).
  virtual void WakeReader() = 0;

  // Writes every byte of iov[0..n) or fails. May wait for the peer; Close
  // from another thread ends the wait.
  virtual base::Status WriteV(const iovec* iov, int n) = 0;

  // Writes what can be written at once, never waiting; returns the count.
  // A failure returns 0 and is left for WriteV to report.
  virtual size_t TryWriteV(const iovec* iov, int n) = 0;

  // Ends the stream in both directions and wakes blocked calls (they fail).
  // The descriptor is released by the destructor only, so its number is
  // never reused under a running call.
  virtual void Close() = 0;
};

}  // namespace backend
