// The server's byte-stream seam: a stream owned by a loop (loop::Loop).
// A socket on the socket loop and a yamux stream on the serial port's loop
// are both a Stream; the gRPC server drives any Stream from that loop's
// thread, and only that thread reads and writes it.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "pkg/loop/loop.h"

namespace backend {

// What a Stream tells its consumer, on the stream's loop thread, one call
// at a time. Callbacks may call back into the stream (Write, Close...).
class StreamReceiver {
 public:
  virtual ~StreamReceiver() = default;
  // The next n bytes (n > 0). The consumer takes them all; what bounds them
  // is the protocol's own flow control, or PauseReading.
  virtual void OnBytes(const uint8_t* data, size_t n) = 0;
  // After a Write took less than it was given: more fits now.
  virtual void OnWritable() = 0;
  // The stream ended: OK at the peer's end of stream, else why it failed.
  // Once; nothing follows it.
  virtual void OnEnd(base::Status why) = 0;
};

// Every call on loop()'s thread only.
class Stream {
 public:
  virtual ~Stream() = default;
  // The loop that owns the stream; shared, for whoever may still post to
  // it from another thread.
  virtual const std::shared_ptr<loop::Loop>& loop() const = 0;
  // Starts delivering to r, which stays valid until Close() or the
  // destructor. Fails when the stream cannot be watched; r is then not
  // called.
  virtual base::Status Start(StreamReceiver* r) = 0;
  // Takes what fits now of iov[0..n), never waiting, and returns the
  // count; after a short count OnWritable follows once more fits. An error
  // when the stream failed (OnEnd follows).
  virtual base::Result<size_t> Write(const iovec* iov, int n) = 0;
  // Stops delivering bytes while paused (a consumer past its budget); the
  // peer is then held back by flow control or the transport's buffers.
  virtual void PauseReading(bool paused) = 0;
  // Ends the stream in both directions at once; no callback follows.
  virtual void Close() = 0;
  // Who is at the other end, for records: e.g. "vm(3):1024" or a path.
  virtual std::string PeerText() const = 0;
};

// Receives the streams a listener accepts, on each stream's loop thread.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Takes s (or drops it, which closes it).
  virtual void Adopt(std::unique_ptr<Stream> s) = 0;
  // Any thread: a connection came but could not be made a stream (e.g. no
  // loop thread could be started); it was closed.
  virtual void Refused(const base::Error& why) = 0;
};

// Hands out the streams of one transport for one serve cycle.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // Runs until the transport ends or Close() is called, handing each new
  // stream to sink; returns why it ended (see Listener::Accept for the
  // texts: "EOF" when the host hung up the serial port). Every Adopt has
  // run when Run returns; the sink must outlive the streams it adopted.
  virtual base::Status Run(StreamSink& sink) = 0;
  // Any thread: makes Run return.
  virtual void Close() = 0;
  virtual std::string LocalAddress() const = 0;
};

}  // namespace backend
