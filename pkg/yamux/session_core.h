// Internals of a yamux session shared by session*.cc and stream.cc. Not for
// use outside pkg/yamux.
//
// Lock order: StreamCore::read_mu_ / write_mu_ -> SessionCore::mu_ ->
// StreamCore::mu_ -> SessionCore::send_mu_;
// the buffer pool's lock is taken last and alone.
// Condition variables are notified after the lock is dropped where the code
// allows, so the woken thread does not at once block on that lock.
// SessionCore::pump_mu_ is taken alone (it may wake the transport's reader).
// No lock is held while reading from or writing to the transport, nor while
// waiting for a frame to be written, nor while the receive thread runs a
// stream's ConnHandler (which may call TryWrite: that only tries write_mu_).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "pkg/backend/conn.h"
#include "pkg/backend/transport.h"
#include "pkg/yamux/buffer_pool.h"
#include "pkg/yamux/config.h"
#include "pkg/yamux/frame.h"
#include "base/notification.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/waiter.h"

namespace yamux {

using Clock = std::chrono::steady_clock;

// Stream states; the numbers are what diagnostics print.
enum class StreamState : int {
  kInit = 0,
  kSYNSent = 1,
  kSYNReceived = 2,
  kEstablished = 3,
  kLocalClose = 4,
  kRemoteClose = 5,
  kClosed = 6,
  kReset = 7,
};

// Buffered reads of the transport, used by the receive thread only.
class FrameReader {
 public:
  // A small buffer: headers and small frames come in batches, while most of
  // a large body is read straight into its chunk (with the bytes after it,
  // the next headers, in the same read). Before a read waits it polls for
  // at most busy_poll (see Config::busy_poll). on_wake runs when the
  // transport's reader was woken (Transport::WakeReader).
  FrameReader(backend::Transport* t, std::chrono::nanoseconds busy_poll, std::function<void()> on_wake)
      : t_(t), busy_poll_(busy_poll), on_wake_(std::move(on_wake)), buf_(8 * 1024) {}
  // Exactly n bytes. End of stream before any byte: "EOF" unless
  // mid_frame (then clean_eof() is true); otherwise "unexpected EOF".
  base::Status ReadFull(void* dst, size_t n, bool mid_frame);
  base::Status Discard(size_t n);
  // The last ReadFull failed at a hang-up between frames.
  bool clean_eof() const { return clean_eof_; }

 private:
  // At least one byte into iov (0 at end of stream): non-blocking reads
  // for at most busy_poll_, yielding between tries, then a waiting read.
  base::Result<size_t> ReadSome(const iovec* iov, int n);

  backend::Transport* const t_;
  const std::chrono::nanoseconds busy_poll_;
  const std::function<void()> on_wake_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;  // unread bytes are buf_[start_, end_)
  bool clean_eof_ = false;
};

// The outcome of a frame whose sender waits until it is written.
struct SendWaiter {
  bool done = false;                 // guarded by SessionCore::send_mu_
  std::optional<base::Error> error;  // guarded by SessionCore::send_mu_
};

// A frame waiting for the send thread: a header-only frame in `bytes`
// (short enough to need no allocation), or a Data frame, header and body,
// in `data` (from the session's pool, returned once written).
struct OutFrame {
  std::string bytes;
  Buffer data;
  std::shared_ptr<SendWaiter> waiter;  // set when the sender waits
  size_t written = 0;                  // leading bytes already written

  const uint8_t* ptr() const {
    return (data.data ? data.data.get() : reinterpret_cast<const uint8_t*>(bytes.data())) + written;
  }
  size_t size() const { return (data.data ? data.size : bytes.size()) - written; }
};

class SessionCore;

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<SessionCore> session, uint32_t id, StreamState state);

  uint32_t id() const { return id_; }
  base::Result<size_t> Read(void* buf, size_t n);
  base::Status Write(const void* buf, size_t n);
  base::Result<size_t> TryWrite(const void* buf, size_t n);
  base::Status StartDelivery(backend::ConnHandler* h);
  void StopDelivery();
  // wait: until the FIN is written (at most the write time-out).
  base::Status CloseWrite(bool wait = true);
  void Close();
  // Receive thread: hands the handler what is buffered and then the end,
  // when there is one to hand. Without effect unless delivery runs.
  void Pump();

  // Receive thread. The window check happens before the body is read, the
  // rest (flags, then body) after it, in one step under the lock, so a
  // reader never sees a FIN before the data that came with it.
  base::Status CheckRecvWindow(uint32_t length);
  // Receive thread, for a Data frame of length bytes: when a Read waits
  // with nothing buffered, lends its buffer for the first *n of them (up
  // to length), to be read straight into it; null (and *n 0) otherwise.
  // The Read does not return until OnData (or ReturnReadBuffer, when the
  // body could not be read) gives the buffer back.
  uint8_t* BorrowReadBuffer(size_t length, size_t* n);
  void ReturnReadBuffer();
  // Returns true when the stream is to leave the session's table. lent:
  // the body's leading bytes already in the borrowed buffer; body: the rest.
  base::Result<bool> OnData(uint16_t flags, Buffer body, size_t lent = 0);
  base::Result<bool> OnWindowUpdate(uint16_t flags, uint32_t delta);

  // The Window Update with ACK that Accept sends.
  base::Status SendAck();
  bool IsReset();
  // Session shutdown: everything ends, buffered data stays readable; a
  // stream the peer could still send on ends with reason (for delivery).
  void ForceClose(const base::Error& reason);
  // The close timer fired: reset the stream if the peer's FIN never came.
  void CloseTimeout();

 private:
  base::Result<bool> ProcessFlags(uint16_t flags) REQUIRES(mu_);
  uint16_t SendFlags() REQUIRES(mu_);
  std::string MakeWindowUpdate(uint16_t flags) REQUIRES(mu_);
  std::string CreditAfterRead() REQUIRES(mu_);
  // The end to deliver once the buffer is empty, if the stream has ended.
  std::optional<base::Status> EndToDeliver() REQUIRES(mu_);
  // Delivery wants the receive thread: something to hand over, or an end.
  bool PumpWanted() REQUIRES(mu_);

  // Moves up to n buffered bytes out under mu_; the copy runs unlocked.
  size_t TakeChunks(size_t n, size_t* first_off) REQUIRES(read_mu_, mu_);

  const std::shared_ptr<SessionCore> session_;
  const uint32_t id_;
  base::Mutex write_mu_;  // one Write at a time
  // One Read at a time; taken before mu_. Guards the chunks a Read took out
  // of chunks_ to copy them without holding mu_, so the receive thread is
  // not held up by the copy (and Close cannot free what is being copied).
  base::Mutex read_mu_;
  std::vector<Buffer> taken_ GUARDED_BY(read_mu_);
  base::Mutex mu_;  // guards the block below
  Waiter read_waiter_, write_waiter_;
  StreamState state_ GUARDED_BY(mu_);
  bool read_closed_ GUARDED_BY(mu_) = false;
  uint64_t send_window_ GUARDED_BY(mu_) = kInitialStreamWindow;
  uint32_t recv_credit_ GUARDED_BY(mu_) = kInitialStreamWindow;
  size_t buffered_ GUARDED_BY(mu_) = 0;
  std::deque<Buffer> chunks_ GUARDED_BY(mu_);
  size_t head_off_ GUARDED_BY(mu_) = 0;  // bytes of chunks_.front() already read
  bool reader_parked_ GUARDED_BY(mu_) = false;  // a Read waits with nothing buffered
  // The waiting Read's buffer, which the receive thread may fill (see
  // BorrowReadBuffer): null when there is none to lend; lent_ while the
  // receive thread writes to it; filled_ bytes in it for the Read.
  uint8_t* park_buf_ GUARDED_BY(mu_) = nullptr;
  size_t park_cap_ GUARDED_BY(mu_) = 0;
  bool lent_ GUARDED_BY(mu_) = false;
  size_t filled_ GUARDED_BY(mu_) = 0;
  // Delivery (StartDelivery): the handler, whether StopDelivery was
  // called, whether OnEnd was; a callback runs (on callback_thread_).
  backend::ConnHandler* handler_ GUARDED_BY(mu_) = nullptr;
  bool delivery_stopped_ GUARDED_BY(mu_) = false;
  bool end_delivered_ GUARDED_BY(mu_) = false;
  bool in_callback_ GUARDED_BY(mu_) = false;
  std::thread::id callback_thread_ GUARDED_BY(mu_);
  Waiter callback_done_;  // in_callback_ went false
  // The session ended while the peer could still send: the end to deliver.
  std::optional<base::Error> end_reason_ GUARDED_BY(mu_);
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(std::unique_ptr<backend::Transport> transport, Config config, bool client);
  ~SessionCore();

  // Starts the two threads. A thread that cannot start ends the session
  // with that error (its transport is destroyed) and returns it.
  base::Status Start();
  void Join();

  base::Result<std::shared_ptr<StreamCore>> AcceptStream();
  base::Result<std::shared_ptr<StreamCore>> OpenStream();
  base::Status GoAway();
  base::Result<std::chrono::nanoseconds> Ping();
  // Ends the session; frames already queued are written first (waiting at
  // most the write time-out), so data a stream wrote is not lost.
  void Close() { Shutdown(base::Error(kErrSessionShutdown), true); }
  std::shared_ptr<const base::Notification> Done() const { return done_; }
  std::optional<base::Error> EndReason() const;
  size_t NumStreams() const;

  // For streams.
  const Config& config() const { return config_; }
  const Logger& log() const { return log_; }
  // Queues a frame and waits until it is written: the write time-out
  // covers queueing and writing.
  base::Status SendAndWait(std::string frame);
  // Queues a frame; bounded waits (at most the write time-out) for room in
  // the queue, which is what paces data writers.
  base::Status SendNoWait(std::string frame, bool bounded = true);
  // The same for a Data frame: header h, body the h.length bytes at body.
  // Returns once the frame is written or queued (copied); body may be
  // reused then.
  base::Status SendData(const Header& h, const uint8_t* body);
  // The same without any wait: false, with nothing sent, when the frame
  // could be neither written at once nor queued within the queue's bounds.
  base::Result<bool> TrySendData(const Header& h, const uint8_t* body);
  BufferPool& pool() { return pool_; }
  void RemoveStream(uint32_t id);
  // Has the receive thread run s->Pump() soon (waking it if it waits for
  // the transport). False once the receive thread has ended.
  bool SchedulePump(std::shared_ptr<StreamCore> s);
  void ArmCloseTimer(uint32_t id);
  void CancelCloseTimer(uint32_t id);
  // Queues frame after config().fin_reply_delay (see Config); dropped if
  // the session ends first.
  void SendLater(std::string frame);

 private:
  // Receive side (session_recv.cc).
  void RecvMain();
  base::Error RecvLoop();
  base::Status HandleStreamMessage(const Header& h);
  base::Status HandlePing(const Header& h);
  base::Status HandleGoAway(const Header& h);
  base::Status IncomingStream(uint32_t id);
  base::Error ProtocolError(base::Error e);
  std::shared_ptr<StreamCore> FindStream(uint32_t id);
  // Runs the pumps SchedulePump asked for.
  void RunPumps();
  // At the end of the receive thread: the last deliveries (the end of every
  // stream that was still open), then no more pumps.
  void FinishDeliveries();

  // Send side (session_send.cc).
  void SendMain();
  // False when the frame was not queued: *timed_out tells whether for
  // lack of room, else the session is ending.
  bool Enqueue(OutFrame frame, bool bounded, bool* timed_out);
  // Called with send_busy_ taken for the caller: writes what the transport
  // takes at once on the calling thread and queues the rest (first in
  // line). False when the session ended before the rest could be queued.
  bool WriteDirect(OutFrame& frame) EXCLUDES(send_mu_);
  // WriteDirect's second half: queues what is left of frame (first in
  // line) and hands send_busy_ back.
  bool FinishDirect(OutFrame& frame) EXCLUDES(send_mu_);
  size_t TryWriteNow(const uint8_t* p, size_t n);
  // Called with send_busy_ taken for the caller: the Data frame straight
  // to the transport, what it does not take queued first in line.
  bool SendDataDirect(const Header& h, const uint8_t* body) EXCLUDES(send_mu_);
  // A queued Data frame: header h and a copy of its h.length body bytes in
  // a buffer from the pool.
  OutFrame CopyDataFrame(const Header& h, const uint8_t* body);
  // A Data frame's header and body to the transport in one non-blocking
  // write; returns the bytes taken.
  size_t TrySendFrame(const uint8_t* head, const uint8_t* body, size_t n);
  base::Status WriteBatch(std::vector<OutFrame>& batch);
  void FinishBatch(std::vector<OutFrame>& batch, const base::Status& st);
  std::optional<Clock::time_point> NextTimer() REQUIRES(send_mu_);
  void RunTimers();
  void KeepAlive();

  void Shutdown(base::Error reason, bool drain = false);

  const Config config_;
  const bool client_;
  const Logger log_;
  const std::shared_ptr<base::Notification> done_ = std::make_shared<base::Notification>();

  base::Mutex transport_mu_;  // guards transport_ (pointer); I/O runs unlocked
  std::unique_ptr<backend::Transport> transport_ GUARDED_BY(transport_mu_);
  // transport_.get(), for the two threads and for callers writing straight
  // to it (only while send_busy_ is theirs); valid until the threads end.
  backend::Transport* const io_;
  std::vector<iovec> iov_;  // the send thread's
  FrameReader reader_;
  BufferPool pool_;

  mutable base::Mutex mu_;  // guards the block below
  base::CondVar accept_cv_, ping_cv_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamCore>> streams_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<StreamCore>> accept_q_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;
  std::optional<base::Error> reason_ GUARDED_BY(mu_);
  uint32_t next_id_ GUARDED_BY(mu_);
  bool local_go_away_ GUARDED_BY(mu_) = false;
  bool remote_go_away_ GUARDED_BY(mu_) = false;
  uint32_t next_ping_ GUARDED_BY(mu_) = 0;
  std::map<uint32_t, bool> pings_ GUARDED_BY(mu_);  // outstanding ping -> answered

  base::Mutex send_mu_;  // guards the block below
  base::CondVar send_cv_, sent_cv_, room_cv_;
  // Swapped whole with the send thread's batch, so queueing allocates
  // nothing once both vectors have grown.
  std::vector<OutFrame> send_q_ GUARDED_BY(send_mu_);
  size_t send_q_bytes_ GUARDED_BY(send_mu_) = 0;
  bool send_stop_ GUARDED_BY(send_mu_) = false;
  bool send_draining_ GUARDED_BY(send_mu_) = false;  // no new frames; the queued ones still go out
  // A taken batch, or a frame written straight by its sender, is being
  // written: nobody else writes to the transport meanwhile.
  bool send_busy_ GUARDED_BY(send_mu_) = false;
  std::multimap<Clock::time_point, uint32_t> close_timers_ GUARDED_BY(send_mu_);
  std::multimap<Clock::time_point, std::string> later_ GUARDED_BY(send_mu_);  // SendLater's frames
  std::unordered_map<uint32_t, std::multimap<Clock::time_point, uint32_t>::iterator> close_timer_of_
      GUARDED_BY(send_mu_);
  Clock::time_point next_keepalive_ GUARDED_BY(send_mu_);
  // ping id, deadline
  std::optional<std::pair<uint32_t, Clock::time_point>> keepalive_wait_ GUARDED_BY(send_mu_);

  // Streams whose delivery wants the receive thread (SchedulePump).
  base::Mutex pump_mu_;
  std::vector<std::shared_ptr<StreamCore>> pump_q_ GUARDED_BY(pump_mu_);
  bool recv_done_ GUARDED_BY(pump_mu_) = false;  // no pumps run any more
  std::atomic<bool> pump_pending_{false};        // pump_q_ may be non-empty
  // The streams open when the session ended, for FinishDeliveries.
  std::vector<std::shared_ptr<StreamCore>> ended_streams_ GUARDED_BY(mu_);

  std::thread recv_thread_, send_thread_;
};

}  // namespace yamux
