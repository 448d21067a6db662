// One yamux session as a codec: fed the peer's bytes, it reports stream
// events through CodecEvents and gives back the frames to write. No
// threads, locks, clocks or I/O: its owner (one event loop) serialises
// every call, reads and writes the transport and tells it the time.
//
// What the codec does on its own, as a host sees it:
//   - Streams the peer opens wait in the accept backlog (accept_backlog)
//     until Accept() sends their ACK (a Window Update with ACK); the SYN
//     after a full backlog is answered with a reset at once. A SYN on an id
//     of the peer's parity that this session has not seen yet is valid in
//     any order (ids need not grow); a SYN on an id seen before is a
//     protocol error ("duplicate stream initiated").
//   - 256 KiB windows (max_stream_window) both ways. A Data frame beyond a
//     stream's credit ends the session ("recv window exceeded"). Credit goes
//     back with a Window Update once half the window has been Consumed().
//     Write() never queues more than the peer's window allows.
//   - Pings from the peer are answered (Ping with ACK, same value); the
//     codec never pings by itself (no keep-alive).
//   - A normal go-away from the peer makes Open() fail; its error
//     go-aways end the session. After GoAway() here, new SYNs are reset.
//   - A stream this side closed (CloseWrite) waits for the peer's FIN at
//     most stream_close_timeout, and at most max_half_closed such streams
//     wait at once; past either, the stream (the oldest one, for the cap)
//     is reset.
//   - Frames for streams that are gone (reset, closed, refused) are
//     logged and skipped, a Data body included; they never end the session.
//   - A protocol violation (bad version or type, window exceeded, invalid
//     or duplicate SYN, FIN in the wrong state) queues a protocol-error
//     go-away and makes Feed() return the violation; a peer's error go-away
//     makes Feed() return its text with nothing queued. The codec is then
//     Finished(): Feed() returns that error again, stream calls do nothing.
//
// What it leaves to its owner: reading and writing (and the write time-out:
// a peer that stops reading leaves output queued, see OutputBytes()), the
// end of the transport (AtEndOfInput() gives the reason), keeping the time
// (CloseWrite's now, NextDeadline/OnTime), buffering received bytes until
// the application takes them, and memory: the owner stops feeding while
// OutputBytes() is above its limit (a peer that pings and never reads
// grows the output otherwise), and charges Streams() and OutputBytes().
//
// Events run on the owner's thread from within Feed(), CloseWrite() and
// OnTime(), never from other calls. An event handler may call any method
// but Feed() (stream calls for any id, Accept, Open, Write ...). Pointers
// handed to OnStreamData are valid only during the call.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "pkg/yamux/frame.h"
#include "pkg/yamux/id_set.h"

namespace yamux {

enum class Role { kServer, kClient };

struct CodecOptions {
  // Streams opened by the peer and not yet accepted; the next one is reset.
  size_t accept_backlog = 256;
  // The receive window each stream grows to; less than 256 KiB counts as
  // 256 KiB (the window every stream starts with).
  uint32_t max_stream_window = kInitialStreamWindow;
  // How long a stream this side closed waits for the peer's FIN before it
  // is reset. Zero: no time limit (the cap below still holds).
  std::chrono::nanoseconds stream_close_timeout = std::chrono::minutes(5);
  // Streams closed here that wait for the peer's FIN at once; the oldest is
  // reset when one more would exceed it. Bounds what a peer that never
  // closes its side can make this side hold.
  size_t max_half_closed = 4096;
};

class CodecEvents {
 public:
  virtual ~CodecEvents() = default;
  // The peer opened id (its SYN), which now waits in the backlog; Accept(id)
  // sends the ACK, now or later. Data, FIN and reset of id may come before.
  virtual void OnStreamOpened(uint32_t id) = 0;
  // Bytes of id, in order. A Data frame's body may come in several calls
  // (as it arrives). The bytes hold the peer's window until Consumed(id, n).
  virtual void OnStreamData(uint32_t id, const uint8_t* data, size_t n) = 0;
  // The peer half-closed id: no more data comes. When this side had closed
  // already, id is gone now (no more events).
  virtual void OnStreamFin(uint32_t id) = 0;
  // id was reset, by the peer, or by the codec (close time-out, the
  // half-closed cap); it is gone: no more events, stream calls ignore it.
  virtual void OnStreamReset(uint32_t id) = 0;
  // The peer's window for id grew from zero: Write may take more.
  virtual void OnStreamWritable(uint32_t id) = 0;
  // The peer's go-away with its code (0 normal; others end the session:
  // Feed returns the error after this).
  virtual void OnGoAway(uint32_t code) = 0;
  // A ping answer from the peer, with the value of our Ping().
  virtual void OnPingReply(uint32_t value) = 0;
  // A diagnostic record: the message alone, e.g. "[WARN] yamux: backlog
  // exceeded, forcing connection reset" (a Logger adds time and line break).
  virtual void OnLog(std::string_view message) = 0;
};

class Codec {
 public:
  using Clock = std::chrono::steady_clock;

  // The most body bytes one Data frame carries (why: see Write in codec.cc).
  static constexpr size_t kMaxDataFrame = 64 * 1024;

  Codec(Role role, const CodecOptions& options, CodecEvents& events);
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // Feeds the peer's bytes, split anywhere (a header or body may straddle
  // calls). Returns the protocol violation that finished the codec, if any.
  // Not to be called from an event handler.
  base::Status Feed(const uint8_t* data, size_t n);
  // Why the input ended when the transport hung up now: "EOF" between
  // frames, "unexpected EOF" inside a header or body.
  base::Error AtEndOfInput() const;
  // After a Feed() that failed: how many bytes of its input the codec took,
  // through the end of the failing frame's header (or of its body, for a
  // fault found after the body: a FIN in the wrong state), and that
  // frame's header. Whoever looks for a new peer's first frame in the
  // bytes already received (a serial port) starts there, or at the header.
  size_t Taken() const { return taken_; }
  const Header& LastHeader() const { return frame_; }

  // Output, in order: fills up to max iovecs over the queued bytes and
  // returns how many. They stay valid until the next non-const call.
  size_t Output(iovec* iov, size_t max) const;
  // n leading output bytes were written (n at most OutputBytes()).
  void Written(size_t n);
  size_t OutputBytes() const { return out_bytes_; }

  // Sends the ACK of a stream in the backlog. Ok too when id was taken out
  // of it already (a Write carried the ACK). Errors: "stream closed" (id is
  // not known), "session shutdown" (finished).
  base::Status Accept(uint32_t id);
  // Opens a stream (its SYN is queued): odd ids for a client, even for a
  // server. Errors: "remote end is not accepting connections" after the
  // peer's normal go-away, "streams exhausted", "session shutdown".
  base::Result<uint32_t> Open();
  // Queues as much of the n bytes as the peer's window allows now, as Data
  // frames of at most kMaxDataFrame bytes; returns how many it took (0 when
  // the window is used up: OnStreamWritable follows when it grows). A
  // stream still in the backlog is accepted by its first frame. Errors:
  // "stream closed" (closed here, reset, or unknown), "session shutdown".
  base::Result<size_t> Write(uint32_t id, const uint8_t* data, size_t n);
  // Half-closes id (FIN). When the peer has closed already, id is gone;
  // otherwise it waits for the peer's FIN (reads go on) until now + the close
  // time-out. May reset the oldest waiting stream (the cap).
  void CloseWrite(uint32_t id, Clock::time_point now);
  // Resets id (a Window Update with RST); id is gone, with no event.
  void Reset(uint32_t id);
  // The owner let go of n bytes of id handed out by OnStreamData.
  void Consumed(uint32_t id, size_t n);
  // Sends a go-away with code; SYNs that come later are reset.
  void GoAway(uint32_t code);
  // Sends a ping with value; its answer comes as OnPingReply.
  void Ping(uint32_t value);

  // The earliest close time-out, or Clock::time_point::max().
  Clock::time_point NextDeadline() const;
  // Resets the streams whose close time-out passed at now.
  void OnTime(Clock::time_point now);

  bool Finished() const { return error_.has_value(); }
  // Streams known: open, half-closed, or waiting in the backlog.
  size_t Streams() const { return streams_.size(); }
  size_t Backlog() const { return backlog_; }
  size_t HalfClosed() const { return half_closed_.size(); }
  // About what the codec holds in memory: output, streams, tracked ids.
  size_t MemoryBytes() const;

 private:
  enum class State : uint8_t {
    kSYNSent = 1,
    kSYNReceived = 2,
    kEstablished = 3,
    kLocalClose = 4,
    kRemoteClose = 5,
    kClosed = 6,
  };
  struct Stream {
    State state;
    bool in_backlog = false;
    uint64_t send_window = kInitialStreamWindow;
    uint32_t recv_credit = kInitialStreamWindow;
    // Bytes received (or announced by the current Data header) that the
    // owner has not Consumed yet.
    uint64_t held = 0;
    uint64_t half_closed_seq = 0;  // key in half_closed_ while kLocalClose
    Clock::time_point close_deadline;
  };

  // Receive side (codec_recv.cc).
  base::Status OnHeader(const Header& h);
  base::Status OnStreamFrame(const Header& h);
  base::Status IncomingStream(uint32_t id);
  base::Status OnPing(const Header& h);
  base::Status OnPeerGoAway(const Header& h);
  void DeliverBody(const uint8_t* p, size_t n);
  base::Status EndOfFrame();
  // Applies ACK, FIN and RST of a frame for id and fires their events.
  base::Status ApplyFlags(uint32_t id, uint16_t flags);
  base::Status ProtocolError(base::Error e);
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Send side and stream calls (codec.cc).
  void Queue(const Header& h, const uint8_t* body = nullptr);
  uint16_t SendFlags(Stream& s);
  // The credit to hand back (a Window Update) with flags, if worth sending.
  void SendCredit(uint32_t id, Stream& s, uint16_t flags);
  Stream* Find(uint32_t id);
  void Remove(uint32_t id);
  void ResetByCodec(uint32_t id);

  const Role role_;
  const CodecOptions options_;
  CodecEvents& events_;

  std::unordered_map<uint32_t, Stream> streams_;
  size_t backlog_ = 0;
  IdSet peer_ids_;  // ids the peer has opened (or tried to)
  uint32_t next_id_;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  std::optional<base::Error> error_;
  // Streams closed here waiting for the peer's FIN, oldest first.
  std::map<uint64_t, uint32_t> half_closed_;
  uint64_t next_half_closed_seq_ = 0;

  // The frame being read: header bytes so far, then a Data body.
  uint8_t head_[kHeaderSize];
  size_t head_have_ = 0;
  Header frame_;
  uint64_t body_left_ = 0;
  bool in_body_ = false;
  bool deliver_ = false;  // the body goes to frame_.stream_id
  size_t taken_ = 0;      // of the last Feed's input

  // Output: frames in order, in chunks; small frames share a chunk.
  std::deque<std::string> out_;
  size_t out_off_ = 0;  // bytes of out_.front() already written
  size_t out_bytes_ = 0;
};

}  // namespace yamux
