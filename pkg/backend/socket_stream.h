// A connected stream socket (Unix, vsock) as a Stream of a loop. The loop
// watches it level-triggered; each readiness report is one read into the
// loop's shared buffer, so a busy socket cannot starve the others. Writes
// are non-blocking sends; after a short one the socket is watched for room
// and the receiver told (OnWritable).
//
// The socket loop: one loop thread for every socket stream of the process
// (SocketLoop()), started at the first call, so an idle connection costs a
// registration, never a thread.
#pragma once

#include <memory>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "pkg/backend/stream.h"
#include "pkg/loop/loop.h"

namespace backend {

class SocketStream : public Stream, private loop::Watcher {
 public:
  // Takes fd (a connected stream socket); peer names it in records.
  SocketStream(std::shared_ptr<loop::Loop> l, base::Fd fd, std::string peer);
  ~SocketStream() override;

  const std::shared_ptr<loop::Loop>& loop() const override { return loop_; }
  base::Status Start(StreamReceiver* r) override;
  base::Result<size_t> Write(const iovec* iov, int n) override;
  void PauseReading(bool paused) override;
  void Close() override;
  std::string PeerText() const override { return peer_; }

 private:
  void OnReady(uint32_t events) override;
  void Rewatch();
  // Ends the stream: unwatched, and the receiver told once.
  void End(base::Status why);

  const std::shared_ptr<loop::Loop> loop_;
  base::Fd fd_;
  const std::string peer_;
  StreamReceiver* receiver_ = nullptr;
  bool watched_ = false;
  bool paused_ = false;
  bool want_write_ = false;  // a write was short: watch for room
  bool ended_ = false;
};

// The process's socket loop (started at the first call; never stopped).
base::Result<std::shared_ptr<loop::Loop>> SocketLoop();

}  // namespace backend
