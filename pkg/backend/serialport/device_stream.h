// The serial device as a Stream of the loop that serves one host session:
// the port's quirks in one place, at its input and output.
//
// Input: every read goes through SerialInput, which decides which bytes
// are this session's host's and where its stream ends (the port's
// hang-up, a SYN on an id used already, an invalid frame). The receiver
// gets the host's bytes, then OnEnd(OK) where the host's stream ends (the
// yamux session reads that as "EOF", or "unexpected EOF" inside a frame),
// or OnEnd(error) when reading failed or the session's first frame was
// invalid ("the host's first frame is invalid: ...": by then the session
// has been given that frame and usually failed with its own protocol
// error). The bytes of the next host, when the stream ended where they
// begin, go to the Carry for the next session, which reads them first;
// after an invalid frame, with the frame before it (the next host may have
// started inside it, SerialInput::TakeSwallowed), searched.
//
// Output: the port makes each write a buffer of its own, so the iovecs of
// one Write are gathered into one write of up to 64 KiB. The device is
// non-blocking for as long as the stream has it: a full port (or a host
// away) takes nothing, and OnWritable follows when it has room. Once the
// host has left (a hang-up seen, or the next host's bytes), writes are
// dropped as if written: they would wait in the kernel for whichever host
// connects next.
//
// At Close (or destruction) after the host left, the open device goes to
// the Carry instead of being closed: closing it would lose the first bytes
// of a host connecting meanwhile. Otherwise it is closed.
#pragma once

#include <memory>
#include <string>

#include "base/fd.h"
#include "pkg/backend/serialport/serial_input.h"
#include "pkg/backend/stream.h"
#include "pkg/loop/loop.h"

namespace serialport {

class Carry;

class DeviceStream : public backend::Stream, private loop::Watcher {
 public:
  DeviceStream(std::shared_ptr<loop::Loop> l, base::Fd device, std::shared_ptr<Carry> carry, std::string path);
  ~DeviceStream() override;

  const std::shared_ptr<loop::Loop>& loop() const override { return loop_; }
  base::Status Start(backend::StreamReceiver* r) override;
  base::Result<size_t> Write(const iovec* iov, int n) override;
  void PauseReading(bool paused) override;
  void Close() override;
  std::string PeerText() const override { return path_; }

 private:
  void OnReady(uint32_t events) override;
  void Rewatch();
  // One read of the device into in_; false when it ended the stream.
  void ReadOnce();
  // Runs SerialInput over the bytes not yet judged and acts on its step.
  void Advance();
  void Apply(const SerialInput::Step& st);
  void HostLeft();
  // Keeps what was passed of a Data body in progress, and watches for the
  // input stopping inside it (see kStall in the .cc).
  void Track(const std::string& passed);
  void OnStall();
  void End(base::Status why);
  void HandOver();

  const std::shared_ptr<loop::Loop> loop_;
  base::Fd fd_;
  const std::shared_ptr<Carry> carry_;
  const std::string path_;
  backend::StreamReceiver* receiver_ = nullptr;
  SerialInput input_;
  std::string in_;          // read, not yet passed on or dropped
  std::string next_;        // after a cut: the next host's bytes
  bool next_search_ = false;
  std::string scratch_;     // one write's gathered iovecs
  std::string body_;        // the last bytes passed of the Data body in progress
  uint64_t stall_timer_ = 0;
  bool watched_ = false, paused_ = false, want_write_ = false;
  bool parked_ = false;     // unwatched while paused, at a hang-up
  bool cut_ = false;        // the host's stream ended where the next host's began
  bool hung_up_ = false;    // a read found the host away
  bool host_left_ = false;  // drop writes
  bool ended_ = false;
};

}  // namespace serialport
