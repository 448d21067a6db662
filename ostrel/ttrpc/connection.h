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
// bookkeeping, kCallCost in connection.cc), room reserved by calls for their answers
// (AnswerQueue::Reserve) and answers queued for the writer until written.
// While the held bytes reach the budget, or a call waits for room for its
// answer, no request thread reads the next frame; a request body that does
// not fit waits after its header until it does, or until nothing is held. A reservation waits while it would pass the
// budget, unless no answer bytes are held (so waiting calls always move on).
// Answers are queued without waiting: an answer nobody reserved may take the
// held bytes past the budget by its own size.
//
// Reading: frames of a type other than request are read whole and dropped;
// a request frame over the limit has its body skipped and is answered on its
// stream id with INVALID_ARGUMENT, and reading goes on in step. End of
// stream, a truncated header or body, or a read error end reading without an
// answer.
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
  // Raised to one largest frame (header and body) when smaller.
  size_t budget = kDefaultBudget;
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr int kMinWaiting = 1;
  static constexpr int kDefaultWaiting = 3;
  static constexpr int kMaxWaiting = 5;

  // Starts serving the connected socket fd on threads of the group. on_end,
  // when given, runs once the connection has ended and its socket is closed,
  // on the thread that let go of it last.
  static base::Result<std::shared_ptr<Connection>> Start(base::Fd fd, std::shared_ptr<const MethodTable> table,
                                                         std::shared_ptr<ThreadGroup> threads, Limits limits = {},
                                                         std::function<void()> on_end = nullptr);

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
             Limits limits, std::function<void()> on_end);

  // Runs its function when destroyed: declared first, so after the socket.
  struct EndNotice {
    std::function<void()> fn;
    ~EndNotice() {
      if (fn) fn();
    }
  };

  void RequestLoop();
  std::optional<RequestFrame> ReadRequest() REQUIRES(read_mu_);
  bool Discard(uint64_t n) REQUIRES(read_mu_);
  void Handle(RequestFrame frame);
  void SpawnRequestThreads(int n) REQUIRES(pool_mu_);
  void CloseQueueIfIdle() REQUIRES(pool_mu_) EXCLUDES(queue_mu_);

  // Budget (all under queue_mu_). Waits for room for n more bytes of request
  // and takes it; false once reading is to stop.
  bool TakeRequestRoom(uint64_t n) EXCLUDES(queue_mu_);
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
  std::atomic<bool> stopping_{false};  // Stop or Abort: read no more
  std::atomic<bool> aborted_{false};   // Abort: answers are dropped

  base::Mutex read_mu_;  // one reader of the socket at a time; taken before queue_mu_
  bool read_ended_ GUARDED_BY(read_mu_) = false;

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
