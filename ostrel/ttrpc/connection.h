// One accepted ttrpc connection and its threads.
//
// Threads: one writer, which sends the queued answers in queue order, and a
// pool of request threads. One request thread at a time reads the next frame
// (read_mu_); having read a request it leaves the pool's waiting set and
// handles the call, so the next thread reads the next frame. When fewer than
// kMinWaiting threads wait, the pool is topped up to kDefaultWaiting waiting
// threads; a thread that finishes a call while kMaxWaiting wait already ends.
// Busy threads are not counted: calls run concurrently without a fixed bound.
//
// Memory: a budget (Limits::budget) for the bytes the connection holds:
// request bodies of running calls (each with a fixed cost for its thread and
// bookkeeping, kCallCost), room reserved by calls for their answers
// (AnswerQueue::Reserve) and answers queued for the writer until written.
// While the held bytes reach the budget, or a call waits for room for its
// answer, no request thread reads the next frame; a request body that does
// not fit waits after its header until it does, or until nothing is held. A reservation waits while it would pass the
// budget, unless no answer bytes are held (so waiting calls always move on).
// Answers are queued without waiting: an answer nobody reserved may take the
// held bytes past the budget by its own size. The same bytes are charged to
// the server's SharedBudget (a request body as it arrives, not as its header
// announces it); while that is spent, a connection holding any bytes reads
// no next frame until its own bytes drain.
//
// Reading: frames of a type other than request are read whole and dropped;
// a request frame over the limit has its body skipped and is answered on its
// stream id with INVALID_ARGUMENT, and reading goes on in step. End of
// stream, a truncated header or body, or a read error end reading without an
// answer. A body's buffer grows with the bytes received. A connection may
// stay idle between frames for ever, but once a frame's first byte has
// arrived the frame must be whole within Limits::frame_timeout (time spent
// waiting for room in a budget not counted): otherwise reading ends, as at
// a hang-up, with a warning on standard error.
//
// Writing: when the peer takes no byte for Limits::write_timeout while
// answers wait, the writer gives up and the connection is aborted.
//
// Ending: when reading has ended (hang-up, error, Stop or Abort) and no call
// is running, the answer queue closes; the writer sends what is queued and
// ends (after an abort or a failed write it drops it instead); the socket is
// closed when the last thread lets go of the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "ostrel/ttrpc/frame_writer.h"
#include "ostrel/ttrpc/method.h"
#include "ostrel/ttrpc/thread_group.h"

namespace ttrpc {

struct Limits {
  static constexpr size_t kDefaultBudget = size_t{16} << 20;
  static constexpr size_t kDefaultSharedBudget = size_t{64} << 20;
  static constexpr int kDefaultMaxConnections = 256;
  // Raised to one largest frame (header and body) when smaller.
  size_t budget = kDefaultBudget;
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // A frame whose first byte has arrived must be whole within this.
  std::chrono::milliseconds frame_timeout = std::chrono::seconds(30);
  // The server's (server.h): the bytes all its connections hold together,
  // and how many connections it serves at once.
  size_t shared_budget = kDefaultSharedBudget;
  int max_connections = kDefaultMaxConnections;
};

// The bytes every connection of a server holds together: frames being read
// (as far as received), request bodies of running calls with their fixed
// cost, and answers reserved or queued. Connections charge and release it;
// while it is over its limit, a connection that holds bytes of its own reads
// no new frame until they drain (or the total drops).
class SharedBudget {
 public:
  explicit SharedBudget(uint64_t limit) : limit_(limit) {}
  void Take(uint64_t n) { held_.fetch_add(n); }
  void Give(uint64_t n) { held_.fetch_sub(n); }
  bool Over() const { return held_.load() > limit_; }
  uint64_t Held() const { return held_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr int kMinWaiting = 1;
  static constexpr int kDefaultWaiting = 3;
  static constexpr int kMaxWaiting = 5;
  // What a running call costs besides its request body: its thread's touched
  // stack, its share of the allocator and the call's own objects (about
  // 20-30 KiB, judging by the agent's memory with 300 calls waiting in the
  // guest). Charged so that a flood of small requests cannot start calls, and
  // threads, without bound: at most budget / (kCallCost + body) run at once.
  static constexpr uint64_t kCallCost = 32 * 1024;

  // Starts serving the connected socket fd on threads of the group. on_end,
  // when given, runs once the connection has ended and its socket is closed,
  // on the thread that let go of it last.
  // shared, when given, is the server's budget the connection is charged
  // to as well; without it the connection has one of its own
  // (Limits::shared_budget).
  static base::Result<std::shared_ptr<Connection>> Start(base::Fd fd, std::shared_ptr<const MethodTable> table,
                                                         std::shared_ptr<ThreadGroup> threads, Limits limits = {},
                                                         std::function<void()> on_end = nullptr,
                                                         std::shared_ptr<SharedBudget> shared = nullptr);

  // Takes no new requests; running calls finish and their answers are sent,
  // then the connection closes. Safe from any thread, any number of times.
  void Stop();

  // Shuts the socket down both ways at once: running calls' answers are
  // dropped. Safe from any thread.
  void Abort();

  ~Connection() = default;

 private:
  class Call;
  struct RequestFrame {
    uint32_t stream_id = 0;
    uint64_t length = 0;
    bool oversize = false;
    std::string body;
  };
  using Answer = ResponseFrame;

  Connection(base::Fd fd, std::shared_ptr<const MethodTable> table, std::shared_ptr<ThreadGroup> threads,
             Limits limits, std::function<void()> on_end, std::shared_ptr<SharedBudget> shared);
  using Clock = std::chrono::steady_clock;

  // Runs its function when destroyed: declared first, so after the socket.
  struct EndNotice {
    std::function<void()> fn;
    ~EndNotice() {
      if (fn) fn();
    }
  };

  void RequestLoop();
  std::optional<RequestFrame> ReadRequest() REQUIRES(read_mu_);
  // Reads the next header; the frame's deadline starts at its first byte.
  bool ReadHeader(uint8_t* raw, Clock::time_point* deadline) REQUIRES(read_mu_);
  // Reads a request body of length bytes, charging the shared budget as
  // they arrive; on failure gives back what it charged.
  bool ReadBody(uint64_t length, Clock::time_point deadline, std::string* body) REQUIRES(read_mu_);
  bool Discard(uint64_t n, Clock::time_point deadline) REQUIRES(read_mu_);
  // Fills buf before deadline; false (with a warning when late) otherwise.
  bool ReadBefore(void* buf, size_t n, Clock::time_point deadline) REQUIRES(read_mu_);
  // Up to n bytes, at least one, before deadline; 0 at the end, an error or
  // the deadline (then late_ is set).
  size_t ReadSomeBefore(void* buf, size_t n, Clock::time_point deadline) REQUIRES(read_mu_);
  void WarnLate() REQUIRES(read_mu_);
  void Handle(RequestFrame frame);
  void SpawnRequestThreads(int n) REQUIRES(pool_mu_);
  void CloseQueueIfIdle() REQUIRES(pool_mu_) EXCLUDES(queue_mu_);

  // Budget (all under queue_mu_). Waits for room for n more bytes of request
  // and takes it; false once reading is to stop.
  bool TakeRequestRoom(uint64_t n) EXCLUDES(queue_mu_);
  // Gives back room taken for a request that is not served.
  void ReturnRequestRoom(uint64_t n) EXCLUDES(queue_mu_);
  bool HasRoom(uint64_t n) const REQUIRES(queue_mu_);
  base::Status Reserve(size_t bytes) EXCLUDES(queue_mu_);
  base::Status Queue(uint32_t stream_id, std::string body) EXCLUDES(queue_mu_);
  void Release(size_t request_bytes, size_t answer_bytes) EXCLUDES(queue_mu_);
  void WakeWaiters() EXCLUDES(queue_mu_);

  void WriterLoop();

  EndNotice end_notice_;
  const base::Fd fd_;
  const std::shared_ptr<const MethodTable> table_;
  const std::shared_ptr<ThreadGroup> threads_;
  const size_t budget_;
  const std::chrono::milliseconds write_timeout_;
  const std::chrono::milliseconds frame_timeout_;
  const std::shared_ptr<SharedBudget> shared_;
  std::atomic<bool> stopping_{false};  // Stop or Abort: read no more
  std::atomic<bool> aborted_{false};   // Abort: answers are dropped

  base::Mutex read_mu_;  // one reader of the socket at a time; taken before queue_mu_
  bool read_ended_ GUARDED_BY(read_mu_) = false;
  bool late_ GUARDED_BY(read_mu_) = false;               // a frame missed its deadline
  uint64_t frame_got_ GUARDED_BY(read_mu_) = 0;          // bytes of the frame being read
  uint64_t frame_size_ GUARDED_BY(read_mu_) = 0;         // header and body, once known

  base::Mutex pool_mu_;  // taken before queue_mu_
  int waiting_ GUARDED_BY(pool_mu_) = 0;          // threads not handling a call
  int busy_ GUARDED_BY(pool_mu_) = 0;             // threads handling a call
  bool pool_ended_ GUARDED_BY(pool_mu_) = false;  // a reader saw the end

  base::Mutex queue_mu_;
  base::CondVar queue_cv_;  // signalled on push and on close
  base::CondVar room_cv_;   // signalled when held bytes drop, and on Stop/Abort
  std::deque<Answer> queue_ GUARDED_BY(queue_mu_);
  bool queue_closed_ GUARDED_BY(queue_mu_) = false;
  uint64_t request_bytes_ GUARDED_BY(queue_mu_) = 0;  // bodies of running calls
  uint64_t answer_bytes_ GUARDED_BY(queue_mu_) = 0;   // reserved, queued or being written
  int reservations_waiting_ GUARDED_BY(queue_mu_) = 0;
};

}  // namespace ttrpc
